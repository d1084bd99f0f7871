/* Debug facility: option handling and forwarding, the debug-out writers, soft
 * assertions, runs under the debugger, the package zip and the end of run.
 *
 * Nothing here keeps lazily built function-local state: the end of run is
 * reached from exit paths (the cleanup hook) where such state may already be
 * gone. */
#include "qzdebug.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alert.h"
#include "hash.h"
#include "osdep.h"
#include "pkgzip.h"
#include "skiplist.h"
#include "stringcache.h"
#include "tally_table.h"
#include "vector.h"

#define DEFAULT_ZIP_NAME "qz5_package.zip"
#define OUT_NAME_FORMAT "qz5-%u.out"
#define DEFAULT_TRACE_WIDTH 20u
#define ZIP_ROOT_NAME "SYSTEM_ROOT"
#define ZIP_LEVEL 6
/* The program name written in the APP line of the argument log. */
#define APP_LOG_NAME "QZ5"

/* ---- Settings ----------------------------------------------------------- */

uint32_t gDebugFlags = 0;
FILE *gFile = NULL;
unsigned char gInDebugger = 0;
uint32_t gAssertMode = 0;
const char *gAppName = "qz5";
unsigned char gOptionsHandled = 0;
uint32_t gOutNumber = 1;
const char *gFilePath = NULL;
unsigned char gOutGiven = 0;
const char *gZipPath = NULL;
HashTable *gDebugPrograms = NULL;
TallyTable *gLaunchTally = NULL;
int32_t gDebuggerState = -1;

FILE *gTty = NULL;
uint32_t gTraceWidth = DEFAULT_TRACE_WIDTH;
uint32_t gIndentStep = 4;
uint32_t gTraceDepth = 0;
uint32_t gIndentWidth = 0;
unsigned char gAppLogged = 0;
const char *gAlertSrc = NULL;
uint32_t gAlertLine = 0;

/* "/dev/tty" is tried once; without a terminal the echo is skipped. */
static unsigned char gTtyTried = 0;
/* 0 before db_finish, 1 while it runs, 2 afterwards. */
static int gFinishState = 0;
/* Set while db_assert reports a failure. */
static unsigned char gAsserting = 0;

const DebugOption gDebugOptions[DB_OPTION_COUNT] = {
    {DBF_TRACE, "default", NULL, db_flagGenerator},   {DBF_TRACE, "on", NULL, db_flagGenerator},
    {0, "out", db_outHandler, db_outGenerator},       {DBF_SDB, "sdb", NULL, db_flagGenerator},
    {DBF_DWARF, "dwarf", NULL, db_flagGenerator},     {0, "zip", db_zipHandler, db_zipGenerator},
    {DBF_ALERTS, "alerts", NULL, db_flagGenerator},   {0, "assert", db_assertHandler, db_assertGenerator},
    {0, "debug", db_debugHandler, db_debugGenerator}, {DBF_ADT, "adt", NULL, db_flagGenerator},
    {0, "num", db_numHandler, db_numGenerator},
};

const DebuggerInfo gGdbInfo = {
    "/usr/bin/gdb",
    "--args",
    "-x",
    "break db_assert\nbreak main\ncommands 2\nset gInDebugger=1\nend\nrun",
};
const DebuggerInfo gLldbInfo = {
    "/usr/bin/lldb",
    "--",
    "-s",
    "break set --name db_assert\nbreak set --name main\nbreak command add 2\nexpr gInDebugger=1\nDONE\nrun",
};
static const DebuggerInfo *const gDebugger = &gLldbInfo;

/* ---- Terminal echo and the raw writers ----------------------------------- */

static void tty_vecho(const char *fmt, va_list ap) {
  if (!gInDebugger)
    return;
  if (gTty == NULL && !gTtyTried) {
    gTtyTried = 1;
    gTty = fopen("/dev/tty", "w");
  }
  if (gTty != NULL)
    vfprintf(gTty, fmt, ap);
}

/* Text for the debug-out file gathers here until the operation that writes
 * it ends, and then reaches the file in one write: with the file in append
 * mode, runs that share it (the forwarded "out:+") never mix inside a line,
 * however long. Once much text has gathered, its whole lines go early. */
static char *gOutText = NULL;
static size_t gOutLen = 0;   /* bytes gathered */
static size_t gOutCap = 0;   /* size of gOutText */
static size_t gOutLines = 0; /* bytes up to the last line feed gathered */
enum { OUT_EARLY = 1 << 16 };

