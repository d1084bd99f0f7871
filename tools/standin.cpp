// standin: a small program that stands in for the compiler drivers (duru,
// voze18 and their debug forms) in tests and the demo. It reads the command
// file it is given as "@name", records what it received, and then behaves as
// its environment tells it to. It links with nothing of the library.
//
// Environment (all optional):
//   STANDIN_LOG=path       append a record of this run to path (below); the
//                          run number N is 1 + the records already there,
//                          counted and appended under an exclusive lock on
//                          the log, so parallel runs sharing it never get
//                          the same number
//   STANDIN_COPY_DIR=dir   copy the raw command file to dir/runN.cmd
//   STANDIN_ESCAPE=wide    decode the generic driver entry's command files
//                          (backslash escapes every character); default:
//                          the front end's (backslash escapes '"' only)
//   STANDIN_SLEEP_MS=n     sleep n milliseconds (0 to 86400000)
//   STANDIN_STDOUT=text    write text to standard output
//   STANDIN_STDERR=text    write text to standard error
//   STANDIN_ERRFILE=text   append text to the error file named by an
//                          argument "-E+name" or "-Ename" (the last one)
//   STANDIN_KILL_PARENT=s  send signal s to the parent process (0: none)
//   STANDIN_SIGNAL=s       die by signal s (0: none; no core file is written)
//   STANDIN_EXIT=n         exit with status n (0 to 255, default 0)
//   STANDIN_FDS=1          add the descriptors open when the stand-in
//                          started to its log record
// Numbers are decimal and may be a comma-separated list, one value per run:
// the N-th value applies to run N, the last one to every later run ("0,3":
// the first run exits with 0, the second and later ones with 3); an empty
// value is 0. Signals are numbers from 0 to the system's largest (kill -l).
// Any variable NAME may be given for one run as NAME_N (STANDIN_STDOUT_2=...),
// which wins over NAME. In texts, \n, \t and \\ stand for a line feed, a tab
// and a backslash. Actions run in the order listed above.
//
// A value the stand-in cannot read (STANDIN_SIGNAL=SEGV, STANDIN_EXIT=abc or
// 256, STANDIN_ESCAPE=Wide, STANDIN_FDS=yes) ends the run before it records
// or does anything, and so does a log it cannot open, lock, read or write
// (before any action): one line "standin: " and the reason, naming the
// variable, on standard error, and exit status 125.
//
// Log record, one item per line, values escaped as \\ \n \r \t \xHH:
//   run N
//   argv I VALUE          each argument of the program, argv[0] first
//   cmdfile NAME          the command file, when an argument began with '@'
//   arg I VALUE           each decoded argument of the command file (or,
//                         without a command file, argv[1] on)
//   fds N...              with STANDIN_FDS: the open descriptors, ascending
//   end
// A command file that cannot be read gives "cmdfile-error NAME" in the
// record, a line on standard error and exit status 2 (after the record).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

bool read_all(const std::string &path, std::string *data) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr)
    return false;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    data->append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool write_all(const std::string &path, const std::string &data, const char *mode) {
  FILE *f = fopen(path.c_str(), mode);
  if (f == nullptr)
    return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

// One argument per line; a line that begins with '"' is quoted and may span
// line feeds up to its closing quote.
std::vector<std::string> decode(const std::string &d, bool wide) {
  std::vector<std::string> args;
  size_t i = 0, n = d.size();
  auto at_end = [&](size_t k) { return k >= n || d[k] == '\n'; };
  while (i < n) {
    std::string a;
    bool quoted = d[i] == '"';
    if (quoted)
      i++;
    while (i < n) {
      char c = d[i];
      if (!quoted && c == '\n')
        break;
      if (c == '\\' && i + 1 < n) {
        char e = d[i + 1];
        if (wide) {
          a += e;
          i += 2;
          continue;
        }
        if (e == '"') {
          // \" just before the line end: a backslash and the closing quote
          // (the front end's format cannot tell this from a quote inside).
          if (quoted && at_end(i + 2)) {
            a += '\\';
            i += 2;
            quoted = false;
            break;
          }
          a += '"';
          i += 2;
          continue;
        }
      }
      if (quoted && c == '"' && at_end(i + 1)) {
        i++;
        quoted = false;
        break;
      }
      a += c;
      i++;
    }
    if (i < n && d[i] == '\n')
      i++;
    args.push_back(a);
  }
  return args;
}

std::string escape(const std::string &s) {
  std::string r;
  for (unsigned char c : s) {
    if (c == '\\')
      r += "\\\\";
    else if (c == '\n')
      r += "\\n";
    else if (c == '\r')
      r += "\\r";
    else if (c == '\t')
      r += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", c);
      r += buf;
    } else
      r += (char)c;
  }
  return r;
}

