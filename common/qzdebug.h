/* Debug facility: "--qzdebug=" options, the debug-out file, traces and soft
 * assertions. */
#ifndef QZ_QZDEBUG_H
#define QZ_QZDEBUG_H

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "qzassert.h"

QZ_BEGIN_DECLS

/* Bits of gDebugFlags. */
enum {
  DBF_TRACE = 1,
  DBF_SDB = 2,
  DBF_DWARF = 4,
  DBF_ALERTS = 8,
  DBF_ADT = 16,
};

extern uint32_t gDebugFlags;      /* OR of the selected options' bits */
extern FILE *gFile;               /* debug-out stream, NULL while none is open */
extern unsigned char gInDebugger; /* set by the debugger script at main */
extern uint32_t gAssertMode;      /* 0 ignore, 1 fatal, 2 error, 3 warning */
extern const char *gAppName;      /* "qz5" at start */

/* Trace writers: src is the caller's source path, line its line. */
void trace_enter(const char *src, unsigned line, const char *func, const char *fmt, ...) QZ_PRINTF(4, 5);
void trace_exit(const char *src, unsigned line, const char *func, const char *fmt, ...) QZ_PRINTF(4, 5);
void tracef(const char *src, unsigned line, const char *fmt, ...) QZ_PRINTF(3, 4);
void trace(const char *src, unsigned line, const char *txt);

/* Plain writers: one line each into the debug-out file. */
void db_printf(const char *fmt, ...) QZ_PRINTF(1, 2);
void db_vprintf(const char *fmt, va_list ap) QZ_PRINTF(1, 0);
void db_puts(const char *str);
/* Text to any stream, echoed on the terminal under the debugger. */
void db_fprintf(FILE *stream, const char *fmt, ...) QZ_PRINTF(2, 3);
void db_vfprintf(FILE *stream, const char *fmt, va_list ap) QZ_PRINTF(2, 0);

/* Soft assertion: raises 1501, 1502 or 1503 by gAssertMode. */
void db_assert(const char *msg, const char *file, int line);

QZ_END_DECLS

/* Inline soft assertion site: every failure goes through db_assert so a
 * breakpoint there sees it; nothing happens while the mode is "ignore". */
#define DB_ASSERT(cond)                     \
  do {                                      \
    if (!(cond) && gAssertMode != 0)        \
      db_assert(#cond, __FILE__, __LINE__); \
  } while (0)

#endif