/* Writes the first n bytes gathered: n is gOutLen or gOutLines. */
static void out_send(size_t n) {
  int fd = fileno(gFile);
  if (fd < 0) {
    fwrite(gOutText, 1, n, gFile); /* a stream without a descriptor */
  } else {
    fflush(gFile); /* what was written to the stream itself goes first */
    const char *p = gOutText;
    size_t left = n;
    while (left > 0) {
      ssize_t w = write(fd, p, left);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        break; /* write errors are not detected */
      p += w;
      left -= (size_t)w;
    }
  }
  memmove(gOutText, gOutText + n, gOutLen - n);
  gOutLen -= n;
  gOutLines = 0; /* what is left holds no line feed */
}

static void out_vappend(const char *fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  size_t room = gOutCap - gOutLen;
  int n = vsnprintf(gOutText != NULL ? gOutText + gOutLen : NULL, room, fmt, ap);
  if (n >= 0 && (size_t)n >= room) {
    size_t cap = gOutCap > 0 ? gOutCap : 256;
    while (cap < gOutLen + (size_t)n + 1)
      cap *= 2;
    char *grown = (char *)zero_alloc(cap);
    if (gOutLen > 0)
      memcpy(grown, gOutText, gOutLen);
    free(gOutText);
    gOutText = grown;
    gOutCap = cap;
    vsnprintf(gOutText + gOutLen, (size_t)n + 1, fmt, again);
  }
  va_end(again);
  if (n <= 0)
    return;
  for (size_t k = gOutLen + (size_t)n; k > gOutLen; k--)
    if (gOutText[k - 1] == '\n') {
      gOutLines = k;
      break;
    }
  gOutLen += (size_t)n;
  if (gOutLines >= OUT_EARLY)
    out_send(gOutLines);
}

extern "C" void db_vfprintf(FILE *stream, const char *fmt, va_list ap) {
  va_list echo;
  va_copy(echo, ap);
  tty_vecho(fmt, echo);
  va_end(echo);
  if (stream != NULL && stream == gFile)
    out_vappend(fmt, ap);
  else if (stream != NULL)
    vfprintf(stream, fmt, ap);
}

extern "C" void db_fprintf(FILE *stream, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  db_vfprintf(stream, fmt, ap);
  va_end(ap);
}

/* Ends every operation: the file is complete after each call. */
static void db_flush(void) {
  if (gTty != NULL)
    fflush(gTty);
  if (gFile != NULL) {
    if (gOutLen > 0)
      out_send(gOutLen);
    fflush(gFile);
  }
}

/* n blanks into the debug-out file. */
static void write_blanks(uint32_t n) {
  static const char blanks[] = "                                                                ";
  const uint32_t chunk = (uint32_t)(sizeof blanks - 1);
  while (n > 0) {
    uint32_t k = n < chunk ? n : chunk;
    db_fprintf(gFile, "%.*s", (int)k, blanks);
    n -= k;
  }
}

/* "file:line" of the base name, padded to the column, "> " and the
 * indentation. A longer location pushes "> " to the right. */
static void location_prefix(const char *src, unsigned line) {
  if (src == NULL)
    src = "(null)";
  const char *slash = strrchr(src, '/');
  const char *base = slash != NULL ? slash + 1 : src;
  char num[16];
  int nlen = snprintf(num, sizeof num, ":%u", line);
  size_t len = strlen(base) + (size_t)nlen;
  db_fprintf(gFile, "%s%s", base, num);
  if (len < gTraceWidth)
    write_blanks(gTraceWidth - (uint32_t)len);
  db_fprintf(gFile, "> ");
  write_blanks(gIndentWidth);
}

/* ---- Warnings, application name ------------------------------------------ */

extern "C" void db_warning(const char *fmt, ...) {
  DB_ASSERT(fmt != NULL);
  if (fmt == NULL)
    return;
  const char *full = cache_concat("QZDEBUG (warning): ", fmt);
  va_list ap;
  va_start(ap, fmt);
  valert_raw(full, ap);
  va_end(ap);
}

extern "C" void db_setAppName(const char *name) {
  if (name != NULL)
    gAppName = cache_string(name);
}

extern "C" const char *db_outPath(void) {
  return gFilePath;
}

/* ---- Options -------------------------------------------------------------- */

static const char *out_file_name(void) {
  return cache_printf(OUT_NAME_FORMAT, gOutNumber);
}

/* The debug-out file is always written in append mode, so a child appending
 * to the same file can never leave a hole in it; without append it is still
 * truncated when it is opened. Children open it by name (the forwarded
 * "out:+" option), so none inherits the descriptor. */
