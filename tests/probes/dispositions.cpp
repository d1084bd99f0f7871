// Probe for inherited signal dispositions: it starts programs the way a
// caller that ignores signals does (nohup, a shell's background job, a
// program that ignores SIGCHLD), and reports what the OS layer's children
// inherit.
//
//   dispositions ignore SIGNALS PROGRAM [ARGS...]
//     ignores each signal of SIGNALS (numbers separated by commas), then
//     executes PROGRAM with ARGS (argv[0] is PROGRAM)
//   dispositions report [handlers]
//     prints its own "SigIgn:" line of /proc/self/status; with "handlers"
//     then installs the OS layer's signal handlers; then runs a program
//     printing that line for itself, once with osdep_execWait and once
//     captured, printing the output, "captured " before the captured one,
//     and "status N" after each
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "osdep.h"
#include "support.h"

static const char *const kGrep[] = {"/bin/grep", "^SigIgn:", "/proc/self/status", nullptr};

int main(int argc, char **argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "ignore" && argc > 3) {
    for (char *p = argv[2]; *p != '\0';) {
      char *end;
      long sig = strtol(p, &end, 10);
      if (end == p || signal((int)sig, SIG_IGN) == SIG_ERR)
        return 98;
      p = *end == ',' ? end + 1 : end;
    }
    execv(argv[3], argv + 3);
    return 97;
  }
  if (mode != "report")
    return 98;
  std::string status = qzt::read_file("/proc/self/status");
  size_t at = status.find("SigIgn:");
  if (at == std::string::npos)
    return 96;
  printf("%s", status.substr(at, status.find('\n', at) + 1 - at).c_str());
  if (argc > 2 && strcmp(argv[2], "handlers") == 0)
    osdep_installSignalHandlers();
  fflush(stdout);
  int st = osdep_execWait(kGrep[0], kGrep);
  printf("status %d\n", st);
  FILE *f = osdep_popen_command(kGrep[0], kGrep[1], kGrep[2], (const char *)nullptr);
  printf("captured ");
  int c;
  while (f != nullptr && (c = fgetc(f)) != EOF)
    putchar(c);
  printf("status %d\n", osdep_pclose(f));
  return 0;
}
