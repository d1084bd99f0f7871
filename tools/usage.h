// The command-line rule the small tools share: -h or --help anywhere prints
// the usage text on standard output (status 0); an argument beginning with
// '-' (other than "-" itself) is no option of theirs, so it gets a line
// naming it and the usage text on standard error (status 2). A file whose
// name begins with '-' is named ./-name.
#ifndef QZ_TOOLS_USAGE_H
#define QZ_TOOLS_USAGE_H

#include <stdio.h>
#include <string.h>

// The usage text on out; returns status.
inline int tool_usage(const char *text, FILE *out, int status) {
  fputs(text, out);
  return status;
}

// The exit status when the rule above ends the run, else -1.
inline int tool_options(const char *tool, const char *text, int argc, char **argv) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0)
      return tool_usage(text, stdout, 0);
  for (int i = 1; i < argc; i++) {
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      fprintf(stderr, "%s: unknown option \"%s\"\n", tool, argv[i]);
      return tool_usage(text, stderr, 2);
    }
  }
  return -1;
}

#endif