static FILE *open_out_file(const char *path, int append) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (append ? 0 : O_TRUNC), 0666);
  if (fd < 0)
    return NULL;
  FILE *fp = fdopen(fd, "a");
  if (fp == NULL) {
    int err = errno;
    close(fd);
    errno = err;
  }
  return fp;
}

extern "C" void db_outHandler(const char *arg) {
  if (arg == NULL || *arg == '\0') {
    db_warning("option \"out\", must have a filename argument");
    return;
  }
  gOutGiven = 1;
  if (gFilePath != NULL)
    db_warning("debug-out file was set to \"%s\", resetting to \"%s\"", gFilePath, arg);
  int append = 0;
  if (*arg == '+') {
    append = 1;
    arg++;
  }
  const char *path = osdep_isDirectory(arg) ? cache_path_join(arg, out_file_name()) : cache_string(arg);
  gFilePath = path;
  FILE *fp = open_out_file(path, append);
  if (fp == NULL) {
    alert_once_noline(141, "debug-out", path);
    return;
  }
  if (gFile != NULL)
    fclose(gFile);
  gFile = fp;
}

extern "C" void db_zipHandler(const char *arg) {
  const char *path = arg != NULL && *arg != '\0' ? arg : DEFAULT_ZIP_NAME;
  if (gZipPath != NULL) {
    db_warning("Zip file already set to \"%s\", ignoring addtional zip options", gZipPath);
    return;
  }
  int keep = 0;
  if (*path == '+') {
    keep = 1;
    path++;
  }
  if (!keep && osdep_exists(path)) {
    /* Only an earlier archive is replaced; anything else at that path is
     * left alone and the option ignored. */
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
      db_warning("Package zip \"%s\" is not a regular file, ignoring zip option", path);
      return;
    }
    db_warning("Package zip \"%s\" already exists and will be over-written", path);
    if (remove(path) != 0)
      db_warning("Unable to remove \"%s\", it will be updated if possible", path);
  }
  gZipPath = cache_string(path);
}

extern "C" void db_assertHandler(const char *arg) {
  if (arg == NULL || *arg == '\0') {
    db_warning("option \"assert\", must have an argument");
    return;
  }
  static const char *const modes[] = {"ignore", "fatal", "error", "warning"};
  const char *mode = cache_lower(arg);
  for (uint32_t i = 0; i < 4; i++) {
    if (strcmp(mode, modes[i]) == 0) {
      gAssertMode = i;
      return;
    }
  }
  db_warning("unknown argument (%s) given to assert option", mode);
}

extern "C" void db_debugHandler(const char *arg) {
  Vector *names = arg != NULL ? cache_split(arg, ":") : NULL;
  if (names == NULL || vec_size(names) == 0) {
    db_warning("option \"debug\", must have at least one argument");
    if (names != NULL)
      vec_destroy(names);
    return;
  }
  if (gDebugPrograms == NULL)
    gDebugPrograms = hash_new_func(13, string_hash_nocase, string_cmp_nocase, __FILE__, __LINE__);
  for (uint32_t i = 0; i < vec_size(names); i++) {
    const char *name = (const char *)vec_elementAt(names, i);
    hash_insert_func(gDebugPrograms, name, (void *)name, __FILE__, __LINE__);
  }
  vec_destroy(names);
}

extern "C" void db_numHandler(const char *arg) {
  if (arg == NULL || *arg == '\0') {
    db_warning("option \"num\", must have an argument");
    return;
  }
  /* Read as atoi does (blanks, sign, digits, the rest ignored), but a
   * number beyond an int is refused like one that is not above 0. */
  errno = 0;
  long long n = strtoll(arg, NULL, 10);
  if (errno == ERANGE || n <= 0 || n > INT_MAX) {
    db_warning("\"num\" option must be a decimal integer > 0, using \"%u\"", gOutNumber);
    return;
  }
  gOutNumber = (uint32_t)n;
}

/* First row whose name is a case-insensitive prefix of the item. */
static const DebugOption *find_option(const char *item) {
  for (uint32_t i = 0; i < DB_OPTION_COUNT; i++) {
    const DebugOption *op = &gDebugOptions[i];
    if (strncasecmp(item, op->dbo_name, strlen(op->dbo_name)) == 0)
      return op;
  }
  return NULL;
}

