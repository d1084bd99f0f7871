#include "qz5.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "alert.h"
#include "cmdline.h"
#include "osdep.h"
#include "qzdebug.h"
#include "registry.h"
#include "stringcache.h"
#include "vector.h"

/* ---- Tables and state ------------------------------------------------- */

static const char *const ext_qz5_options[] = {NULL};
static const char *const ext_ynq_options[] = {"--ccmode=ynq", NULL};
static const char *const ext_iar_options[] = {"--ccmode=iar", NULL};

const CExtension c_extensions[] = {
    {1, "QZ5", ext_qz5_options},
    {2, "YNQ", ext_ynq_options},
    {3, "IAR", ext_iar_options},
    {0, NULL, NULL},
};

const char *driver_suffix = "";
int two_pass = 0;
int32_t verbosity = 1;
int echo_suppressed = 0;
const char *error_file = NULL;
int error_append = 0;
FILE *error_stream = NULL;
int saved_stderr = -1;
const CExtension *chosen_ext = NULL;

enum { STREAM_BUFFER = 1024 };
static char stdout_buffer[STREAM_BUFFER];
static char stderr_buffer[STREAM_BUFFER];

/* Message numbers of the front end. */
enum {
  MSG_CANT_OPEN = 141,
  MSG_EXEC_FAILED = 900,
  MSG_EXIT_STATUS = 908,
  MSG_UNKNOWN_EXT = 1443,
  MSG_RESPECIFIED_EXT = 1444,
  MSG_NO_TEMP_FILE = 2082,
};

#define TRACING() (gDebugFlags != 0)
#define FREE_TRACING() ((gDebugFlags & DBF_TRACE) != 0)

/* Raises a fatal message. The diagnostics module ends the run itself; the
 * fallback covers a run without any message table, where every number
 * reads as a plain error and the caller must not go on. */
static QZ_NORETURN void fatal(uint32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  valert_msg(number, ap);
  va_end(ap);
  cleanup(1);
  exit(1);
}

/* ---- Error file and standard error ------------------------------------ */

extern "C" void qz5_redirect_stderr(int mode) {
  if (mode == 0) {
    if (error_stream == NULL && error_file != NULL) {
      /* The first open truncates unless the user asked to append; every
       * later one (after a driver run has appended to the file) appends. */
      error_stream = fopen(error_file, error_append ? "a" : "w");
      if (error_stream == NULL)
        fatal(MSG_CANT_OPEN, "error", error_file);
      error_append = 1;
    }
    if (saved_stderr < 0)
      saved_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    fflush(stdout);
    fflush(stderr);
    dup2(error_stream != NULL ? fileno(error_stream) : STDOUT_FILENO, STDERR_FILENO);
  } else if (mode == 1) {
    fflush(stdout);
    fflush(stderr);
    if (saved_stderr >= 0)
      dup2(saved_stderr, STDERR_FILENO);
    if (error_stream != NULL) {
      fclose(error_stream);
      error_stream = NULL;
    }
  }
}

/* ---- Extensions and the driver's name -------------------------------- */

extern "C" void qz5_select_ext(const char *name, Vector *options) {
  const CExtension *row = NULL;
  for (const CExtension *e = c_extensions; e->id != 0; e++) {
    if (strcasecmp(e->name, name) == 0) {
      row = e;
      break;
    }
  }
  if (row == NULL)
    fatal(MSG_UNKNOWN_EXT, name);
  if (chosen_ext != NULL) {
    if (chosen_ext != row)
      fatal(MSG_RESPECIFIED_EXT, chosen_ext->name, row->name);
  } else {
    chosen_ext = row;
    for (const char *const *o = row->options; *o != NULL; o++)
      vec_add(options, cache_string(*o));
  }
}

extern "C" const char *qz5_driver_name(const char *name) {
  return cache_concat(name, driver_suffix);
}

/* ---- Driver runs ------------------------------------------------------ */

