/*
 * Gives the tests their tools: running programs and shell commands, scratch files and directories,
 * captured trace output, and control over the string cache, stack size and memory limit. Programs
 * run as forked children whose output goes through files in a fresh scratch directory, read back
 * and removed once the child ends. The tracing and cache helpers change process-wide state (gFile,
 * gDebugFlags, cache_table), so their set-up and undo steps must be paired. Failures surface as
 * exceptions in some helpers and as empty strings or -1 in others.
 */
#include "support.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "hash.h"
#include "qzdebug.h"
#include "stringcache.h"
#include "vector.h"

// The count is raised before the hook runs, so a call is counted even if the hook never returns.
extern "C" void cleanup(int status) {
  qzt::cleanup_calls++;
  if (qzt::cleanup_hook != nullptr)
    qzt::cleanup_hook(status);
}

namespace qzt {

int cleanup_calls = 0;
void (*cleanup_hook)(int) = nullptr;

bool RunResult::exited() const {
  return WIFEXITED(raw);
}
// Returns -1 for a child that did not exit normally, a value outside the real range 0 to 255. From
// run(), 127 can also mean that execv failed, and 126 that a redirection or the chdir did.
int RunResult::code() const {
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}
bool RunResult::signaled() const {
  return WIFSIGNALED(raw);
}
int RunResult::signal() const {
  return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
}

static std::string scratch_dir() {
  std::string d = build_path("tests/work");
  make_dirs(d);
  return d;
}

RunResult run(const std::vector<std::string> &argv, const RunOptions &opt) {
  if (argv.empty())
    throw std::runtime_error("run: empty argv");
  std::string base = scratch_dir() + "/run-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
  // terminator.
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  if (mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("run: mkdtemp failed");
  std::string dir = tmpl.data();
  std::string out_path = dir + "/out", err_path = dir + "/err", in_path = dir + "/in";
  if (opt.stdin_data != nullptr)
    write_file(in_path, *opt.stdin_data);

  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0)
    throw std::runtime_error("run: fork failed");
  // The child leaves only through execv or _exit, so the parent's exit handlers do not run a
  // second time here.
  if (pid == 0) {
    int in = open(opt.stdin_data ? in_path.c_str() : "/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0)
      _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close(in);
    close(out);
    close(err);
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0)
      _exit(126);
    // Names are unset before any are set, so one given in both lists ends up set.
    for (const auto &name : opt.unset_env)
      unsetenv(name.c_str());
    for (const auto &kv : opt.env) {
      // Splits at the first '=': "A=b=c" sets A to "b=c", and "A" alone sets it to the empty
      // string.
      auto eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), eq == std::string::npos ? "" : kv.substr(eq + 1).c_str(), 1);
    }
    std::vector<char *> args;
    for (const auto &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, and a relative argv[0] is resolved after the chdir above.
    execv(args[0], args.data());
    _exit(127);
  }
  RunResult r;
  time_t start = time(nullptr);
  for (;;) {
    // Stops are reported only when on_stop is given; otherwise a stopped child looks like a
    // running one until the timeout kills it.
    pid_t w = waitpid(pid, &r.raw, WNOHANG | (opt.on_stop ? WUNTRACED : 0));
    if (w == pid && WIFSTOPPED(r.raw)) {
      opt.on_stop();
      kill(pid, SIGCONT);
      continue;
    }
    if (w == pid)
      break;
    if (w < 0)
      throw std::runtime_error("run: waitpid failed");
    // Counts whole clock seconds, including those spent in on_stop: a limit of 10 kills once the
    // difference reads 11.
    if (time(nullptr) - start > opt.timeout_seconds) {
      kill(pid, SIGKILL);
      waitpid(pid, &r.raw, 0);
      break;
    }
    usleep(1000);
  }
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  remove_tree(dir);
  return r;
}

TempDir::TempDir(const std::string &tag) {
  std::string base = scratch_dir() + "/" + tag + "-XXXXXX";
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  if (mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("TempDir: mkdtemp failed");
  path_ = tmpl.data();
}

TempDir::~TempDir() {
  remove_tree(path_);
}

// A file that cannot be opened reads as empty. Reading in chunks to the end, not by file size,
// also suits /proc files, which report size 0.
std::string read_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    return std::string();
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    data.append(buf, n);
  fclose(f);
  return data;
}

void write_file(const std::string &path, const std::string &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr)
    throw std::runtime_error("write_file: cannot open " + path);
  // Buffered data may reach the disk only in fclose, so its result counts as part of the write.
  if (fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0)
    throw std::runtime_error("write_file: cannot write " + path);
}

// lstat does not follow links, so a dangling symbolic link exists too.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". mkdir errors are ignored, since
// existing directories are expected; a real failure shows only when the path is used.
void make_dirs(const std::string &path) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (!cur.empty())
      mkdir(cur.c_str(), 0755);
  }
}