extern "C" void db_handleOptions(const char *optstr) {
  DB_ASSERT(optstr != NULL);
  if (optstr == NULL)
    return;
  if (gOptionsHandled) {
    db_warning("Ignoring extra --qzdebug options");
    return;
  }
  gOptionsHandled = 1;
  const char *eq = strchr(optstr, '=');
  Vector *items = cache_split(eq != NULL ? eq + 1 : optstr, ",");
  for (uint32_t i = 0; i < vec_size(items); i++) {
    const char *item = (const char *)vec_elementAt(items, i);
    const DebugOption *op = find_option(item);
    if (op == NULL) {
      db_warning("unknown option \"%s\"", item);
      continue;
    }
    gDebugFlags |= op->dbo_flags;
    if (op->dbo_optHandler != NULL) {
      const char *colon = strchr(item, ':');
      op->dbo_optHandler(colon != NULL ? colon + 1 : NULL);
    }
  }
  vec_destroy(items);

  if (gDebugFlags != 0 && gFile == NULL) {
    gFilePath = out_file_name();
    FILE *fp = open_out_file(gFilePath, 0);
    if (fp == NULL)
      alert_once_noline(141, "debug-out", gFilePath);
    else
      gFile = fp;
  }
  if ((gDebugFlags & DBF_ADT) != 0) {
    hash_track(1);
    skiplist_track(1);
    vec_track(1);
  }
}

/* ---- Forwarding ------------------------------------------------------------ */

extern "C" const char *db_flagGenerator(DebugCaller caller, const char *callee, const DebugOption *op) {
  (void)caller;
  (void)callee;
  return (op->dbo_flags & gDebugFlags) != 0 ? cache_string(op->dbo_name) : NULL;
}

extern "C" const char *db_outGenerator(DebugCaller caller, const char *callee, const DebugOption *op) {
  (void)caller;
  (void)callee;
  return gOutGiven ? cache_printf("%s:+%s", op->dbo_name, gFilePath) : NULL;
}

extern "C" const char *db_zipGenerator(DebugCaller caller, const char *callee, const DebugOption *op) {
  (void)caller;
  (void)callee;
  return gZipPath != NULL ? cache_printf("%s:+%s", op->dbo_name, gZipPath) : NULL;
}

extern "C" const char *db_assertGenerator(DebugCaller caller, const char *callee, const DebugOption *op) {
  (void)caller;
  (void)callee;
  (void)op;
  switch (gAssertMode) {
    case DB_ASSERT_FATAL:
      return cache_string("assert:fatal");
    case DB_ASSERT_ERROR:
      return cache_string("assert:error");
    case DB_ASSERT_WARNING:
      return cache_string("assert:warning");
    default:
      return NULL;
  }
}

/* In the "debug" list, "dovc" (any case) names the compiler driver, as does
 * every name that begins with "duru"; the front end keeps these to itself. */
#define DRIVER_ALIAS "dovc"
#define DRIVER_PREFIX "duru"

static int is_driver_prefix(const char *name) {
  return strncasecmp(name, DRIVER_PREFIX, strlen(DRIVER_PREFIX)) == 0;
}

static int names_driver(const char *name) {
  return is_driver_prefix(name) || strcasecmp(name, DRIVER_ALIAS) == 0;
}

extern "C" const char *db_debugGenerator(DebugCaller caller, const char *callee, const DebugOption *op) {
  (void)callee;
  (void)op;
  if (caller != DBC_QZ5 || gDebugPrograms == NULL)
    return NULL;
  /* The front end's own driver names are its own business. */
  Vector *keys = hash_keys(gDebugPrograms);
  const char *text = "debug";
  int any = 0;
  for (uint32_t i = 0; i < vec_size(keys); i++) {
    const char *name = (const char *)vec_elementAt(keys, i);
    if (names_driver(name))
      continue;
    text = cache_printf("%s:%s", text, name);
    any = 1;
  }
  vec_destroy(keys);
  return any ? text : NULL;
}

extern "C" const char *db_numGenerator(DebugCaller caller, const char *callee, const DebugOption *op) {
  (void)caller;
  (void)op;
  if (gDebugFlags == 0)
    return NULL;
  if (gLaunchTally == NULL)
    gLaunchTally = tally_new(13, 1, string_hash_nocase, NULL);
  return cache_printf("num:%u", tally_add(gLaunchTally, callee));
}