extern "C" int32_t qz5_spawn(Vector *options, bool forced) {
  if (TRACING())
    trace_enter(__FILE__, __LINE__, "qz5_spawn", NULL);
  if (forced && FREE_TRACING())
    tracef(__FILE__, __LINE__, "Forced use of command file");
  const char *path = (const char *)vec_elementAt(options, 0);
  char *text = cmdline_join_args(options);
  size_t length = strlen(path) + (text != NULL ? 1 + strlen(text) : 0);
  int use_file = forced;
  if (length > osdep_maxCommandLine()) {
    if (FREE_TRACING())
      tracef(__FILE__, __LINE__, "Command line length is too long for OS (%u), using command file",
             (unsigned)length);
    use_file = 1;
  }
  const char *shown = text != NULL ? text : "";
  int echo = !echo_suppressed && verbosity != 0;
  Vector *child;
  if (use_file) {
    char *name = osdep_tempFileWithSuffix(".cmd");
    if (name == NULL) {
      /* Raised where the front end's other diagnostics go. */
      qz5_redirect_stderr(0);
      fatal(MSG_NO_TEMP_FILE);
    }
    if (FREE_TRACING())
      tracef(__FILE__, __LINE__, "Command file name: \"%s\"", name);
    FILE *fp = fopen(name, "w");
    if (fp == NULL) {
      if (TRACING())
        trace_exit(__FILE__, __LINE__, "qz5_spawn", "Could not create command file \"%s\"", name);
      free(text);
      return -1;
    }
    if (!cmdline_write_cmdfile(fp, options, CMDLINE_ESCAPE_QUOTES)) {
      if (TRACING())
        trace_exit(__FILE__, __LINE__, "qz5_spawn", "Could not write command file \"%s\"", name);
      free(text);
      return -1;
    }
    child = vec_new();
    vec_add(child, path);
    const char *at = cache_printf("@%s", name);
    vec_add(child, at);
    if (echo)
      printf("%s %s [ %s ]\n", path, at, shown);
    if (FREE_TRACING())
      tracef(__FILE__, __LINE__, "Executing: %s %s [ %s ]", path, at, shown);
  } else {
    child = vec_copy(options);
    if (echo)
      printf("%s %s\n", path, shown);
    if (FREE_TRACING())
      tracef(__FILE__, __LINE__, "Executing: %s %s", path, shown);
  }
  free(text);
  fflush(stdout);
  fflush(stderr);
  int32_t status = db_run(path, child, 0);
  if (TRACING())
    trace_exit(__FILE__, __LINE__, "qz5_spawn", "Execution returned %d", status);
  return status;
}

extern "C" bool qz5_run_driver(const char *program, Vector *options) {
  Vector *copy = vec_copy(options);
  const char *path = reg_mkpath(REG_TYPE_BIN, program);
  /* Without an installation there is no driver to start. */
  if (path == NULL)
    fatal(MSG_EXEC_FAILED, program);
  path = cache_string(path);
  vec_insert(copy, path, 0);
  /* The driver gets the standard error the front end started with, and
   * the error file closed, so it can append to it. */
  qz5_redirect_stderr(1);
  int32_t status = qz5_spawn(copy, true);
  qz5_redirect_stderr(0);
  if (status == -1)
    fatal(MSG_EXEC_FAILED, path);
  if (status != 0)
    alert_msg(MSG_EXIT_STATUS, status);
  return status == 0;
}

/* ---- Command line ----------------------------------------------------- */

/* "-E" arguments: the front end's error file and the driver's, which is
 * always told to append ("-E+name"). */
static void error_file_option(const char *arg, Vector *options) {
  const char *x = cache_string(arg + 2);
  if (x[0] == '\0' || strcmp(x, "+") == 0) {
    error_file = NULL;
    vec_add(options, "-E");
  } else if (x[0] == '+') {
    error_file = cache_string(x + 1);
    error_append = 1;
    vec_add(options, arg);
  } else {
    error_file = x;
    vec_add(options, cache_concat("-E+", x));
  }
}

