#include "cmdline.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "alert.h"
#include "hash.h"
#include "osdep.h"
#include "qzdebug.h"
#include "stringcache.h"
#include "vector.h"

/* ---- Module state ----------------------------------------------------- */

char **token_array = NULL;
int32_t token_count = 0;
int32_t token_capacity = 1024;

enum { TOKEN_GROWTH = 1024 };

static char *program_base_name = NULL;
static int saw_debug = 0;
static uint32_t error_count = 0;

/* Scratch line of read_line_copy, kept for the run. */
static char *line_scratch = NULL;
static size_t line_scratch_size = 0;

/* One list of arguments being expanded: the command line, or a response
 * file being read (its device and inode tell it apart from every other
 * file on the chain, however it was named). The chain is walked without
 * recursion, so a chain of response files as deep as the files allow costs
 * no stack. */
typedef struct ResponseFrame {
  dev_t dev;
  ino_t ino;
  Vector *work;  /* its arguments */
  uint32_t next; /* the next of them to expand */
} ResponseFrame;

/* Message numbers raised here. */
enum {
  MSG_OUT_OF_MEMORY = 296,
  MSG_CANNOT_READ_RESPONSE = 907,
  MSG_ARG_TOO_LONG = 917,
  MSG_TEXT_ERROR = 2067
};

/* ---- Tokens ----------------------------------------------------------- */

extern "C" void add_token(const char *text) {
  if (token_array == NULL) {
    if (token_capacity < 2)
      token_capacity = TOKEN_GROWTH;
    token_array = (char **)zero_alloc((size_t)token_capacity * sizeof(char *));
  }
  if (token_capacity == token_count + 1) {
    /* Doubling (in whole steps of 1024 slots) keeps a file of a million
     * arguments linear; a fixed step would copy the array a thousand
     * times. The last slot is always left for the terminating NULL. */
    int32_t step = token_capacity < TOKEN_GROWTH ? TOKEN_GROWTH : token_capacity;
    QZ_ASSERT(token_capacity <= INT32_MAX - step);
    char **grown = (char **)zero_alloc(((size_t)token_capacity + (size_t)step) * sizeof(char *));
    memcpy(grown, token_array, (size_t)token_count * sizeof(char *));
    free(token_array);
    token_array = grown;
    token_capacity += step;
  }
  char *copy = strdup(text);
  QZ_ASSERT(copy != NULL);
  token_array[token_count++] = copy;
}

static void add_token_n(char *buf, int len) {
  buf[len] = '\0';
  add_token(buf);
}

extern "C" char *read_line_copy(char **out, FILE *stream) {
  errno = 0;
  ssize_t n = getline(&line_scratch, &line_scratch_size, stream);
  if (n < 0) {
    if (errno == ENOMEM) {
      /* A line longer than memory holds (an endless one, say) stops the
       * run like any other exhaustion. What it took is given back first,
       * so that the report has room. */
      free(line_scratch);
      line_scratch = NULL;
      line_scratch_size = 0;
      error_count++;
      alert_msg(MSG_OUT_OF_MEMORY);
    }
    return NULL;
  }
  char *copy = (char *)malloc((size_t)n + 1);
  if (copy == NULL)
    copy = (char *)zero_alloc((size_t)n + 1); /* reports the exhaustion */
  memcpy(copy, line_scratch, (size_t)n + 1);
  if (out != NULL)
    *out = copy;
  return copy;
}

/* Splits one line into tokens. Quotes and a pending escape never carry
 * over to the next line. */
static void split_line(const char *line) {
  char buf[CMDLINE_MAX_TOKEN + 1];
  int pos = 0;
  char quote = 0;
  int esc = 0;
  /* Stores one character; a full token is cut, reported and added, and
   * the rest of the line is dropped. */
#define STORE(ch)                   \
  do {                              \
    if (pos == CMDLINE_MAX_TOKEN) { \
      error_count++;                \
      alert_msg(MSG_ARG_TOO_LONG);  \
      add_token_n(buf, pos);        \
      return;                       \
    }                               \
    buf[pos++] = (ch);              \
  } while (0)

  for (const char *p = line;; p++) {
    char c = *p;
    switch (c) {
      case '\0':
        if (pos > 0)
          add_token_n(buf, pos);
        return;
      case ' ':
        if (esc || quote != 0) {
          STORE(' ');
          esc = 0;
        } else {
          add_token_n(buf, pos);
          pos = 0;
        }
        break;
      case '\t':
      case '\n':
        /* Ends the token even inside quotes; the quote and a pending
         * escape stay for the next character. */
        add_token_n(buf, pos);
        pos = 0;
        break;
      case '"':
      case '\'':
        if (esc) {
          STORE(c);
          esc = 0;
        } else if (c == quote) {
          quote = 0;
        } else if (quote != 0) {
          STORE(c);
        } else {
          quote = c;
        }
        break;
      case '\\':
        if (esc) {
          STORE('\\');
          esc = 0;
        } else {
          esc = 1;
        }
        break;
      default:
        if (esc) {
          STORE('\\');
          esc = 0;
        }
        STORE(c);
        break;
    }
  }
#undef STORE
}

