/* OS layer: everything the library asks of the host.
 *
 * Files and host side: '/'-separated path arithmetic, file tests and
 * directory creation, host queries (own executable, current directory,
 * processors, host name, platform), in-place case conversion, strings of
 * 4-byte wide characters, a non-recursive quicksort and a halving search
 * over arrays of fixed-size elements, and fixed-width integer readers and
 * writers in either byte order.
 *
 * Process side: the signal handlers, the temporary-file registry (names
 * "/tmp/qzXXXXXXX" with an optional suffix, removed at exit), running a
 * program and waiting for it (fork and execv, never a shell), running a
 * program with its output captured in a file, removing directory trees, and
 * a few facts about the process's environment.
 *
 * Path results called "heap" below are new blocks the caller owns (callers
 * in this program never free them); osdep_baseNamePtr and osdep_extension
 * return pointers into their argument. Temporary names belong to the
 * registry and live until the process ends. The layer writes no trace
 * output. */
#ifndef QZ_OSDEP_H
#define QZ_OSDEP_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "qzassert.h"

QZ_BEGIN_DECLS

typedef struct Vector Vector;

/* Bit of osdep_platformFlags that marks a host whose paths use '\'. */
#define OSDEP_PLATFORM_BACKSLASH 0x10000u

/* ---- Paths ---------------------------------------------------------- */

/* Heap copy of the running executable's path. */
char *osdep_exePath(void);
/* Heap copy of the current directory; the empty string when unreadable. */
char *osdep_getCwd(void);
/* NULL when dir is NULL or empty; else dir without one trailing sepChar,
 * sepText, then name without one leading sepChar. */
char *osdep_pathJoinSep(char sepChar, const char *sepText, const char *dir, const char *name);
char *osdep_pathJoin(const char *dir, const char *name);
/* Joins with '\' when flags has OSDEP_PLATFORM_BACKSLASH, else with '/'. */
char *osdep_platformPathJoin(uint32_t flags, const char *dir, const char *name);
/* Collapses "//", drops "." and resolves ".." of an absolute path. */
char *osdep_normalizePath(const char *p);
/* Normalised absolute form of p; NULL when p is relative and the current
 * directory cannot be read. */
char *osdep_absolutePath(const char *p);
/* p relative to the current directory when inside it, else absolute. */
char *osdep_relativePath(const char *p);
int osdep_isAbsolute(const char *p);
/* Text after the last '/' (a pointer into p, or a heap copy). */
const char *osdep_baseNamePtr(const char *p);
char *osdep_baseName(const char *p);
/* Heap text before the last '/'; NULL for NULL or without '/'. */
char *osdep_dirName(const char *p);
/* Pointer at the last '.' of the whole string, or at its terminating 0. */
const char *osdep_extension(const char *p);
/* Last component up to (osdep_stemWithDot: including) its last '.'. */
char *osdep_stem(const char *p);
char *osdep_stemWithDot(const char *p);

/* ---- Files ---------------------------------------------------------- */

int osdep_isReadable(const char *path);
int osdep_exists(const char *path);
int osdep_isDirectory(const char *path);
/* -1 for NULL; 0 when already a directory; 1 when something else is in
 * the way or a parent cannot be made; else mkdir's result. */
int osdep_mkdirs(const char *path);

/* ---- System queries ------------------------------------------------- */

uint32_t osdep_platformFlags(void);
const char *osdep_platformName(void);
/* Logical processors; with useEnv, "bamboo_capability_Cores" wins. */
int osdep_cpuCount(int useEnv);
char *osdep_hostName(void);
int osdep_constZero(void);
int osdep_constOne(void);
void *osdep_identity(void *p);

/* ---- Case and wide strings ------------------------------------------ */

char *osdep_toLower(char *s);
char *osdep_toUpper(char *s);
int32_t *osdep_wstrcpy(int32_t *dst, const int32_t *src);
int32_t *osdep_wstrdup(const int32_t *s);
uint32_t osdep_wstrlen(const int32_t *s);
int osdep_wstrcmp(const int32_t *a, const int32_t *b);
void osdep_wstrToLower(int32_t *s);

/* ---- Sorting and searching ------------------------------------------ */

/* Element comparator: negative, 0 or positive. */
typedef int (*OsdepCompareFunc)(const void *a, const void *b);

