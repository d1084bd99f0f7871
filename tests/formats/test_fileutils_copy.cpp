// Copying and appending whole files: the results, the trace lines, and that
// no failure ever loses or corrupts data (same file under another name, read
// and write errors, a full file system, directories that cannot be written).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fileutils.h"
#include "qzdebug.h"
#include "support.h"

namespace {

// Traces of this process go to a fresh file while the object lives. Every
// traced call must leave the depth where it found it.
class Traced : public qzt::Traced {
 public:
  explicit Traced(uint32_t flags = DBF_TRACE) : qzt::Traced(flags) {}
  ~Traced() {
    EXPECT_EQ(trace_getDepth(), 0u) << "an entry line without its exit line";
  }
};

// Bytes of every value, longer than the copy's blocks.
std::string pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    s[i] = (char)(seed >> 16);
  }
  return s;
}

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr)
    return names;
  while (struct dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      names.insert(e->d_name);
  closedir(d);
  return names;
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct stat stat_of(const std::string &path) {
  struct stat st;
  memset(&st, 0, sizeof st);
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

bool is_link(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Runs fn in a child process and returns its exit status (fn's result), or
// -1 when it did not exit normally. With unprivileged set, the child first
// moves into cwd (when given) and drops root, so that permissions apply; fn
// then names files relative to cwd, since the directories above it need not
// be open to an unprivileged user.
int in_child(const std::function<int()> &fn, bool unprivileged = false, const std::string &cwd = "") {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
      _exit(100);
    if (unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(100);
    _exit(fn());
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
    return -1;
  return WEXITSTATUS(st);
}

// fn's result in a child whose writes fail beyond 100,000 bytes of a file.
int limited_child(const std::function<int()> &fn) {
  return in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {100000, 100000};
    setrlimit(RLIMIT_FSIZE, &rl);
    return fn();
  });
}

TEST(FileutilsCopy, CopiesAndReplaces) {
  qzt::TempDir dir("copy");
  std::string src = dir / "src.bin", dst = dir / "dst.bin";
  std::string data = pattern(200000);
  qzt::write_file(src, data);
  EXPECT_EQ(copyfile(src.c_str(), dst.c_str()), 1);
  EXPECT_EQ(qzt::read_file(dst), data);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(mode_of(dst), 0666 & ~mask) << "a new file gets the usual mode";

  // A longer destination is replaced entirely and keeps its permissions.
  qzt::write_file(dst, pattern(300000, 9));
  chmod(dst.c_str(), 0640);
  qzt::write_file(src, "short\n");
  EXPECT_EQ(copyfile(src.c_str(), dst.c_str()), 1);
  EXPECT_EQ(qzt::read_file(dst), "short\n");
  EXPECT_EQ(mode_of(dst), 0640u);

  // Empty source; relative paths.
  qzt::write_file(src, "");
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  int rel = copyfile("src.bin", "rel.bin");
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(rel, 1);
  EXPECT_EQ(qzt::read_file(dir / "rel.bin"), "");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"src.bin", "dst.bin", "rel.bin"}))
      << "no temporary file is left behind";
}

// A destination reached through symbolic links is opened through them, as
// the kernel follows them: the target is written in place, so it keeps its
// inode, and whoever holds it open sees the new contents.
TEST(FileutilsCopy, ThroughALinkWritesTheTargetItself) {
  qzt::TempDir dir("copy");
  qzt::make_dirs(dir / "real");
  qzt::write_file(dir / "real/target", "old");
  ASSERT_EQ(symlink("real/target", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("link", (dir / "chain").c_str()), 0);
  qzt::write_file(dir / "src", "new contents");
  ino_t ino = stat_of(dir / "real/target").st_ino;
  int held = open((dir / "real/target").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  for (const char *dst : {"link", "chain"}) {
    qzt::write_file(dir / "src", std::string("new contents via ") + dst);
    EXPECT_EQ(copyfile((dir / "src").c_str(), (dir / dst).c_str()), 1) << dst;
    EXPECT_TRUE(is_link(dir / "link") && is_link(dir / "chain")) << "the links stay links";
    EXPECT_EQ(qzt::read_file(dir / "real/target"), std::string("new contents via ") + dst);
    EXPECT_EQ(stat_of(dir / "real/target").st_ino, ino) << dst;
    char buf[64] = {0};
    EXPECT_EQ(pread(held, buf, sizeof buf - 1, 0),
              (ssize_t)strlen("new contents via ") + (ssize_t)strlen(dst));
    EXPECT_EQ(std::string(buf), std::string("new contents via ") + dst);
  }
  close(held);
  EXPECT_EQ(names_in(dir / "real"), std::set<std::string>{"target"});
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"src", "real", "link", "chain"}));
}