extern "C" char **cmdline_read_tokens_from(FILE *stream, const char *prompt, int prompt_each_line) {
  if (prompt == NULL)
    prompt = "";
  token_count = 0;
  add_token(prompt);
  for (;;) {
    if (prompt_each_line) {
      printf("%s> ", prompt);
      fflush(stdout);
    }
    char *line = NULL;
    if (read_line_copy(&line, stream) == NULL)
      break;
    split_line(line);
    free(line);
  }
  token_array[token_count] = NULL;
  return token_array;
}

extern "C" char **read_tokens(const char *prompt) {
  return cmdline_read_tokens_from(stdin, prompt, isatty(fileno(stdin)));
}

/* ---- Expansion -------------------------------------------------------- */

/* A backslash before a blank, a quote, an apostrophe or a backslash is
 * dropped; every other character stays. Arguments with a backslash come
 * back cached, the others as they are. */
static const char *unescape(const char *arg) {
  if (strchr(arg, '\\') == NULL)
    return arg;
  size_t n = strlen(arg);
  char *buf = (char *)zero_alloc(n + 1);
  char *out = buf;
  for (const char *p = arg; *p != '\0'; p++) {
    if (p[0] == '\\' && p[1] != '\0' && strchr(" \"'\\", p[1]) != NULL)
      p++;
    *out++ = *p;
  }
  *out = '\0';
  const char *r = cache_string(buf);
  free(buf);
  return r;
}

static uint32_t frame_hash(const void *key) {
  const ResponseFrame *f = (const ResponseFrame *)key;
  uint64_t x = (uint64_t)f->ino * 0x9e3779b97f4a7c15ull ^ (uint64_t)f->dev;
  return (uint32_t)(x ^ (x >> 32));
}

static int frame_cmp(const void *key, const void *stored) {
  const ResponseFrame *a = (const ResponseFrame *)key, *b = (const ResponseFrame *)stored;
  return !(a->dev == b->dev && a->ino == b->ino);
}

/* The arguments argv[1] to argv[count - 1], as a new frame's list. */
static ResponseFrame *frame_new(int count, char **argv, const struct stat *st) {
  ResponseFrame *f = (ResponseFrame *)zero_alloc(sizeof *f);
  if (st != NULL) {
    f->dev = st->st_dev;
    f->ino = st->st_ino;
  }
  f->work = vec_newSized(count > 1 ? (uint32_t)count - 1 : 10);
  for (int i = 1; i < count && argv[i] != NULL; i++)
    vec_add(f->work, argv[i]);
  return f;
}

/* Opens "@name" as the response file to read next: its frame, pushed on
 * the chain; NULL when the argument is no readable response file and
 * passes on unchanged, or when the file is already on the chain (reported;
 * the argument is dropped). The file is opened before it replaces standard
 * input, so a failed open leaves standard input alone. */
static ResponseFrame *open_response(const char *arg, HashTable *chain, int *dropped) {
  const char *name = arg + 1;
  *dropped = 0;
  if (*name == '\0' || !osdep_exists(name))
    return NULL;
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return NULL;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return NULL;
  }
  ResponseFrame probe = {st.st_dev, st.st_ino, NULL, 0};
  if (hash_haskey(chain, &probe)) {
    close(fd);
    error_count++;
    alert_msg(MSG_TEXT_ERROR, cache_printf("response file \"%s\" includes itself", name));
    *dropped = 1;
    return NULL;
  }
  if (fd != STDIN_FILENO) {
    if (dup2(fd, STDIN_FILENO) < 0) {
      close(fd);
      return NULL;
    }
    close(fd);
  } else {
    fcntl(fd, F_SETFD, 0); /* children inherit standard input */
  }
  clearerr(stdin);

  /* The frame copies the tokens before they are walked, so a response
   * file inside this one may reuse token_array. */
  char **tokens = read_tokens(program_base_name);
  /* A file that cannot be read to its end must not count as complete: the
   * run stops (the message is fatal) rather than go on without the rest. */
  if (ferror(stdin)) {
    error_count++;
    alert_msg(MSG_CANNOT_READ_RESPONSE, name);
  }
  ResponseFrame *f = frame_new(token_count, tokens, &st);
  hash_insert(chain, f, f);
  if (chain->count > 2 * chain->size)
    hash_rehash(chain, 4 * chain->size + 1);
  return f;
}

