/* Debug facility: the "--qzdebug=" option language, the debug-out file,
 * trace lines, soft assertions, runs under the debugger, the package zip and
 * the facility's end of run.
 *
 * One "--qzdebug=" argument per run takes effect: a comma-separated list of
 * options, each selected by the first table row whose name is a
 * case-insensitive prefix of the item. The settings it leaves are read-only
 * afterwards; db_forwardOptions turns them back into the argument a child
 * needs to run with the same settings, append to the same debug-out file and
 * extend the same package zip.
 *
 * Every writer of the debug-out file does nothing while gFile is NULL and
 * flushes the file (and the terminal) before it returns, so a child may
 * append to the same file while the parent waits for it. The writers never
 * test gDebugFlags; their callers do.
 *
 * The debugger script refers to db_assert, main and gInDebugger by name, so
 * these symbols keep exactly those names in every program. */
#ifndef QZ_QZDEBUG_H
#define QZ_QZDEBUG_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "qzassert.h"

QZ_BEGIN_DECLS

typedef struct Vector Vector;
typedef struct HashTable HashTable;
typedef struct TallyTable TallyTable;

/* Bits of gDebugFlags. */
enum {
  DBF_TRACE = 1,  /* "default", "on": free trace lines (tracef, trace) */
  DBF_SDB = 2,    /* "sdb": only forwarded to children */
  DBF_DWARF = 4,  /* "dwarf": only forwarded to children */
  DBF_ALERTS = 8, /* "alerts": diagnostic lines copied to the debug-out file */
  DBF_ADT = 16,   /* "adt": container tracking and the end-of-run reports */
};

/* Who asks for a child's debug options. */
typedef uint32_t DebugCaller;
enum {
  DBC_QZ5 = 0,    /* the front end, for its driver */
  DBC_DRIVER = 1, /* a compiler driver, for its own child */
};

/* Soft-assertion modes (gAssertMode). */
enum {
  DB_ASSERT_IGNORE = 0,
  DB_ASSERT_FATAL = 1,   /* message 1503 */
  DB_ASSERT_ERROR = 2,   /* message 1502 */
  DB_ASSERT_WARNING = 3, /* message 1501 */
};

/* One row of the option table. */
typedef struct DebugOption DebugOption;
typedef void (*DebugOptHandler)(const char *arg);
typedef const char *(*DebugOptGenerator)(DebugCaller caller, const char *callee, const DebugOption *op);
struct DebugOption {
  uint32_t dbo_flags;                 /* ORed into gDebugFlags when named */
  const char *dbo_name;               /* matched as a case-insensitive prefix */
  DebugOptHandler dbo_optHandler;     /* NULL, or receives the text after ':' */
  DebugOptGenerator dbo_optGenerator; /* cached text to forward, or NULL */
};

/* The option table, searched and walked in this order. */
#define DB_OPTION_COUNT 11
extern const DebugOption gDebugOptions[DB_OPTION_COUNT];

/* Description of a debugger and the script that stops at main and at every
 * soft assertion. Only the lldb record is used. */
typedef struct DebuggerInfo {
  const char *path;          /* the debugger program */
  const char *before_args;   /* placed before the program and its arguments */
  const char *script_option; /* names the script file */
  const char *script;        /* written exactly; no newline after "run" */
} DebuggerInfo;
extern const DebuggerInfo gGdbInfo;
extern const DebuggerInfo gLldbInfo;

/* ---- Settings (process-wide) --------------------------------------- */

extern uint32_t gDebugFlags;          /* OR of the selected options' bits */
extern FILE *gFile;                   /* debug-out stream, NULL while none is open */
extern unsigned char gInDebugger;     /* set by the debugger script at main */
extern uint32_t gAssertMode;          /* 0 ignore, 1 fatal, 2 error, 3 warning */
extern const char *gAppName;          /* "qz5" at start */
extern unsigned char gOptionsHandled; /* set by the first db_handleOptions */
extern uint32_t gOutNumber;           /* number in "qz5-%u.out", 1 at start */
extern const char *gFilePath;         /* debug-out path, set before every opening attempt */
extern unsigned char gOutGiven;       /* an "out" option with a file name was handled */
extern const char *gZipPath;          /* the package zip, NULL when none */
extern HashTable *gDebugPrograms;     /* programs to run under the debugger */
extern TallyTable *gLaunchTally;      /* forwardings per callee name */
extern int32_t gDebuggerState;        /* -1 not tested, 0 missing, 1 installed */

/* Trace layout state. */
extern FILE *gTty;               /* "/dev/tty" while echoing under the debugger */
extern uint32_t gTraceWidth;     /* width of the location column, 20 */
extern uint32_t gIndentStep;     /* blanks per depth level, 4 */
extern uint32_t gTraceDepth;     /* entry lines without their exit line */
extern uint32_t gIndentWidth;    /* blanks after the location column */
extern unsigned char gAppLogged; /* the APP line was written */
extern const char *gAlertSrc;    /* location of the diagnostic being raised */
extern uint32_t gAlertLine;      /* by db_alertAt; 0 outside it */

/* ---- Options and forwarding ----------------------------------------- */

