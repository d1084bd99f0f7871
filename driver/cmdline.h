/* Command-line module: a program's argc and argv turned into the Vector of
 * arguments the front end and the family's drivers work on.
 *
 * On the way, response files are expanded (an argument "@name" stands for
 * the arguments written in the file name, recursively), every argument that
 * begins with "--qzdebug" is handed to the debug facility (and stays in the
 * list), backslash escapes are removed and empty arguments are dropped.
 *
 * Response files are read through the standard input stream, which is put
 * on each response file in turn: after the first one the process's standard
 * input stays on the last file read, and children inherit it.
 *
 * Tokenizer of a response file, line by line (quotes never span lines):
 * blanks, tabs and line feeds separate arguments; '"' and '\'' quote; a
 * backslash escapes a blank, a quote or a backslash and is kept before any
 * other character; a tab or a line feed ends an argument even inside quotes
 * or after a backslash. An argument holds at most 2047 characters: a longer
 * one raises error 917 "argument too long", keeps its first 2047 characters
 * and loses the rest of its line. A response file that includes itself,
 * directly or through others, raises error 2067 naming it and is not read
 * again.
 *
 * Strings in the returned vectors are never freed: token copies, cached
 * strings (every argument whose escapes were removed) or the caller's own. */
#ifndef QZ_CMDLINE_H
#define QZ_CMDLINE_H

#include <stdint.h>
#include <stdio.h>

#include "qzassert.h"

QZ_BEGIN_DECLS

typedef struct Vector Vector;

/* Called with every argument as it is met (also empty ones, "@" arguments
 * and the tokens of response files), before anything else happens to it. */
typedef void (*CmdlineArgFunc)(const char *arg);

/* Longest argument a response file can hold, in characters. */
#define CMDLINE_MAX_TOKEN 2047

/* Tokens of the response file read last, NULL-terminated; token 0 is the
 * prompt text. Allocated on first use, reused and grown by every response
 * file, so callers copy what they keep before the next file is read. */
extern char **token_array;
extern int32_t token_count;
extern int32_t token_capacity;

/* The expanded arguments after argv[0]; while gDebugFlags is non-zero the
 * arguments as received are logged afterwards. */
Vector *cmdline_args(int argc, char **argv);
/* The same with a callback (which may be NULL). */
Vector *cmdline_args_cb(int argc, char **argv, CmdlineArgFunc callback);
/* The worker: a new Vector of the expanded arguments of argv[1..count-1]. */
Vector *cmdline_expand(int count, char **argv, CmdlineArgFunc callback);

/* The tokens of the standard input stream, token 0 being prompt. When the
 * stream is a terminal, "prompt> " is printed before each line is read. */
char **read_tokens(const char *prompt);
/* read_tokens on any stream (the tokenizer without the terminal test
 * when prompt_each_line is 0). */
char **cmdline_read_tokens_from(FILE *stream, const char *prompt, int prompt_each_line);
/* Appends a heap copy of text to token_array. */
void add_token(const char *text);
/* The next line of any length with its line end, in a new heap buffer of
 * exactly its size, also stored through out; NULL at end of file (out is
 * then unchanged). NULL too when the read fails, which leaves the stream's
 * error indicator set (a response file that cannot be read to its end
 * raises the fatal 907 with its name), and when the line outgrows memory,
 * which raises the fatal "out of memory" (296). */
char *read_line_copy(char **out, FILE *stream);

/* Base name of the first argv[0] seen, or NULL. */
const char *cmdline_progname(void);
/* 1 when an argument beginning with "--qzdebug" was handed on, else 0. */
int cmdline_saw_debug(void);
/* Errors raised while arguments were read (917, response-file cycles, and
 * the fatal 296 and 907 should they return); a program stops before doing
 * anything with such a list. */
uint32_t cmdline_errors(void);

/* ---- Command files ----------------------------------------------------
 *
 * A child can be handed its arguments in a command file: one argument per
 * line after the program, each line ended by a line feed, nothing else;
 * the child's only argument is then "@" and the file's name. Every
 * character of the escape set gets a backslash in front of it (except a
 * backslash that already stands before a double quote or an apostrophe),
 * and a line whose text holds a blank, a tab, a line feed or a carriage
 * return is wrapped in double quotes. The front end escapes double quotes
 * only; the generic driver entry below also blanks, apostrophes and
 * backslashes, so a reader can take every backslash as an escape. */

#define CMDLINE_ESCAPE_QUOTES "\""
#define CMDLINE_ESCAPE_WIDE "\\ '\""

/* Heap text of the arguments after the program (options[1..]) joined with
 * single blanks, neither escaped nor quoted; NULL when there are none. */
char *cmdline_join_args(Vector *options);
/* The command-file line of arg without its line feed (cached). */
const char *cmdline_cmdfile_line(const char *arg, const char *escape_set);
/* Writes the lines of options[1..] into fp and closes it. 0 when a write
 * or the close failed: the file is then short and must not be handed on. */
int cmdline_write_cmdfile(FILE *fp, Vector *options, const char *escape_set);

/* ---- Generic driver entry ----------------------------------------------
 *
 * A complete main for a compiler driver of the family: the signal handlers
 * are installed, the arguments are expanded as above, a program-specific
 * callback turns them into the command to run (element 0 the program's
 * path, the others its arguments), and the command is run and awaited.
 * Failures are reported as unnumbered lines "NAME: fatal error: ..." on
 * standard error, NAME being the program base name ("qz5" when there is
 * none). */

/* Command-file modes of cmdline_exe. */
enum {
  CMDLINE_CMDFILE_BY_LENGTH = 0, /* only when the line exceeds osdep_maxCommandLine */
  CMDLINE_CMDFILE_ALWAYS = 1,
  CMDLINE_CMDFILE_NEVER = 2,
};

/* Results of cmdline_exe. */
enum {
  CMDLINE_EXE_RAN = 0,          /* the program ran; its status is in *exit_code */
  CMDLINE_EXE_NO_TEMP_NAME = 1, /* no temporary name for the command file */
  CMDLINE_EXE_NO_CMDFILE = 2,   /* the command file could not be opened or written */
  CMDLINE_EXE_NO_REDIRECT = 3,  /* a quiet run could not redirect the output */
};

/* The program's callback: the expanded arguments in, the command out. */
typedef Vector *(*CmdlineOptionsFunc)(Vector *args);

/* The whole run. *verbosity is read after the callback, which may change
 * it: above 0 the command line is echoed on standard output; below 0 the
 * child's output is captured in a temporary file and dropped. Returns the
 * program's exit status (1 when it cannot be executed: its child ends with
 * that status), -1 when no child process could be started or waited for or
 * the program died by a signal, or 1 when the arguments could not be read
 * or the run could not be set up. */
int cmdline_driver(int argc, char **argv, CmdlineOptionsFunc options_process, int mode, int *verbosity);
/* Runs options (program first) and reports a failure of the set-up with
 * its "fatal error" line; the exit status, or 1 on every failure. */
int cmdline_spawn(Vector *options, int mode, int verbosity);
/* Runs options (program first) with the command-file mode and verbosity;
 * one of the CMDLINE_EXE_ results. options itself is not changed. */
int cmdline_exe(Vector *options, int mode, int *exit_code, int verbosity);

QZ_END_DECLS

#endif