// lstat makes a symbolic link be unlinked itself, leaving its target untouched. The chmod lets
// directories without permissions be listed and emptied, which rmdir requires.
void remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR *d = opendir(path.c_str())) {
      while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
          continue;
        remove_tree(path + "/" + e->d_name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void copy_file(const std::string &from, const std::string &to, bool executable) {
  write_file(to, read_file(from));
  chmod(to.c_str(), executable ? 0755 : 0644);
}

std::string source_path(const std::string &rel) {
  return std::string(QZ_SOURCE_DIR) + "/" + rel;
}
std::string build_path(const std::string &rel) {
  return std::string(QZ_BUILD_DIR) + "/" + rel;
}
std::string tool_path(const std::string &name) {
  return build_path("tools/" + name);
}
std::string probe_path(const std::string &name) {
  return build_path("tests/probes/" + name);
}

std::string shell(const std::string &cmd, int *status) {
  fflush(stdout);
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr)
    throw std::runtime_error("shell: popen failed");
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    data.append(buf, n);
  // The pipe is read to its end first; closing it earlier could end a still-writing command with
  // SIGPIPE.
  int st = pclose(p);
  if (status != nullptr)
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return data;
}

// Keeps what follows the first "> " of a line, less leading blanks: "f:7>   enter" gives "enter".
// Lines without that mark are dropped, and a blank text gives an empty string.
std::vector<std::string> trace_texts(const std::string &data) {
  std::vector<std::string> texts;
  size_t at = 0;
  while (at < data.size()) {
    size_t nl = data.find('\n', at);
    std::string line = data.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? data.size() : nl + 1;
    size_t gt = line.find("> ");
    if (gt == std::string::npos)
      continue;
    size_t text = line.find_first_not_of(' ', gt + 2);
    texts.push_back(text == std::string::npos ? "" : line.substr(text));
  }
  return texts;
}

bool has_text(const std::vector<std::string> &texts, const std::string &t) {
  return std::find(texts.begin(), texts.end(), t) != texts.end();
}

size_t count_text(const std::vector<std::string> &texts, const std::string &t) {
  return (size_t)std::count(texts.begin(), texts.end(), t);
}

// path_ is built from dir_, so dir_ must be declared first in the class. Only one object may live
// at a time, because gFile is shared.
Traced::Traced(unsigned flags) : path_(dir_ / "trace.out") {
  gFile = fopen(path_.c_str(), "w");
  if (gFile == nullptr)
    throw std::runtime_error("Traced: cannot open " + path_);
  gDebugFlags = flags;
}

Traced::~Traced() {
  // Tracing is switched off before the file is closed, so nothing is traced to a closed stream.
  gDebugFlags = 0;
  fclose(gFile);
  gFile = nullptr;
}

std::string Traced::raw() {
  // Trace lines may still sit in gFile's buffer, and read_file opens the path separately.
  fflush(gFile);
  return read_file(path_);
}

std::vector<std::string> Traced::texts() {
  return trace_texts(raw());
}

FILE *open_bytes(const void *data, size_t size) {
  static const char empty = 0;
  FILE *f = size != 0 ? fmemopen(const_cast<void *>(data), size, "rb")
                      : fmemopen(const_cast<char *>(&empty), 1, "rb");
  if (f == nullptr)
    abort();
  // An empty input is a one-byte stream with that byte consumed, so the next read meets end of
  // file. Otherwise the stream reads the caller's memory, which must outlive it.
  if (size == 0)
    fgetc(f);
  return f;
}

static std::unordered_set<const void *> *cache_kept = nullptr;

void cache_mark() {
  delete cache_kept;
  cache_kept = new std::unordered_set<const void *>;
  if (cache_table == nullptr)
    return;
  Vector *keys = hash_keys(cache_table);
  for (uint32_t i = 0; i < vec_size(keys); i++)
    cache_kept->insert(vec_elementAt(keys, i));
  vec_destroy(keys);
}

// Frees the strings cached since cache_mark, told apart by address, so pointers to them must no
// longer be used. Equal counts are taken to mean that nothing was added.
void cache_trim() {
  if (cache_table == nullptr || cache_kept == nullptr || hash_count(cache_table) == cache_kept->size())
    return;
  Vector *keys = hash_keys(cache_table);
  for (uint32_t i = 0; i < vec_size(keys); i++) {
    const char *k = (const char *)vec_elementAt(keys, i);
    if (cache_kept->count(k) == 0) {
      hash_remove(cache_table, k);
      free((void *)k);
    }
  }
  vec_destroy(keys);
}

long status_kb(const char *field) {
  FILE *fp = fopen("/proc/self/status", "r");
  if (fp == nullptr)
    return -1;
  char line[256];
  long kb = -1;
  size_t len = strlen(field);
  while (fgets(line, sizeof line, fp) != nullptr) {
    // The colon test demands the whole name: "VmHWM" matches "VmHWM:  1234 kB" and yields 1234,
    // while "Vm" matches nothing.
    if (strncmp(line, field, len) == 0 && line[len] == ':') {
      kb = atol(line + len + 1);
      break;
    }
  }
  fclose(fp);
  return kb;
}

// fn is passed by address, which holds because the join waits for the thread. An exception
// escaping fn would terminate the process.
void on_small_stack(const std::function<void()> &fn, size_t bytes) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void *p) -> void * {
        (*(const std::function<void()> *)p)();
        return nullptr;
      },
      (void *)&fn);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    throw std::runtime_error("no thread for a small stack");
  pthread_join(t, nullptr);
}

int limit_address_space(size_t extra) {
  long pages = 0;
  FILE *statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr)
    return -1;
  int got = fscanf(statm, "%ld", &pages);
  fclose(statm);
  if (got != 1)
    return -1;
  struct rlimit lim;
  // Current size plus extra: 1000 pages of 4096 bytes and an extra of 1048576 give 5144576. The
  // hard limit drops too, so an unprivileged process cannot raise it again.
  lim.rlim_cur = lim.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + extra;
  return setrlimit(RLIMIT_AS, &lim);
}

}  // namespace qzt