/* Applies one "--qzdebug" argument as given on the command line; only the
 * first call of a run has an effect. */
void db_handleOptions(const char *optstr);
/* The cached "--qzdebug=" argument for the child callee, or NULL. */
const char *db_forwardOptions(DebugCaller caller, const char *callee);
/* "QZDEBUG (warning): " and the text as an unnumbered diagnostic line. */
void db_warning(const char *fmt, ...) QZ_PRINTF(1, 2);
void db_setAppName(const char *name);
/* The debug-out path, NULL while none was set. */
const char *db_outPath(void);

/* Handlers and generators of the table rows. */
void db_outHandler(const char *arg);
void db_zipHandler(const char *arg);
void db_assertHandler(const char *arg);
void db_debugHandler(const char *arg);
void db_numHandler(const char *arg);
const char *db_flagGenerator(DebugCaller caller, const char *callee, const DebugOption *op);
const char *db_outGenerator(DebugCaller caller, const char *callee, const DebugOption *op);
const char *db_zipGenerator(DebugCaller caller, const char *callee, const DebugOption *op);
const char *db_assertGenerator(DebugCaller caller, const char *callee, const DebugOption *op);
const char *db_debugGenerator(DebugCaller caller, const char *callee, const DebugOption *op);
const char *db_numGenerator(DebugCaller caller, const char *callee, const DebugOption *op);

/* ---- Trace lines ---------------------------------------------------- */

/* src is the caller's source path, line its line; each line starts with
 * "file:line" padded to gTraceWidth, "> " and the indentation. */
void trace_enter(const char *src, unsigned line, const char *func, const char *fmt, ...) QZ_PRINTF(4, 5);
void trace_exit(const char *src, unsigned line, const char *func, const char *fmt, ...) QZ_PRINTF(4, 5);
/* One line per non-empty line of the text; only the first is a format. */
void tracef(const char *src, unsigned line, const char *fmt, ...) QZ_PRINTF(3, 4);
void trace(const char *src, unsigned line, const char *txt);
void trace_hexdump(const char *name, const void *addr, size_t count, size_t perLine, int showText,
                   const char *src, unsigned line);
void trace_indentIn(void);
void trace_indentOut(void);
void trace_setDepth(uint32_t depth);
uint32_t trace_getDepth(void);
void trace_setIndentStep(uint32_t step);
uint32_t trace_getIndentStep(void);
uint32_t trace_getIndentWidth(void);
uint32_t trace_getWidth(void);
void trace_setWidth(uint32_t width);

/* ---- Plain writers -------------------------------------------------- */

/* One line each into the debug-out file. */
void db_printf(const char *fmt, ...) QZ_PRINTF(1, 2);
void db_vprintf(const char *fmt, va_list ap) QZ_PRINTF(1, 0);
void db_puts(const char *str);
/* Text to any stream, echoed on the terminal under the debugger; no
 * newline, no flush. Text for gFile waits for the writer's flush at the end
 * of its operation and then goes to the file in one write, so its lines
 * never mix with those of another process appending to the same file. */
void db_fprintf(FILE *stream, const char *fmt, ...) QZ_PRINTF(2, 3);
void db_vfprintf(FILE *stream, const char *fmt, va_list ap) QZ_PRINTF(2, 0);

/* ---- Logs ----------------------------------------------------------- */

/* The argument log: the APP line the first time, then "ARGS:" and each
 * argument after a blank. */
void db_logArgv(int argc, const char *const *argv);
void db_logArgs(Vector *args);
/* Copy of one finished diagnostic line (ending with its newline). */
void db_logAlert(const char *msg);
/* A diagnostics entry taking the message number and its arguments. */
typedef int (*DbAlertFunc)(uint32_t number, va_list ap);
/* Raises number through alert_func; its copy in the debug-out file carries
 * the location src:line. */
void db_alertAt(DbAlertFunc alert_func, const char *src, unsigned line, uint32_t number, ...);

/* ---- Soft assertions ------------------------------------------------ */

/* Raises 1503, 1502 or 1501 ("assertion failure: %s (%s:%d) ") by
 * gAssertMode; nothing in mode 0. */
void db_assert(const char *msg, const char *file, int line);

/* ---- Debugger runs, package zip, end of run ------------------------- */

/* Runs app with args (element 0 the program's name; NULL for none) and
 * waits: the exit status, or -1. Under the debugger when force is set or
 * "debug" names the program. args keeps the changes made to it. */
int db_run(const char *app, Vector *args, int force);
/* Adds an existing regular file to the package zip (nothing without one). */
void db_zipAdd(const char *file, const char *comment);
void db_zipAddFile(const char *file);
/* The end of run: the debug-out file into the package zip, then the
 * container reports. Runs once per process. */
void db_finish(void);

QZ_END_DECLS

/* Inline soft assertion site: every failed condition goes through db_assert,
 * so a breakpoint there sees it; db_assert raises nothing in mode 0. */
#define DB_ASSERT(cond)                     \
  do {                                      \
    if (!(cond))                            \
      db_assert(#cond, __FILE__, __LINE__); \
  } while (0)

#endif