// A copy onto an existing file changes its contents and nothing else that
// other users of the file see: where a new file renamed into place would
// be another file (other links, another owner or group), the file is
// written in place.
TEST(FileutilsCopy, KeepsLinksOwnerAndGroup) {
  if (geteuid() != 0)
    GTEST_SKIP() << "files of other owners and groups can only be made by root";
  qzt::TempDir dir("keep");
  chmod(dir.path().c_str(), 0777);
  std::string src = dir / "src";
  qzt::write_file(src, "new bytes");

  // Hard links: both names show the new contents.
  qzt::write_file(dir / "h1", "old bytes");
  ASSERT_EQ(link((dir / "h1").c_str(), (dir / "h2").c_str()), 0);
  ino_t ino = stat_of(dir / "h1").st_ino;
  EXPECT_EQ(copyfile(src.c_str(), (dir / "h1").c_str()), 1);
  EXPECT_EQ(qzt::read_file(dir / "h2"), "new bytes");
  EXPECT_EQ(stat_of(dir / "h1").st_ino, ino);
  EXPECT_EQ(stat_of(dir / "h1").st_nlink, 2u);

  // Another user's file keeps its owner, group and mode (the caller here is
  // root, who could write any file).
  qzt::write_file(dir / "theirs", "old bytes");
  ASSERT_EQ(chown((dir / "theirs").c_str(), 1234, 4321), 0);
  chmod((dir / "theirs").c_str(), 0604);
  ino = stat_of(dir / "theirs").st_ino;
  EXPECT_EQ(copyfile(src.c_str(), (dir / "theirs").c_str()), 1);
  struct stat st = stat_of(dir / "theirs");
  EXPECT_EQ(qzt::read_file(dir / "theirs"), "new bytes");
  EXPECT_EQ(st.st_ino, ino);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  // The same for an unprivileged caller: root's writable file, and a file
  // of the caller's own in a group the caller is not in.
  qzt::write_file(dir / "roots", "old bytes");
  chmod((dir / "roots").c_str(), 0666);
  qzt::write_file(dir / "mine", "old bytes");
  ASSERT_EQ(chown((dir / "mine").c_str(), 65534, 0), 0);
  chmod((dir / "mine").c_str(), 0664);
  ino_t roots = stat_of(dir / "roots").st_ino, mine = stat_of(dir / "mine").st_ino;
  EXPECT_EQ(in_child([] { return copyfile("src", "roots") + 2 * copyfile("src", "mine"); }, true, dir.path()),
            3);
  EXPECT_EQ(qzt::read_file(dir / "roots"), "new bytes");
  EXPECT_EQ(qzt::read_file(dir / "mine"), "new bytes");
  EXPECT_EQ(stat_of(dir / "roots").st_ino, roots);
  EXPECT_EQ(stat_of(dir / "roots").st_uid, 0u);
  EXPECT_EQ(stat_of(dir / "mine").st_ino, mine);
  EXPECT_EQ(stat_of(dir / "mine").st_gid, 0u);

  // A file of the caller's own, alone and in the caller's group, is
  // replaced whole, so that a failure could not have lost it.
  qzt::write_file(dir / "own", "old bytes");
  ASSERT_EQ(chown((dir / "own").c_str(), 65534, 65534), 0);
  ino = stat_of(dir / "own").st_ino;
  EXPECT_EQ(in_child([] { return copyfile("src", "own"); }, true, dir.path()), 1);
  EXPECT_EQ(qzt::read_file(dir / "own"), "new bytes");
  EXPECT_NE(stat_of(dir / "own").st_ino, ino);
  EXPECT_EQ(stat_of(dir / "own").st_uid, 65534u);
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"src", "h1", "h2", "theirs", "roots", "mine", "own"}));
}

