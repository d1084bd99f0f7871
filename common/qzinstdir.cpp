/* Installation directories and the registry's directories of the dov
 * tree; see qzinstdir.h for the accepted layouts. */
#include "qzinstdir.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "osdep.h"
#include "qzdebug.h"
#include "stringcache.h"

/* Entry and exit lines go out while any debug option is on, free lines only
 * with the trace option. */
#define INST_ENTER(...)                             \
  do {                                              \
    if (gDebugFlags != 0)                           \
      trace_enter(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
// The arguments are evaluated only while a debug option is on, so they must have no side effects
// the code relies on. The do/while wrapper makes the macro a single statement, usable in an
// unbraced if.
#define INST_EXIT(...)                             \
  do {                                             \
    if (gDebugFlags != 0)                          \
      trace_exit(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
#define INST_TRACE(...)                        \
  do {                                         \
    if ((gDebugFlags & DBF_TRACE) != 0)        \
      tracef(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

/* A NULL text shown in a trace line. */
#define SHOW(s) ((s) != NULL ? (s) : "null")

// Indexed by InstallDirKind, so the order must follow the enum: entry 6 is "dov" because
// QZINSTDIR_DOV is 6.
const char *const qzinstdir_names[QZINSTDIR_LAST] = {
    "qz5", "v*", "bin", "docs", "include", "etc", "dov", "yrt", "velasq", "dov-as",
};

// Indexed by RegPathType. Entry 10 repeats "include" because the standard include directory sits
// below the plain one; reg_create_path appends the C library name to it.
const char *const reg_type_names[REG_TYPE_STDINCLUDE + 1] = {
    NULL, "bin", "lib", "help", "include", "dat", "sources", "resources", "docs", NULL, "include",
};

const char *qzinstall_ver = NULL;
const char *qzinstall_dir = NULL;
const char *c_stdlib = NULL;
// Each redirection replaces only the base directory, and reg_create_path still appends the type's
// sub-directory: bin_path "/x" yields "/x/bin", not "/x".
const char *bin_path = NULL;
const char *lib_path = NULL;
const char *inc_path = NULL;
const char *dat_path = NULL;
const char *src_path = NULL;

/* Cached directory part of path, NULL when it has none. */
static const char *dir_part(const char *path) {
  // The osdep result is a heap string, freed here once the cache holds its text, so callers must
  // not free what they get back.
  char *d = osdep_dirName(path);
  const char *r = cache_string(d);
  free(d);
  return r;
}

/* Last component of path compared with name, ignoring case. */
static int last_component_is(const char *path, const char *name) {
  char *b = osdep_baseName(path);
  int r = b != NULL && strcasecmp(b, name) == 0;
  free(b);
  return r;
}

/* The search for the version and installation directories from the
 * program's own location. 1 when both were recorded. */
static int set_qzinstall_paths(void) {
  // Works upwards from the executable. For "/a/5/dov/bin/prog" the directory is "/a/5/dov/bin",
  // its parent "/a/5/dov" is recognised as a tree directory and skipped, and the version directory
  // becomes "/a/5" with "/a" as the installation directory.
  char *exe = osdep_exePath();
  const char *dir = dir_part(exe);
  free(exe);
  /* A path such as "V/bin/." or "V/bin/" still names the bin directory. */
  size_t n = dir != NULL ? strlen(dir) : 0;
  // Strips one character per round, so "/a/5/bin/." becomes "/a/5/bin/" and then "/a/5/bin". A
  // directory made only of dots and slashes, such as "/", shrinks to nothing and is rejected
  // below.
  while (n > 0 && (dir[n - 1] == '.' || dir[n - 1] == '/')) {
    n--;
    dir = cache_string_n(dir, (uint32_t)n);
  }
  if (n == 0) {
    INST_EXIT("set_qzinstall_paths", "ERROR - couldn't get a path based on progname");
    return 0;
  }
  INST_TRACE("Application appears to be running from directory: \"%s\"", dir);

  if (!last_component_is(dir, "bin")) {
    INST_EXIT("set_qzinstall_paths", "ERROR - the application is not running from a 'bin' directory");
    return 0;
  }
  const char *ver = dir_part(dir);
  if (ver == NULL) {
    INST_EXIT("set_qzinstall_paths", "ERROR - path not deep enough?");
    return 0;
  }

  /* The stem up to a '.' is compared, so "dov.old" is no dov directory. */
  char *stem = osdep_stemWithDot(ver);
  const char *tree = NULL;
  if (strcasecmp(stem, "dov") == 0)
    tree = "dov";
  else if (strcasecmp(stem, "dov-as") == 0)
    tree = "dov-as";
  free(stem);
  // Only the layouts with a tree directory need this extra step up. In V/bin/prog the parent of
  // bin already is the version directory.
  if (tree != NULL) {
    INST_TRACE("Identified as running from the '%s' directory: \"%s\"", tree, ver);
    ver = dir_part(ver);
    if (ver == NULL) {
      INST_EXIT("set_qzinstall_paths", "ERROR - path not deep enough?");
      return 0;
    }
  }

  /* Joined by hand: an empty ver stands for the root, never for the
   * current directory. */
  const char *dov = cache_printf("%s/%s", ver, "dov");
  // A parent of some "bin" directory is not enough: a program in "/usr/bin" passes the checks so
  // far with "/usr" and is turned down here unless "/usr/dov" exists. The test also applies when
  // running from dov-as.
  if (!osdep_exists(dov)) {
    INST_TRACE("The 'dov' directory could not be found: \"%s\"", dov);
    return 0;
  }
  INST_TRACE("Identified 'dov' directory: \"%s\"", dov);

  qzinstall_ver = ver;
  INST_TRACE("qzinstall_ver has been set to: \"%s\"", qzinstall_ver);
  const char *inst = dir_part(ver);
  if (inst == NULL) {
    // Takes the version directory back, so a failed search leaves no half-filled pair behind.
    qzinstall_ver = NULL;
    return 0;
  }
  qzinstall_dir = inst;
  INST_TRACE("qzinstall_dir has been set to: \"%s\"", qzinstall_dir);
  return 1;
}

extern "C" const char *qzinstdir(InstallDirKind path) {
  INST_ENTER("qzinstdir", NULL);
  /* The reported condition keeps its lower bound, always true for an
   * unsigned kind. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtype-limits"
  DB_ASSERT((path >= QZINSTDIR_FIRST) && (path < QZINSTDIR_LAST));
#pragma GCC diagnostic pop
  // Repeats the asserted range as a plain test, since path is used below as an index into
  // qzinstdir_names and must stay under 10 even where the assertion does not stop the program.
  if (path >= QZINSTDIR_LAST) {
    INST_EXIT("qzinstdir", NULL);
    return NULL;
  }
  // The search runs only while one of the two directories is unknown. After a successful search or
  // qzinstdir_set, later calls answer from the recorded values without looking at the program's
  // location again.
  if ((qzinstall_dir == NULL || qzinstall_ver == NULL) && !set_qzinstall_paths()) {
    INST_EXIT("qzinstdir", NULL);
    return NULL;
  }
  // The first two kinds must be answered before the join below, because their table entries are
  // not directory names. With version directory "/a/5", QZINSTDIR_INSTALL gives "/a" while
  // QZINSTDIR_DOCS goes on to give "/a/5/docs".
  if (path == QZINSTDIR_INSTALL) {
    INST_EXIT("qzinstdir", "Returning install directory: \"%s\"", qzinstall_dir);
    return qzinstall_dir;
  }
  if (path == QZINSTDIR_VERSION) {
    INST_EXIT("qzinstdir", "Returning ver directory: \"%s\"", qzinstall_ver);
    return qzinstall_ver;
  }
  INST_EXIT("qzinstdir", "Returning concatenation of \"%s\" and \"%s\"", qzinstall_ver,
            qzinstdir_names[path]);
  return cache_path_join(qzinstall_ver, qzinstdir_names[path]);
}

extern "C" int qzinstdir_set(const char *path) {
  INST_ENTER("qzinstdir_set", NULL);
  if (!osdep_exists(path)) {
    INST_EXIT("qzinstdir_set", "Path doesn't exist: \"%s\"", SHOW(path));
    return 1;
  }
  /* A cached copy, so the caller may release its own string. */
  qzinstall_ver = cache_string(path);
  const char *parent = dir_part(path);
  if (!osdep_exists(parent)) {
    INST_EXIT("qzinstdir_set", "Path doesn't exist: \"%s\"", SHOW(parent));
    return 1;
  }
  // Recorded only once the parent is known to exist. Unlike the search, this function does not
  // require a "dov" directory under path, which is why reg_instdir has a fallback.
  qzinstall_dir = parent;
  INST_EXIT("qzinstdir_set", "Install dir set to: \"%s\"", path);
  return 0;
}

/* The redirection slot of a type, NULL for a type without one. */
static const char **reg_path_mods(RegPathType type) {
  // Returns the address of the variable rather than its value, so the caller can tell a type
  // without redirection (NULL slot) from one whose redirection is not set (slot holding NULL).
  INST_ENTER("reg_path_mods", NULL);
  const char **slot = NULL;
  switch (type) {
    case REG_TYPE_BIN:
      slot = &bin_path;
      break;
    case REG_TYPE_LIB:
      slot = &lib_path;
      break;
    case REG_TYPE_INCLUDE:
    case REG_TYPE_STDINCLUDE:
      // Both include types share one redirection; they differ only in the C library sub-directory
      // added later.
      slot = &inc_path;
      break;
    case REG_TYPE_DAT:
      slot = &dat_path;
      break;
    case REG_TYPE_SOURCES:
      slot = &src_path;
      break;
    default:
      break;
  }
  INST_EXIT("reg_path_mods", NULL);
  return slot;
}

extern "C" const char *reg_instdir(RegPathType type) {
  INST_ENTER("reg_instdir", NULL);
  DB_ASSERT(type <= REG_TYPE_STDINCLUDE);
  if (type > REG_TYPE_STDINCLUDE) {
    INST_EXIT("reg_instdir", NULL);
    return NULL;
  }
  // Must come before the path is built: given REG_TYPE_STDINCLUDE without a C library,
  // reg_create_path drops the sub-directory and would yield the bare base instead of its
  // "include".
  if (type == REG_TYPE_STDINCLUDE && c_stdlib == NULL)
    type = REG_TYPE_INCLUDE;
  const char **slot = reg_path_mods(type);
  // A redirection wins over the installation, which is then not searched for at all, so redirected
  // types work even when the program's location tells nothing.
  if (slot != NULL && *slot != NULL) {
    const char *r = reg_create_path(*slot, type);
    INST_EXIT("reg_instdir", NULL);
    return r;
  }
  const char *base = qzinstdir(QZINSTDIR_DOV);
  // Falls back to the version directory when it has no "dov" below it, as can happen after
  // qzinstdir_set.
  if (base == NULL || !osdep_exists(base))
    base = qzinstdir(QZINSTDIR_VERSION);
  if (base == NULL) {
    INST_EXIT("reg_instdir", "Could not locate installation directory");
    return NULL;
  }
  // The registry's install type means this base, normally V/dov, and not the parent of V that
  // QZINSTDIR_INSTALL names.
  if (type == REG_TYPE_INSTALL) {
    INST_EXIT("reg_instdir", "Returning installation directory: \"%s\"", base);
    return base;
  }
  const char *r = reg_create_path(base, type);
  INST_EXIT("reg_instdir", NULL);
  return r;
}

extern "C" const char *reg_create_path(const char *path, RegPathType type) {
  INST_ENTER("reg_create_path", NULL);
  DB_ASSERT(type <= REG_TYPE_STDINCLUDE);
  const char *sub = type <= REG_TYPE_STDINCLUDE ? reg_type_names[type] : NULL;
  if (type == REG_TYPE_STDINCLUDE && c_stdlib == NULL)
    sub = NULL;
  // The library name goes below the type's own directory: with c_stdlib "abc" and path "/p", the
  // lib type gives "/p/lib/abc", while the bin type stays "/p/bin".
  if (c_stdlib != NULL && (type == REG_TYPE_LIB || type == REG_TYPE_SOURCES || type == REG_TYPE_STDINCLUDE))
    sub = cache_path_join(sub, c_stdlib);
  const char *r = cache_string(cache_path_join(path, sub));
  INST_EXIT("reg_create_path", "Returning concatenation of path: \"%s\" and \"%s\"", SHOW(path),
            sub != NULL ? sub : "");
  return r;
}

extern "C" int reg_set_path(RegPathType type, const char *dir) {
  INST_ENTER("reg_set_path", NULL);
  // NULL skips both checks because it means removal; reg_clear_path depends on this.
  if (dir != NULL) {
    if (!osdep_exists(dir)) {
      INST_EXIT("reg_set_path", "Path does not exist: \"%s\"", dir);
      return 0;
    }
    if (!osdep_isDirectory(dir)) {
      INST_EXIT("reg_set_path", "Path is not a directory: \"%s\"", dir);
      return 0;
    }
  }
  const char *value = cache_string(dir);
  switch (type) {
    case REG_TYPE_BIN:
      bin_path = value;
      INST_EXIT("reg_set_path", "bin path now set to: \"%s\"", SHOW(value));
      return 1;
    case REG_TYPE_LIB:
      lib_path = value;
      INST_EXIT("reg_set_path", "lib path now set to: \"%s\"", SHOW(value));
      return 1;
    case REG_TYPE_INCLUDE:
      inc_path = value;
      INST_EXIT("reg_set_path", "inc path now set to: \"%s\"", SHOW(value));
      return 1;
    case REG_TYPE_DAT:
      dat_path = value;
      INST_EXIT("reg_set_path", "dat path now set to: \"%s\"", SHOW(value));
      return 1;
    case REG_TYPE_SOURCES:
      src_path = value;
      INST_EXIT("reg_set_path", "src path now set to: \"%s\"", SHOW(value));
      return 1;
    // REG_TYPE_STDINCLUDE ends up here too: its redirection can only be set or cleared through
    // REG_TYPE_INCLUDE.
    default:
      INST_EXIT("reg_set_path", NULL);
      return 0;
  }
}

extern "C" int reg_clear_path(RegPathType type) {
  INST_ENTER("reg_clear_path", NULL);
  int r = reg_set_path(type, NULL);
  INST_EXIT("reg_clear_path", NULL);
  return r;
}

extern "C" void reg_set_c_stdlib(const char *name) {
  INST_ENTER("reg_set_c_stdlib", NULL);
  // Read afresh whenever a path is built, so a change affects the lib, sources and include paths
  // requested from now on.
  c_stdlib = cache_string(name);
  INST_EXIT("reg_set_c_stdlib", "standard C library is now set to: \"%s\"",
            c_stdlib != NULL ? c_stdlib : "(null)");
}

extern "C" const char *reg_get_c_stdlib(void) {
  INST_ENTER("reg_get_c_stdlib", NULL);
  INST_EXIT("reg_get_c_stdlib", "standard C library is presently: \"%s\"",
            c_stdlib != NULL ? c_stdlib : "(null)");
  return c_stdlib;
}

extern "C" const char *version_string(void) {
  // The minor number is padded to two digits, so 2 and 5 would give "2.05".
  return cache_printf("%d.%02d", 2, 40);
}

extern "C" void product_banner(void) {
  printf("\n");
  printf("Product:\t%s\n", "QZ5");
  printf("Component:\t%s\n", "qz5");
  printf("Version:\t%s \n", version_string());
  printf("Build date:\t%s\n", "Jul  3 2022");
  printf("Release:\t%s\n", "");
  printf("Build number:\t%s\n", "20220703182018");
}

enum { READ_LINE_FIRST = 150 };

/* The buffer starts at 150 bytes and doubles, so a long line costs linear
 * time; NUL bytes are kept and counted in the length. */
extern "C" char *read_line_buf(FILE *stream, size_t *length, size_t *capacity) {
  return heap_read_line(stream, READ_LINE_FIRST, length, capacity);
}

extern "C" char *read_line(FILE *stream) {
  return read_line_buf(stream, NULL, NULL);
}

extern "C" char *read_line_len(FILE *stream, size_t *length) {
  return read_line_buf(stream, length, NULL);
}
