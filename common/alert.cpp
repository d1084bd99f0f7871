/* Numbered diagnostics, the message tables and the message files.
 *
 * Lines are built in three static buffers so that a message (above all the
 * allocator's "out of memory") can be printed without allocating. The
 * module never resets: counters, the once-only table and the loaded tables
 * live until the process ends. */
#include "alert.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hash.h"
#include "osdep.h"
#include "qzdebug.h"
#include "qzinstdir.h"
#include "registry.h"
#include "stringcache.h"
#include "vector.h"

#define FALLBACK_TEXT "An error, warning or message was generated, but no description is available"
#define NONLINE_TEXT "Non line specific message"
#define APP_NAME "qz5"

enum {
  OUT_SIZE = 8192, /* output line: at most 8191 characters with the newline */
  MSG_SIZE = 512,  /* number prefix and formatted text */
  TMPL_SIZE = 512, /* template with "%m" replaced */
  PIECE_SIZE = 256 /* message-file pieces: at most 255 characters */
};

/* Layout classes of a line. */
enum { CLS_ERROR, CLS_WARNING, CLS_MESSAGE };

/* Entry, exit and free trace lines of the message-file operations. */
#define AL_ENTER(...)                                         \
  do {                                                        \
    if (gDebugFlags != 0)                                     \
      trace_enter(__FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)
#define AL_EXIT(...)                                         \
  do {                                                       \
    if (gDebugFlags != 0)                                    \
      trace_exit(__FILE__, __LINE__, __func__, __VA_ARGS__); \
  } while (0)
#define AL_TRACEF(...)                         \
  do {                                         \
    if ((gDebugFlags & DBF_TRACE) != 0)        \
      tracef(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

// Every pointer that may be null goes through this before it reaches a "%s", since the C library
// gives no meaning to a null string argument.
#define NN(s) ((s) != NULL ? (s) : "(null)")

/* ---- State of the diagnostics ------------------------------------------ */

static int alert_initialised = 0;
static const char *err_format = "%s";
static const char *warn_format = "%s";
static const char *msg_format = "%s";
static int format_mode = 0;
// The count is taken before the increment, so with 20 the first twenty errors are printed and the
// twenty-first finds 20 >= 20 and ends the run.
static uint32_t max_errors = 20;
static uint32_t error_count = 0;
static uint32_t warning_count = 0;
static int32_t warn_threshold = 0;
static int warn_errors = 0;
static const char *cur_file = NULL;
// This and the two column pointers point into the caller's own variables and are read when a line
// is printed. The caller only has to update its counters, but they must stay valid until the
// location is set again.
static const uint32_t *cur_line = NULL;
static const int32_t *cur_colstart = NULL;
static const int32_t *cur_col = NULL;
static int no_line = 0;
static int no_loc = 0;
static int saved_errno = 0;
static char out_buf[OUT_SIZE];
static size_t out_len = 0;
static char msg_buf[MSG_SIZE];
static char tmpl_buf[TMPL_SIZE];
static AlertOutputFunc output_fn = NULL;
static AlertPreHook pre_hook = NULL;
static int continuing = 0;
// Keys are added only for messages that were due to be shown, and nothing here removes them.
static HashTable *once_table = NULL;
// A vector of levels, each a vector of override values indexed by message number. Only the top
// level is consulted. Once created the stack keeps at least one level, which the calls to vec_top
// rely on.
static Vector *override_stack = NULL;
/* Set while the program's cleanup hook runs: a fatal message raised from
 * inside it must end the process instead of calling the hook again. */
static int in_cleanup = 0;

/* ---- State of the message tables --------------------------------------- */

static Vector *first_table = NULL;
// Supplies only the wording. Type and level come from first_table, so loading another language or
// a newer file cannot turn an error into a warning.
static Vector *current_table = NULL;
static const char *current_msg_file = NULL;
// Number of the row read last, not the highest one. It is set even for a row that is then
// rejected, and it can be negative.
static long long last_row = 0;
static const char *copy_path = NULL;
/* The embedded rows, read from memory: the reference that every text
 * taken from a message file is checked against before it can become a
 * printf template. */
static Vector *embedded_rows = NULL;
// While set, parse_piece skips the check against embedded_rows, because those rows are just being
// built and there is nothing yet to compare them with.
static int reading_embedded = 0;
static const char *reading_path = NULL;

/* Key of the once-only table. */
typedef struct OnceKey {
  uint32_t number;
  uint32_t line;
  // A copy owned by the stored key. The temporary key used for searching borrows the current file
  // name instead.
  char *file;
} OnceKey;

/* ---- Ending the run ----------------------------------------------------- */

static QZ_NORETURN void alert_stop(void) {
  if (!in_cleanup) {
    in_cleanup = 1;
    cleanup(1);
  }
  exit(1);
}

static void too_many_errors(void) {
  // Type "M" matters here: an "E" would increase the count again and come straight back to this
  // function. The printed count includes the error that broke the limit, so a limit of 20 reports
  // 21.
  alert_text(1, "M", "too many errors (%u)", error_count);
  alert_stop();
}

/* ---- Building and printing a line --------------------------------------- */

static void out_append_n(const char *s, size_t n) {
  // One byte stays reserved for the terminator, and text that does not fit is cut silently. With
  // out_len at 8190 there is room for one more character.
  size_t room = (OUT_SIZE - 1) - out_len;
  if (n > room)
    n = room;
  memcpy(out_buf + out_len, s, n);
  out_len += n;
  out_buf[out_len] = '\0';
}

static void out_append(const char *s) {
  out_append_n(s, strlen(s));
}

static void out_append_u(uint32_t v) {
  char num[16];
  int n = snprintf(num, sizeof num, "%u", v);
  out_append_n(num, (size_t)n);
}

static void out_clear(void) {
  out_len = 0;
  out_buf[0] = '\0';
}

/* Newline, debug-out copy, then the callback or standard error. */
static int finish_line(void) {
  // A full buffer gives up its last character for the newline: out_len 8191 becomes 8190, the
  // newline goes to index 8190 and the terminator to 8191, the last byte.
  if (out_len >= OUT_SIZE - 1)
    out_len = OUT_SIZE - 2;
  out_buf[out_len++] = '\n';
  out_buf[out_len] = '\0';
  if ((gDebugFlags & DBF_ALERTS) != 0)
    db_logAlert(out_buf);
  int r;
  if (output_fn != NULL) {
    r = output_fn(out_buf);
  } else {
    fputs(out_buf, stderr);
    r = fflush(stderr);
  }
  /* Whatever was gathered is gone once printed; an open continued line
   * goes on in an empty buffer. */
  out_clear();
  // The result is whatever the callback returned, or that of fflush, which is 0 on success.
  return r;
}

/* The template with every "%m" replaced by the text of the saved error
 * number (dropped for 0). A '%' in that text is doubled so that it reaches
 * the output as it stands. A pair is never cut in half. */
static void make_template(const char *tmpl) {
  size_t o = 0;
  const size_t cap = TMPL_SIZE - 1;
  const char *p = tmpl != NULL ? tmpl : "";
  while (*p != '\0') {
    if (p[0] == '%' && p[1] == 'm') {
      if (saved_errno != 0) {
        for (const char *e = strerror(saved_errno); *e != '\0'; e++) {
          size_t need = *e == '%' ? 2 : 1;
          if (o + need > cap)
            break;
          tmpl_buf[o++] = *e;
          if (*e == '%')
            tmpl_buf[o++] = '%';
        }
      }
      // This stands outside the errno test, so with a saved error of 0 the pair simply vanishes
      // from the template.
      p += 2;
    } else if (p[0] == '%' && p[1] != '\0') {
      // Other pairs are copied together so that the second character is not looked at again. In
      // "%%m" the pair "%%" is taken whole and the "m" stays plain text, rather than being read as
      // "%m".
      if (o + 2 > cap)
        break;
      tmpl_buf[o++] = p[0];
      tmpl_buf[o++] = p[1];
      p += 2;
    } else {
      if (o + 1 > cap)
        break;
      tmpl_buf[o++] = *p++;
    }
  }
  tmpl_buf[o] = '\0';
}

/* After "%f", "%l" or "%c" in a call without location: skip ": ". */
static const char *skip_separator(const char *p) {
  // On entry p is at the conversion letter, and on return at the last character to skip, because
  // the caller's loop advances once more. Without a location "%f: %l: (%n) %s (error)" therefore
  // comes out as "(7) text (error)" for message 7.
  if (p[1] == ':') {
    p++;
    if (p[1] == ' ')
      p++;
  }
  return p;
}

// Expands the layout of the class into out_buf. The formatted text must already be in msg_buf,
// since "%s" only copies it. The number appears only where the layout has "%n".
static void layout_format_mode(uint32_t n, int cls) {
  const char *lay = cls == CLS_ERROR ? err_format : cls == CLS_WARNING ? warn_format : msg_format;
  for (const char *p = lay; *p != '\0'; p++) {
    if (*p != '%') {
      out_append_n(p, 1);
      continue;
    }
    p++;
    if (*p == '\0')
      break;
    switch (*p) {
      case 'a':
        out_append(APP_NAME);
        break;
      case 'f':
        if (no_loc)
          p = skip_separator(p);
        else if (no_line)
          out_append(NONLINE_TEXT);
        else if (cur_file != NULL)
          out_append(cur_file);
        break;
      case 'l':
        if (no_loc)
          p = skip_separator(p);
        else if (!no_line && cur_line != NULL)
          out_append_u(*cur_line);
        break;
      // The column is the distance between the two caller variables: a position of 17 on a line
      // that starts at 12 prints 5. Without a start pointer it prints 0.
      case 'c':
        if (no_loc)
          p = skip_separator(p);
        else if (cur_col != NULL)
          out_append_u(cur_colstart != NULL ? (uint32_t)(*cur_col - *cur_colstart) : 0u);
        break;
      case 'n':
        out_append_u(n);
        break;
      case 's':
        out_append(msg_buf);
        break;
      case 'm':
        out_append(strerror(saved_errno));
        break;
      default:
        // An unknown letter is printed without its percent sign, which is also how "%%" yields a
        // single "%".
        out_append_n(p, 1);
        break;
    }
  }
}

static int build_and_print(uint32_t n, int cls, const char *tmpl, va_list ap) {
  size_t pre = 0;
  msg_buf[0] = '\0';
  // The prefix is left out in format mode, where the layout places the number itself. At its
  // longest, "(4294967295) ", it takes 13 characters, so pre stays far below MSG_SIZE.
  if (!format_mode && cls != CLS_MESSAGE)
    pre = (size_t)snprintf(msg_buf, MSG_SIZE, "(%u) ", n);
  make_template(tmpl);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // The arguments must match the template in number and type. For texts read from a file text_fits
  // has checked this against the embedded row, and that is why a template that is not a literal is
  // accepted here.
  vsnprintf(msg_buf + pre, (MSG_SIZE - 1) - pre, tmpl_buf, ap);
#pragma GCC diagnostic pop

  if (!format_mode) {
    if (cur_file != NULL && !no_loc) {
      out_append(no_line ? NONLINE_TEXT : cur_file);
      out_append(": ");
    }
    if (cur_line != NULL && !no_line) {
      out_append_u(*cur_line);
      out_append(": ");
    }
    out_append(msg_buf);
    if (cls == CLS_WARNING)
      out_append(" (warning)");
  } else {
    layout_format_mode(n, cls);
  }
  return finish_line();
}

static int class_of_type(MessageType t) {
  switch (t) {
    case MT_FATAL:
    case MT_ERROR:
      return CLS_ERROR;
    case MT_MESSAGE:
      return CLS_MESSAGE;
    // Rows stored with MT_NONE also end up here, so they are laid out like warnings although
    // raise_msg does not count them.
    default:
      return CLS_WARNING;
  }
}

static int class_of_char(char c) {
  switch (c) {
    case 'E':
    case 'e':
    case 'F':
    case 'f':
      return CLS_ERROR;
    case 'M':
    case 'm':
      return CLS_MESSAGE;
    default:
      return CLS_WARNING;
  }
}

/* atoi over [s, end) without overflow: the value saturates far beyond any
 * message number or level. */
static long long parse_int(const char *s, const char *end) {
  int neg = 0;
  if (s < end && (*s == '+' || *s == '-')) {
    neg = *s == '-';
    s++;
  }
  long long v = 0;
  for (; s < end && isdigit((unsigned char)*s); s++) {
    // Once v reaches 1000000000000 further digits are consumed but ignored, so v stays below ten
    // times that and cannot overflow. Input without any digit yields 0.
    if (v < 1000000000000LL)
      v = v * 10 + (*s - '0');
  }
  return neg ? -v : v;
}

static int32_t clamp_level(long long v) {
  if (v > INT32_MAX)
    return INT32_MAX;
  if (v < INT32_MIN)
    return INT32_MIN;
  return (int32_t)v;
}

/* ---- Lookup -------------------------------------------------------------- */

static void lookup_into(MessageRecord *r, uint32_t n) {
  // The defaults for a number that no table knows: it is treated as an error with the fallback
  // text, so it is still printed and counted.
  r->type = MT_ERROR;
  r->number = n;
  r->text = FALLBACK_TEXT;
  r->level = 0;
  const MessageRecord *f = first_table != NULL ? (const MessageRecord *)vec_elementAt(first_table, n) : NULL;
  if (f != NULL) {
    *r = *f;
    // The current table is asked only when the first one has the number, and only its text is
    // taken over. A number that is missing from it keeps the text of the first table.
    const MessageRecord *c =
        current_table != NULL ? (const MessageRecord *)vec_elementAt(current_table, n) : NULL;
    if (c != NULL)
      r->text = c->text;
  }
  if (override_stack != NULL) {
    Vector *top = (Vector *)vec_top(override_stack);
    // The slots hold the override value itself, converted to a pointer-sized integer. They must
    // never be dereferenced or freed.
    uintptr_t v = (uintptr_t)vec_elementAt(top, n);
    switch (v) {
      case AO_SUPPRESS:
        if (r->type == MT_WARNING || r->type == MT_MESSAGE)
          r->type = MT_SUPPRESSED;
        break;
      case AO_SUPPRESS_ALL:
      case AO_OFF:
        // Fatal messages withstand each kind of suppression, because the run has to end when one
        // is raised.
        if (r->type != MT_FATAL)
          r->type = MT_SUPPRESSED;
        break;
      case AO_TO_WARNING:
        if (r->type == MT_ERROR) {
          r->type = MT_WARNING;
          // A demoted error gets exactly the current threshold as its level. With threshold 5 the
          // test in is_shown is 5 < 5, which is false, so the new warning is not filtered out at
          // once.
          r->level = warn_threshold;
        }
        break;
      case AO_TO_ERROR:
        // After the promotion the level no longer counts, since is_shown compares only warnings
        // with the threshold. A warning that was too low to be shown appears once it has become an
        // error.
        if (r->type == MT_WARNING)
          r->type = MT_ERROR;
        break;
      default:
        break;
    }
  }
}

static int is_shown(const MessageRecord *r) {
  return r->type != MT_SUPPRESSED && !(r->type == MT_WARNING && r->level < warn_threshold);
}

extern "C" MessageRecord *alert_lookup(uint32_t number) {
  // Each call allocates a new record, so a caller may change it without touching the tables. Its
  // text pointer is still shared with them.
  MessageRecord *r = (MessageRecord *)zero_alloc(sizeof *r);
  lookup_into(r, number);
  return r;
}

/* ---- Initialisation ------------------------------------------------------ */

extern "C" void alert_init(void) {
  if (alert_initialised)
    return;
  /* Set first: loading raises messages and may run out of memory, and
   * neither may start a second initialisation. */
  alert_initialised = 1;
  if ((gDebugFlags & DBF_TRACE) != 0)
    trace(__FILE__, __LINE__, "alert_init() done");
  const char *e = getenv("KRV_ERR_FORMAT");
  // The environment string is kept by pointer, not copied. The layouts are set before the file is
  // loaded because loading can already print complaints.
  err_format = e != NULL ? e : "%f: %l: (%n) %s (error)";
  e = getenv("KRV_WARN_FORMAT");
  warn_format = e != NULL ? e : "%f: %l: (%n) %s (warning)";
  e = getenv("KRV_MSG_FORMAT");
  msg_format = e != NULL ? e : "%f: %l: %s";
  const char *path = msg_filename(LANG_DEFAULT);
  // Without a usable file the tables stay null, and lookup_into answers each number with the
  // fallback text.
  if (path != NULL)
    load_msg_file(path);
}

/* ---- Numbered messages --------------------------------------------------- */

static int raise_msg(uint32_t n, va_list ap, int err) {
  if (!alert_initialised)
    alert_init();
  // Set only after alert_init, which can print messages of its own and would overwrite the saved
  // value.
  saved_errno = err;
  MessageRecord r;
  lookup_into(&r, n);
  // Leaves before the hook and the counters, so a suppressed error neither uses up the error limit
  // nor makes alert_failed report a failure.
  if (!is_shown(&r))
    return 0;
  if (pre_hook != NULL)
    pre_hook();
  // Cleared after the hook, because a hook that prints uses the same buffers.
  out_clear();
  if (r.type == MT_WARNING) {
    warning_count++;
  } else if (r.type == MT_ERROR) {
    uint32_t before = error_count++;
    if (before >= max_errors)
      too_many_errors();
  }
  // Stored again because a hook that raises a message would have replaced it, and "%m" must show
  // the caller's error.
  saved_errno = err;
  build_and_print(n, class_of_type(r.type), r.text, ap);
  // The line is printed before the process ends. Fatal messages are not added to error_count.
  if (r.type == MT_FATAL)
    alert_stop();
  return 1;
}

static int raise_flagged(uint32_t n, va_list ap, int err, int noline, int noloc) {
  // The old flags are put back afterwards, so a nested call, for instance from the hook, leaves
  // the outer call's setting intact.
  int old_line = no_line, old_loc = no_loc;
  no_line = noline;
  no_loc = noloc;
  int r = raise_msg(n, ap, err);
  no_line = old_line;
  no_loc = old_loc;
  return r;
}

extern "C" int valert_msg(uint32_t number, va_list ap) {
  return raise_msg(number, ap, errno);
}

extern "C" int alert_msg(uint32_t number, ...) {
  // Read before anything else, as any library call in between may change errno and "%m" would show
  // the wrong error.
  int err = errno;
  va_list ap;
  va_start(ap, number);
  int r = raise_msg(number, ap, err);
  va_end(ap);
  return r;
}

extern "C" int valert_msg_noline(uint32_t number, va_list ap) {
  return raise_flagged(number, ap, errno, 1, 0);
}

extern "C" int alert_msg_noline(uint32_t number, ...) {
  int err = errno;
  va_list ap;
  va_start(ap, number);
  int r = raise_flagged(number, ap, err, 1, 0);
  va_end(ap);
  return r;
}

extern "C" int alert_msg_noloc(uint32_t number, ...) {
  int err = errno;
  va_list ap;
  va_start(ap, number);
  // Both flags are set together. The plain layout depends on this, since it tests only no_line
  // before it prints the line number.
  int r = raise_flagged(number, ap, err, 1, 1);
  va_end(ap);
  return r;
}

/* ---- Once-only messages -------------------------------------------------- */

static uint32_t once_hash(const void *k) {
  const OnceKey *key = (const OnceKey *)k;
  return (key->line << 16) ^ string_hash(key->file != NULL ? key->file : "") ^ key->number;
}

static int once_cmp(const void *a, const void *b) {
  const OnceKey *x = (const OnceKey *)a, *y = (const OnceKey *)b;
  if (x->number != y->number)
    return x->number < y->number ? -1 : 1;
  if (x->line != y->line)
    return x->line < y->line ? -1 : 1;
  // Sorts a missing name after any present one and treats two missing names as equal, so strcmp
  // never sees a null pointer.
  if (x->file == NULL || y->file == NULL)
    return (x->file == NULL) - (y->file == NULL);
  return strcmp(x->file, y->file);
}

static int raise_once(uint32_t n, va_list ap, int err, int noline) {
  // Runs on each call, even when the message turns out to be a repeat. A message that is shown
  // triggers the hook a second time in raise_msg, so a hook must bear being called twice for one
  // line.
  if (pre_hook != NULL)
    pre_hook();
  if (once_table == NULL)
    once_table = hash_new(199, once_hash, once_cmp);
  const char *file = cur_file != NULL ? cur_file : "";
  // The search key lives on the stack and borrows the file name. The line is copied by value here,
  // because the caller's variable will have moved on by the next call.
  OnceKey key = {n, cur_line != NULL ? *cur_line : 0u, (char *)file};
  if (hash_haskey(once_table, &key))
    return 0;
  /* Look up with the tables loaded, so that a message that would be
   * dropped is not remembered as raised. */
  if (!alert_initialised)
    alert_init();
  MessageRecord r;
  lookup_into(&r, n);
  if (is_shown(&r)) {
    // The table keeps the pointer, so the stored key must be on the heap with its own copy of the
    // name. The zeroed extra byte serves as the terminator.
    OnceKey *k = (OnceKey *)zero_alloc(sizeof *k);
    size_t len = strlen(file);
    k->number = key.number;
    k->line = key.line;
    k->file = (char *)zero_alloc(len + 1);
    memcpy(k->file, file, len);
    // Inserted before the message is raised, so that the same message raised again from inside the
    // call already counts as a repeat.
    hash_insert(once_table, k, k);
  }
  return noline ? raise_flagged(n, ap, err, 1, 0) : raise_msg(n, ap, err);
}

extern "C" int valert_once(uint32_t number, va_list ap) {
  return raise_once(number, ap, errno, 0);
}

extern "C" int alert_once(uint32_t number, ...) {
  int err = errno;
  va_list ap;
  va_start(ap, number);
  int r = raise_once(number, ap, err, 0);
  va_end(ap);
  return r;
}

extern "C" int valert_once_noline(uint32_t number, va_list ap) {
  return raise_once(number, ap, errno, 1);
}

extern "C" int alert_once_noline(uint32_t number, ...) {
  int err = errno;
  va_list ap;
  va_start(ap, number);
  int r = raise_once(number, ap, err, 1);
  va_end(ap);
  return r;
}

/* ---- Caller-typed, unnumbered and continued lines ------------------------ */

static int raise_text(uint32_t n, const char *type, const char *fmt, va_list ap, int err, int nonum) {
  saved_errno = err;
  const char *t = type != NULL ? type : "";
  // Used for each type that carries no number of its own. The threshold applies to them as well:
  // at 11 such a line is dropped, though an "E" has been counted by then.
  int32_t level = 10;
  int fatal = 0;
  switch (t[0]) {
    case 'F':
    case 'f':
      fatal = 1;
      break;
    case 'E':
    case 'e': {
      uint32_t before = error_count++;
      if (before >= max_errors)
        too_many_errors();
      break;
    }
    case 'M':
    case 'm':
      break;
    default:
      // A type such as "5" or "-3" gives the level of a warning. These lines are not added to
      // warning_count, so alert_failed does not see them.
      if (isdigit((unsigned char)t[0]) || (t[0] == '-' && isdigit((unsigned char)t[1])))
        level = clamp_level(parse_int(t, t + strlen(t)));
      break;
  }
  if (level < warn_threshold)
    return 0;
  if (nonum && pre_hook != NULL)
    pre_hook();
  out_clear();
  saved_errno = err;
  build_and_print(n, class_of_char(t[0]), fmt, ap);
  if (fatal)
    alert_stop();
  return 1;
}

extern "C" int alert_text(uint32_t number, const char *type, const char *fmt, ...) {
  int err = errno;
  va_list ap;
  va_start(ap, fmt);
  int r = raise_text(number, type, fmt, ap, err, 0);
  va_end(ap);
  return r;
}

extern "C" int alert_text_nonum(const char *type, const char *fmt, ...) {
  int err = errno;
  va_list ap;
  va_start(ap, fmt);
  int r = raise_text(0, type, fmt, ap, err, 1);
  va_end(ap);
  return r;
}

extern "C" int valert_raw(const char *fmt, va_list ap) {
  saved_errno = errno;
  out_clear();
  int n = vsnprintf(out_buf, OUT_SIZE - 1, fmt, ap);
  // vsnprintf returns the length the full text would have had, not what it wrote. A text of 9000
  // characters returns 9000 while 8190 are in the buffer, hence the clamp. A negative result means
  // failure and gives an empty line.
  out_len = n < 0 ? 0 : (size_t)n > OUT_SIZE - 2 ? OUT_SIZE - 2 : (size_t)n;
  out_buf[out_len] = '\0';
  return finish_line();
}

extern "C" void alert_raw(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  valert_raw(fmt, ap);
  va_end(ap);
}

extern "C" void alert_cont(int end, const char *fmt, ...) {
  // Only the first part starts a new line with a tab. Later calls append to what is in out_buf,
  // and nothing is printed until a call passes end equal to 1.
  if (!continuing) {
    out_clear();
    out_append("\t");
  }
  va_list ap;
  va_start(ap, fmt);
  if (out_len < OUT_SIZE - 2) {
    int n = vsnprintf(out_buf + out_len, (OUT_SIZE - 1) - out_len, fmt, ap);
    if (n > 0)
      out_len += (size_t)n;
    // The same clamp as for raw lines. From out_len 8180 a part of 50 characters raises it to
    // 8230, but only 10 were written, so it is set back to 8190.
    if (out_len > OUT_SIZE - 2)
      out_len = OUT_SIZE - 2;
    out_buf[out_len] = '\0';
  }
  va_end(ap);
  continuing = 1;
  if (end == 1) {
    finish_line();
    continuing = 0;
  }
}

/* ---- Settings ------------------------------------------------------------ */

extern "C" uint32_t set_maxerrors(uint32_t n) {
  if (gDebugFlags != 0)
    trace_enter(__FILE__, __LINE__, "set_maxerrors", "%u", n);
  if (!alert_initialised)
    alert_init();
  uint32_t old = max_errors;
  // A limit of 0 ends the run at the first counted error. Lowering the limit below the current
  // count takes effect at the next error.
  max_errors = n;
  if (gDebugFlags != 0)
    trace_exit(__FILE__, __LINE__, "set_maxerrors", "%u", old);
  return old;
}

extern "C" int32_t alert_set_threshold(int32_t level) {
  int32_t old = warn_threshold;
  warn_threshold = level;
  return old;
}

extern "C" void alert_set_warnerrors(int flag) {
  warn_errors = flag;
}

extern "C" int alert_failed(void) {
  // Warnings matter only when the flag is set, and then one is enough. Both counters only grow, so
  // a failure once reported by an error stays reported.
  return error_count > 0 || (warn_errors && warning_count > 0);
}

extern "C" void alert_set_location(const char *file, const uint32_t *line, const int32_t *column_start,
                                   const int32_t *column) {
  // The name is interned, so the caller may reuse its buffer. An empty name is stored as null,
  // which the printing code takes as "no file".
  cur_file = file != NULL && *file != '\0' ? cache_string(file) : NULL;
  cur_line = line;
  cur_colstart = column_start;
  cur_col = column;
}

extern "C" void alert_set_format_mode(int mode) {
  format_mode = mode;
}

static const char *pick_layout(const char *env, const char *arg, const char *dflt, int force) {
  const char *v = getenv(env);
  // Order of choice: a forced argument, the environment, an unforced argument, the default. A
  // forced call with a null argument still falls back to the environment.
  if (force && arg != NULL)
    return cache_string(arg);
  if (v != NULL)
    return v;
  return arg != NULL ? cache_string(arg) : dflt;
}

static const char *set_layouts(const char *err, const char *warn, const char *msg, int force) {
  // The first initialisation assigns all three layouts. If it ran later, with the first message,
  // it would overwrite the ones chosen here.
  if (!alert_initialised)
    alert_init();
  err_format = pick_layout("KRV_ERR_FORMAT", err, "%f: %l: (%n) %s (error)", force);
  warn_format = pick_layout("KRV_WARN_FORMAT", warn, "%f: %l: (%n) %s (warning)", force);
  msg_format = pick_layout("KRV_MSG_FORMAT", msg, "%f: %l: %s", force);
  return msg_format;
}

extern "C" const char *alert_set_formats(const char *err, const char *warn, const char *msg) {
  return set_layouts(err, warn, msg, 0);
}

extern "C" const char *alert_force_formats(const char *err, const char *warn, const char *msg) {
  return set_layouts(err, warn, msg, 1);
}

extern "C" const char *alert_err_format(void) {
  return cache_string(err_format);
}

extern "C" const char *alert_warn_format(void) {
  return cache_string(warn_format);
}

extern "C" const char *alert_msg_format(void) {
  return cache_string(msg_format);
}

extern "C" void alert_set_output(AlertOutputFunc fn) {
  output_fn = fn;
}

extern "C" AlertOutputFunc alert_get_output(void) {
  return output_fn;
}

extern "C" void alert_set_prehook(AlertPreHook hook) {
  pre_hook = hook;
}

extern "C" AlertPreHook alert_get_prehook(void) {
  return pre_hook;
}

/* ---- Overrides ----------------------------------------------------------- */

static Vector *override_top(void) {
  if (override_stack == NULL) {
    override_stack = vec_new();
    vec_add(override_stack, vec_new());
  }
  return (Vector *)vec_top(override_stack);
}

extern "C" void alert_override(uint32_t number, AlertOverride op) {
  Vector *top = override_top();
  switch (op) {
    case AO_NONE:
    case AO_SUPPRESS:
    case AO_SUPPRESS_ALL:
    case AO_TO_WARNING:
    case AO_TO_ERROR:
    case AO_OFF:
      /* The levels are indexed by number: a stray huge number must not
       * grow them without bound. */
      if (number <= ALERT_MAX_NUMBER)
        vec_setAt(top, (void *)(uintptr_t)op, number);
      break;
    case AO_PUSH:
      // The new level starts as a copy, so overrides in force stay in force until changed. AO_POP
      // drops the copy and brings back the earlier values.
      vec_add(override_stack, vec_copy(top));
      break;
    case AO_POP:
      // The bottom level is never popped. A surplus pop is ignored, so an unbalanced pair cannot
      // leave the stack empty.
      if (vec_size(override_stack) > 1)
        vec_destroy((Vector *)vec_pop(override_stack));
      break;
    case AO_SUPPRESS_WARNINGS:
    case AO_SUPPRESS_NONFATAL:
      // Goes over the rows that the first table holds at the time of the call and marks each
      // fitting number separately. The type tested is that of the table, not one changed by an
      // earlier override.
      for (uint32_t i = 0; i < vec_size(first_table); i++) {
        const MessageRecord *r = (const MessageRecord *)vec_elementAt(first_table, i);
        if (r == NULL)
          continue;
        if (op == AO_SUPPRESS_WARNINGS && (r->type == MT_WARNING || r->type == MT_MESSAGE))
          vec_setAt(top, (void *)(uintptr_t)AO_SUPPRESS, i);
        else if (op == AO_SUPPRESS_NONFATAL && r->type != MT_FATAL)
          vec_setAt(top, (void *)(uintptr_t)AO_SUPPRESS_ALL, i);
      }
      break;
    case AO_CLEAR:
      /* A fresh level: emptying the old one would leave its values in the
       * slots, to come back when a later override extends the count. */
      vec_destroy((Vector *)vec_pop(override_stack));
      vec_add(override_stack, vec_new());
      break;
    default:
      break;
  }
}

extern "C" AlertOverride alert_get_override(uint32_t number) {
  if (override_stack == NULL)
    return AO_NONE;
  return (AlertOverride)(uintptr_t)vec_elementAt((Vector *)vec_top(override_stack), number);
}

extern "C" void alert_suppress(const char *spec) {
  if (spec == NULL || *spec == '\0')
    return;
  // A leading zero makes the whole string mean "all warnings and messages", and whatever follows
  // it is ignored.
  if (spec[0] == '0') {
    alert_override(0, AO_SUPPRESS_WARNINGS);
    return;
  }
  const char *p = spec;
  for (;;) {
    char *end;
    // strtol leaves end right behind the digits, where an ":off" has to stand. For "12,34:off" the
    // first item ends at ",34:off" and is suppressed, the second ends at ":off" and is switched
    // off.
    long v = strtol(p, &end, 10);
    AlertOverride op = strncasecmp(end, ":off", 4) == 0 ? AO_OFF : AO_SUPPRESS;
    // A number outside the range changes no override, but the base level is still created.
    if (v >= 0 && v <= (long)ALERT_MAX_NUMBER)
      alert_override((uint32_t)v, op);
    else
      override_top();
    const char *comma = strchr(p, ',');
    if (comma == NULL)
      break;
    p = comma + 1;
  }
}

/* ---- Reading message files ----------------------------------------------- */

/* Source of pieces: a stream, or the embedded table in memory. */
typedef struct PieceSource {
  FILE *fp;
  const char *mem;
  size_t len, pos;
} PieceSource;

/* Like fgets with a 256-byte buffer: up to a newline or 255 characters. */
static int next_piece(PieceSource *src, char *buf) {
  if (src->fp != NULL)
    return fgets(buf, PIECE_SIZE, src->fp) != NULL;
  if (src->pos >= src->len)
    return 0;
  size_t n = 0;
  // A longer line is handed out in parts, and each part is parsed as a row and counted as a line.
  // A line of 300 characters plus its newline becomes pieces of 255 and 46.
  while (n < PIECE_SIZE - 1 && src->pos < src->len) {
    char c = src->mem[src->pos++];
    buf[n++] = c;
    if (c == '\n')
      break;
  }
  buf[n] = '\0';
  return 1;
}

static void report_malformed(unsigned lineno) {
  // alert_text brings its own template and looks nothing up, so it can be used while the tables
  // are half built. As type "M" the complaint does not count as an error.
  alert_text(3, "M", "Malformed error information on line %u, in file %s\n", lineno, NN(reading_path));
}

/* The shape of the arguments a template consumes: for each conversion its
 * '*'s, position marker, length modifier and conversion character; "%%"
 * consumes nothing. Flags, widths and precisions do not matter. Returns 0
 * when the signature does not fit; *has_n is set for "%n". */
static int conversion_signature(const char *s, char *sig, size_t cap, int *has_n) {
  size_t o = 0;
  *has_n = 0;
// Leaves room for the character and the terminator, and makes the enclosing function return 0 when
// there is none. It works only inside this function, as it uses its variables.
#define SIG_PUT(ch)        \
  do {                     \
    if (o + 2 > cap)       \
      return 0;            \
    sig[o++] = (char)(ch); \
  } while (0)
  // Examples: "%-5ld of %s" gives "ld,s,", and "%*d" gives "*d," because the star takes an
  // argument of its own. The commas keep neighbouring conversions apart.
  for (const char *p = s; *p != '\0'; p++) {
    if (*p != '%')
      continue;
    p++;
    if (*p == '%')
      continue;
    // Digits are a position only when a "$" follows. Otherwise p stays in front of them and they
    // are skipped later as a width.
    const char *q = p;
    while (isdigit((unsigned char)*q))
      q++;
    if (*q == '$' && q != p) {
      SIG_PUT('$');
      p = q + 1;
    }
    while (*p != '\0' && strchr("-+ #0'I", *p) != NULL)
      p++;
    if (*p == '*') {
      SIG_PUT('*');
      p++;
    }
    while (isdigit((unsigned char)*p) || *p == '$')
      p++;
    if (*p == '.') {
      p++;
      if (*p == '*') {
        SIG_PUT('*');
        p++;
      }
      while (isdigit((unsigned char)*p) || *p == '$')
        p++;
    }
    while (*p != '\0' && strchr("hlLqjzt", *p) != NULL) {
      SIG_PUT(*p);
      p++;
    }
    // The text ended inside a conversion. The mark keeps it from matching a complete one, and the
    // break keeps the loop from stepping past the terminator.
    if (*p == '\0') {
      SIG_PUT('?');
      break;
    }
    if (*p == 'n')
      *has_n = 1;
    SIG_PUT(*p);
    SIG_PUT(',');
  }
#undef SIG_PUT
  sig[o] = '\0';
  return 1;
}

/* A text from a message file may become a template only when it consumes
 * the same arguments as the embedded row that the callers were written
 * for, and never writes through "%n". A number without an embedded row may
 * consume none. */
static int text_fits(const char *text, const MessageRecord *ref) {
  // A conversion adds no more characters than it has, since the comma takes the place of the
  // percent sign: "%ld" becomes "ld,". A piece of up to 255 characters therefore fits easily.
  char a[PIECE_SIZE * 4], b[PIECE_SIZE * 4];
  int na, nb;
  if (!conversion_signature(text, a, sizeof a, &na) || na)
    return 0;
  if (ref == NULL)
    return a[0] == '\0';
  if (!conversion_signature(ref->text, b, sizeof b, &nb))
    return 0;
  return strcmp(a, b) == 0;
}

/* What one read of a message file fills in: the table, the base table it
 * merges over, and which numbers hold a record that this read made itself,
 * the only records that a later row of the same number may free. Records
 * of the base, the embedded rows and whatever the table held before the
 * read are shared with others and stay. */
typedef struct RowSink {
  Vector *table;
  Vector *base;
  unsigned char own[(ALERT_MAX_NUMBER + 8) / 8];
} RowSink;

static void parse_piece(char *buf, unsigned lineno, RowSink *sink);

/* The text of a record is a cached string, owned by the cache; only when
 * caching is off (or the cache refused it) is it a heap copy that the
 * record alone holds. */
static void free_row(MessageRecord *r) {
  if (r->text != NULL && (cache_table == NULL || hash_lookup(cache_table, r->text) != r->text))
    free((void *)r->text);
  free(r);
}

/* Stores r at number n (at most ALERT_MAX_NUMBER); own_row tells whether
 * this read made r. A record of this read that r replaces is freed. */
static void store_row(RowSink *sink, uint32_t n, MessageRecord *r, int own_row) {
  unsigned char bit = (unsigned char)(1u << (n % 8));
  MessageRecord *old = (MessageRecord *)vec_elementAt(sink->table, n);
  vec_setAt(sink->table, r, n);
  if ((sink->own[n / 8] & bit) != 0 && old != NULL && old != r)
    free_row(old);
  if (own_row)
    sink->own[n / 8] |= bit;
  else
    sink->own[n / 8] &= (unsigned char)~bit;
}

/* Reads every piece of src into table (merged over base when not NULL). */
static void parse_pieces(PieceSource *src, Vector *table, Vector *base) {
  RowSink sink;
  sink.table = table;
  sink.base = base;
  memset(sink.own, 0, sizeof sink.own);
  char buf[PIECE_SIZE];
  unsigned lineno = 0;
  while (next_piece(src, buf))
    parse_piece(buf, ++lineno, &sink);
}

static void build_embedded_rows(void) {
  PieceSource src = {NULL, (const char *)qz_embedded_msgs, qz_embedded_msgs_len, 0};
  embedded_rows = vec_new();
  reading_embedded = 1;
  const char *saved_path = reading_path;
  reading_path = "(embedded)";
  long long saved_last = last_row;
  parse_pieces(&src, embedded_rows, NULL);
  last_row = saved_last;
  reading_path = saved_path;
  reading_embedded = 0;
}

static int is_blank(char c) {
  return c == ' ' || c == '\t';
}

static void parse_piece(char *buf, unsigned lineno, RowSink *sink) {
  if (buf[0] == '#')
    return;
  char *p = buf;
  while (is_blank(*p))
    p++;
  if (*p == '\0') {
    report_malformed(lineno);
    return;
  }
  char *f1 = p;
  while (*p != '\0' && !is_blank(*p))
    p++;
  long long num = parse_int(f1, p);
  last_row = num;
  if (num < 0 || num > (long long)ALERT_MAX_NUMBER) {
    report_malformed(lineno);
    return;
  }
  uint32_t n = (uint32_t)num;
  while (is_blank(*p))
    p++;
  if (*p == '\0') {
    report_malformed(lineno);
    return;
  }
  char *tf = p;
  while (*p != '\0' && !is_blank(*p))
    p++;
  if (sink->base != NULL) {
    MessageRecord *b = (MessageRecord *)vec_elementAt(sink->base, n);
    if (b != NULL) {
      store_row(sink, n, b, 0);
      return;
    }
  }
  MessageType type = MT_NONE;
  int32_t level = 0;
  switch (tf[0]) {
    case 'F':
    case 'f':
      type = MT_FATAL;
      break;
    case 'E':
    case 'e':
      type = MT_ERROR;
      break;
    case 'M':
    case 'm':
      type = MT_MESSAGE;
      break;
    default:
      if (isdigit((unsigned char)tf[0]) || tf[0] == '-') {
        type = MT_WARNING;
        level = clamp_level(parse_int(tf, p));
      } else {
        report_malformed(lineno);
      }
      break;
  }
  char *text = is_blank(*p) ? p + 1 : NULL;
  size_t len = text != NULL ? strcspn(text, "\n") : 0;
  if (len == 0) {
    report_malformed(lineno);
    return;
  }
  if (!reading_embedded) {
    /* Checked in place, so that a refused text is never interned. */
    char *t = text;
    char saved = t[len];
    t[len] = '\0';
    const MessageRecord *ref = (const MessageRecord *)vec_elementAt(embedded_rows, n);
    int fits = text_fits(t, ref);
    t[len] = saved;
    if (!fits) {
      report_malformed(lineno);
      if (ref != NULL)
        store_row(sink, n, (MessageRecord *)ref, 0);
      return;
    }
  }
  const char *cached = cache_string_n(text, (uint32_t)len);
  MessageRecord *r = (MessageRecord *)zero_alloc(sizeof *r);
  r->type = type;
  r->number = n;
  r->text = cached;
  r->level = type == MT_WARNING ? level : 0;
  store_row(sink, n, r, 1);
}

extern "C" void parse_msg_file(FILE *fp, Vector *table, Vector *base) {
  if (fp == NULL || table == NULL)
    return;
  if (embedded_rows == NULL)
    build_embedded_rows();
  rewind(fp);
  last_row = 0;
  PieceSource src = {fp, NULL, 0, 0};
  parse_pieces(&src, table, base);
}

/* Opens a message file for reading: a regular file only. The open does not
 * block, so a FIFO put in the place of a file cannot stop the run, and the
 * test is made on what was opened. */
static FILE *open_msg_file(const char *path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return NULL;
  struct stat st;
  int flags = fcntl(fd, F_GETFL);
  FILE *fp = NULL;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags != -1 &&
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
    fp = fdopen(fd, "r");
  if (fp == NULL)
    close(fd);
  return fp;
}

extern "C" Vector *load_msg_file(const char *path) {
  if (path == NULL)
    return NULL;
  FILE *fp = open_msg_file(path);
  if (fp == NULL)
    return NULL;
  const char *cpath = cache_string(path);
  Vector *a = vec_new();
  reading_path = cpath;
  parse_msg_file(fp, a, NULL);
  Vector *result = a;
  const char *c = default_msg_file();
  if (c != NULL && strcmp(c, path) != 0) {
    FILE *cf = open_msg_file(c);
    if (cf != NULL) {
      Vector *b = vec_new();
      reading_path = c;
      parse_msg_file(cf, b, a);
      fclose(cf);
      /* The merge keeps only the embedded numbers: the rows of numbers
       * that only the file has are dropped with their table. */
      for (uint32_t i = 0; i < vec_size(a); i++) {
        MessageRecord *r = (MessageRecord *)vec_elementAt(a, i);
        if (r != NULL && r != vec_elementAt(b, i) && r != vec_elementAt(embedded_rows, i))
          free_row(r);
      }
      vec_destroy(a);
      result = b;
    }
  }
  reading_path = NULL;
  fclose(fp);
  current_table = result;
  if (first_table == NULL)
    first_table = result;
  current_msg_file = cpath;
  return result;
}

/* Writes the whole embedded table to a new file; the name must not exist
 * yet (nor be a link), so nothing else can be written through it. */
static int write_copy(const char *path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return 0;
  const unsigned char *p = qz_embedded_msgs;
  size_t left = qz_embedded_msgs_len;
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    // A signal interrupted the call before anything was written, so the same bytes are tried
    // again. A short write is handled below by advancing p and reducing left.
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0) {
      // A partial file must not remain, or default_msg_file would find it by name and take it for
      // a complete copy.
      close(fd);
      unlink(path);
      return 0;
    }
    p += w;
    left -= (size_t)w;
  }
  if (close(fd) != 0) {
    unlink(path);
    return 0;
  }
  return 1;
}

extern "C" const char *default_msg_file(void) {
  // The name is kept for the whole run. If the file has been deleted meanwhile, the code below
  // writes it again under the same name.
  if (copy_path != NULL && osdep_exists(copy_path))
    return copy_path;
  if (copy_path == NULL) {
    int err = errno;
    char *dir = osdep_tempDir();
    errno = err;
    if (dir == NULL)
      return NULL;
    // The name starts with the version and ends in "_en.msgs", so getMsgFileVersion can read it
    // and the copy can be ranked against installed files.
    copy_path =
        cache_path_join(dir, cache_printf("%llu_en.msgs", (unsigned long long)ALERT_EMBEDDED_VERSION));
  }
  // errno is restored so that looking for the file does not disturb an error the caller may still
  // want to report.
  int err = errno;
  int ok = write_copy(copy_path);
  errno = err;
  return ok ? copy_path : NULL;
}

/* ---- Finding message files ------------------------------------------------ */

/* Count of matches, or -1 when the directory cannot be read. */
static int find_msg_files(const char *dir, uint32_t lnum, Vector *v) {
  if (dir == NULL || v == NULL || !osdep_exists(dir))
    return -1;
  const char *langStr = lang_code(lnum);
  DB_ASSERT(langStr);
  if (langStr == NULL)
    return -1;
  const char *legacy = cache_printf("%s_msgs.txt", langStr);
  const char *suffix = cache_printf("_%s.msgs", langStr);
  AL_TRACEF("legacyMsgFile = \"%s\"", legacy != NULL ? legacy : "null");
  AL_TRACEF("msgFileSuffix = \"%s\"", suffix != NULL ? suffix : "null");
  DIR *d = opendir(dir);
  if (d == NULL)
    return -1;
  int count = 0;
  struct dirent *e;
  while ((e = readdir(d)) != NULL) {
    /* Only regular files (also through a link) are candidates: a FIFO
     * would stop the run and a device never ends. The test never blocks. */
    struct stat st;
    if ((strcmp(e->d_name, legacy) == 0 || ends_with(e->d_name, suffix)) &&
        fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
      char *p = osdep_pathJoin(dir, e->d_name);
      if (p == NULL)
        continue;
      const char *cp = cache_string(p);
      free(p);
      vec_add(v, cp);
      count++;
      AL_TRACEF("Found: %s", cp);
    }
  }
  closedir(d);
  return count;
}

/* find_msg_files with the entry and exit lines of findMsgFiles, for the
 * callers that must tell an unreadable directory from an empty one. */
static int find_msg_files_traced(const char *dir, uint32_t lnum, Vector *v) {
  if (gDebugFlags != 0)
    trace_enter(__FILE__, __LINE__, "findMsgFiles", "%s", NN(dir));
  int n = find_msg_files(dir, lnum, v);
  if (gDebugFlags != 0) {
    if (n <= 0)
      trace_exit(__FILE__, __LINE__, "findMsgFiles", "0");
    else
      trace_exit(__FILE__, __LINE__, "findMsgFiles", "%u", (unsigned)n);
  }
  return n;
}

extern "C" uint32_t findMsgFiles(const char *dir, uint32_t lnum, Vector *v) {
  int n = find_msg_files_traced(dir, lnum, v);
  return n > 0 ? (uint32_t)n : 0u;
}

extern "C" uint64_t getMsgFileVersion(const char *path) {
  AL_ENTER("%s", NN(path));
  char *m = path != NULL ? osdep_stemWithDot(path) : NULL;
  DB_ASSERT(m != NULL);
  uint64_t v = 0;
  if (m != NULL) {
    // The version is the run of digits at the start of the name: "5012_en" gives 5012, and a name
    // that starts with a letter gives 0 and so ranks lowest.
    for (const char *q = m; isdigit((unsigned char)*q); q++) {
      unsigned d = (unsigned)(*q - '0');
      // Tests before multiplying whether the next digit still fits. An overlong number stays at
      // the maximum instead of wrapping round to a small version.
      v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    free(m);
  }
  AL_EXIT("%llu", (unsigned long long)v);
  return v;
}

static int in_version_dir(const char *path) {
  const char *vd = qzinstdir(QZINSTDIR_VERSION);
  return vd != NULL && starts_with(path, vd);
}

extern "C" int msg_file_cmp(const void *a, const void *b) {
  // The sort passes pointers to the vector's slots, so each argument has to be dereferenced once
  // to get the path.
  const char *pa = *(const char *const *)a;
  const char *pb = *(const char *const *)b;
  uint64_t va = getMsgFileVersion(pa), vb = getMsgFileVersion(pb);
  // The signs are reversed to put the best file first: version 5012 sorts before 5010. Ties go to
  // the version directory and then to the greater path, so the result does not depend on the order
  // in which the directory was read.
  if (va != vb)
    return va > vb ? -1 : 1;
  int ia = in_version_dir(pa), ib = in_version_dir(pb);
  if (ia != ib)
    return ia ? -1 : 1;
  int c = strcmp(pa, pb);
  return c > 0 ? -1 : c < 0 ? 1 : 0;
}

extern "C" const char *msg_filename(uint32_t lnum) {
  AL_ENTER("lnum = %lu", (unsigned long)lnum);
  Vector *v = vec_new();
  uint32_t n = findMsgFiles(reg_instdir(REG_TYPE_DAT), lnum, v);
  AL_TRACEF("numFound = %u", n);
  if (n == 0) {
    char *exe = osdep_exePath();
    char *d = exe != NULL ? osdep_dirName(exe) : NULL;
    if (d != NULL) {
      size_t len = strlen(d);
      // Removes a trailing "/." or slash so that the next step really goes up one level:
      // "/opt/app/bin/." is cut to "/opt/app/bin", whose parent is "/opt/app", and the search goes
      // to "/opt/app/dat".
      while (len > 0 && (d[len - 1] == '.' || d[len - 1] == '/'))
        d[--len] = '\0';
      char *parent = osdep_dirName(d);
      n = findMsgFiles(cache_path_join(parent, "dat"), lnum, v);
      AL_TRACEF("numFound = %u", n);
      free(parent);
    }
    if (n == 0) {
      char *cwd = osdep_getCwd();
      n = findMsgFiles(cwd, lnum, v);
      AL_TRACEF("numFound = %u", n);
      free(cwd);
    }
    free(d);
    free(exe);
  }
  const char *copy = default_msg_file();
  if (copy != NULL)
    vec_add(v, copy);
  // n does not include the embedded copy. When it is 0 the copy is at most the only entry and
  // needs no sorting. Otherwise the copy competes by version with the files found.
  if (n != 0)
    vec_sort(v, msg_file_cmp);
  // The entry is an interned string, so it outlives the vector destroyed on the next line.
  const char *result = (const char *)vec_elementAt(v, 0);
  vec_destroy(v);
  AL_EXIT("%s", NN(result));
  return result;
}

/* ---- Switching message files ---------------------------------------------- */

/* open_edf; with `chosen` set the file is loaded whenever it is not the
 * current one, whatever the versions say (the language switch). */
static int open_edf_as(const char *path, int chosen) {
  if (gDebugFlags != 0)
    trace_enter(__FILE__, __LINE__, "open_edf", "%s", NN(path));
  if (path == NULL || !osdep_exists(path)) {
    if (gDebugFlags != 0)
      trace_exit(__FILE__, __LINE__, "open_edf", "false");
    return 0;
  }
  const char *p = cache_string(path);
  // Done first, so that the default file is loaded and there is a current file to compare with.
  if (!alert_initialised)
    alert_init();
  int load = 1;
  if (current_msg_file != NULL) {
    if (strcmp(p, current_msg_file) == 0) {
      load = 0;
    } else if (chosen) {
      load = 1;
    } else {
      // Follows the order of msg_file_cmp: the higher version wins, then the version directory,
      // then the greater path. With 5010 loaded, a file of version 5012 replaces it and one of
      // 5008 does not.
      uint64_t vp = getMsgFileVersion(p), vc = getMsgFileVersion(current_msg_file);
      if (vc != vp)
        load = vp > vc;
      else if (in_version_dir(current_msg_file))
        load = 0;
      else if (in_version_dir(p))
        load = 1;
      else
        load = strcmp(current_msg_file, p) < 0;
    }
  }
  if (!load) {
    if (gDebugFlags != 0)
      trace_exit(__FILE__, __LINE__, "open_edf", "\"%s\" is not newer than \"%s\"", p, current_msg_file);
    // Keeping the current file counts as success. 0 is left for a path that does not exist or
    // cannot be loaded.
    return 1;
  }
  int r = load_msg_file(p) != NULL;
  if (gDebugFlags != 0)
    trace_exit(__FILE__, __LINE__, "open_edf", "%u", (unsigned)r);
  return r;
}

extern "C" int open_edf(const char *path) {
  return open_edf_as(path, 0);
}

extern "C" int open_edf_dir(const char *dir) {
  AL_ENTER("%s", NN(dir));
  if (dir == NULL || !osdep_exists(dir)) {
    AL_EXIT("false");
    return 0;
  }
  Vector *v = vec_new();
  int cnt = find_msg_files_traced(dir, LANG_DEFAULT, v);
  AL_TRACEF("cnt = %u", cnt < 0 ? 0u : (unsigned)cnt);
  int r;
  if (cnt < 0) {
    /* An unreadable directory is a failure, not a directory without
     * message files. */
    r = 0;
  } else if (cnt == 0) {
    // A readable directory without message files is no error, and the current table stays as it
    // is.
    r = 1;
  } else {
    if (cnt > 1)
      vec_sort(v, msg_file_cmp);
    r = open_edf((const char *)vec_elementAt(v, 0));
  }
  vec_destroy(v);
  AL_EXIT("%u", (unsigned)r);
  return r;
}

extern "C" int alert_set_language(uint32_t lnum) {
  if (!alert_initialised)
    alert_init();
  // May be null when no file was found at all. open_edf_as then returns 0 and the run ends below,
  // so this function returns only on success.
  const char *path = msg_filename(lnum);
  /* The chosen file is taken whenever it is not the current one, even
   * when its version is lower: the language is what was asked for. */
  if (open_edf_as(path, 1))
    return 1;
  alert_raw("Could not open message file %s\n", NN(path));
  alert_stop();
}

extern "C" const char *alert_msg_file(void) {
  return current_msg_file;
}

extern "C" int alert_table_covers(uint64_t n) {
  // The sign is tested first, because a negative row number converted to unsigned would seem to
  // cover any n.
  return last_row >= 0 && (uint64_t)last_row >= n;
}

/* ---- Languages ------------------------------------------------------------ */

typedef struct LangRow {
  uint32_t id;
  const char *names; /* separated by ';' or ',' */
  const char *code;
} LangRow;

// Searched from the top, and the first match wins. The name and code of the last row repeat those
// of the English row, so lang_id never reaches it by text. It is there for lang_code.
static const LangRow lang_rows[] = {
    {LANG_GERMAN, "German;Deutsch", "de"},
    {LANG_ENGLISH, "English", "en"},
    {LANG_FRENCH, "French;Francais", "fr"},
    {LANG_DEFAULT, "English", "en"},
};

extern "C" uint32_t lang_id(const char *text) {
  if (text == NULL)
    return LANG_DEFAULT;
  size_t tlen = strlen(text);
  for (const LangRow &row : lang_rows) {
    if (tlen == 2 && strcasecmp(text, row.code) == 0)
      return row.id;
    for (const char *n = row.names; *n != '\0';) {
      size_t len = strcspn(n, ";,");
      // The lengths must agree as well, so a shortened name such as "Germ" is not accepted.
      if (len == tlen && strncasecmp(n, text, len) == 0)
        return row.id;
      n += len;
      if (*n != '\0')
        n++;
    }
  }
  return LANG_DEFAULT;
}

extern "C" const char *lang_code(uint32_t id) {
  for (const LangRow &row : lang_rows)
    if (row.id == id)
      return row.code;
  return "en";
}

extern "C" uint32_t lang_system(void) {
  return LANG_ENGLISH;
}