// A symbolic link whose target does not exist gets its target made, as
// opening the link for writing would, directly or through further links;
// where the target cannot be made, nothing is.
TEST(FileutilsCopy, DanglingLinkGetsItsTarget) {
  qzt::TempDir dir("dangling");
  qzt::make_dirs(dir / "real");
  qzt::write_file(dir / "src", "new contents");
  std::string src = dir / "src";
  ASSERT_EQ(symlink("real/target", (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink("link", (dir / "link2").c_str()), 0);
  ASSERT_EQ(symlink("real/second", (dir / "via").c_str()), 0);
  ASSERT_EQ(symlink("via", (dir / "chain").c_str()), 0);
  ASSERT_EQ(symlink("nodir/target", (dir / "nowhere").c_str()), 0);
  Traced t;
  EXPECT_EQ(copyfile(src.c_str(), (dir / "link").c_str()), 1);
  EXPECT_TRUE(is_link(dir / "link"));
  EXPECT_EQ(qzt::read_file(dir / "real/target"), "new contents");
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(mode_of(dir / "real/target"), 0666 & ~mask);

  EXPECT_EQ(copyfile(src.c_str(), (dir / "chain").c_str()), 1);
  EXPECT_TRUE(is_link(dir / "chain") && is_link(dir / "via"));
  EXPECT_EQ(qzt::read_file(dir / "real/second"), "new contents");

  EXPECT_EQ(copyfile(src.c_str(), (dir / "nowhere").c_str()), 0);
  EXPECT_TRUE(is_link(dir / "nowhere"));
  EXPECT_FALSE(qzt::exists(dir / "nodir"));
  EXPECT_TRUE(qzt::has_text(t.texts(), "EXIT copyfile_helper() -> could not open destination file \"" +
                                           (dir / "nowhere") + "\", error: 2"));
  EXPECT_EQ(names_in(dir / "real"), (std::set<std::string>{"target", "second"}));
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"src", "real", "link", "link2", "via", "chain", "nowhere"}));
}

// Written in place, a copy that fails part way is reported; a target it
// made for a dangling link is removed again.
TEST(FileutilsCopy, InPlaceFailuresAreReported) {
  qzt::TempDir dir("inplace");
  qzt::make_dirs(dir / "real");
  std::string src = dir / "src";
  qzt::write_file(src, pattern(400000));
  qzt::write_file(dir / "h1", "old");
  ASSERT_EQ(link((dir / "h1").c_str(), (dir / "h2").c_str()), 0);
  ASSERT_EQ(symlink("real/target", (dir / "link").c_str()), 0);
  EXPECT_EQ(limited_child([&] { return copyfile(src.c_str(), (dir / "h1").c_str()); }), 0);
  EXPECT_EQ(stat_of(dir / "h1").st_nlink, 2u);
  EXPECT_EQ(limited_child([&] { return copyfile(src.c_str(), (dir / "link").c_str()); }), 0);
  EXPECT_TRUE(is_link(dir / "link"));
  EXPECT_TRUE(names_in(dir / "real").empty());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"src", "real", "h1", "h2", "link"}));
}

// getfacl's account of a file's rights (owner, named users, group, mask,
// other), without the header that names it.
std::string acl_of(const std::string &path) {
  return qzt::shell("getfacl -cp -- '" + path + "' 2>&1");
}

bool set_acl(const std::string &entry, const std::string &path) {
  int st = -1;
  qzt::shell("setfacl -m '" + entry + "' -- '" + path + "' 2>&1", &st);
  return st == 0;
}

std::string xattr_of(const std::string &path, const char *name) {
  char buf[256];
  ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, (size_t)n);
}