std::string unescape_text(const char *s) {
  std::string r;
  for (; *s != '\0'; s++) {
    if (s[0] == '\\' && (s[1] == 'n' || s[1] == 't' || s[1] == '\\')) {
      r += s[1] == 'n' ? '\n' : s[1] == 't' ? '\t' : '\\';
      s++;
    } else {
      r += *s;
    }
  }
  return r;
}

int run_number = 1;

// Settings the stand-in cannot read end the run with this status.
constexpr int kRefused = 125;

[[noreturn]] void refuse(const std::string &why) {
  fprintf(stderr, "standin: %s\n", why.c_str());
  exit(kRefused);
}

// NAME_N for this run, else NAME; NULL when neither is set. *used names the
// variable the value came from.
const char *setting(const char *name, std::string *used = nullptr) {
  std::string own = std::string(name) + "_" + std::to_string(run_number);
  const char *v = getenv(own.c_str());
  if (used != nullptr)
    *used = v != nullptr ? own : name;
  return v != nullptr ? v : getenv(name);
}

// The run's value of a comma-separated list of decimal numbers from 0 to
// max (an empty item is 0). Every item is read, so a list that holds
// something else is refused in every run, not only in the run it names.
long number(const char *name, long max) {
  std::string used;
  const char *v = setting(name, &used);
  if (v == nullptr)
    return 0;
  std::vector<long> items(1, 0);
  for (const char *p = v; *p != '\0'; p++) {
    if (*p == ',') {
      items.push_back(0);
    } else if (*p >= '0' && *p <= '9' && items.back() <= (max - (*p - '0')) / 10) {
      items.back() = items.back() * 10 + (*p - '0');
    } else {
      refuse("cannot read " + used + "=\"" + v + "\": want numbers from 0 to " + std::to_string(max) +
             ", comma-separated");
    }
  }
  return items[std::min((size_t)run_number, items.size()) - 1];
}

// A setting that is either unset, empty or the one word it knows.
bool word(const char *name, const char *known) {
  const char *v = getenv(name);
  if (v == nullptr || *v == '\0')
    return false;
  if (strcmp(v, known) != 0)
    refuse(std::string("cannot read ") + name + "=\"" + v + "\": want \"" + known + "\" or nothing");
  return true;
}

// The descriptors open in this process, as " 0 1 2".
std::string open_descriptors() {
  struct rlimit rl;
  rlim_t limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
  if (limit == RLIM_INFINITY || limit > 65536)
    limit = 65536;
  std::string s;
  for (int fd = 0; fd < (int)limit; fd++)
    if (fcntl(fd, F_GETFD) != -1)
      s += " " + std::to_string(fd);
  return s;
}

[[noreturn]] void log_failed(const char *log, const char *what) {
  refuse(std::string("cannot ") + what + " STANDIN_LOG=\"" + log + "\": " + strerror(errno));
}

// Opens the log and takes an exclusive lock on it, held until the record is
// appended: counting the records and adding this run's are one step for
// every process sharing the log.
int lock_log(const char *log) {
  int fd = open(log, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0)
    log_failed(log, "open");
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR)
      log_failed(log, "lock");
  return fd;
}

int count_runs(int fd, const char *log) {
  std::string data;
  char buf[8192];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf, (off_t)data.size())) != 0) {
    if (n < 0 && errno != EINTR)
      log_failed(log, "read");
    if (n > 0)
      data.append(buf, (size_t)n);
  }
  int runs = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    if (data.compare(pos, 4, "run ") == 0)
      runs++;
    size_t nl = data.find('\n', pos);
    if (nl == std::string::npos)
      break;
    pos = nl + 1;
  }
  return runs;
}

