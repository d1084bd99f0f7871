// manifest: writes and verifies installation manifests and checksum lists
// of a directory tree with SHA-256 digests.
//
//   manifest write DIR OUTDIR [NAME=VALUE ...]
//       walk DIR and write a new manifest "kpv<seconds>.xml" into OUTDIR;
//       each NAME=VALUE becomes an attribute of the manifest's content
//   manifest verify MDIR [BASE]
//       check the files listed by the manifests in MDIR, newest first
//   manifest sums DIR LIST
//       walk DIR and write a checksum list to LIST ("<digest> *<name>")
//   manifest check LIST [BASE]
//       check the files of a checksum list
//
// Files are recorded under DIR as given ("manifest write pkg out" records
// "pkg/bin/tool"); they are checked from the current directory, or under
// BASE when one is given, where a name that is absolute, climbs out with
// "..", or leads out through a symbolic link fails. The verbs verify and
// check print "<path>: OK" or "<path>: FAILED".
//
// -h or --help anywhere prints the usage text; any other argument beginning
// with '-' is a wrong argument (tools/usage.h).
// Exit status: 0 success, 1 failure, 2 wrong usage.
#include <stdio.h>
#include <string.h>

#include "alert.h"
#include "shahash.h"
#include "usage.h"
#include "uxml2.h"
#include "vector.h"

// Every program on the library provides the diagnostics' clean-up hook;
// this one holds nothing that needs cleaning up.
extern "C" void cleanup(int status) {
  (void)status;
}

namespace {

const char usage_text[] =
    "usage: manifest write DIR OUTDIR [NAME=VALUE ...]\n"
    "       manifest verify MDIR [BASE]\n"
    "       manifest sums DIR LIST\n"
    "       manifest check LIST [BASE]\n"
    "\n"
    "  write   record every file below DIR in a new manifest kpv<seconds>.xml\n"
    "          in OUTDIR; NAME=VALUE pairs are added to the manifest\n"
    "  verify  check the files listed by the manifests in MDIR, newest first\n"
    "  sums    record every file below DIR in the checksum list LIST\n"
    "  check   check the files listed in the checksum list LIST\n"
    "\n"
    "Names are recorded under DIR as given and checked from the current\n"
    "directory, or under BASE. Exit status: 0 success, 1 failure, 2 usage.\n";

int verdict(const char *what, int ok) {
  printf("%s: %s\n", what, ok ? "OK" : "FAILED");
  return ok ? 0 : 1;
}

int write_manifest(int argc, char **argv) {
  Vector *attrs = vec_new();
  for (int i = 4; i < argc; i++) {
    const char *eq = strchr(argv[i], '=');
    if (eq == NULL || eq == argv[i]) {
      fprintf(stderr, "manifest: attribute \"%s\" is not NAME=VALUE\n", argv[i]);
      return tool_usage(usage_text, stderr, 2);
    }
    argv[i][eq - argv[i]] = '\0';
    XmlAttribute *a = uxml2_attrNew(argv[i]);
    uxml2_attrSetValue(a, eq + 1);
    vec_add(attrs, a);
  }
  int ok = shahash_writeManifest(argv[2], argv[3], attrs);
  vec_destroy(attrs);
  if (!ok)
    fprintf(stderr, "manifest: no manifest of \"%s\" was written into \"%s\"\n", argv[2], argv[3]);
  return ok ? 0 : 1;
}

int write_sums(const char *dir, const char *list) {
  int ok = shahash_writeChecksums(dir, list);
  if (!ok)
    fprintf(stderr, "manifest: no checksum list of \"%s\" was written to \"%s\"\n", dir, list);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  int status = tool_options("manifest", usage_text, argc, argv);
  if (status >= 0)
    return status;
  if (argc < 2)
    return tool_usage(usage_text, stderr, 2);
  const char *verb = argv[1];
  if (strcmp(verb, "write") == 0 && argc >= 4)
    return write_manifest(argc, argv);
  if (strcmp(verb, "verify") == 0 && (argc == 3 || argc == 4))
    return verdict(argv[2], shahash_verifyManifests(argc == 4 ? argv[3] : NULL, argv[2]));
  if (strcmp(verb, "sums") == 0 && argc == 4)
    return write_sums(argv[2], argv[3]);
  if (strcmp(verb, "check") == 0 && (argc == 3 || argc == 4))
    return verdict(argv[2], shahash_verifyChecksums(argc == 4 ? argv[3] : NULL, argv[2]));
  return tool_usage(usage_text, stderr, 2);
}