// A copy onto a file that carries an access-control list or other extended
// attributes keeps them: a new file renamed into place would have none, and
// its permission bits alone would hand the list's mask to the file's group
// (0600 with u:nobody:rw- comes out as group::rw-) or give a user the list
// shut out (0644 with u:nobody:---). For the owner as root and as an
// unprivileged owner in a directory of its own.
TEST(FileutilsCopy, KeepsAccessControlListsAndAttributes) {
  if (geteuid() != 0)
    GTEST_SKIP() << "the unprivileged owner is made by root";
  qzt::TempDir dir("acl");
  chmod(dir.path().c_str(), 0755);
  qzt::make_dirs(dir / "own");
  ASSERT_EQ(chown((dir / "own").c_str(), 65534, 65534), 0);
  qzt::write_file(dir / "src", "new bytes");
  chmod((dir / "src").c_str(), 0644);
  struct Case {
    const char *name;
    mode_t mode;
    const char *acl;       // setfacl entry, or NULL
    bool user_attribute;   // a user.* attribute instead
    bool nobody_may_read;  // afterwards, as before
    bool owned_by_nobody;  // in own/, copied by nobody
  } cases[] = {
      {"rw", 0600, "u:nobody:rw-", false, true, false}, {"shut", 0644, "u:nobody:---", false, false, false},
      {"attr", 0600, nullptr, true, false, false},      {"own/rw", 0600, "u:daemon:rw-", false, true, true},
      {"own/attr", 0644, nullptr, true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = dir / c.name;
    qzt::write_file(f, "old bytes");
    chmod(f.c_str(), c.mode);
    if (c.owned_by_nobody) {
      ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
    }
    if (c.acl != nullptr && !set_acl(c.acl, f))
      GTEST_SKIP() << "no access-control lists here";
    if (c.user_attribute && setxattr(f.c_str(), "user.origin", "kept", 4, 0) != 0)
      GTEST_SKIP() << "no user attributes here: " << strerror(errno);
    std::string acl = acl_of(f);
    struct stat st = stat_of(f);
    std::string rel = c.name;
    EXPECT_EQ(in_child([&] { return copyfile("src", rel.c_str()); }, c.owned_by_nobody, dir.path()), 1);
    EXPECT_EQ(qzt::read_file(f), "new bytes");
    EXPECT_EQ(acl_of(f), acl);
    EXPECT_EQ(stat_of(f).st_mode, st.st_mode);
    EXPECT_EQ(stat_of(f).st_ino, st.st_ino);
    if (c.user_attribute) {
      EXPECT_EQ(xattr_of(f, "user.origin"), "kept");
    }
    if (!c.owned_by_nobody) {
      EXPECT_EQ(in_child([&] { return access(rel.c_str(), R_OK) == 0; }, true, dir.path()),
                c.nobody_may_read);
    }
  }
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"src", "own", "rw", "shut", "attr"}));
  EXPECT_EQ(names_in(dir / "own"), (std::set<std::string>{"rw", "attr"}));
}

// In a directory whose default access-control list hands rights on to new
// files, a copy gets what a file opened there for writing gets, and a file
// made before the list keeps what it had: a temporary file renamed into
// place would carry the list, worked out for its own mode.
TEST(FileutilsCopy, DirectoryDefaultAccessListAppliesAsToAnyNewFile) {
  qzt::TempDir dir("dacl");
  qzt::write_file(dir / "src", "new bytes");
  qzt::make_dirs(dir / "shared");
  std::string shared = dir / "shared";
  qzt::write_file(shared + "/before", "old bytes");
  chmod((shared + "/before").c_str(), 0660);
  if (!set_acl("d:u:nobody:rw-", shared))
    GTEST_SKIP() << "no access-control lists here";
  int fd = open((shared + "/opened").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string before = acl_of(shared + "/before");
  EXPECT_EQ(copyfile((dir / "src").c_str(), (shared + "/new").c_str()), 1);
  EXPECT_EQ(copyfile((dir / "src").c_str(), (shared + "/before").c_str()), 1);
  EXPECT_EQ(qzt::read_file(shared + "/new"), "new bytes");
  EXPECT_EQ(qzt::read_file(shared + "/before"), "new bytes");
  EXPECT_EQ(acl_of(shared + "/new"), acl_of(shared + "/opened"));
  EXPECT_EQ(acl_of(shared + "/before"), before);
  EXPECT_EQ(names_in(shared), (std::set<std::string>{"before", "opened", "new"}));
}

// Writes bytes into a FIFO until they are all in or the reader has gone.
void feed(int fd, size_t n) {
  std::string chunk(4096, 'f');
  while (n > 0) {
    ssize_t w = write(fd, chunk.data(), std::min(n, chunk.size()));
    if (w <= 0)
      return;
    n -= (size_t)w;
  }
}

// Runs copy in a child that reads its source from the FIFO at fifo and may
// write no more than 100,000 bytes of a file, so that it fails; midway runs
// in this process while the copy is stalled on its source, after it has
// opened (or made) its destination. The child's exit status (copy's
// result), or -1.
int stalled_failing_copy(const std::string &fifo, const std::function<int()> &copy,
                         const std::function<void()> &midway) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {100000, 100000};
    setrlimit(RLIMIT_FSIZE, &rl);
    _exit(copy());
  }
  if (pid < 0)
    return -1;
  void (*was)(int) = signal(SIGPIPE, SIG_IGN);
  int fd = open(fifo.c_str(), O_WRONLY);
  if (fd >= 0) {
    // One byte more than the FIFO holds is in only once the copy has read,
    // which it does after opening its destination.
    int size = fcntl(fd, F_GETPIPE_SZ);
    feed(fd, (size_t)(size > 0 ? size : 65536) + 1);
    midway();
    feed(fd, 400000);
    close(fd);
  }
  signal(SIGPIPE, was);
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
    return -1;
  return WEXITSTATUS(st);
}