// Appends the record and closes the log, which ends the lock.
void append_record(int fd, const char *log, const std::string &record) {
  for (size_t done = 0; done < record.size();) {
    ssize_t n = write(fd, record.data() + done, record.size() - done);
    if (n < 0 && errno != EINTR)
      log_failed(log, "write");
    if (n > 0)
      done += (size_t)n;
  }
  if (close(fd) != 0)
    log_failed(log, "write");
}

}  // namespace

int main(int argc, char **argv) {
  // Before this program opens anything of its own.
  std::string fds = word("STANDIN_FDS", "1") ? open_descriptors() : "";
  const char *log = getenv("STANDIN_LOG");
  int log_fd = -1;
  if (log != nullptr && *log != '\0') {
    log_fd = lock_log(log);
    run_number = count_runs(log_fd, log) + 1;
  }
  // Every setting is read before anything happens, so a value the stand-in
  // cannot read leaves no record and no action behind.
  bool wide = word("STANDIN_ESCAPE", "wide");
  long ms = number("STANDIN_SLEEP_MS", 86400000);
  long kill_parent = number("STANDIN_KILL_PARENT", NSIG - 1);
  long sig = number("STANDIN_SIGNAL", NSIG - 1);
  long status = number("STANDIN_EXIT", 255);

  std::string record = "run " + std::to_string(run_number) + "\n";
  for (int k = 0; k < argc; k++)
    record += "argv " + std::to_string(k) + " " + escape(argv[k]) + "\n";

  std::string cmdfile, raw;
  bool have_cmdfile = false, cmd_ok = true;
  for (int k = 1; k < argc && !have_cmdfile; k++) {
    if (argv[k][0] == '@') {
      cmdfile = argv[k] + 1;
      have_cmdfile = true;
    }
  }
  std::vector<std::string> args;
  if (have_cmdfile) {
    cmd_ok = read_all(cmdfile, &raw);
    record += std::string(cmd_ok ? "cmdfile " : "cmdfile-error ") + escape(cmdfile) + "\n";
    args = decode(raw, wide);
  } else {
    for (int k = 1; k < argc; k++)
      args.push_back(argv[k]);
  }
  for (size_t k = 0; k < args.size(); k++)
    record += "arg " + std::to_string(k) + " " + escape(args[k]) + "\n";
  if (!fds.empty())
    record += "fds" + fds + "\n";
  record += "end\n";

  if (log_fd >= 0)
    append_record(log_fd, log, record);
  const char *copy_dir = setting("STANDIN_COPY_DIR");
  if (have_cmdfile && cmd_ok && copy_dir != nullptr && *copy_dir != '\0')
    write_all(std::string(copy_dir) + "/run" + std::to_string(run_number) + ".cmd", raw, "wb");
  if (!cmd_ok) {
    fprintf(stderr, "standin: cannot read command file %s: %s\n", cmdfile.c_str(), strerror(errno));
    return 2;
  }

  if (ms > 0) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  if (const char *t = setting("STANDIN_STDOUT")) {
    std::string s = unescape_text(t);
    fwrite(s.data(), 1, s.size(), stdout);
    fflush(stdout);
  }
  if (const char *t = setting("STANDIN_STDERR")) {
    std::string s = unescape_text(t);
    fwrite(s.data(), 1, s.size(), stderr);
    fflush(stderr);
  }
  if (const char *t = setting("STANDIN_ERRFILE")) {
    std::string errfile;
    for (const auto &a : args) {
      if (a.compare(0, 3, "-E+") == 0)
        errfile = a.substr(3);
      else if (a.compare(0, 2, "-E") == 0 && a.size() > 2)
        errfile = a.substr(2);
    }
    if (!errfile.empty())
      write_all(errfile, unescape_text(t), "ab");
  }
  if (kill_parent > 0)
    kill(getppid(), (int)kill_parent);
  if (sig > 0) {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal((int)sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, (int)sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), (int)sig);
  }
  return (int)status;
}
