// Helpers shared by the test programs and probes: temporary trees, files and
// child processes run to completion with their output captured.
#ifndef QZ_TESTS_SUPPORT_H
#define QZ_TESTS_SUPPORT_H

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

namespace qzt {

// The program's cleanup hook (declared by the diagnostics module) counts its
// calls here and then calls cleanup_hook when one is set.
extern int cleanup_calls;
extern void (*cleanup_hook)(int status);

struct RunResult {
  int raw = 0;      // waitpid status
  std::string out;  // standard output
  std::string err;  // standard error
  bool exited() const;
  int code() const;  // exit status; -1 when not exited
  bool signaled() const;
  int signal() const;  // terminating signal; 0 when none
};

struct RunOptions {
  std::string cwd;                          // empty: the current directory
  std::vector<std::string> env;             // "NAME=value" added or replaced
  std::vector<std::string> unset_env;       // names removed
  const std::string *stdin_data = nullptr;  // NULL: /dev/null
  int timeout_seconds = 60;                 // SIGKILL after this long
  // Called each time the program stops itself (SIGSTOP); it goes on when
  // the call returns.
  std::function<void()> on_stop;
};

// Runs argv[0] (a path) with argv, waits, returns status and output.
RunResult run(const std::vector<std::string> &argv, const RunOptions &opt = {});

// A fresh directory removed with its contents when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::string &tag = "t");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const {
    return path_;
  }
  std::string operator/(const std::string &rel) const {
    return path_ + "/" + rel;
  }

 private:
  std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
bool exists(const std::string &path);
void make_dirs(const std::string &path);    // mkdir -p
void remove_tree(const std::string &path);  // rm -rf, never follows links
void copy_file(const std::string &from, const std::string &to, bool executable);

std::string source_path(const std::string &rel);  // <source tree>/rel
std::string build_path(const std::string &rel);   // <build tree>/rel
std::string tool_path(const std::string &name);   // <build tree>/tools/name
std::string probe_path(const std::string &name);  // <build tree>/tests/probes/name

// Runs a shell command line (test fixtures only) and returns its output.
std::string shell(const std::string &cmd, int *status = nullptr);

// A read stream over size bytes of memory; an empty input gives a stream at
// end of file (fmemopen refuses an empty buffer on some C libraries).
// Aborts when no stream can be had.
FILE *open_bytes(const void *data, size_t size);

// For long runs in one process (fuzzing): cache_mark remembers what the
// string cache holds, cache_trim drops and frees every string added since.
void cache_mark();
void cache_trim();

// The texts of debug-out trace lines, without the location column and the
// indentation; lines without a location are left out.
std::vector<std::string> trace_texts(const std::string &data);
bool has_text(const std::vector<std::string> &texts, const std::string &t);
size_t count_text(const std::vector<std::string> &texts, const std::string &t);

// While the object lives, this process traces with the given debug flags
// into a fresh debug-out file.
class Traced {
 public:
  explicit Traced(unsigned flags = 1 /* DBF_TRACE */);
  ~Traced();
  Traced(const Traced &) = delete;
  Traced &operator=(const Traced &) = delete;
  std::string raw();                 // the file so far
  std::vector<std::string> texts();  // trace_texts of it

 private:
  TempDir dir_{"trace"};
  std::string path_;
};

// A field of /proc/self/status ("VmRSS", "VmHWM") in kB; -1 when it
// cannot be read.
long status_kb(const char *field);

// Runs fn on a thread of its own whose stack holds only the given bytes:
// a walk that recurses with its input overflows it.
void on_small_stack(const std::function<void()> &fn, size_t bytes = 256 * 1024);

// Caps this process's address space at what it maps now plus extra bytes
// (for a child of a death test): 0 on success. Address-space limits do not
// combine with the address sanitizer's shadow memory: see QZT_ASAN.
int limit_address_space(size_t extra);

}  // namespace qzt

// Defined in a build with the address sanitizer, whatever the compiler.
#if defined(__SANITIZE_ADDRESS__)
#define QZT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QZT_ASAN 1
#endif
#endif

#endif
