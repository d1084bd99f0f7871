// Probe for the debug facility: runs its arguments as commands, in order, so
// a test can drive one process through options, forwarding, assertions, the
// package zip, debugger runs and the end of run, and check from outside what
// it printed and left behind.
//
//   --qzdebug...       db_handleOptions with the argument as it stands
//   app=NAME           db_setAppName
//   fwd=N:CALLEE       prints "FWD " and db_forwardOptions(N, CALLEE) or NULL
//   state              prints the settings on one line
//   zipadd=FILE        db_zipAddFile
//   zipc=FILE|COMMENT  db_zipAdd with a comment
//   zipbig=FILE        db_zipAdd with a comment of 70000 'c'
//   finish             db_finish
//   cleanup-finish     the cleanup hook calls db_finish, as a front end's does
//   closeout           closes the debug-out file and forgets it
//   assert             fails a soft assertion site, prints "ASSERT_LINE n"
//                      first and "after-assert" when the run goes on
//   dbassert           calls db_assert directly with mode 0 set in gAssertMode
//   alertinit          loads the message table (alert_init)
//   alertat-null       db_alertAt(valert_msg, NULL, 42, 908, 3), then prints
//                      "after-alert"
//   tracef=TEXT        tracef with TEXT as the format
//   indebugger         sets gInDebugger
//   containers         makes a hash table, a skip list and a vector
//   run=P[|A...]       db_run(P, {P, A...}, 0); prints "STATUS n" and "ARGS"
//   frun=P[|A...]      the same with force set
//   nullrun=P          db_run(P, NULL, 0)
//   nofile             no further file descriptor can be opened
//   fsize=N            files may grow to N bytes at most; a write beyond
//                      fails (SIGXFSZ is ignored)
// Finally prints "done". The cleanup hook prints "cleanup".
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "alert.h"
#include "hash.h"
#include "qzdebug.h"
#include "skiplist.h"
#include "stringcache.h"
#include "support.h"
#include "vector.h"

static int finish_in_cleanup = 0;

static void on_cleanup(int) {
  printf("cleanup\n");
  fflush(stdout);
  if (finish_in_cleanup)
    db_finish();
}

static void print_args(Vector *v) {
  printf("ARGS");
  for (uint32_t i = 0; i < vec_size(v); i++) {
    const char *a = (const char *)vec_elementAt(v, i);
    printf("|%s", a != NULL ? a : "(NULL)");
  }
  printf("\n");
}

static void do_run(const char *spec, int force) {
  Vector *parts = cache_split(spec, "|");
  Vector *args = vec_copy(parts);
  const char *app = (const char *)vec_elementAt(parts, 0);
  fflush(stdout);
  int status = db_run(app, args, force);
  printf("STATUS %d\n", status);
  print_args(args);
  vec_destroy(args);
  vec_destroy(parts);
}

int main(int argc, char **argv) {
  qzt::cleanup_hook = on_cleanup;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&](const char *prefix) { return a.substr(strlen(prefix)); };
    if (a.rfind("--qzdebug", 0) == 0) {
      db_handleOptions(argv[i]);
    } else if (a.rfind("app=", 0) == 0) {
      db_setAppName(val("app=").c_str());
    } else if (a.rfind("fwd=", 0) == 0) {
      std::string v = val("fwd=");
      DebugCaller c = (DebugCaller)atoi(v.c_str());
      const char *r = db_forwardOptions(c, v.substr(v.find(':') + 1).c_str());
      printf("FWD %s\n", r != NULL ? r : "NULL");
    } else if (a == "state") {
      printf("flags=%u mode=%u num=%u out=%s given=%d zip=%s open=%d\n", gDebugFlags, gAssertMode, gOutNumber,
             gFilePath != NULL ? gFilePath : "NULL", gOutGiven, gZipPath != NULL ? gZipPath : "NULL",
             gFile != NULL);
    } else if (a.rfind("zipadd=", 0) == 0) {
      db_zipAddFile(val("zipadd=").c_str());
    } else if (a.rfind("zipc=", 0) == 0) {
      std::string v = val("zipc=");
      size_t bar = v.find('|');
      db_zipAdd(v.substr(0, bar).c_str(), v.substr(bar + 1).c_str());
    } else if (a.rfind("zipbig=", 0) == 0) {
      std::string comment(70000, 'c');
      db_zipAdd(val("zipbig=").c_str(), comment.c_str());
    } else if (a == "finish") {
      db_finish();
    } else if (a == "cleanup-finish") {
      finish_in_cleanup = 1;
    } else if (a == "closeout") {
      if (gFile != NULL)
        fclose(gFile);
      gFile = NULL;
    } else if (a == "assert") {
      int probe_value = argc;
      printf("ASSERT_LINE %d\n", __LINE__ + 2);
      fflush(stdout);
      DB_ASSERT(probe_value == 0);
      printf("after-assert\n");
    } else if (a == "dbassert") {
      db_assert("x", "y", 1);
      printf("after-assert\n");
    } else if (a == "alertinit") {
      alert_init();
    } else if (a == "alertat-null") {
      db_alertAt(valert_msg, NULL, 42, 908, 3);
      printf("after-alert\n");
    } else if (a.rfind("fsize=", 0) == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl;
      getrlimit(RLIMIT_FSIZE, &rl);
      rl.rlim_cur = (rlim_t)strtoull(val("fsize=").c_str(), nullptr, 10);
      setrlimit(RLIMIT_FSIZE, &rl);
    } else if (a.rfind("tracef=", 0) == 0) {
      tracef("dir/probe.c", 7, val("tracef=").c_str(), 5);
    } else if (a == "indebugger") {
      gInDebugger = 1;
    } else if (a == "containers") {
      HashTable *h = hash_new(7, string_hash, string_cmp);
      hash_insert(h, "k", (void *)"v");
      SkipList *l = skiplist_new(NULL, NULL, NULL);
      skiplist_insert(l, (void *)"k", (void *)"v");
      Vector *v = vec_new();
      vec_add(v, "x");
    } else if (a.rfind("run=", 0) == 0) {
      do_run(val("run=").c_str(), 0);
    } else if (a.rfind("frun=", 0) == 0) {
      do_run(val("frun=").c_str(), 1);
    } else if (a.rfind("nullrun=", 0) == 0) {
      fflush(stdout);
      printf("STATUS %d\n", db_run(val("nullrun=").c_str(), NULL, 0));
    } else if (a == "nofile") {
      // Every free descriptor is taken, closed again at exec, so only this
      // process runs out of them.
      struct rlimit rl;
      getrlimit(RLIMIT_NOFILE, &rl);
      if (rl.rlim_cur > 64) {
        rl.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &rl);
      }
      while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
      }
    } else {
      fprintf(stderr, "probe: unknown command %s\n", argv[i]);
      return 2;
    }
    fflush(stdout);
  }
  printf("done\n");
  return 0;
}
