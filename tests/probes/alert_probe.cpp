// Runs one diagnostics scenario named by argv[1] in a process of its own,
// for the cases that end the process or that depend on where the program
// lives. Diagnostics go to standard error; the probe's own notes (the
// cleanup hook, results) go to standard output.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "alert.h"
#include "support.h"

static void note_cleanup(int status) {
  printf("cleanup(%d)\n", status);
  fflush(stdout);
}

// The hook raises a fatal message of its own: the run must end at once.
static void fatal_cleanup(int status) {
  note_cleanup(status);
  alert_msg(296);
  printf("not reached\n");
}

#ifndef QZT_ASAN
// Everything the probe could allocate, handed back when cleanup runs so
// that the exit handlers have memory again.
static void *g_hoard = NULL;

static void release_hoard(void) {
  while (g_hoard != NULL) {
    void *next = *(void **)g_hoard;
    free(g_hoard);
    g_hoard = next;
  }
}

static void release_cleanup(int status) {
  release_hoard();
  note_cleanup(status);
}

// One more block for the hoard; 0 when none could be had. The block is kept
// where the program can reach it, so the compiler cannot take the
// allocation away and assume it succeeded.
static int hoard_more(size_t size) {
  void *p = malloc(size);
  if (p == NULL)
    return 0;
  *(void **)p = g_hoard;
  g_hoard = p;
  return 1;
}

// Leaves the process with at most a few kilobytes it can still allocate,
// then takes those too.
static void exhaust_memory(void) {
  FILE *f = fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f == NULL || fscanf(f, "%lu", &pages) != 1)
    exit(3);
  fclose(f);
  struct rlimit rl;
  rl.rlim_cur = rl.rlim_max = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + 65536;
  if (setrlimit(RLIMIT_AS, &rl) != 0)
    exit(3);
  for (size_t size = 1 << 20; size >= 16; size /= 2)
    while (hoard_more(size)) {
    }
  if (hoard_more(16))
    exit(3);
}
#endif

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  std::string what = argv[1];
  qzt::cleanup_hook = note_cleanup;

  if (what == "errors") {
    // argv[2]: the maximum, or "-" for the default; argv[3]: how many.
    if (argc > 2 && strcmp(argv[2], "-") != 0)
      set_maxerrors((uint32_t)atoi(argv[2]));
    int n = argc > 3 ? atoi(argv[3]) : 21;
    for (int i = 1; i <= n; i++)
      alert_msg(908, i);
    printf("returned\n");
    return 0;
  }
  if (what == "fatal") {
    errno = ENOENT;
    alert_msg(141, "error", "x.err");
    printf("returned\n");
    return 0;
  }
  if (what == "fatal-once") {
    errno = 0;
    alert_once_noline(141, "debug-out", "qz5-1.out");
    printf("returned\n");
    return 0;
  }
  if (what == "fatal-in-cleanup") {
    qzt::cleanup_hook = fatal_cleanup;
    alert_msg(900, "duru");
    printf("returned\n");
    return 0;
  }
  if (what == "text-fatal") {
    alert_text(7, "F", "stop %s", "here");
    printf("returned\n");
    return 0;
  }
  if (what == "text-errors") {
    set_maxerrors(1);
    alert_text(7, "E", "first");
    alert_text(8, "e", "second");
    printf("returned\n");
    return 0;
  }
  if (what == "oom") {
#ifdef QZT_ASAN
    printf("skip\n");
    return 0;
#else
    set_maxerrors(20);  // the tables are loaded before memory runs out
    printf("start\n");  // gives standard output its buffer now
    fflush(stdout);
    qzt::cleanup_hook = release_cleanup;
    exhaust_memory();
    alert_msg(296);
    printf("returned\n");
    return 0;
#endif
  }
  if (what == "oom-first") {
#ifdef QZT_ASAN
    printf("skip\n");
    return 0;
#else
    // Memory runs out while the first message loads the tables: the
    // report of that must not start a second load.
    printf("start\n");
    fflush(stdout);
    atexit(release_hoard);  // runs before the handlers registered earlier
    exhaust_memory();
    alert_msg(908, 1);
    printf("returned\n");
    return 0;
#endif
  }
  if (what == "language-fail") {
    // Without the temporary copy and without any message file nothing
    // can be loaded for the language.
    std::string copy = default_msg_file();
    std::string dir = copy.substr(0, copy.rfind('/'));
    qzt::remove_tree(dir);
    alert_set_language(7);
    printf("returned\n");
    return 0;
  }
  if (what == "which") {
    // Which message file the first use chose, and a text from it.
    alert_msg(908, 5);
    printf("%s\n", alert_msg_file() != NULL ? alert_msg_file() : "(none)");
    return 0;
  }
  if (what == "format") {
    // Format mode with the layouts from the environment.
    alert_set_format_mode(1);
    alert_msg(908, 2);
    alert_msg(1501, "a", "b.c", 3);
    alert_msg(2066, "hello");
    return 0;
  }
  return 2;
}
