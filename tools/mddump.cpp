// mddump: prints a program-metadata file as text, so that a person can look
// at one.
//
//   mddump FILE
//
// Reads FILE with metadata_read and writes metadata_dump's text on standard
// output. A file that cannot be opened or read gives one line on standard
// error, "mddump: FILE: " and the reason (for a bad file the reader's error
// text and code), and exit status 1. -h or --help prints the usage line on
// standard output (status 0); a wrong command line (no file, more than one,
// or any other argument beginning with '-') prints it on standard error
// (status 2), as tools/usage.h says.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "alert.h"
#include "metadata.h"
#include "usage.h"

// Nothing to tidy up: the tool keeps no temporary files of its own.
extern "C" void cleanup(int status) {
  (void)status;
}

const char usage_text[] = "usage: mddump FILE\n";

int main(int argc, char **argv) {
  int status = tool_options("mddump", usage_text, argc, argv);
  if (status >= 0)
    return status;
  if (argc != 2)
    return tool_usage(usage_text, stderr, 2);
  const char *path = argv[1];
  FILE *fp = fopen(path, "rb");
  if (fp == NULL) {
    fprintf(stderr, "mddump: %s: %s\n", path, strerror(errno));
    return 1;
  }
  ProgramMetadata *md = metadata_new();
  if (md == NULL) {
    fclose(fp);
    fprintf(stderr, "mddump: %s: %s\n", path, metadata_errorText(MDE_NO_MEMORY));
    return 1;
  }
  int ok = metadata_read(md, fp);
  fclose(fp);
  if (!ok) {
    int code = metadata_getError(md);
    fprintf(stderr, "mddump: %s: %s (code %d)\n", path, metadata_errorText((unsigned)code), code);
    metadata_free(md);
    return 1;
  }
  metadata_dump(md, stdout);
  metadata_free(md);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    fprintf(stderr, "mddump: writing the dump: %s\n", strerror(errno));
    return 1;
  }
  return 0;
}