// A copy that fails removes the file it made, and only that: not whatever
// its destination's name stands for by then. The copy is stalled on a FIFO
// while the name is changed over to another file: a dangling link pointed
// at another file (copy), and a missing file replaced by another (append).
TEST(FileutilsCopyAndAppend, FailureRemovesOnlyTheFileItMade) {
  qzt::TempDir dir("race");
  qzt::make_dirs(dir / "real");
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  qzt::write_file(dir / "other", "someone else's");
  ASSERT_EQ(symlink("real/target", (dir / "link").c_str()), 0);
  std::string link = dir / "link", fresh = dir / "fresh";
  EXPECT_EQ(stalled_failing_copy(
                fifo, [&] { return copyfile(fifo.c_str(), link.c_str()); },
                [&] {
                  EXPECT_TRUE(qzt::exists(dir / "real/target"));
                  ASSERT_EQ(symlink("other", (dir / "link.new").c_str()), 0);
                  ASSERT_EQ(rename((dir / "link.new").c_str(), link.c_str()), 0);
                }),
            0);
  EXPECT_EQ(qzt::read_file(dir / "other"), "someone else's");
  EXPECT_TRUE(names_in(dir / "real").empty()) << "the target the copy made is removed";

  qzt::write_file(dir / "other2", "someone else's too");
  EXPECT_EQ(stalled_failing_copy(
                fifo, [&] { return appendfile(fresh.c_str(), fifo.c_str()); },
                [&] {
                  EXPECT_TRUE(qzt::exists(fresh));
                  ASSERT_EQ(rename((dir / "other2").c_str(), fresh.c_str()), 0);
                }),
            0);
  EXPECT_EQ(qzt::read_file(fresh), "someone else's too");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"fifo", "real", "other", "link", "fresh"}));
}

// The temporary file of a copy is registered with the temporary files while
// it exists, so a program with the signal handlers leaves none behind when
// a signal ends it mid-copy; the destination stays as it was.
TEST(FileutilsCopy, TemporaryFileGoesWithACaughtSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    qzt::TempDir dir("signal");
    std::string fifo = dir / "fifo", dst = dir / "dst";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    qzt::write_file(dst, "old bytes");
    std::string probe = qzt::probe_path("copyfile_probe");
    ASSERT_EQ(access(probe.c_str(), X_OK), 0) << "without it nothing would open the FIFO";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      execl(probe.c_str(), probe.c_str(), fifo.c_str(), dst.c_str(), (char *)nullptr);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // In once the copy reads, which it does with its temporary file made.
    int size = fcntl(fd, F_GETPIPE_SZ);
    feed(fd, (size_t)(size > 0 ? size : 65536) + 1);
    EXPECT_EQ(names_in(dir.path()).size(), 3u) << "the copy's temporary file is there";
    kill(pid, sig);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    close(fd);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == sig) << st;
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"fifo", "dst"}));
    EXPECT_EQ(qzt::read_file(dst), "old bytes");
  }
}