extern "C" Vector *cmdline_expand(int count, char **argv, CmdlineArgFunc callback) {
  DB_ASSERT(argv != NULL);
  Vector *result = vec_new();
  if (argv == NULL)
    return result;
  if (count > 0 && program_base_name == NULL && argv[0] != NULL)
    program_base_name = osdep_baseName(argv[0]);

  /* Depth first: a response file's arguments take its place, before the
   * arguments that follow it. */
  Vector *stack = vec_new();
  HashTable *chain = hash_new(31, frame_hash, frame_cmp);
  vec_add(stack, frame_new(count, argv, NULL));
  while (vec_size(stack) > 0) {
    ResponseFrame *f = (ResponseFrame *)vec_top(stack);
    if (f->next == vec_size(f->work)) {
      vec_pop(stack);
      if (vec_size(stack) > 0)
        hash_remove(chain, f);
      vec_destroy(f->work);
      free(f);
      continue;
    }
    const char *arg = (const char *)vec_elementAt(f->work, f->next++);
    if (callback != NULL)
      callback(arg);
    if (arg[0] == '\0')
      continue;
    if (arg[0] == '@') {
      int dropped;
      ResponseFrame *inner = open_response(arg, chain, &dropped);
      if (inner != NULL)
        vec_add(stack, inner);
      else if (!dropped)
        vec_add(result, arg);
      continue;
    }
    if (strncmp(arg, "--qzdebug", 9) == 0) {
      db_handleOptions(arg);
      saw_debug = 1;
    }
    vec_add(result, unescape(arg));
  }
  hash_destroy(chain);
  vec_destroy(stack);
  return result;
}

/* The arguments are logged after the expansion: a "--qzdebug=" argument
 * among them may be what turned the debug output on. */
extern "C" Vector *cmdline_args_cb(int argc, char **argv, CmdlineArgFunc callback) {
  Vector *args = cmdline_expand(argc, argv, callback);
  if (gDebugFlags != 0 && argv != NULL)
    db_logArgv(argc, (const char *const *)argv);
  return args;
}

extern "C" Vector *cmdline_args(int argc, char **argv) {
  DB_ASSERT(argv != NULL);
  return cmdline_args_cb(argc, argv, NULL);
}

extern "C" const char *cmdline_progname(void) {
  return program_base_name;
}

extern "C" int cmdline_saw_debug(void) {
  return saw_debug;
}

extern "C" uint32_t cmdline_errors(void) {
  return error_count;
}

/* ---- Command files ---------------------------------------------------- */

#define TRACING() (gDebugFlags != 0)
#define FREE_TRACING() ((gDebugFlags & DBF_TRACE) != 0)

extern "C" char *cmdline_join_args(Vector *options) {
  uint32_t n = vec_size(options);
  if (n < 2)
    return NULL;
  size_t total = 0;
  for (uint32_t i = 1; i < n; i++)
    total += strlen((const char *)vec_elementAt(options, i)) + 1;
  char *text = (char *)zero_alloc(total);
  char *at = text;
  for (uint32_t i = 1; i < n; i++) {
    const char *a = (const char *)vec_elementAt(options, i);
    size_t l = strlen(a);
    if (i > 1)
      *at++ = ' ';
    memcpy(at, a, l);
    at += l;
  }
  *at = '\0';
  return text;
}

/* A character of the escape set gets a backslash, but for a backslash that
 * already stands before a double quote or an apostrophe. */
static int escaped_here(const char *p, const char *escape_set) {
  if (strchr(escape_set, *p) == NULL)
    return 0;
  return !(p[0] == '\\' && (p[1] == '"' || p[1] == '\''));
}

