/* Installation directories: where this installed version lives, found once
 * per run from the program's own location, and the registry's directories
 * of the dov tree (bin, lib, include, dat, ...) with per-type redirections
 * and the C standard-library sub-directory. Also the product's version text
 * and banner, and a plain line reader.
 *
 * Accepted layouts (names compared ignoring case), V being the version
 * directory, which must hold a "dov" directory:
 *   V/bin/prog, V/dov/bin/prog, V/dov-as/bin/prog
 * The installation directory is the parent of V.
 *
 * Nothing here raises a numbered message: failures are NULL results (or the
 * status codes listed per function) and trace lines. reg_mkpath is declared
 * in registry.h, which includes this header. */
#ifndef QZ_QZINSTDIR_H
#define QZ_QZINSTDIR_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "qzassert.h"

QZ_BEGIN_DECLS

/* Kinds of directory answered by qzinstdir. */
typedef uint32_t InstallDirKind;
enum {
  QZINSTDIR_FIRST = 0,
  QZINSTDIR_INSTALL = 0, /* the installation directory (parent of V) */
  QZINSTDIR_VERSION = 1, /* the version directory V */
  QZINSTDIR_BIN = 2,     /* V/bin */
  QZINSTDIR_DOCS = 3,    /* V/docs */
  QZINSTDIR_INCLUDE = 4, /* V/include */
  QZINSTDIR_ETC = 5,     /* V/etc */
  QZINSTDIR_DOV = 6,     /* V/dov */
  QZINSTDIR_YRT = 7,     /* V/yrt */
  QZINSTDIR_VELASQ = 8,  /* V/velasq */
  QZINSTDIR_DOV_AS = 9,  /* V/dov-as */
  QZINSTDIR_LAST = 10    /* one past the last kind */
};

/* Name of each kind; the entries of the first two are never joined to a
 * path. */
extern const char *const qzinstdir_names[QZINSTDIR_LAST];

/* Kinds of directory of the registry (sub-directories of the dov tree). */
typedef uint32_t RegPathType;
enum {
  REG_TYPE_INSTALL = 0, /* the base directory itself */
  REG_TYPE_BIN = 1,
  REG_TYPE_LIB = 2, /* then the C standard library, when set */
  REG_TYPE_HELP = 3,
  REG_TYPE_INCLUDE = 4,
  REG_TYPE_DAT = 5,
  REG_TYPE_SOURCES = 6, /* then the C standard library, when set */
  REG_TYPE_RESOURCES = 7,
  REG_TYPE_DOCS = 8,
  /* 9 has no name: the base directory itself */
  REG_TYPE_STDINCLUDE = 10 /* include/<C library>; REG_TYPE_INCLUDE without one */
};

/* Sub-directory of each type, NULL where the base directory itself is
 * meant. */
extern const char *const reg_type_names[REG_TYPE_STDINCLUDE + 1];

/* Module state, process-wide, NULL at start. All are cached strings. */
extern const char *qzinstall_ver; /* the version directory */
extern const char *qzinstall_dir; /* the installation directory */
extern const char *c_stdlib;      /* the C standard-library name */
extern const char *bin_path;      /* redirected base directories */
extern const char *lib_path;
extern const char *inc_path;
extern const char *dat_path;
extern const char *src_path;

/* The directory of the kind; NULL when the installation cannot be located
 * (the search is repeated by the next call) or the kind is out of range. */
const char *qzinstdir(InstallDirKind path);

/* Takes path as the version directory and its parent as the installation
 * directory: 0 on success, 1 when path does not exist (nothing recorded) or
 * its parent does not exist (the version directory is replaced all the
 * same). */
int qzinstdir_set(const char *path);

/* The registry's directory of the type (cached), NULL when there is no
 * redirection for it and the installation cannot be located. */
const char *reg_instdir(RegPathType type);

/* path joined with the type's sub-directory and, for the lib, sources and
 * stdinclude types, the C standard library when one is set (cached). */
const char *reg_create_path(const char *path, RegPathType type);

/* Sets (dir not NULL: an existing directory) or removes (dir NULL) the
 * redirection of the bin, lib, include, dat or sources type: 1 when done,
 * 0 for a dir that is not a directory or a type without redirection. */
int reg_set_path(RegPathType type, const char *dir);
int reg_clear_path(RegPathType type);

/* The C standard-library name (cached; NULL clears it). */
void reg_set_c_stdlib(const char *name);
const char *reg_get_c_stdlib(void);

/* The product version text "2.40" (cached). */
const char *version_string(void);

/* Prints the product banner on standard output. */
void product_banner(void);

/* Reads one line of any length with its line feed (a last line may lack
 * one) into a heap buffer the caller frees. NULL at end of file, or when a
 * read fails, before any character. The length (characters, NUL bytes
 * included: only a line feed ends a line) and capacity (buffer bytes, 150
 * doubled as needed) go to the out-parameters that are not NULL. A read
 * that fails ends the line there. */
char *read_line_buf(FILE *stream, size_t *length, size_t *capacity);
char *read_line(FILE *stream);
char *read_line_len(FILE *stream, size_t *length);

QZ_END_DECLS

#endif