extern "C" const char *db_forwardOptions(DebugCaller caller, const char *callee) {
  DB_ASSERT(caller == DBC_QZ5 || caller == DBC_DRIVER);
  DB_ASSERT(callee != NULL);
  if (callee == NULL)
    return NULL;
  callee = cache_string(callee);
  const char *joined = NULL;
  for (uint32_t i = 0; i < DB_OPTION_COUNT; i++) {
    const DebugOption *op = &gDebugOptions[i];
    DB_ASSERT(op->dbo_optGenerator != NULL);
    if (op->dbo_optGenerator == NULL)
      continue;
    const char *text = op->dbo_optGenerator(caller, callee, op);
    if (text == NULL)
      continue;
    joined = joined == NULL ? text : cache_concat(cache_concat(joined, ","), text);
  }
  return joined != NULL ? cache_concat("--qzdebug=", joined) : NULL;
}

/* ---- Trace lines ------------------------------------------------------------ */

static void depth_in(void) {
  if (gTraceDepth == UINT32_MAX)
    db_warning("max debug-out indent level readched");
  else
    gTraceDepth++;
  gIndentWidth = gIndentWidth > UINT32_MAX - gIndentStep ? UINT32_MAX : gIndentWidth + gIndentStep;
}

static void depth_out(void) {
  if (gTraceDepth == 0)
    db_warning("min debug-out indent level reached");
  else
    gTraceDepth--;
  gIndentWidth = gIndentWidth < gIndentStep ? 0 : gIndentWidth - gIndentStep;
}

/* Writes each non-empty line of text with its own prefix; with a format,
 * only the first line is one. Returns the number of lines written. */
static uint32_t write_pieces(const char *src, unsigned line, const char *text, int isFormat, va_list ap) {
  uint32_t pieces = 0;
  const char *p = text;
  for (;;) {
    p += strspn(p, "\n");
    size_t n = strcspn(p, "\n");
    if (n == 0)
      break;
    location_prefix(src, line);
    if (pieces == 0 && isFormat) {
      if (p[n] == '\0') {
        db_vfprintf(gFile, p, ap);
      } else {
        char *first = strndup(p, n);
        if (first != NULL)
          db_vfprintf(gFile, first, ap);
        free(first);
      }
    } else {
      db_fprintf(gFile, "%.*s", (int)n, p);
    }
    db_fprintf(gFile, "\n");
    pieces++;
    p += n;
  }
  return pieces;
}

extern "C" void tracef(const char *src, unsigned line, const char *fmt, ...) {
  if (gFile == NULL)
    return;
  DB_ASSERT(src != NULL);
  DB_ASSERT(fmt != NULL);
  if (fmt == NULL)
    return;
  va_list ap;
  va_start(ap, fmt);
  uint32_t n = write_pieces(src, line, fmt, 1, ap);
  va_end(ap);
  if (n == 0)
    db_warning("tracef (at %s:%d) contains no lines", src != NULL ? src : "(null)", (int)line);
  db_flush();
}

static void trace_plain(const char *src, unsigned line, const char *txt, ...) {
  va_list ap;
  va_start(ap, txt);
  uint32_t n = write_pieces(src, line, txt, 0, ap);
  va_end(ap);
  if (n == 0)
    db_warning("trace (at %s:%d) contains no lines", src != NULL ? src : "(null)", (int)line);
}

extern "C" void trace(const char *src, unsigned line, const char *txt) {
  if (gFile == NULL)
    return;
  DB_ASSERT(src != NULL);
  DB_ASSERT(txt != NULL);
  if (txt == NULL)
    return;
  trace_plain(src, line, txt);
  db_flush();
}

extern "C" void trace_enter(const char *src, unsigned line, const char *func, const char *fmt, ...) {
  if (gFile == NULL)
    return;
  DB_ASSERT(src != NULL);
  DB_ASSERT(func != NULL);
  location_prefix(src, line);
  db_fprintf(gFile, "ENTER %s(", func != NULL ? func : "(null)");
  if (fmt != NULL) {
    va_list ap;
    va_start(ap, fmt);
    db_vfprintf(gFile, fmt, ap);
    va_end(ap);
  }
  db_fprintf(gFile, ")\n");
  depth_in();
  db_flush();
}

extern "C" void trace_exit(const char *src, unsigned line, const char *func, const char *fmt, ...) {
  if (gFile == NULL)
    return;
  DB_ASSERT(src != NULL);
  DB_ASSERT(func != NULL);
  depth_out();
  location_prefix(src, line);
  db_fprintf(gFile, "EXIT %s()", func != NULL ? func : "(null)");
  if (fmt != NULL) {
    va_list ap;
    va_start(ap, fmt);
    db_fprintf(gFile, " -> ");
    db_vfprintf(gFile, fmt, ap);
    va_end(ap);
  }
  db_fprintf(gFile, "\n");
  db_flush();
}