/* Builds the command-file line of arg, without its line feed, in *buf
 * (grown as needed) and returns its length. The escaping follows
 * cache_escape's rule, so the generic entry's files read like its other
 * escaped texts, but nothing is cached: a driver run may carry a million
 * arguments. */
static size_t cmdfile_line_into(const char *arg, const char *escape_set, char **buf, size_t *size) {
  size_t len = 0;
  for (const char *p = arg; *p != '\0'; p++)
    len += escaped_here(p, escape_set) ? 2 : 1;
  int wrap = strpbrk(arg, " \t\n\r") != NULL;
  size_t need = len + (wrap ? 2 : 0) + 1;
  if (need > *size) {
    free(*buf);
    *size = need > 2 * *size ? need : 2 * *size;
    *buf = (char *)zero_alloc(*size);
  }
  char *o = *buf;
  if (wrap)
    *o++ = '"';
  for (const char *p = arg; *p != '\0'; p++) {
    if (escaped_here(p, escape_set))
      *o++ = '\\';
    *o++ = *p;
  }
  if (wrap)
    *o++ = '"';
  *o = '\0';
  return (size_t)(o - *buf);
}

extern "C" const char *cmdline_cmdfile_line(const char *arg, const char *escape_set) {
  char *buf = NULL;
  size_t size = 0;
  cmdfile_line_into(arg, escape_set, &buf, &size);
  const char *line = cache_string(buf);
  free(buf);
  return line;
}

extern "C" int cmdline_write_cmdfile(FILE *fp, Vector *options, const char *escape_set) {
  int ok = 1;
  char *buf = NULL;
  size_t size = 0;
  uint32_t n = vec_size(options);
  for (uint32_t i = 1; i < n && ok; i++) {
    size_t len = cmdfile_line_into((const char *)vec_elementAt(options, i), escape_set, &buf, &size);
    if (FREE_TRACING())
      tracef(__FILE__, __LINE__, "Writing option to command file: %s", buf);
    buf[len] = '\n';
    ok = fwrite(buf, 1, len + 1, fp) == len + 1;
  }
  free(buf);
  /* Buffered data reaches the file only here, so a full disk may show up
   * in the close alone. */
  if (fclose(fp) != 0)
    ok = 0;
  return ok;
}

/* ---- Generic driver entry --------------------------------------------- */

/* The name in the "fatal error" lines: without an argv[0] (or with an empty
 * one) the family's own name stands in. */
static const char *fatal_name(void) {
  const char *name = cmdline_progname();
  return name != NULL && name[0] != '\0' ? name : "qz5";
}

/* What a quiet run has redirected so far, so a failing step can undo it. */
typedef struct QuietRun {
  int out_dup;     /* duplicate of the standard output, or -1 */
  int err_dup;     /* duplicate of the standard error, or -1 */
  const char *tmp; /* the capture file's name, or NULL */
  FILE *stream;    /* the capture file open for writing, or NULL */
  int out_moved;   /* standard output points at the capture file */
  int err_moved;   /* standard error points at the capture file */
} QuietRun;

/* Puts back whatever is still redirected, closes what is open and removes
 * the capture file. */
static void quiet_undo(QuietRun *q) {
  fflush(stdout);
  fflush(stderr);
  if (q->out_moved && q->out_dup >= 0)
    dup2(q->out_dup, STDOUT_FILENO);
  if (q->err_moved && q->err_dup >= 0)
    dup2(q->err_dup, STDERR_FILENO);
  q->out_moved = q->err_moved = 0;
  if (q->stream != NULL)
    fclose(q->stream);
  q->stream = NULL;
  if (q->out_dup >= 0)
    close(q->out_dup);
  if (q->err_dup >= 0)
    close(q->err_dup);
  q->out_dup = q->err_dup = -1;
  if (q->tmp != NULL && osdep_exists(q->tmp))
    remove(q->tmp);
}

static int quiet_fail(QuietRun *q, const char *why) {
  quiet_undo(q);
  if (TRACING())
    trace_exit(__FILE__, __LINE__, "cmdline_exe", "%s", why);
  return CMDLINE_EXE_NO_REDIRECT;
}

/* Runs the child with its standard output and standard error in a
 * temporary file that is dropped afterwards. */