TEST(FileutilsAppend, DestinationFirst) {
  qzt::TempDir dir("append");
  std::string a = dir / "a", b = dir / "b";
  qzt::write_file(a, "AAAA");
  std::string big = pattern(150000);
  qzt::write_file(b, big);
  EXPECT_EQ(appendfile(a.c_str(), b.c_str()), 1);
  EXPECT_EQ(qzt::read_file(a), "AAAA" + big);
  EXPECT_EQ(qzt::read_file(b), big);
  // A missing destination is created with the source's bytes.
  std::string fresh = dir / "fresh";
  EXPECT_EQ(appendfile(fresh.c_str(), b.c_str()), 1);
  EXPECT_EQ(qzt::read_file(fresh), big);
}

TEST(FileutilsCopyAndAppend, TraceLinesOnSuccess) {
  qzt::TempDir dir("copy");
  std::string a = dir / "a", b = dir / "b";
  qzt::write_file(a, "x");
  Traced t;
  EXPECT_EQ(copyfile(a.c_str(), b.c_str()), 1);
  EXPECT_EQ(appendfile(b.c_str(), a.c_str()), 1);
  auto texts = t.texts();
  EXPECT_TRUE(
      qzt::has_text(texts, "ENTER copyfile_helper(source file \"" + a + "\", destination \"" + b + "\")"));
  EXPECT_TRUE(qzt::has_text(
      texts, "EXIT copyfile_helper() -> file \"" + a + "\" was successfully copied to \"" + b + "\""));
  EXPECT_TRUE(qzt::has_text(
      texts, "EXIT copyfile_helper() -> file \"" + a + "\" was successfully appended to \"" + b + "\""));
  EXPECT_FALSE(qzt::has_text(texts, "ENTER copyfile()"));
  EXPECT_EQ(qzt::read_file(b), "xx");
}

// The same file under another name is never copied or appended onto itself:
// a copy would empty it and an append would never end.
TEST(FileutilsCopyAndAppend, SameFileUnderAnotherName) {
  qzt::TempDir dir("same");
  std::string f = dir / "f";
  std::string data = pattern(5000);
  qzt::write_file(f, data);
  ASSERT_EQ(link(f.c_str(), (dir / "hard").c_str()), 0);
  ASSERT_EQ(symlink("f", (dir / "soft").c_str()), 0);
  qzt::make_dirs(dir / "sub");
  const std::string others[] = {f, dir / "hard", dir / "soft", dir / "sub/../f", dir / "./f"};
  Traced t;
  for (const std::string &other : others) {
    EXPECT_EQ(copyfile(f.c_str(), other.c_str()), 0) << other;
    EXPECT_EQ(copyfile(other.c_str(), f.c_str()), 0) << other;
    EXPECT_EQ(appendfile(f.c_str(), other.c_str()), 0) << other;
    EXPECT_EQ(appendfile(other.c_str(), f.c_str()), 0) << other;
    EXPECT_EQ(qzt::read_file(f), data) << other;
  }
  auto texts = t.texts();
  EXPECT_TRUE(
      qzt::has_text(texts, "EXIT copyfile_helper() -> source and destination files seem to be the same"));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"f", "hard", "soft", "sub"}));
}

TEST(FileutilsCopyAndAppend, OpenFailures) {
  qzt::TempDir dir("open");
  std::string src = dir / "src", none = dir / "none", dst = dir / "dst";
  qzt::write_file(src, "data");
  qzt::make_dirs(dir / "adir");
  Traced t;
  EXPECT_EQ(copyfile(none.c_str(), dst.c_str()), 0);
  EXPECT_EQ(appendfile(dst.c_str(), none.c_str()), 0);
  EXPECT_FALSE(qzt::exists(dst)) << "nothing is created for a missing source";
  EXPECT_EQ(copyfile(src.c_str(), (dir / "no/such/dir/x").c_str()), 0);
  EXPECT_EQ(copyfile(src.c_str(), (dir / "adir").c_str()), 0);
  EXPECT_EQ(appendfile((dir / "adir").c_str(), src.c_str()), 0);
  EXPECT_EQ(copyfile(nullptr, dst.c_str()), 0);
  EXPECT_EQ(appendfile(nullptr, src.c_str()), 0);
  auto texts = t.texts();
  EXPECT_TRUE(qzt::has_text(
      texts, "EXIT copyfile_helper() -> could not open source file \"" + none + "\", error: 2"));
  EXPECT_TRUE(qzt::has_text(texts, "EXIT copyfile_helper() -> could not open destination file \"" +
                                       (dir / "no/such/dir/x") + "\", error: 2"));
  EXPECT_TRUE(qzt::has_text(texts, "EXIT copyfile_helper() -> could not open destination file \"" +
                                       (dir / "adir") + "\", error: 21"));
  EXPECT_TRUE(
      qzt::has_text(texts, "ENTER copyfile_helper(source file \"(null)\", destination \"" + dst + "\")"));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"src", "adir"}));
  EXPECT_TRUE(names_in(dir / "adir").empty());
}