/* In-place quicksort (middle pivot, explicit stack, smaller part first);
 * not stable: the order of equal keys is the algorithm's own. */
void osdep_qsort(void *vbase, size_t nmemb, size_t size, OsdepCompareFunc cmp);
/* cmp receives the key and an element. */
void *osdep_bsearch(const void *key, const void *base, size_t n, size_t size, OsdepCompareFunc cmp);

/* ---- Byte-order I/O: each returns the item count (1, or 0) ---------- */

size_t osdep_readU8(FILE *f, uint8_t *val);
size_t osdep_readLEU16(FILE *f, uint16_t *val);
size_t osdep_readBEU16(FILE *f, uint16_t *val);
size_t osdep_readLEU32(FILE *f, uint32_t *val);
size_t osdep_readBEU32(FILE *f, uint32_t *val);
size_t osdep_readLEU64(FILE *f, uint64_t *val);
size_t osdep_readBEU64(FILE *f, uint64_t *val);
size_t osdep_writeU8(FILE *f, int val);
size_t osdep_writeLEU16(FILE *f, int val);
size_t osdep_writeBEU16(FILE *f, int val);
size_t osdep_writeLEU32(FILE *f, uint32_t val);
size_t osdep_writeBEU32(FILE *f, uint32_t val);
size_t osdep_writeLEU64(FILE *f, uint64_t val);
size_t osdep_writeBEU64(FILE *f, uint64_t val);

/* ---- Signals -------------------------------------------------------- */

/* Saves standard output and standard error (first call only) and catches
 * SIGHUP, SIGQUIT, SIGTSTP, SIGINT, SIGTERM, SIGABRT, SIGSEGV and SIGFPE,
 * except those that were ignored at the first call: they stay ignored, also
 * in the children osdep_execWait runs. */
void osdep_installSignalHandlers(void);
/* Restores the saved streams, removes the temporary files and ends the
 * process with the signal number as its status. */
QZ_NORETURN void osdep_signalHandler(int sig);

/* ---- Temporary files and directories -------------------------------- */

char *osdep_tempFileWithSuffix(const char *suffix);
char *osdep_tempFile(void);
char *osdep_tempDir(void);
/* Common worker: a new empty file (suffix used) or directory; NULL on
 * failure, nothing registered then. */
char *osdep_makeTemp(const char *suffix, int isDir);
/* Puts a file made elsewhere on the registry, so that it is removed at
 * exit and after a caught signal like the registry's own; name is the
 * caller's and must stay valid until osdep_forgetTempFile takes it out
 * again (the same pointer). */
void osdep_registerTempFile(const char *name);
void osdep_forgetTempFile(const char *name);
/* Non-zero: the exit handler removes nothing. */
void osdep_keepTempFiles(int flag);
/* Exit handler: removes registered files, then directories. */
void osdep_atexitCleanup(void);
/* 0 on success; -1 when path is not a directory (a symbolic link is not
 * followed) or cannot be opened; else the first failing result. */
int osdep_removeTree(const char *path);

/* ---- Running programs ----------------------------------------------- */

/* Runs path with argv (NULL-terminated, argv[0] first) and waits: the exit
 * status 0..255, or -1 when no child could be run or it died by a signal.
 * Works whatever SIGCHLD's setting; the child inherits that setting. */
int osdep_execWait(const char *path, const char *const *argv);
/* command: program path, arguments, final NULL; destroyed in every case.
 * Standard output and error go to a temporary file, returned open for
 * reading; NULL on any failure. */
FILE *osdep_popen_vecCommand(Vector *command);
/* The same from a NULL-terminated list of strings. */
FILE *osdep_popen_command(const char *program, ...) __attribute__((sentinel));
/* Closes a captured stream; its program's exit status, or -1 for NULL or a
 * stream that osdep_popen_vecCommand did not return (left open). */
int osdep_pclose(FILE *fp);

/* ---- Process facts -------------------------------------------------- */

uint32_t osdep_maxCommandLine(void);
/* putenv of "name=value" (the text belongs to the environment); 0 and no
 * change for a NULL name. */
int osdep_setEnv(const char *name, const char *value);
time_t osdep_time(time_t *out);

QZ_END_DECLS

#endif
