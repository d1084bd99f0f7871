// Probe for the package zip's steps: adds one file to an archive, as
// "qzdebug_cmd --qzdebug=zip:+ARCHIVE zipadd=FILE" does, while it watches
// every read, positioned read and write, truncation and lock that the
// process makes on its own files (descriptors above 2). These steps are numbered
// from 1 in the order they are made, the same in every run of the same
// addition, and any one of them can be made to stop the process, kill it
// or fail:
//
//   zip_steps ARCHIVE FILE [log=PATH] [fsize=N] [K:ACTION ...]
//
//   log=PATH   writes one line per step to PATH: "K read FD N",
//              "K pread FD OFFSET N", "K pwrite FD OFFSET N",
//              "K truncate FD SIZE" or "K flock FD OPERATION"
//   fsize=N    while the file is added, files may grow to N bytes at most,
//              and a write beyond ends the process with SIGXFSZ, as under
//              "ulimit -f" (the warnings are printed after the addition)
//   K:stop     SIGSTOP before step K; the step is made once continued
//   K:kill     SIGKILL before step K
//   K:stop/2, K:kill/2
//              for a write that spans pages: the part up to the first page
//              boundary past its middle is written, then the signal (the
//              kernel lets a kill land between the pages of a long write)
//   K:fail     step K fails: EIO for a read, ENOSPC for a write, EIO for a
//              truncation or a lock
//
// Prints the debug facility's warnings on standard error, then "done" and
// one line "libz PATH" for each mapped library whose name begins "libz".
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "alert.h"
#include "qzdebug.h"
#include "support.h"

namespace {

FILE *step_log = nullptr;
long steps = 0;
std::map<long, std::string> plan;

// The action planned for the next step on fd, and the step's number.
std::string next_step(int fd, long *k) {
  if (fd <= 2)
    return "";
  *k = ++steps;
  auto it = plan.find(*k);
  return it != plan.end() ? it->second : "";
}

void note(long k, const char *kind, int fd, long long at, long long n) {
  if (step_log == nullptr)
    return;
  if (at >= 0)
    fprintf(step_log, "%ld %s %d %lld %lld\n", k, kind, fd, at, n);
  else
    fprintf(step_log, "%ld %s %d %lld\n", k, kind, fd, n);
  fflush(step_log);
}

// Before a step: true when it is to fail.
bool act(const std::string &action) {
  if (action.rfind("stop", 0) == 0)
    raise(SIGSTOP);
  if (action.rfind("kill", 0) == 0)
    raise(SIGKILL);
  return action == "fail";
}

// Numbers and logs a step on fd: its planned action.
std::string begin_step(int fd, const char *kind, long long at, long long n) {
  long k = 0;
  std::string a = next_step(fd, &k);
  note(k, kind, fd, at, n);
  return a;
}

std::string warnings;

int keep_warning(const char *line) {
  warnings += line;
  return 0;
}

ssize_t real_pwrite(int fd, const void *buf, size_t n, off_t at) {
  return syscall(SYS_pwrite64, fd, buf, n, at);
}

}  // namespace

extern "C" ssize_t read(int fd, void *buf, size_t n) {
  std::string a = begin_step(fd, "read", -1, (long long)n);
  if (act(a)) {
    errno = EIO;
    return -1;
  }
  return syscall(SYS_read, fd, buf, n);
}

extern "C" ssize_t pread(int fd, void *buf, size_t n, off_t at) {
  std::string a = begin_step(fd, "pread", (long long)at, (long long)n);
  if (act(a)) {
    errno = EIO;
    return -1;
  }
  return syscall(SYS_pread64, fd, buf, n, at);
}

extern "C" ssize_t pwrite(int fd, const void *buf, size_t n, off_t at) {
  std::string a = begin_step(fd, "pwrite", (long long)at, (long long)n);
  long page = sysconf(_SC_PAGESIZE);
  off_t cut = (at + (off_t)n / 2 + page) / page * page;
  if ((a == "stop/2" || a == "kill/2") && cut < at + (off_t)n) {
    ssize_t first = real_pwrite(fd, buf, (size_t)(cut - at), at);
    if (first != cut - at)
      return first;
    raise(a == "stop/2" ? SIGSTOP : SIGKILL);
    ssize_t rest = real_pwrite(fd, (const char *)buf + first, n - (size_t)first, cut);
    return rest < 0 ? first : first + rest;
  }
  if (act(a)) {
    errno = ENOSPC;
    return -1;
  }
  return real_pwrite(fd, buf, n, at);
}

extern "C" int ftruncate(int fd, off_t size) noexcept {
  std::string a = begin_step(fd, "truncate", -1, (long long)size);
  if (act(a)) {
    errno = EIO;
    return -1;
  }
  return (int)syscall(SYS_ftruncate, fd, size);
}

extern "C" int flock(int fd, int operation) noexcept {
  std::string a = begin_step(fd, "flock", -1, operation);
  if (act(a)) {
    errno = EIO;
    return -1;
  }
  return (int)syscall(SYS_flock, fd, operation);
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: zip_steps ARCHIVE FILE [log=PATH] [fsize=N] [K:ACTION ...]\n");
    return 2;
  }
  struct rlimit unlimited, limited;
  getrlimit(RLIMIT_FSIZE, &unlimited);
  limited = unlimited;
  for (int i = 3; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("log=", 0) == 0)
      step_log = fopen(a.c_str() + 4, "w");
    else if (a.rfind("fsize=", 0) == 0)
      limited.rlim_cur = (rlim_t)strtoull(a.c_str() + 6, nullptr, 10);
    else
      plan[atol(a.c_str())] = a.substr(a.find(':') + 1);
  }
  std::string option = std::string("--qzdebug=zip:+") + argv[1];
  db_handleOptions(option.c_str());
  alert_set_output(keep_warning);
  setrlimit(RLIMIT_FSIZE, &limited);
  db_zipAddFile(argv[2]);
  setrlimit(RLIMIT_FSIZE, &unlimited);
  alert_set_output(nullptr);
  fputs(warnings.c_str(), stderr);
  if (step_log != nullptr)
    fclose(step_log);
  printf("done\n");
  std::istringstream maps(qzt::read_file("/proc/self/maps"));
  std::set<std::string> libs;
  for (std::string line; std::getline(maps, line);) {
    size_t slash = line.find('/');
    if (slash != std::string::npos && line.find("/libz", slash) != std::string::npos)
      libs.insert(line.substr(slash));
  }
  for (const auto &l : libs)
    printf("libz %s\n", l.c_str());
  return 0;
}