extern "C" void trace_indentIn(void) {
  depth_in();
}

extern "C" void trace_indentOut(void) {
  depth_out();
}

extern "C" void trace_setDepth(uint32_t depth) {
  gTraceDepth = depth;
  gIndentWidth = depth * gIndentStep;
}

extern "C" uint32_t trace_getDepth(void) {
  return gTraceDepth;
}

extern "C" void trace_setIndentStep(uint32_t step) {
  gIndentStep = step;
  gIndentWidth = step * gTraceDepth;
}

extern "C" uint32_t trace_getIndentStep(void) {
  return gIndentStep;
}

extern "C" uint32_t trace_getIndentWidth(void) {
  return gIndentWidth;
}

extern "C" uint32_t trace_getWidth(void) {
  return gTraceWidth;
}

extern "C" void trace_setWidth(uint32_t width) {
  DB_ASSERT(width != 0);
  if (width < 4)
    db_warning("desired trace width (%u) is < default (%u)", width, DEFAULT_TRACE_WIDTH);
  gTraceWidth = width;
}

/* Closes a row of a dump: blanks for the bytes a short last row lacks, then
 * the bytes as characters. */
static void hexdump_text(const unsigned char *row, size_t n, size_t rowLen) {
  for (size_t i = n; i < rowLen; i++)
    db_fprintf(gFile, "   ");
  db_fprintf(gFile, " |");
  for (size_t i = 0; i < n; i++)
    db_fprintf(gFile, " %c", row[i] >= ' ' && row[i] <= '~' ? row[i] : '.');
}

extern "C" void trace_hexdump(const char *name, const void *addr, size_t count, size_t perLine, int showText,
                              const char *src, unsigned line) {
  if (gFile == NULL)
    return;
  DB_ASSERT(name != NULL);
  DB_ASSERT(addr != NULL);
  DB_ASSERT(src != NULL);
  location_prefix(src, line);
  db_fprintf(gFile, "Hexdump: %s (%p)", name != NULL ? name : "(null)", addr);
  if (count == 0 || addr == NULL) {
    db_fprintf(gFile, " zero bytes\n");
    db_flush();
    return;
  }
  /* A row length of 0 has no layout of its own: one row holds everything. */
  if (perLine == 0)
    perLine = count;
  const unsigned char *bytes = (const unsigned char *)addr;
  size_t rowLen = perLine < count ? perLine : count;
  int oneRow = count <= perLine;
  if (oneRow)
    db_fprintf(gFile, " |");
  for (size_t start = 0; start < count; start += rowLen) {
    size_t n = count - start < rowLen ? count - start : rowLen;
    if (!oneRow) {
      db_fprintf(gFile, "\n");
      location_prefix(src, line);
      db_fprintf(gFile, "%p |", (const void *)(bytes + start));
    }
    for (size_t i = 0; i < n; i++)
      db_fprintf(gFile, " %02X", bytes[start + i]);
    if (showText)
      hexdump_text(bytes + start, n, rowLen);
  }
  db_fprintf(gFile, "\n");
  db_flush();
}

/* ---- Plain writers ------------------------------------------------------------ */

extern "C" void db_vprintf(const char *fmt, va_list ap) {
  if (gFile == NULL)
    return;
  DB_ASSERT(fmt != NULL);
  if (fmt == NULL)
    return;
  db_vfprintf(gFile, fmt, ap);
  db_fprintf(gFile, "\n");
  db_flush();
}

extern "C" void db_printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  db_vprintf(fmt, ap);
  va_end(ap);
}

extern "C" void db_puts(const char *str) {
  if (gFile == NULL)
    return;
  DB_ASSERT(str != NULL);
  if (str == NULL)
    return;
  db_fprintf(gFile, "%s\n", str);
  db_flush();
}

/* ---- Logs ------------------------------------------------------------------------ */

extern "C" void db_logArgs(Vector *args) {
  if (gFile == NULL)
    return;
  DB_ASSERT(args != NULL);
  if (!gAppLogged) {
    db_fprintf(gFile, "\nAPP: %s\n", APP_LOG_NAME);
    gAppLogged = 1;
  }
  db_fprintf(gFile, "ARGS:");
  uint32_t n = args != NULL ? vec_size(args) : 0;
  for (uint32_t i = 0; i < n; i++) {
    const char *a = (const char *)vec_elementAt(args, i);
    db_fprintf(gFile, " %s", a != NULL ? a : "(null)");
  }
  if (n == 0)
    db_fprintf(gFile, " None");
  db_fprintf(gFile, "\n");
  db_flush();
}

