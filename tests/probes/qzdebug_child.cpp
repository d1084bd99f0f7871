// The program the debug-facility tests run under the debugger: it records
// whether gInDebugger was set when main ran, its arguments and, when one of
// its ancestors was started as "... -s SCRIPT -- ...", that script's text,
// then ends with exit status 7.
//
//   qzdebug_child RESULT_FILE [ARGS...]
// The result is written to RESULT_FILE.tmp and renamed, so a reader never
// sees half of it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qzdebug.h"
#include "support.h"

static std::vector<std::string> cmdline_of(long pid) {
  std::string data = qzt::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos)
      end = data.size();
    args.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

static long parent_of(long pid) {
  std::string stat = qzt::read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos)
    return 0;
  long ppid = 0;
  if (sscanf(stat.c_str() + close + 1, " %*c %ld", &ppid) != 1)
    return 0;
  return ppid;
}

// The script text named by the nearest ancestor's "-s" argument.
static std::string debugger_script(std::string *owner) {
  for (long pid = getppid(); pid > 1; pid = parent_of(pid)) {
    std::vector<std::string> args = cmdline_of(pid);
    if (args.size() >= 4 && args[1] == "-s" && args[3] == "--") {
      *owner = args[2];
      return qzt::read_file(args[2]);
    }
  }
  return "";
}

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  std::string script_path;
  std::string script = debugger_script(&script_path);
  // Read after calls the compiler cannot see through, so the load cannot be
  // scheduled before the breakpoint at main, wherever the debugger puts it.
  // Nothing but the debugger script sets the flag.
  unsigned in_debugger = gInDebugger;
  std::string out = "gInDebugger=" + std::to_string(in_debugger) + "\n";
  out += "argc=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; i++)
    out += std::string("argv=") + argv[i] + "\n";
  out += "script-path=" + script_path + "\n";
  out += "script<<" + script + ">>\n";
  std::string tmp = std::string(argv[1]) + ".tmp";
  qzt::write_file(tmp, out);
  rename(tmp.c_str(), argv[1]);
  return 7;
}
