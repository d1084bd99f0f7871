/* The front end qz5: its command line, the C-extension table, where its own
 * diagnostics go, and the runs of the underlying compiler driver (duru, or
 * voze18 for "--chip=18..." parts, with "d" for debug builds of the driver)
 * through a command file.
 *
 * main translates the arguments into the driver's options, points the
 * front end's standard error at the error file ("-E") or at standard
 * output, and runs the driver once, or twice in the two-pass mode
 * ("--mafrlcsj"). The driver always gets the standard error the front end
 * started with and a single argument, "@" and the command file's name.
 * The exit status is 0 when the (last) driver run returned 0, else 1. */
#ifndef QZ_QZ5_H
#define QZ_QZ5_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "qzassert.h"

QZ_BEGIN_DECLS

typedef struct Vector Vector;

/* One row of the C-extension table; id 0 ends the table. */
typedef struct CExtension {
  int32_t id;
  const char *name;           /* matched ignoring case */
  const char *const *options; /* NULL-terminated; appended when chosen */
} CExtension;

extern const CExtension c_extensions[];

/* State of the run, read by the driver runner. */
extern const char *driver_suffix;    /* "" or "d" ("--bins=debug") */
extern int two_pass;                 /* "--mafrlcsj" */
extern int32_t verbosity;            /* echo lines while not 0 */
extern int echo_suppressed;          /* on during the quiet first pass */
extern const char *error_file;       /* from the last "-E" argument, or NULL */
extern int error_append;             /* open the error file without truncating it */
extern FILE *error_stream;           /* the error file while standard error points at it */
extern int saved_stderr;             /* the standard error the process started with; -1 */
extern const CExtension *chosen_ext; /* the chosen row, or NULL */

/* Chooses the extension row called name (ignoring case) and appends its
 * options; an unknown name or a second, different row is fatal. */
void qz5_select_ext(const char *name, Vector *options);
/* 0: the front end's standard error goes to the error file (opened, or
 * reopened for appending) or to standard output; 1: back to the standard
 * error the process started with, the error file closed; else nothing. */
void qz5_redirect_stderr(int mode);
/* The driver's program name: name followed by driver_suffix (cached). */
const char *qz5_driver_name(const char *name);

/* Runs the driver program (a name in the installation's bin directory)
 * with options; true when it returned status 0. A driver that cannot be run
 * or dies by a signal is fatal 900; another status is error 908. */
bool qz5_run_driver(const char *program, Vector *options);
/* Runs options (element 0 the program's path), through a command file when
 * forced or when the command line would be too long: the exit status, or
 * -1 when no child ran to its end or the command file could not be
 * written. */
int32_t qz5_spawn(Vector *options, bool forced);

QZ_END_DECLS

#endif