// A source that fails while it is read (a directory opens, but its reads
// fail) is an error, never an empty copy.
TEST(FileutilsCopyAndAppend, ReadErrorFails) {
  qzt::TempDir dir("read");
  std::string dst = dir / "dst";
  qzt::make_dirs(dir / "adir");
  qzt::write_file(dst, "keep me");
  Traced t;
  EXPECT_EQ(copyfile((dir / "adir").c_str(), dst.c_str()), 0);
  EXPECT_EQ(appendfile(dst.c_str(), (dir / "adir").c_str()), 0);
  EXPECT_EQ(copyfile((dir / "adir").c_str(), (dir / "new").c_str()), 0);
  EXPECT_EQ(appendfile((dir / "new2").c_str(), (dir / "adir").c_str()), 0);
  EXPECT_TRUE(qzt::has_text(t.texts(), "EXIT copyfile_helper() -> error copying file"));
  EXPECT_EQ(qzt::read_file(dst), "keep me");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"adir", "dst"})) << "no partial or temporary files";
}

// Writes to /dev/full fail with ENOSPC, for a few bytes as for many.
TEST(FileutilsCopyAndAppend, WriteErrorFails) {
  if (!qzt::exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full";
  qzt::TempDir dir("full");
  for (size_t n : {size_t{1}, size_t{5000}, size_t{300000}}) {
    std::string src = dir / "src";
    qzt::write_file(src, pattern(n));
    EXPECT_EQ(copyfile(src.c_str(), "/dev/full"), 0) << n;
    EXPECT_EQ(appendfile("/dev/full", src.c_str()), 0) << n;
  }
  // An empty source writes nothing, so nothing fails.
  qzt::write_file(dir / "empty", "");
  EXPECT_EQ(copyfile((dir / "empty").c_str(), "/dev/full"), 1);
  struct stat st;
  ASSERT_EQ(stat("/dev/full", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "a device is written, never replaced";
}

// A file-size limit makes the writes fail part-way: the destination must be
// left exactly as it was (copy), or cut back to its old length (append).
TEST(FileutilsCopyAndAppend, FailurePartWayLosesNothing) {
  qzt::TempDir dir("limit");
  std::string src = dir / "src", dst = dir / "dst", fresh = dir / "fresh";
  std::string big = pattern(400000), old = pattern(1000, 3);
  qzt::write_file(src, big);
  qzt::write_file(dst, old);
  EXPECT_EQ(limited_child([&] { return copyfile(src.c_str(), dst.c_str()); }), 0);
  EXPECT_EQ(qzt::read_file(dst), old);
  EXPECT_EQ(limited_child([&] { return appendfile(dst.c_str(), src.c_str()); }), 0);
  EXPECT_EQ(qzt::read_file(dst), old) << "the failed append is cut back";
  EXPECT_EQ(limited_child([&] { return appendfile(fresh.c_str(), src.c_str()); }), 0);
  EXPECT_FALSE(qzt::exists(fresh)) << "a file the failed append created is removed";
  EXPECT_EQ(limited_child([&] { return copyfile(src.c_str(), fresh.c_str()); }), 0);
  EXPECT_FALSE(qzt::exists(fresh));
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"src", "dst"}));
  // The same calls succeed without the limit.
  EXPECT_EQ(appendfile(dst.c_str(), src.c_str()), 1);
  EXPECT_EQ(qzt::read_file(dst), old + big);
}

