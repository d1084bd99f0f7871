// cmddriver: an example compiler driver built on the command-line module's
// generic driver entry (cmdline_driver). It reads its arguments (response
// files "@name" expanded, "--qzdebug=" options applied), puts the driver it
// stands for in front of them and runs that program, through a command file
// when the mode asks for one.
//
// Usage: cmddriver [-v] [-q] ARGUMENTS...
//   -v   echo the command line on standard output before the run
//   -q   quiet run: the driver's standard output and standard error are
//        captured in a temporary file and dropped
//   The last of -v and -q wins; without either there is no echo and the
//   driver writes to cmddriver's own streams. "--qzdebug=" arguments are
//   taken by the debug facility and not handed on; every other argument
//   goes to the driver in its order. Without any, the run ends with
//   "cmddriver: fatal error: no input files".
//
// Environment:
//   CMDDRIVER_DRIVER=path  the program to run (default: "standin" in the
//                          directory that holds cmddriver itself)
//   CMDDRIVER_MODE=n       command-file mode: 0 only when the command line
//                          is longer than the system allows (default), 1
//                          always, 2 never
//
// Exit status: the driver's own; 1 also when the driver cannot be executed
// (a missing or non-executable program ends its child with 1), when the
// arguments could not be read or when the run could not be set up; 255 (-1)
// when no child process could be started or waited for, or the driver died
// by a signal. A caught signal (SIGINT, SIGTERM, ...) removes the temporary
// files and ends cmddriver with the signal's number as its status.
#include <stdlib.h>
#include <string.h>

#include "alert.h"
#include "cmdline.h"
#include "osdep.h"
#include "qzdebug.h"
#include "stringcache.h"
#include "vector.h"

namespace {

int verbosity = 0;

// The program the command line is for.
const char *driver_path() {
  const char *env = getenv("CMDDRIVER_DRIVER");
  if (env != NULL && env[0] != '\0')
    return cache_string(env);
  char *exe = osdep_exePath();
  char *dir = exe != NULL ? osdep_dirName(exe) : NULL;
  const char *path = dir != NULL ? cache_join_paths(dir, "standin") : "standin";
  free(dir);
  free(exe);
  return path;
}

Vector *make_command(Vector *args) {
  Vector *command = vec_new();
  uint32_t n = vec_size(args);
  for (uint32_t i = 0; i < n; i++) {
    const char *a = (const char *)vec_elementAt(args, i);
    if (strcmp(a, "-v") == 0)
      verbosity = 1;
    else if (strcmp(a, "-q") == 0)
      verbosity = -1;
    else if (strncmp(a, "--qzdebug", 9) != 0)
      vec_add(command, a);
  }
  // No arguments for the driver: an empty command, reported as such.
  if (vec_size(command) > 0)
    vec_insert(command, driver_path(), 0);
  return command;
}

int command_file_mode() {
  const char *env = getenv("CMDDRIVER_MODE");
  return env != NULL && env[0] != '\0' ? atoi(env) : CMDLINE_CMDFILE_BY_LENGTH;
}

}  // namespace

// Called before a fatal message ends the run.
extern "C" void cleanup(int status) {
  (void)status;
  if (gDebugFlags != 0)
    trace_enter(__FILE__, __LINE__, "cleanup", NULL);
  db_finish();
}

int main(int argc, char **argv) {
  return cmdline_driver(argc, argv, make_command, command_file_mode(), &verbosity);
}