extern "C" void db_logArgv(int argc, const char *const *argv) {
  DB_ASSERT(argv != NULL);
  if (gFile == NULL)
    return;
  Vector *v = vec_newSized_func(argc > 0 ? (uint32_t)argc : 0, __FILE__, __LINE__);
  for (int i = 0; argv != NULL && i < argc && argv[i] != NULL; i++)
    vec_add(v, cache_string(argv[i]));
  db_logArgs(v);
  vec_destroy(v);
}

extern "C" void db_logAlert(const char *msg) {
  if (gFile == NULL)
    return;
  DB_ASSERT(msg != NULL);
  if (msg == NULL)
    return;
  if (gAlertLine != 0) {
    DB_ASSERT(gAlertSrc != NULL);
    location_prefix(gAlertSrc, gAlertLine);
    db_fprintf(gFile, "%s", msg);
  } else {
    db_fprintf(gFile, "ALERT> %s", msg);
  }
  db_flush();
}

extern "C" void db_alertAt(DbAlertFunc alert_func, const char *src, unsigned line, uint32_t number, ...) {
  DB_ASSERT(alert_func != NULL);
  DB_ASSERT(src != NULL);
  if (alert_func == NULL)
    return;
  /* Without a source the copy is logged like a plain alert: the assertion
   * above has told of it, and the copy's own writer must not raise another
   * one while the diagnostics module is printing the line. */
  gAlertSrc = src;
  gAlertLine = src != NULL ? line : 0;
  va_list ap;
  va_start(ap, number);
  alert_func(number, ap);
  va_end(ap);
  gAlertLine = 0;
}

/* ---- Soft assertions ---------------------------------------------------------------- */

extern "C" void db_assert(const char *msg, const char *file, int line) {
  if (gAssertMode < DB_ASSERT_FATAL || gAssertMode > DB_ASSERT_WARNING)
    return;
  /* A soft assertion that fails while another one is being reported (on the
   * road of its message: the diagnostics, their copy in the debug-out file)
   * is not reported: reporting it would reach it again, without end. */
  if (gAsserting)
    return;
  gAsserting = 1;
  /* The assertion's line is no part of a diagnostic being raised with a
   * location of its own. */
  uint32_t alertLine = gAlertLine;
  gAlertLine = 0;
  alert_msg_noline(1504 - gAssertMode, msg, file, line);
  gAlertLine = alertLine;
  gAsserting = 0;
}

/* ---- Debugger runs ------------------------------------------------------------------- */

/* The debugger's command script in a new temporary file; NULL (and the
 * program runs directly) when it cannot be written completely. */
static const char *write_debugger_script(void) {
  char *cmdfile = osdep_tempFile();
  DB_ASSERT(cmdfile != NULL);
  if (cmdfile == NULL)
    return NULL;
  FILE *fp = fopen(cmdfile, "w");
  DB_ASSERT(fp != NULL);
  if (fp == NULL)
    return NULL;
  int bad = fputs(gDebugger->script, fp) == EOF;
  bad |= fclose(fp) != 0;
  if (bad) {
    remove(cmdfile);
    return NULL;
  }
  return cmdfile;
}

extern "C" int db_run(const char *app, Vector *args, int force) {
  DB_ASSERT(app != NULL);
  if (app == NULL)
    return -1;
  Vector *own = NULL;
  if (args == NULL)
    args = own = vec_new_func(__FILE__, __LINE__);
  /* A program always receives its own name as argument 0. */
  if (vec_size(args) == 0)
    vec_add(args, cache_string(app));

  const char *program = app;
  const char *script = NULL;
  if (force || gDebugPrograms != NULL) {
    const char *name = cache_strip_ext(cache_basename(app));
    if (gDebuggerState < 0) {
      gDebuggerState = osdep_exists(gDebugger->path) ? 1 : 0;
      if (gDebuggerState == 0)
        db_warning("Debugger \"%s\" is not available", gDebugger->path);
    }
    int named = !force && (hash_haskey(gDebugPrograms, name) ||
                           (is_driver_prefix(name) && hash_haskey(gDebugPrograms, DRIVER_ALIAS)));
    if (gDebuggerState == 1 && (force || named))
      script = write_debugger_script();
    if (script != NULL) {
      const char *capp = cache_string(app);
      vec_insert(args, capp, 0);
      vec_insert(args, gDebugger->before_args, 1);
      vec_setAt(args, capp, 2);
      vec_insert(args, script, 1);
      vec_insert(args, gDebugger->script_option, 1);
      program = gDebugger->path;
    }
  }
  vec_add(args, NULL);
  db_flush();
  int status = osdep_execWait(program, (const char *const *)args->data);
  if (own != NULL)
    vec_destroy(own);
  if (script != NULL)
    remove(script);
  return status;
}

