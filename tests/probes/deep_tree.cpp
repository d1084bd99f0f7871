// Probe for removing trees far deeper than any path can name: it builds one
// and has the OS layer remove it, directly or at the end of the process.
//
//   deep_tree remove DEPTH NOFILE STACK OUTSIDE
//     builds the tree in a new directory "tree" of the current directory;
//     with NOFILE above 0, closes every descriptor above 2 and allows
//     NOFILE descriptors; removes the tree with osdep_removeTree, on a
//     stack of STACK KiB (0: the main thread's), and prints "result R" and
//     "gone" or "left"
//   deep_tree exit DEPTH OUTSIDE
//   deep_tree signal DEPTH OUTSIDE
//     builds the tree in a registered temporary directory and prints that
//     directory's name, then returns from main (the exit handler removes
//     it) or, with the signal handlers installed, raises SIGTERM
// The tree: a chain of DEPTH directories "d", each holding a file "f";
// every 1000th one also holds a side chain of 80 directories "s" with their
// files, and the deepest "d" a symbolic link "out" to OUTSIDE.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "osdep.h"
#include "support.h"

static bool put_file(int dir) {
  int fd = openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  return fd >= 0 && close(fd) == 0;
}

static bool build(int dir, const char *name, long depth, const char *outside) {
  int cur = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  for (long k = 1; cur >= 0 && k <= depth; k++) {
    int next = mkdirat(cur, name, 0700) == 0 ? openat(cur, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    close(cur);
    cur = next;
    if (cur >= 0 &&
        (!put_file(cur) || (outside != nullptr && k % 1000 == 0 && !build(cur, "s", 80, nullptr)))) {
      close(cur);
      cur = -1;
    }
  }
  bool ok = cur >= 0 && (outside == nullptr || symlinkat(outside, cur, "out") == 0);
  if (cur >= 0)
    close(cur);
  return ok;
}

static bool build_at(const char *path, long depth, const char *outside) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = fd >= 0 && build(fd, "d", depth, outside);
  if (fd >= 0)
    close(fd);
  return ok;
}

int main(int argc, char **argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  long depth = argc > 2 ? atol(argv[2]) : 0;
  if (mode == "remove" && argc == 6) {
    long nofile = atol(argv[3]), stack = atol(argv[4]);
    if (mkdir("tree", 0700) != 0 || !build_at("tree", depth, argv[5]))
      return 99;
    if (nofile > 0) {
      struct rlimit rl = {(rlim_t)nofile, (rlim_t)nofile};
      close_range(3, ~0u, 0);
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 99;
    }
    int r = 1;
    auto remove = [&r] { r = osdep_removeTree("tree"); };
    if (stack > 0)
      qzt::on_small_stack(remove, (size_t)stack * 1024);
    else
      remove();
    printf("result %d\n%s\n", r, qzt::exists("tree") ? "left" : "gone");
    return 0;
  }
  if ((mode == "exit" || mode == "signal") && argc == 4) {
    if (mode == "signal")
      osdep_installSignalHandlers();
    const char *dir = osdep_tempDir();
    if (dir == nullptr || !build_at(dir, depth, argv[3]))
      return 99;
    printf("%s\n", dir);
    fflush(stdout);
    if (mode == "signal")
      raise(SIGTERM);
    return 0;
  }
  return 98;
}
