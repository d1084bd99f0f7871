/* Numbered diagnostics, the message tables and the message files.
 *
 * A message number is looked up in the message tables (type, warning level,
 * printf template), filtered by overrides, the warning threshold and the
 * once-only table, counted, laid out in the fixed form or by the format-mode
 * layouts, and written to standard error or to the output callback. A fatal
 * message, or an error beyond the maximum, ends the run through the
 * program's cleanup hook and exit status 1.
 *
 * The tables come from message files: rows of a number, a type and a text.
 * The program carries an English table of its own; at the first use it is
 * written to a temporary file and takes part in the search for the best
 * message file of the language. */
#ifndef QZ_ALERT_H
#define QZ_ALERT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "qzassert.h"

QZ_BEGIN_DECLS

typedef struct Vector Vector;

/* Kind of a numbered message. */
typedef uint32_t MessageType;
enum {
  MT_NONE = 0,      /* a table row with an unknown type letter */
  MT_FATAL = 1,     /* printed, then the run ends */
  MT_MESSAGE = 2,   /* a plain message, never counted */
  MT_ERROR = 3,     /* counted against the maximum of errors */
  MT_WARNING = 4,   /* counted; dropped below the threshold */
  MT_SUPPRESSED = 5 /* only in a lookup result, after an override */
};

/* One numbered message. */
typedef struct MessageRecord {
  MessageType type;
  uint32_t number;  /* the message number, also its table index */
  const char *text; /* printf template (cached string) */
  int32_t level;    /* warning level; 0 for the other types */
} MessageRecord;

/* Override values and override-stack operations of alert_override. */
typedef uint32_t AlertOverride;
enum {
  AO_NONE = 0,              /* no override */
  AO_SUPPRESS = 1,          /* warnings and messages are suppressed */
  AO_SUPPRESS_ALL = 2,      /* everything but fatal messages is suppressed */
  AO_TO_WARNING = 3,        /* an error becomes a warning that passes */
  AO_TO_ERROR = 4,          /* a warning becomes an error */
  AO_OFF = 5,               /* as AO_SUPPRESS_ALL */
  AO_PUSH = 6,              /* push a copy of the top level */
  AO_POP = 7,               /* pop the top level unless it is the only one */
  AO_SUPPRESS_WARNINGS = 8, /* AO_SUPPRESS for every warning and message */
  AO_SUPPRESS_NONFATAL = 9, /* AO_SUPPRESS_ALL for every non-fatal number */
  AO_CLEAR = 10             /* remove every override of the top level */
};

/* Highest message number a table or an override can hold. */
#define ALERT_MAX_NUMBER 10000u

/* Version of the embedded English table (also its temporary copy's). */
#define ALERT_EMBEDDED_VERSION 20220703182018ULL

/* Language ids of the message files. */
enum {
  LANG_GERMAN = 7,
  LANG_ENGLISH = 9,
  LANG_FRENCH = 12,
  LANG_DEFAULT = 255 /* the default language (English) */
};

/* Receives each finished line (with its newline) instead of standard error. */
typedef int (*AlertOutputFunc)(const char *line);
/* Called before a numbered message is printed. */
typedef void (*AlertPreHook)(void);

/* The program's clean-up hook: called with 1 right before the run ends
 * with exit status 1 (a fatal message, too many errors, no message file for
 * a language). It must return. Every program defines it. */
void cleanup(int status);

/* First-use initialisation: the format layouts and the first message table.
 * Runs once per process; the entry points below call it when needed. */
void alert_init(void);

/* Numbered messages. Each returns 1 when the line was printed and 0 when it
 * was dropped (suppressed, below the threshold, or already raised once). */
int alert_msg(uint32_t number, ...);
int valert_msg(uint32_t number, va_list ap);
int alert_msg_noline(uint32_t number, ...);
int valert_msg_noline(uint32_t number, va_list ap);
int alert_msg_noloc(uint32_t number, ...);
int alert_once(uint32_t number, ...);
int valert_once(uint32_t number, va_list ap);
int alert_once_noline(uint32_t number, ...);
int valert_once_noline(uint32_t number, va_list ap);

/* A message whose type ("F", "E", "M", a warning level) and text the caller
 * gives; nothing is looked up. */
int alert_text(uint32_t number, const char *type, const char *fmt, ...) QZ_PRINTF(3, 4);
int alert_text_nonum(const char *type, const char *fmt, ...) QZ_PRINTF(2, 3);

/* One unnumbered line. */
void alert_raw(const char *fmt, ...) QZ_PRINTF(1, 2);
int valert_raw(const char *fmt, va_list ap) QZ_PRINTF(1, 0);

/* Adds to a line started with a tab; end 1 finishes and prints it. */
void alert_cont(int end, const char *fmt, ...) QZ_PRINTF(2, 3);

/* Type, level and text of a number with its override applied; a new record
 * that the caller frees with free(). */
MessageRecord *alert_lookup(uint32_t number);

/* Settings. */
uint32_t set_maxerrors(uint32_t n);
int32_t alert_set_threshold(int32_t level);
void alert_set_warnerrors(int flag);
int alert_failed(void);
/* The pointers are kept and read at every later message. */
void alert_set_location(const char *file, const uint32_t *line, const int32_t *column_start,
                        const int32_t *column);
void alert_set_format_mode(int mode);
const char *alert_set_formats(const char *err, const char *warn, const char *msg);
const char *alert_force_formats(const char *err, const char *warn, const char *msg);
const char *alert_err_format(void);
const char *alert_warn_format(void);
const char *alert_msg_format(void);
void alert_set_output(AlertOutputFunc fn);
AlertOutputFunc alert_get_output(void);
void alert_set_prehook(AlertPreHook hook);
AlertPreHook alert_get_prehook(void);

/* Overrides per message number, kept on a stack of levels. */
void alert_override(uint32_t number, AlertOverride op);
AlertOverride alert_get_override(uint32_t number);
/* "0" suppresses every warning and message; otherwise a list such as
 * "123,456:off" of numbers to suppress (":off" also suppresses errors). */
void alert_suppress(const char *spec);

/* Message tables and message files. */
void parse_msg_file(FILE *fp, Vector *table, Vector *base);
Vector *load_msg_file(const char *path);
const char *default_msg_file(void);
uint32_t findMsgFiles(const char *dir, uint32_t lnum, Vector *v);
uint64_t getMsgFileVersion(const char *path);
/* Comparator for vec_sort over candidate paths (pointers to the slots). */
int msg_file_cmp(const void *a, const void *b);
const char *msg_filename(uint32_t lnum);
int open_edf(const char *path);
int open_edf_dir(const char *dir);
int alert_set_language(uint32_t lnum);
const char *alert_msg_file(void);
int alert_table_covers(uint64_t n);

/* The embedded English table, a message file compiled into the library
 * (a NUL byte follows the data). */
extern const unsigned char qz_embedded_msgs[];
extern const size_t qz_embedded_msgs_len;

/* The language table. */
uint32_t lang_id(const char *text);
const char *lang_code(uint32_t id);
uint32_t lang_system(void);

QZ_END_DECLS

#endif