// Permissions apply to an unprivileged process only, so these run in a child
// that gives up root first.
TEST(FileutilsCopyAndAppend, UnwritableDirectoryAndFile) {
  qzt::TempDir dir("perm");
  chmod(dir.path().c_str(), 0777);
  std::string ro = dir / "ro", rw = dir / "rw";
  qzt::make_dirs(ro);
  qzt::make_dirs(rw);
  qzt::write_file(dir / "src", "new bytes");
  qzt::write_file(ro + "/existing", "old bytes");
  qzt::write_file(rw + "/locked", "locked bytes");
  chmod((ro + "/existing").c_str(), 0666);
  chmod((rw + "/locked").c_str(), 0444);
  chmod(rw.c_str(), 0777);
  chmod(ro.c_str(), 0555);
  std::string src = dir / "src";
  auto as_user = [&](const std::function<int()> &fn) { return in_child(fn, true, dir.path()); };
  // A writable file in a directory that may not be written is copied onto
  // in place, as opening it for writing would; a new file cannot be made
  // there.
  ino_t before = stat_of(ro + "/existing").st_ino;
  EXPECT_EQ(as_user([&] { return copyfile("src", "ro/existing"); }), 1);
  EXPECT_EQ(qzt::read_file(ro + "/existing"), "new bytes");
  EXPECT_EQ(stat_of(ro + "/existing").st_ino, before);
  EXPECT_EQ(as_user([&] { return copyfile("src", "ro/new"); }), 0);
  // An append writes the file in place, so the directory does not matter.
  EXPECT_EQ(as_user([&] { return appendfile("ro/existing", "src"); }), 1);
  EXPECT_EQ(qzt::read_file(ro + "/existing"), "new bytesnew bytes");
  // A file that may not be written is not replaced, even in a writable
  // directory.
  EXPECT_EQ(as_user([&] { return copyfile("src", "rw/locked"); }), 0);
  EXPECT_EQ(as_user([&] { return appendfile("rw/locked", "src"); }), 0);
  EXPECT_EQ(qzt::read_file(rw + "/locked"), "locked bytes");
  EXPECT_EQ(names_in(ro), std::set<std::string>{"existing"});
  EXPECT_EQ(names_in(rw), std::set<std::string>{"locked"});
  // An unreadable source.
  chmod(src.c_str(), 0);
  EXPECT_EQ(as_user([&] { return copyfile("src", "rw/x"); }), 0);
  EXPECT_FALSE(qzt::exists(rw + "/x"));
  chmod(ro.c_str(), 0755);
}

// Every way a copy or an append can fail closes what it opened: the
// probes and writers call these in loops, so a leaked descriptor adds up.
TEST(FileutilsCopyAndAppend, FailuresCloseEveryFile) {
  qzt::TempDir dir("fds");
  std::string src = dir / "src";
  qzt::write_file(src, pattern(3000));
  ASSERT_EQ(link(src.c_str(), (dir / "hard").c_str()), 0);
  qzt::make_dirs(dir / "adir");
  auto open_fds = [] { return names_in("/proc/self/fd").size(); };
  size_t before = open_fds();
  const std::string dsts[] = {
      dir / "hard",           // the same file under another name
      dir / "adir",           // a directory is opened in place and refused
      dir / "src/below",      // the destination cannot even be looked at
      dir / "no/such/dir/x",  // no temporary file can be made beside it
      "/dev/full",            // writing in place fails
  };
  for (const std::string &dst : dsts) {
    EXPECT_EQ(copyfile(src.c_str(), dst.c_str()), 0) << dst;
    EXPECT_EQ(appendfile(dst.c_str(), src.c_str()), 0) << dst;
    EXPECT_EQ(open_fds(), before) << dst;
  }
  EXPECT_EQ(copyfile((dir / "adir").c_str(), (dir / "new").c_str()), 0);
  EXPECT_EQ(open_fds(), before);
}

TEST(FileutilsCopyAndAppend, EqualStringsLeaveTheFileAlone) {
  qzt::TempDir dir("eq");
  std::string f = dir / "f";
  qzt::write_file(f, "content");
  Traced t;
  EXPECT_EQ(copyfile(f.c_str(), f.c_str()), 0);
  EXPECT_EQ(appendfile(f.c_str(), f.c_str()), 0);
  EXPECT_EQ(qzt::read_file(f), "content");
  EXPECT_TRUE(
      qzt::has_text(t.texts(), "EXIT copyfile_helper() -> source and destination files seem to be the same"));
}

}  // namespace