static int quiet_run(const char *program, Vector *child, int *exit_code) {
  QuietRun q = {-1, -1, NULL, NULL, 0, 0};
  /* The duplicates are close-on-exec: the child gets only the capture. */
  q.out_dup = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (q.out_dup < 0)
    return quiet_fail(&q, "stdout dup failed");
  q.err_dup = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (q.err_dup < 0)
    return quiet_fail(&q, "stderr dup failed");
  q.tmp = osdep_tempFile();
  if (q.tmp == NULL)
    return quiet_fail(&q, "obtaining temp filename failed");
  if (FREE_TRACING())
    tracef(__FILE__, __LINE__, "tmpfile = \"%s\"", q.tmp);
  q.stream = fopen(q.tmp, "w");
  if (q.stream == NULL)
    return quiet_fail(&q, "fopen to write to tmpfile failed");
  fcntl(fileno(q.stream), F_SETFD, FD_CLOEXEC);
  if (dup2(fileno(q.stream), STDOUT_FILENO) < 0)
    return quiet_fail(&q, "redirect stdout failed");
  q.out_moved = 1;
  if (dup2(fileno(q.stream), STDERR_FILENO) < 0)
    return quiet_fail(&q, "redirect stderr failed");
  q.err_moved = 1;

  *exit_code = db_run(program, child, 0);
  /* Whatever the run left in the buffers (a signal report) belongs to the
   * capture too. */
  fflush(stdout);
  fflush(stderr);
  fclose(q.stream);
  q.stream = NULL;

  if (dup2(q.out_dup, STDOUT_FILENO) < 0)
    return quiet_fail(&q, "dup2 restore stdout failed");
  q.out_moved = 0;
  int fd = q.out_dup;
  q.out_dup = -1;
  if (close(fd) != 0)
    return quiet_fail(&q, "could not close saved stdout");
  if (dup2(q.err_dup, STDERR_FILENO) < 0)
    return quiet_fail(&q, "dup2 restore stderr failed");
  q.err_moved = 0;
  fd = q.err_dup;
  q.err_dup = -1;
  if (close(fd) != 0)
    return quiet_fail(&q, "could not close saved stderr");

  if (osdep_exists(q.tmp))
    remove(q.tmp);
  if (TRACING())
    trace_exit(__FILE__, __LINE__, "cmdline_exe", "Execution returned %d", *exit_code);
  return CMDLINE_EXE_RAN;
}

extern "C" int cmdline_exe(Vector *options, int mode, int *exit_code, int verbosity) {
  if (TRACING())
    trace_enter(__FILE__, __LINE__, "cmdline_exe", NULL);
  DB_ASSERT(options != NULL);
  DB_ASSERT(vec_size(options) > 0);
  DB_ASSERT(exit_code != NULL);
  int own_code = 0;
  if (exit_code == NULL)
    exit_code = &own_code;
  *exit_code = 0;
  const char *program = vec_size(options) > 0 ? (const char *)vec_elementAt(options, 0) : NULL;
  if (program == NULL) {
    /* Nothing to run: the same answer as a program that cannot start. */
    *exit_code = -1;
    if (TRACING())
      trace_exit(__FILE__, __LINE__, "cmdline_exe", "Execution returned %d", *exit_code);
    return CMDLINE_EXE_RAN;
  }

  char *joined = cmdline_join_args(options);
  const char *text = joined != NULL ? joined : "";
  int use_file = 0;
  if (mode == CMDLINE_CMDFILE_ALWAYS) {
    use_file = 1;
  } else if (mode == CMDLINE_CMDFILE_BY_LENGTH) {
    size_t length = strlen(program) + strlen(text) + 1;
    if (length > osdep_maxCommandLine()) {
      if (FREE_TRACING())
        tracef(__FILE__, __LINE__, "Command line length is too long for OS (%u), using command file",
               (unsigned)length);
      use_file = 1;
    }
  } else if (mode != CMDLINE_CMDFILE_NEVER) {
    DB_ASSERT(0);
  }

  Vector *child;
  if (use_file) {
    const char *name = osdep_tempFileWithSuffix(".cmd");
    if (name == NULL) {
      free(joined);
      if (TRACING())
        trace_exit(__FILE__, __LINE__, "cmdline_exe", "Could not get a command file name");
      return CMDLINE_EXE_NO_TEMP_NAME;
    }
    if (FREE_TRACING())
      tracef(__FILE__, __LINE__, "Command file name: \"%s\"", name);
    FILE *fp = fopen(name, "w");
    if (fp == NULL) {
      free(joined);
      if (TRACING())
        trace_exit(__FILE__, __LINE__, "cmdline_exe", "Could not create command file \"%s\"", name);
      return CMDLINE_EXE_NO_CMDFILE;
    }
    if (!cmdline_write_cmdfile(fp, options, CMDLINE_ESCAPE_WIDE)) {
      /* A short command file would run the program on part of its
       * arguments. */
      free(joined);
      if (TRACING())
        trace_exit(__FILE__, __LINE__, "cmdline_exe", "Could not write command file \"%s\"", name);
      return CMDLINE_EXE_NO_CMDFILE;
    }
    const char *at = cache_printf("@%s", name);
    child = vec_new();
    vec_add(child, program);
    vec_add(child, at);
    if (verbosity > 0)
      printf("%s %s [ %s ]\n", program, at, text);
    if (FREE_TRACING())
      tracef(__FILE__, __LINE__, "Executing: %s %s [ %s ]", program, at, text);
  } else {
    /* A copy: the run appends the argument list's terminator to it. */
    child = vec_copy(options);
    if (verbosity > 0)
      printf("%s %s\n", program, text);
    if (FREE_TRACING())
      tracef(__FILE__, __LINE__, "Executing: %s %s", program, text);
  }
  free(joined);
  fflush(stdout);
  fflush(stderr);

  int result;
  if (verbosity >= 0) {
    *exit_code = db_run(program, child, 0);
    if (TRACING())
      trace_exit(__FILE__, __LINE__, "cmdline_exe", "Execution returned %d", *exit_code);
    result = CMDLINE_EXE_RAN;
  } else {
    result = quiet_run(program, child, exit_code);
  }
  vec_destroy(child);
  return result;
}

