// Prints what the installation registry answers for the program's own
// location, so tests can copy this program into installation trees.
//
//   registry_probe [trace FILE] [stdlib NAME] [kinds] [types] [mkpath NAME]...
//
// Arguments are handled in order: "trace" sends entry, exit and free trace
// lines to FILE, "stdlib" sets the C standard library, "kinds" prints every
// InstallDirKind ("kind<N>=<dir>"), "types" every RegPathType
// ("type<N>=<dir>"), "mkpath" the path of a bin file ("mkpath=<path>").
// A NULL answer prints as "(null)".
#include <stdio.h>
#include <string.h>

#include "qzdebug.h"
#include "registry.h"

static const char *show(const char *s) {
  return s != NULL ? s : "(null)";
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (strcmp(a, "trace") == 0 && i + 1 < argc) {
      gFile = fopen(argv[++i], "w");
      if (gFile == NULL)
        return 2;
      gDebugFlags = DBF_TRACE;
    } else if (strcmp(a, "stdlib") == 0 && i + 1 < argc) {
      reg_set_c_stdlib(argv[++i]);
    } else if (strcmp(a, "kinds") == 0) {
      for (InstallDirKind k = QZINSTDIR_FIRST; k < QZINSTDIR_LAST; k++)
        printf("kind%u=%s\n", (unsigned)k, show(qzinstdir(k)));
    } else if (strcmp(a, "types") == 0) {
      for (RegPathType t = REG_TYPE_INSTALL; t <= REG_TYPE_STDINCLUDE; t++)
        printf("type%u=%s\n", (unsigned)t, show(reg_instdir(t)));
    } else if (strcmp(a, "mkpath") == 0 && i + 1 < argc) {
      printf("mkpath=%s\n", show(reg_mkpath(REG_TYPE_BIN, argv[++i])));
    } else {
      fprintf(stderr, "registry_probe: bad argument \"%s\"\n", a);
      return 2;
    }
  }
  if (gFile != NULL)
    fclose(gFile);
  return 0;
}