int main(int argc, char **argv) {
  /* Once, before anything is written: the streams are redirected
   * underneath later, never re-buffered. */
  setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
  setvbuf(stderr, stderr_buffer, _IOLBF, sizeof stderr_buffer);

  Vector *options = vec_new();
  Vector *ext_requests = vec_new();
  Vector *args = cmdline_args(argc, argv);
  if (cmdline_errors() != 0) {
    /* Never run a driver on a damaged argument list. */
    db_finish();
    return 1;
  }
  reg_set_c_stdlib("c90");

  const char *driver = "duru";
  int summary_pending = 0;
  uint32_t n = vec_size(args);
  for (uint32_t i = 0; i < n; i++) {
    const char *arg = (const char *)vec_elementAt(args, i);
    /* Applied while the arguments were read; a pending summary directory
     * stays pending across it. */
    if (strncmp(arg, "--qzdebug=", 10) == 0)
      continue;
    if (strcmp(arg, "--qz5cc") == 0)
      db_setAppName("qz5-cc");
    if (starts_with_nocase(arg, "--chip=18"))
      driver = "voze18";
    if (summary_pending && arg[0] == '-')
      summary_pending = 0;

    if (summary_pending) {
      vec_add(options, cache_concat("--summarydir=", arg));
      summary_pending = 0;
    } else if (arg[0] != '-') {
      /* Every option below begins with '-': file names go straight on. */
      vec_add(options, arg);
    } else if (starts_with_nocase(arg, "--mafrlcsj")) {
      two_pass = 1;
    } else if (starts_with_nocase(arg, "--bins=debug")) {
      driver_suffix = "d";
    } else if (starts_with_nocase(arg, "--bins=release")) {
      driver_suffix = "";
    } else if (starts_with_nocase(arg, "--chip=")) {
      vec_add(options, arg);
    } else if (strcasecmp(arg, "-v") == 0) {
      verbosity++;
      vec_add(options, arg);
    } else if (strcasecmp(arg, "-q") == 0 || strcasecmp(arg, "--ver") == 0) {
      verbosity = 0;
      vec_add(options, arg);
    } else if (strcasecmp(arg, "--memorysummary") == 0) {
      vec_add(options, "--summary=+xml");
      summary_pending = 1;
    } else if (strcasecmp(arg, "--ynq") == 0) {
      vec_add(ext_requests, "ynq");
    } else if (starts_with_nocase(arg, "--ext=")) {
      vec_add(ext_requests, cache_string(arg + 6));
    } else if (starts_with_nocase(arg, "--std=")) {
      reg_set_c_stdlib(arg + 6);
      vec_add(options, arg);
    } else if (strncasecmp(arg, "-E", 2) == 0) {
      error_file_option(arg, options);
    } else {
      vec_add(options, arg);
    }
  }

  qz5_redirect_stderr(0);
  uint32_t ne = vec_size(ext_requests);
  for (uint32_t i = 0; i < ne; i++)
    qz5_select_ext((const char *)vec_elementAt(ext_requests, i), options);
  if (chosen_ext == NULL)
    qz5_select_ext("QZ5", options);
  const char *forward = db_forwardOptions(DBC_QZ5, "driver");
  if (forward != NULL)
    vec_insert(options, forward, 0);

  if (two_pass) {
    Vector *first = vec_copy(options);
    char *summary = osdep_tempFile();
    if (summary == NULL)
      fatal(MSG_NO_TEMP_FILE);
    vec_add(first, "--mafrlcsj");
    vec_add(first, "-q");
    vec_add(first, cache_concat("-E", summary));
    echo_suppressed = 1;
    /* A failing first pass is reported but decides nothing. */
    qz5_run_driver(qz5_driver_name(driver), first);
    echo_suppressed = 0;
    vec_add(options, cache_concat("--summarycmp=", summary));
  }
  bool ok = qz5_run_driver(qz5_driver_name(driver), options);
  db_finish();
  return ok ? 0 : 1;
}

extern "C" void cleanup(int status) {
  (void)status;
  if (TRACING())
    trace_enter(__FILE__, __LINE__, "cleanup", NULL);
  db_finish();
}