extern "C" int cmdline_spawn(Vector *options, int mode, int verbosity) {
  if (TRACING())
    trace_enter(__FILE__, __LINE__, "cmdline_spawn", NULL);
  if (options == NULL || vec_size(options) == 0) {
    if (TRACING())
      trace_exit(__FILE__, __LINE__, "cmdline_spawn", "no options were found, exiting with status 1");
    alert_raw("%s: fatal error: no input files\nprogram terminated.", fatal_name());
    return 1;
  }
  if (FREE_TRACING())
    tracef(__FILE__, __LINE__, "Executing driver: \"%s\"", (const char *)vec_elementAt(options, 0));
  int status = 0;
  int result = cmdline_exe(options, mode, &status, verbosity);
  const char *trace_text = NULL, *line = NULL;
  switch (result) {
    case CMDLINE_EXE_RAN:
      if (TRACING())
        trace_exit(__FILE__, __LINE__, "cmdline_spawn", "Returning status: %d", status);
      return status;
    case CMDLINE_EXE_NO_TEMP_NAME:
      trace_text = "qz5cc_spawn could not get a temp file name, exiting with status 1";
      line = "Could not create temporary file";
      break;
    case CMDLINE_EXE_NO_CMDFILE:
      trace_text = "qz5cc_spawn could not create a temp file, exiting with status 1";
      line = "Could not open temporary file";
      break;
    default:
      trace_text = "qz5cc_spawn could not redirect stdout/stderr, exiting with status 1";
      line = "Could not redirect stdout/stderr";
      break;
  }
  if (TRACING())
    trace_exit(__FILE__, __LINE__, "cmdline_spawn", "%s", trace_text);
  alert_raw("%s: fatal error: %s", fatal_name(), line);
  return 1;
}

extern "C" int cmdline_driver(int argc, char **argv, CmdlineOptionsFunc options_process, int mode,
                              int *verbosity) {
  osdep_installSignalHandlers();
  DB_ASSERT(options_process != NULL);
  /* Expands the arguments, logs them while tracing, and asserts argv. */
  Vector *args = cmdline_args(argc, argv);
  if (TRACING())
    trace_enter(__FILE__, __LINE__, "cmdline_driver", NULL);
  int status;
  if (cmdline_errors() != 0) {
    /* The errors are reported already; a damaged argument list is never
     * run. */
    db_setAppName("qz5");
    status = 1;
  } else {
    Vector *options = options_process != NULL ? options_process(args) : NULL;
    db_setAppName("qz5");
    status = cmdline_spawn(options, mode, verbosity != NULL ? *verbosity : 0);
  }
  if (TRACING())
    trace_exit(__FILE__, __LINE__, "cmdline_driver", "Returning status: %d", status);
  db_finish();
  return status;
}
