// Probe for the temporary-file registry's exit handler and the signal
// handlers: it makes temporary files and directories, prints their names
// (one per line), then leaves the way its first argument says. The tests
// check from outside what is left behind.
//
//   osdep_registry MODE [OUTSIDE_DIR]
//     return     return from main
//     exit3      exit(3)
//     keep       osdep_keepTempFiles(1), then return
//     selfremove remove the first registered file itself, then return
//     signal N   install the handlers, then raise signal N
//     assert     install the handlers, then fail an always-on assertion
//     bare-abort fail an always-on assertion without handlers
//     execfail   install the handlers, run a file that is not executable,
//                print its status and whether the names are all still there
//     capture N  install the handlers, then capture the stand-in driver,
//                which sends signal N to this process while it runs
//     children   install the handlers, then run and capture programs that
//                list the descriptors they inherited and print their
//                blocked signals
// With OUTSIDE_DIR the temporary directory also gets a symbolic link to it.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "osdep.h"
#include "qzassert.h"
#include "support.h"
#include "vector.h"

static std::vector<std::string> names;

static void make_items(const char *outside) {
  const char *cmd = osdep_tempFileWithSuffix(".cmd");
  const char *plain = osdep_tempFile();
  const char *dir = osdep_tempDir();
  if (cmd == nullptr || plain == nullptr || dir == nullptr) {
    fprintf(stderr, "probe: no temporary name\n");
    exit(99);
  }
  names = {cmd, plain, dir};
  std::string d = dir;
  qzt::make_dirs(d + "/sub/deeper");
  qzt::write_file(d + "/f", "x");
  qzt::write_file(d + "/sub/g", "y");
  qzt::write_file(d + "/sub/deeper/h", "z");
  if (outside != nullptr && symlink(outside, (d + "/link").c_str()) != 0) {
    fprintf(stderr, "probe: symlink failed\n");
    exit(99);
  }
  for (const auto &n : names)
    printf("%s\n", n.c_str());
  fflush(stdout);
}

// Runs argv with osdep_execWait and then again captured, printing what the
// captured run wrote after a "captured:" line.
static void run_both(std::vector<const char *> argv) {
  argv.push_back(nullptr);
  fflush(stdout);
  int st = osdep_execWait(argv[0], argv.data());
  printf("status %d\n", st);
  Vector *cmd = vec_new();
  for (const char *a : argv)
    vec_add(cmd, a);
  FILE *f = osdep_popen_vecCommand(cmd);
  printf("captured:\n");
  int c;
  while (f != nullptr && (c = fgetc(f)) != EOF)
    putchar(c);
  printf("status %d\n", osdep_pclose(f));
  fflush(stdout);
}

static bool all_present() {
  for (const auto &n : names)
    if (!qzt::exists(n))
      return false;
  return true;
}

int main(int argc, char **argv) {
  if (argc < 2)
    return 98;
  std::string mode = argv[1];
  const char *arg = argc > 2 ? argv[2] : nullptr;
  if (mode == "children") {
    // Only the standard streams are the probe's own; children get nothing
    // else of it, and none of their signals is blocked.
    close_range(3, ~0u, 0);
    osdep_installSignalHandlers();
    run_both({"/bin/ls", "/proc/self/fd"});
    run_both({"/bin/grep", "^SigBlk:", "/proc/self/status"});
    return 0;
  }
  if (mode == "signal" || mode == "capture") {
    osdep_installSignalHandlers();
    make_items(nullptr);
  } else {
    if (mode == "assert" || mode == "execfail")
      osdep_installSignalHandlers();
    make_items(arg);
  }

  if (mode == "return")
    return 0;
  if (mode == "exit3")
    exit(3);
  if (mode == "keep") {
    osdep_keepTempFiles(1);
    return 0;
  }
  if (mode == "selfremove") {
    remove(names[0].c_str());
    return 0;
  }
  if (mode == "signal") {
    raise(atoi(arg));
    return 97;
  }
  if (mode == "assert" || mode == "bare-abort") {
    QZ_ASSERT(mode == "no such mode");
    return 97;
  }
  if (mode == "execfail") {
    // A registered file: it exists but is not executable.
    const char *args[] = {names[1].c_str(), nullptr};
    int st = osdep_execWait(names[1].c_str(), args);
    printf("status %d\n%s\n", st, all_present() ? "present" : "missing");
    return 0;
  }
  if (mode == "capture") {
    std::string sig = std::string("STANDIN_KILL_PARENT=") + arg;
    putenv(strdup(sig.c_str()));
    putenv(strdup("STANDIN_SLEEP_MS=0"));
    FILE *f = osdep_popen_command(qzt::tool_path("standin").c_str(), (const char *)nullptr);
    // The signal normally ends the process before the capture returns.
    sleep(5);
    printf("captured %p\n", (void *)f);
    return 0;
  }
  return 98;
}