/* ---- Package zip ------------------------------------------------------------------------ */

static int has_dotdot(const char *p) {
  for (const char *s = p; (s = strstr(s, "..")) != NULL; s += 2) {
    if ((s == p || s[-1] == '/') && (s[2] == '\0' || s[2] == '/'))
      return 1;
  }
  return 0;
}

/* The entry name of a file: a relative path as it is, an absolute one under
 * "SYSTEM_ROOT", with '/' separators. A name that would begin with '/' or
 * climb out of the archive's root once its backslashes are separators (a
 * relative file named "\tmp\x" or "a/../../b") is stored by the file's
 * absolute path instead, with empty, "." and ".." components resolved. */
static const char *zip_entry_name(const char *file) {
  const char *name = cache_translate(file, "\\", "/");
  int resolve = has_dotdot(name) || (name[0] == '/' && name[1] == '/');
  if (file[0] != '/') {
    if (name[0] != '/' && !resolve)
      return name;
    char *abs = osdep_absolutePath(file);
    name = cache_translate(abs != NULL ? abs : cache_concat("/", file), "\\", "/");
    free(abs);
    resolve = 1;
  }
  if (resolve) {
    char *clean = osdep_normalizePath(name);
    name = cache_string(clean);
    free(clean);
  }
  return cache_path_join(ZIP_ROOT_NAME, name + 1);
}

extern "C" void db_zipAdd(const char *file, const char *comment) {
  if (gZipPath == NULL)
    return;
  DB_ASSERT(file != NULL);
  if (file == NULL || !osdep_exists(file))
    return;
  size_t clen = comment != NULL ? strlen(comment) : 0;
  uint16_t commentLen = clen > UINT16_MAX ? UINT16_MAX : (uint16_t)clen;
  const char *name = zip_entry_name(file);
  const char *zipPath = gZipPath;

  /* Only regular files go into the archive (a FIFO would block the run). */
  struct stat st;
  if (stat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    db_warning("Unable to add archive \"%s\" (from \"%s\") to package zip (%s)", name, file, zipPath);
    return;
  }

  PkgZip archive;
  memset(&archive, 0, sizeof archive);
  if (osdep_exists(zipPath)) {
    if (!pkgzip_readerInitFile(&archive, zipPath)) {
      db_warning("Unable to open package zip file (%s) for reading to append \"%s\"", zipPath, file);
      return;
    }
    if (!pkgzip_writerInitFromReader(&archive))
      db_warning("Unable to covert package zip file (%s) reader to a writer to append \"%s\"", zipPath, file);
  } else if (!pkgzip_writerInitFile(&archive, zipPath)) {
    db_warning("Unable to init package zip file (%s) to add \"%s\"", zipPath, file);
    return;
  }
  if (!pkgzip_writerAddFile(&archive, name, file, comment, commentLen, ZIP_LEVEL))
    db_warning("Unable to add archive \"%s\" (from \"%s\") to package zip (%s)", name, file, zipPath);
  if (!pkgzip_writerFinalize(&archive))
    db_warning("Unable to finalize package zip (%s) after adding \"%s\"", zipPath, file);
  if (!pkgzip_writerEnd(&archive))
    db_warning("Unable to end package zip (%s) after adding \"%s\"", zipPath, file);
}

extern "C" void db_zipAddFile(const char *file) {
  db_zipAdd(file, NULL);
}

/* ---- End of run --------------------------------------------------------------------------- */

extern "C" void db_finish(void) {
  /* Once per run. A fatal message raised in here reaches the cleanup hook,
   * which calls this again: that call returns at once and the process ends. */
  if (gFinishState != 0)
    return;
  gFinishState = 1;
  int add = strcmp(gAppName, "qz5") == 0 ? gFilePath != NULL : gFilePath != NULL && !gOutGiven;
  if (add) {
    DB_ASSERT(gFile != NULL);
    if (gFile != NULL)
      fflush(gFile);
    db_zipAddFile(gFilePath);
  }
  if ((gDebugFlags & DBF_ADT) != 0) {
    hash_report();
    skiplist_report();
    vec_report();
  }
  gFinishState = 2;
}
