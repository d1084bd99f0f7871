// standin: a small program that stands in for the compiler drivers (duru,
// voze18 and their debug forms) in tests and the demo. It reads the command
// file it is given as "@name", records what it received, and then behaves as
// its environment tells it to. It links with nothing of the library.
//
// Environment (all optional):
//   STANDIN_LOG=path       append a record of this run to path (below); the
//                          run number N is 1 + the records already there
//   STANDIN_COPY_DIR=dir   copy the raw command file to dir/runN.cmd
//   STANDIN_ESCAPE=wide    decode the generic driver entry's command files
//                          (backslash escapes every character); default:
//                          the front end's (backslash escapes '"' only)
//   STANDIN_SLEEP_MS=n     sleep n milliseconds
//   STANDIN_STDOUT=text    write text to standard output
//   STANDIN_STDERR=text    write text to standard error
//   STANDIN_ERRFILE=text   append text to the error file named by an
//                          argument "-E+name" or "-Ename" (the last one)
//   STANDIN_KILL_PARENT=s  send signal s to the parent process
//   STANDIN_SIGNAL=s       die by signal s (no core file is written)
//   STANDIN_EXIT=n         exit with status n (default 0)
//   STANDIN_FDS=1          add the descriptors open when the stand-in
//                          started to its log record
// Numbers may be a comma-separated list, one value per run: the N-th value
// applies to run N, the last one to every later run ("0,3": the first run
// exits with 0, the second and later ones with 3). Any variable NAME may be
// given for one run as NAME_N (STANDIN_STDOUT_2=...), which wins over NAME.
// In texts, \n, \t and \\ stand for a line feed, a tab and a backslash.
// Actions run in the order listed above.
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
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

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

// NAME_N for this run, else NAME; NULL when neither is set.
const char *setting(const char *name) {
  std::string own = std::string(name) + "_" + std::to_string(run_number);
  const char *v = getenv(own.c_str());
  return v != nullptr ? v : getenv(name);
}

// The run's value of a comma-separated list of numbers.
long number(const char *name, long dflt) {
  const char *v = setting(name);
  if (v == nullptr || *v == '\0')
    return dflt;
  std::vector<std::string> items(1);
  for (const char *p = v; *p != '\0'; p++) {
    if (*p == ',')
      items.emplace_back();
    else
      items.back() += *p;
  }
  size_t k = (size_t)run_number - 1 < items.size() ? (size_t)run_number - 1 : items.size() - 1;
  return items[k].empty() ? dflt : strtol(items[k].c_str(), nullptr, 10);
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

int count_runs(const std::string &log) {
  std::string data;
  if (!read_all(log, &data))
    return 0;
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

}  // namespace

int main(int argc, char **argv) {
  // Before this program opens anything of its own.
  const char *want_fds = getenv("STANDIN_FDS");
  std::string fds = want_fds != nullptr && *want_fds != '\0' ? open_descriptors() : "";
  const char *log = getenv("STANDIN_LOG");
  if (log != nullptr && *log != '\0')
    run_number = count_runs(log) + 1;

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
    const char *mode = getenv("STANDIN_ESCAPE");
    args = decode(raw, mode != nullptr && strcmp(mode, "wide") == 0);
  } else {
    for (int k = 1; k < argc; k++)
      args.push_back(argv[k]);
  }
  for (size_t k = 0; k < args.size(); k++)
    record += "arg " + std::to_string(k) + " " + escape(args[k]) + "\n";
  if (!fds.empty())
    record += "fds" + fds + "\n";
  record += "end\n";

  if (log != nullptr && *log != '\0')
    write_all(log, record, "ab");
  const char *copy_dir = setting("STANDIN_COPY_DIR");
  if (have_cmdfile && cmd_ok && copy_dir != nullptr && *copy_dir != '\0')
    write_all(std::string(copy_dir) + "/run" + std::to_string(run_number) + ".cmd", raw, "wb");
  if (!cmd_ok) {
    fprintf(stderr, "standin: cannot read command file %s: %s\n", cmdfile.c_str(), strerror(errno));
    return 2;
  }

  long ms = number("STANDIN_SLEEP_MS", 0);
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
  long kp = number("STANDIN_KILL_PARENT", 0);
  if (kp > 0)
    kill(getppid(), (int)kp);
  long sig = number("STANDIN_SIGNAL", 0);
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
  return (int)number("STANDIN_EXIT", 0);
}
