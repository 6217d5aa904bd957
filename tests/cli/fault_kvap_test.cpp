// kvap when the file system fails it: a disk that fills up inside a file or
// runs out of inodes, a target it may not write, a parent that is a
// regular file, a run killed in the middle of the stream, signals and
// limits that would end it, and single system calls failed on purpose. Each ends
// with the exact report and status, the file in progress removed (or, when
// killed by SIGKILL, at most that file incomplete), the earlier files intact.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/fault_support.h"
#include "tests/support/child.h"
#include "tests/cli/kvap_cli.h"

extern char **environ;

namespace {

using kvt::lnk;
using kvt::reg;
using Tree = std::map<std::string, zvtest::NodeInfo>;
namespace w = kvapwrite;

const std::string kA(4096, 'a');
const std::string kB(4096, 'b');
const std::string kC(40000, 'c');

struct MountCase {
  const char *name;
  const char *opts;     // tmpfs mount options
  std::string entries;  // after the header
  std::string err;
  Tree after;
};

void PrintTo(const MountCase &c, std::ostream *os) { *os << c.name; }

std::vector<MountCase> mountCases() {
  const std::string ab = w::file("a", kA, true, 0640) + w::file("b", kB, true, 0600);
  const Tree abTree = {{"a", reg(kA, 0640)}, {"b", reg(kB, 0600)}};
  return {
      // Four pages: a and b take one each, c runs out in its third.
      {"FullInsideThirdFile", "size=16k,mode=0755", ab + w::file("c", kC, true, 0644) +
                                                        w::file("d", "after", true, 0644),
       "a\nb\n../kvap:822: c: No space left on device\n", abTree},
      // The root directory, a and b use the three inodes.
      {"OutOfInodes", "nr_inodes=3,mode=0755", ab + w::file("c", "x", true, 0644),
       "a\nb\n../kvap:802: c: No space left on device\n", abTree},
      {"OutOfInodesForDirectory", "nr_inodes=3,mode=0755", ab + w::file("d/c", "x", true, 0644),
       "a\nb\n../kvap:957: d/c: No space left on device\n",
       abTree},
      {"OutOfInodesForLink", "nr_inodes=3,mode=0755", ab + w::symlink("l", "a"),
       "a\nb\n../kvap:701: l: No space left on device\n", abTree},
      {"ReadOnlyFile", "ro,mode=0755", w::file("a", kA, true, 0640),
       "../kvap:802: a: Read-only file system\n", {}},
      {"ReadOnlyDirectory", "ro,mode=0755", w::file("d/a", kA, true, 0640),
       "../kvap:957: d/a: Read-only file system\n",
       {}},
      {"ReadOnlyLink", "ro,mode=0755", w::symlink("l", "a"),
       "../kvap:701: l: Read-only file system\n", {}},
  };
}

class OnTmpfs : public ::testing::TestWithParam<MountCase> {};

TEST_P(OnTmpfs, ReportsAndKeepsEarlierFiles) {
  if (std::string why = flt::cannotMount(); !why.empty()) GTEST_SKIP() << why;
  const MountCase &c = GetParam();
  zvtest::TempDir tmp;
  std::string m = kvt::freshDir(tmp, "m");
  zvtest::writeFile(tmp / "in.kvap", w::header(true) + c.entries + w::end());
  zvtest::RunOptions o;
  o.setEnv["KVAP"] = zvtest::binPath("kvap");
  o.setEnv["IN"] = tmp / "in.kvap";
  auto r = flt::onTmpfs(m, c.opts, "cd \"$M\" && \"$KVAP\" -im <\"$IN\"", o);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(kvt::tree(m + ".after"), c.after);
}

INSTANTIATE_TEST_SUITE_P(Rows, OnTmpfs, ::testing::ValuesIn(mountCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Without root's override a directory without write permission refuses
// every kind of entry.
TEST(Unwritable, DirectoryOfAnotherUser) {
  if (std::string why = flt::cannotSwitchUser(); !why.empty()) GTEST_SKIP() << why;
  struct Row {
    std::string entry;
    std::string err;
  } rows[] = {
      {w::file("a", "x", false), "../kvap:802: a: Permission denied\n"},
      {w::file("d/a", "x", false),
       "../kvap:957: d/a: Permission denied\n"},
      {w::symlink("l", "x"), "../kvap:701: l: Permission denied\n"},
  };
  zvtest::TempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  for (const std::string &reach : {tmp.path(), zvtest::binPath("kvap")})
    if (std::string why = zvtest::whyNotAsNobody(reach); !why.empty()) GTEST_SKIP() << why;
  zvtest::writeFile(tmp / "keep", "k");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.err);
    std::string out = tmp / "ro";
    ASSERT_EQ(mkdir(out.c_str(), 0555), 0);
    ASSERT_EQ(chown(out.c_str(), 0, 0), 0);
    std::vector<std::string> argv = flt::asNobody();
    argv.push_back(zvtest::binPath("kvap"));
    argv.push_back("-i");
    zvtest::RunOptions o;
    o.cwd = out;
    o.stdinData = w::header(false) + row.entry + w::end();
    auto r = zvtest::run(argv, o);
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(kvt::tree(out), Tree{});
    ASSERT_EQ(rmdir(out.c_str()), 0);
  }
}

// A regular file where a directory is needed, made by the archive or found
// on disk: the entry fails and the file is left as it was.
TEST(ParentIsFile, EveryKindOfEntry) {
  struct Row {
    const char *name;
    std::string entries;
    std::string err;
  } rows[] = {
      // An existing name counts as the parent for making directories, so
      // only the create reports.
      {"FileUnderArchiveFile", w::file("f/x", "evil", false),
       "../kvap:802: f/x: Not a directory\n"},
      {"FileUnderDiskFile", w::file("g/x", "evil", false), "../kvap:802: g/x: Not a directory\n"},
      {"DeeperUnderDiskFile", w::file("g/y/x", "evil", false),
       "../kvap:957: g/y/x: Not a directory\n"},
      {"LinkUnderArchiveFile", w::symlink("f/l", "t"), "../kvap:701: f/l: Not a directory\n"},
      {"HardlinkUnderArchiveFile", w::hardlink("f/h", "g", false),
       "../kvap:755: f/h: Not a directory\n"},
      {"HardlinkSourceUnderFile", w::hardlink("h", "f/x", false),
       "../kvap:755: h: Not a directory\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    zvtest::TempDir tmp;
    std::string out = kvt::freshDir(tmp, "out");
    zvtest::writeFile(out + "/g", "on disk", 0600);
    auto r = kvt::kvap(tmp, out, {{"-i"}},
                       w::header(false) + w::file("f", "from archive", false) + row.entries +
                           w::file("later", "never", false) + w::end());
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.err, "f\n" + row.err);
    EXPECT_EQ(kvt::tree(out), (Tree{{"f", reg("from archive")}, {"g", reg("on disk", 0600)}}));
  }
}

// A kvap run fed through a pipe by the test, which can stop feeding and
// kill it at a chosen moment.
struct Fed {
  pid_t pid = -1;
  int in = -1;  // the write end of kvap's standard input
};

Fed startFed(const std::string &cwd, const std::string &errFile) {
  Fed f;
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::string prog = zvtest::binPath("kvap");
  char *argv[] = {prog.data(), const_cast<char *>("-im"), nullptr};
  EXPECT_EQ(posix_spawn(&f.pid, prog.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(p[0]);
  f.in = p[1];
  return f;
}

bool waitFor(const std::function<bool()> &done) {
  for (int i = 0; i < 1000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Killed while a file's body is half written: the files before it are
// complete, nothing else appears, and what lay beside the tree is
// untouched. SIGTERM, SIGINT, SIGHUP and every other signal whose default
// ends a process end the run through the failed entry, which removes the
// file in progress and the directory made for it, and kvap then ends by
// the signal; only SIGKILL can leave the file holding at most what was
// fed. Sent while kvap waits for the next entry, they end it the same way
// with nothing to remove.
TEST(Killed, MidStream) {
  const std::string body(5 * 4096, 'x');
  const size_t fed = 3 * 4096;
  struct Row {
    int sig;
    bool betweenEntries;
    const char *err;  // after the lines of the entries done; null: any
  };
  const Row rows[] = {
      {SIGKILL, false, ""},
      {SIGTERM, false, "../kvap:812: e/c: Interrupted system call\n"},
      {SIGINT, false, "../kvap:812: e/c: Interrupted system call\n"},
      {SIGHUP, false, "../kvap:812: e/c: Interrupted system call\n"},
      {SIGQUIT, false, "../kvap:812: e/c: Interrupted system call\n"},
      {SIGUSR1, false, "../kvap:812: e/c: Interrupted system call\n"},
      {SIGUSR2, false, "../kvap:812: e/c: Interrupted system call\n"},
      {SIGALRM, false, "../kvap:812: e/c: Interrupted system call\n"},
      {SIGVTALRM, false, "../kvap:812: e/c: Interrupted system call\n"},
      {SIGPROF, false, "../kvap:812: e/c: Interrupted system call\n"},
      {SIGXCPU, false, "../kvap:812: e/c: Interrupted system call\n"},
      {SIGTERM, true, "../kvap:533: read: Interrupted system call\n"},
      {SIGINT, true, "../kvap:533: read: Interrupted system call\n"},
  };
  // SIGQUIT and SIGXCPU end a process with a core file: none in the tree.
  struct rlimit noCore = {0, 0}, oldCore;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &oldCore), 0);
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
  struct RestoreCore {
    rlimit old;
    ~RestoreCore() { setrlimit(RLIMIT_CORE, &old); }
  } restore{oldCore};
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(strsignal(row.sig)) + (row.betweenEntries ? ", between entries" : ""));
    zvtest::TempDir tmp;
    std::string out = kvt::freshDir(tmp, "out");
    std::string side = kvt::freshDir(tmp, "side");
    zvtest::writeFile(side + "/secret", "keep", 0600);
    zvtest::writeFile(out + "/old", "was here", 0644);
    auto sideBefore = kvt::tree(side);

    Fed f = startFed(out, tmp / "err");
    ASSERT_GT(f.pid, 0);
    std::string start = w::header(true) + w::file("a", kA, true, 0640) +
                        w::symlink("l", "a") + w::file("d/b", kB, true, 0600);
    std::string big = w::file("e/c", body, true, 0644);
    std::string feed = start;
    if (!row.betweenEntries) feed += big.substr(0, big.size() - body.size() - 13) + body.substr(0, fed);
    ASSERT_EQ(write(f.in, feed.data(), feed.size()), static_cast<ssize_t>(feed.size()));
    bool reached = waitFor([&] {
      return row.betweenEntries ? flt::fileSize(out + "/d/b") == static_cast<off_t>(std::string(kB).size())
                                : flt::fileSize(out + "/e/c") == static_cast<off_t>(fed);
    });
    EXPECT_TRUE(reached) << "kvap did not write what was fed";
    // Past the write, waiting for more of the archive.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(kill(f.pid, row.sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(f.pid, &status, 0), f.pid);
    close(f.in);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.sig) << "status " << status;
    EXPECT_EQ(zvtest::readFile(tmp / "err"), std::string("a\nl\nd/b\n") + row.err);

    Tree got = kvt::tree(out);
    if (row.sig == SIGKILL && got.count("e/c")) {
      const std::string &part = got["e/c"].data;
      EXPECT_LE(part.size(), fed);
      EXPECT_EQ(part, body.substr(0, part.size()));
      got.erase("e/c");
      got.erase("e");
    }
    EXPECT_EQ(got, (Tree{{"a", reg(kA, 0640)},
                         {"l", lnk("a")},
                         {"d", kvt::dir()},
                         {"d/b", reg(kB, 0600)},
                         {"old", reg("was here", 0644)}}));
    EXPECT_EQ(kvt::tree(side), sideBefore);
  }
}

// Runs `sh -c script` with kvap's path as $K and the wrapper words before
// it, in `cwd`, the archive file on standard input and standard error on
// `errFd`, no other descriptor open; SIGPIPE and SIGXFSZ as a shell
// leaves them (default). Returns the wait status.
int shellKvap(const std::string &cwd, const std::string &archive, int errFd,
              const std::string &script) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, archive.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Only the standard streams: a limit on descriptors means the same
  // whatever the test runner left open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::string prog = zvtest::binPath("kvap");
  std::vector<std::string> words = {"/bin/sh", "-c", "K=$1; shift; " + script, "sh", prog};
  std::vector<char *> argv;
  for (std::string &s : words) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = -1;
  EXPECT_EQ(posix_spawn(&pid, "/bin/sh", &fa, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (pid > 0) {
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
  }
  return status;
}

// A stop signal the caller ignores (nohup, a background job) stays
// ignored: a SIGHUP sent while kvap waits between two pieces of the
// archive does not end the run, which goes on to its end.
TEST(Killed, IgnoredSignalStaysIgnored) {
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  std::string first = w::header(false) + w::file("a", kA, false);
  zvtest::writeFile(tmp / "in.kvap", first + w::file("b", kB, false) + w::end());
  int errFd = open((tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errFd, 0);
  // A job in the background reads /dev/null unless told otherwise.
  std::string script = "trap '' HUP; exec 3<&0; { dd bs=" + std::to_string(first.size()) +
                       " count=1 2>/dev/null; sleep 0.5; cat; } <&3 | \"$K\" -i & k=$!; sleep 0.2; "
                       "kill -HUP $k; wait $k";
  int st = shellKvap(out, tmp / "in.kvap", errFd, script);
  close(errFd);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  EXPECT_EQ(zvtest::readFile(tmp / "err"), "a\nb\n");
  EXPECT_EQ(kvt::tree(out), (Tree{{"a", reg(kA)}, {"b", reg(kB)}}));
}

// A signal that would end kvap in the middle of an entry is ignored: the
// write fails instead, and the entry is removed as any failed one is.
// Standard error a pipe nobody reads (the first message is the checksum
// mismatch of b), and a file size limit below c's size.
TEST(Deaths, BecomeFailedEntries) {
  struct Row {
    const char *name;
    bool closedPipe;
    const char *limit;  // sh ulimit arguments
    std::string entries;
    const char *err;    // when it can be read
  };
  std::string badB = w::file("b", kB, false);
  badB[badB.size() - 3] = badB[badB.size() - 3] == '0' ? '1' : '0';  // the checksum's last digit
  const std::vector<Row> rows = {
      {"StandardErrorAClosedPipe", true, "", w::file("a", kA, false) + badB, ""},
      // sh counts in 512-byte blocks: 16 KiB.
      {"FileSizeLimit", false, "-f 32", w::file("a", kA, false) + w::file("c", kC, false),
       "../kvap:822: c: File too large\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    zvtest::TempDir tmp;
    std::string out = kvt::freshDir(tmp, "out");
    zvtest::writeFile(tmp / "in.kvap", w::header(false) + row.entries + w::file("later", "x", false) + w::end());
    int errFd;
    if (row.closedPipe) {
      int p[2];
      ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
      close(p[0]);
      errFd = p[1];
    } else {
      errFd = open((tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(errFd, 0);
    }
    std::string limit = *row.limit ? std::string("ulimit ") + row.limit + " || exit 97; " : "";
    int st = shellKvap(out, tmp / "in.kvap", errFd, limit + "exec \"$K\" -iq");
    close(errFd);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1)
        << "status " << st << (WIFSIGNALED(st) ? std::string(": ") + strsignal(WTERMSIG(st)) : "");
    if (!row.closedPipe) {
      EXPECT_EQ(zvtest::readFile(tmp / "err"), row.err);
    }
    EXPECT_EQ(kvt::tree(out), (Tree{{"a", reg(kA)}}));
  }
}

// 40 levels below the extraction directory: a file at each, and at the
// bottom a hard link to the top one and a symbolic link. Kept directories
// give way at the descriptor limit, with openat2 and without it: all of
// it extracts at 10; at a limit that leaves no room for what an entry
// needs at once, the entry fails and leaves nothing made for it.
TEST(DescriptorLimit, FortyLevels) {
  const bool strace = access("/usr/bin/strace", X_OK) == 0;
  std::string a = w::header(false), dir;
  Tree whole;
  for (int i = 0; i < 40; i++) {
    dir += (i ? "/l" : "l") + std::to_string(i);
    whole[dir] = kvt::dir();
    a += w::file(dir + "/f", "level " + std::to_string(i), false);
    whole[dir + "/f"] = reg("level " + std::to_string(i));
  }
  a += w::hardlink(dir + "/h", "l0/f", false) + w::symlink(dir + "/s", "f") + w::end();
  whole[dir + "/h"] = reg("level 0");
  whole[dir + "/s"] = lnk("f");
  for (const char *refusal : {"", "ENOSYS"}) {
    if (*refusal && !strace) GTEST_SKIP() << "no /usr/bin/strace to hide openat2 with";
    for (int limit : {5, 6, 10}) {
      // strace itself needs more than 5.
      if (*refusal && limit == 5) continue;
      SCOPED_TRACE("ulimit -n " + std::to_string(limit) + (*refusal ? ", openat2 hidden" : ""));
      zvtest::TempDir tmp;
      std::string out = kvt::freshDir(tmp, "out");
      zvtest::writeFile(tmp / "in.kvap", a);
      int errFd = open((tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(errFd, 0);
      std::string wrap;
      if (*refusal) {
        // The leak checker of a sanitizer build cannot run under ptrace.
        wrap = "env ASAN_OPTIONS=detect_leaks=0 ";
        for (const std::string &word : kvt::withoutOpenat2(tmp / "strace.log", refusal)) wrap += "'" + word + "' ";
      }
      int st = shellKvap(out, tmp / "in.kvap", errFd,
                         "ulimit -n " + std::to_string(limit) + " || exit 97; exec " + wrap + "\"$K\" -iq");
      close(errFd);
      std::string err = zvtest::readFile(tmp / "err");
      Tree got = kvt::tree(out);
      if (limit == 10 || (limit == 6 && st == 0)) {
        EXPECT_EQ(st, 0) << err;
        EXPECT_EQ(err, "");
        EXPECT_EQ(got, whole);
      } else if (limit == 6) {
        // Without openat2, the hard link's source directory, the walk
        // to its new name and the name's directory need one more: that
        // entry may fail, and leaves nothing made for it.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
        EXPECT_NE(err.find(": Too many open files\n"), std::string::npos) << err;
        for (const auto &[path, node] : got) {
          EXPECT_TRUE(whole.count(path) && whole[path] == node) << path;
          if (node.type == 'd') {
            EXPECT_TRUE(got.count(path + "/f")) << path << " left empty";
          }
        }
      } else {
        // Standard streams, the extraction directory and the parent: no
        // room for the file.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
        EXPECT_EQ(err, "../kvap:802: l0/f: Too many open files\n");
        EXPECT_EQ(kvt::tree(out), Tree{});
      }
    }
  }
}

// A file in a directory that was there before the run fails with every
// descriptor but the standard streams', the extraction directory's and
// its own in use: looking up its directory again to remove it needs one
// more. It is removed all the same, not left behind (empty or not, a
// file at the name fails the next run's entry as "already exists").
// Without openat2 the walk keeps the directory open: one descriptor more
// from the start.
TEST(DescriptorLimit, AFailedFileInAnExistingDirectoryIsRemoved) {
  const bool strace = access("/usr/bin/strace", X_OK) == 0;
  const std::string badSum = w::file("d/f", kC, false, 0644, {.sum = "0000000007"});
  const std::string badMode = w::file("d/f", kA, true, 0644, {.mode = "6x4"});
  const std::string cut = w::file("d/f", kC, false);
  const struct {
    const char *name;
    std::string archive;
    const char *flags;
    std::string err;
  } rows[] = {
      {"ChecksumMismatch", w::header(false) + badSum + w::end(), "-i",
       "Checksum mismatch " + std::to_string(w::checksum(kC)) + ":7 for d/f\n"},
      {"BadModeField", w::header(true) + badMode + w::end(), "-im", "d/f: bad mode field in kvap\n"},
      {"CutInsideTheFile", w::header(false) + cut.substr(0, cut.size() / 2), "-i", "Premature EOF on d/f\n"},
  };
  for (const char *refusal : {"", "ENOSYS"}) {
    if (*refusal && !strace) GTEST_SKIP() << "no /usr/bin/strace to hide openat2 with";
    // strace itself needs more than 5.
    const int limit = *refusal ? 6 : 5;
    for (const auto &row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", ulimit -n " + std::to_string(limit) +
                   (*refusal ? ", openat2 hidden" : ""));
      zvtest::TempDir tmp;
      std::string out = kvt::freshDir(tmp, "out");
      kvt::freshDir(tmp, "out/d");
      zvtest::writeFile(out + "/d/old", "kept", 0644);
      zvtest::writeFile(tmp / "in.kvap", row.archive);
      int errFd = open((tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(errFd, 0);
      std::string wrap;
      if (*refusal) {
        wrap = "env ASAN_OPTIONS=detect_leaks=0 ";
        for (const std::string &word : kvt::withoutOpenat2(tmp / "strace.log", refusal)) wrap += "'" + word + "' ";
      }
      int st = shellKvap(out, tmp / "in.kvap", errFd,
                         "ulimit -n " + std::to_string(limit) + " || exit 97; exec " + wrap + "\"$K\" " +
                             row.flags);
      close(errFd);
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
      EXPECT_EQ(zvtest::readFile(tmp / "err"), row.err);
      EXPECT_EQ(kvt::tree(out), (Tree{{"d", kvt::dir()}, {"d/old", reg("kept", 0644)}}));
    }
  }
}

// The index among `call`'s calls in an strace log of the first one that
// `pick` accepts (1-based, as inject's when= counts), or 0.
int callIndex(const std::string &log, const std::string &call,
              const std::function<bool(const std::string &)> &pick) {
  std::istringstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    size_t at = line.find(call + "(");
    if (at == std::string::npos || (at > 0 && line[at - 1] != ' ')) continue;
    n++;
    if (pick(line)) return n;
  }
  return 0;
}

// One system call failed where only the kernel fails it: the close of the
// new file, the mode set on it, a read of the archive. The entry is
// removed with the directories made for it, and the reason is the
// system's.
TEST(Injected, FailureRemovesTheEntry) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/strace to inject with";
  const std::string body(10000, 'z');
  const std::string archive = w::header(true) + w::file("top", "kept", true, 0644) +
                              w::file("a/b/f", body, true, 0640) + w::end();
  struct Row {
    const char *name;
    const char *trace;  // traced in a first run to find the call
    const char *call;
    std::function<int(const std::string &log)> which;
    const char *error;
    const char *err;
  };
  const std::vector<Row> rows = {
      {"CloseOfTheFile", "openat,close", "close",
       [](const std::string &log) {
         // The close of the new file's descriptor, after its create.
         std::istringstream in(log);
         std::string line, fd;
         int n = 0;
         while (std::getline(in, line)) {
           if (fd.empty() && line.find("\"f\", O_WRONLY") != std::string::npos)
             fd = line.substr(line.rfind("= ") + 2);
           if (line.find("close(") == std::string::npos) continue;
           n++;
           if (!fd.empty() && line.find("close(" + fd + ")") != std::string::npos) return n;
         }
         return 0;
       },
       "EIO", "../kvap:822: a/b/f: Input/output error\n"},
      // The mode set on a/b/f (0640): a file made with the bits asked for
      // (top's 0644 under umask 022) is not given them again.
      {"ModeOfTheFile", "openat,openat2,fchmod", "fchmod",
       [](const std::string &log) {
         std::istringstream in(log);
         std::string line, fd;
         int n = 0;
         while (std::getline(in, line)) {
           if (fd.empty() && line.find("= -1") == std::string::npos &&
               (line.find("\"f\", O_WRONLY") != std::string::npos ||
                line.find("\"a/b/f\", {flags=O_WRONLY") != std::string::npos))
             fd = line.substr(line.rfind("= ") + 2);
           if (line.find("fchmod(") == std::string::npos) continue;
           n++;
           if (!fd.empty() && line.find("fchmod(" + fd + ",") != std::string::npos) return n;
         }
         return 0;
       },
       "EPERM", "../kvap:822: a/b/f: Operation not permitted\n"},
      // The header, the entry's name and kind, then top's body and
      // fields, then a/b/f's name and kind: the fifth read is its body.
      {"ReadOfTheBody", "read", "read",
       [](const std::string &log) {
         int zero = 0;
         return callIndex(log, "read", [&](const std::string &l) {
           return l.find("read(0,") != std::string::npos && ++zero == 5;
         });
       },
       "EIO", "../kvap:812: a/b/f: Input/output error\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    zvtest::TempDir tmp;
    std::string out = kvt::freshDir(tmp, "out");
    zvtest::writeFile(tmp / "in.kvap", archive);
    zvtest::RunOptions o;
    o.cwd = kvt::freshDir(tmp, "dry");
    o.stdinFile = tmp / "in.kvap";
    o.setEnv["ASAN_OPTIONS"] = "detect_leaks=0";
    std::string kvap = zvtest::binPath("kvap");
    auto dry = zvtest::run({"/usr/bin/strace", "-f", "-qq", "-o", tmp / "trace.log", "-e",
                            std::string("trace=") + row.trace, kvap, "-iqm"},
                           o);
    ASSERT_EQ(dry.exitCode(), 0) << dry.err;
    int when = row.which(zvtest::readFile(tmp / "trace.log"));
    ASSERT_GT(when, 0) << zvtest::readFile(tmp / "trace.log");
    o.cwd = out;
    auto r = zvtest::run({"/usr/bin/strace", "-f", "-qq", "-o", tmp / "inject.log", "-e",
                          std::string("trace=") + row.call, "-e",
                          std::string("inject=") + row.call + ":error=" + row.error +
                              ":when=" + std::to_string(when),
                          kvap, "-iqm"},
                         o);
    EXPECT_EQ(r.exitCode(), 1) << r.err;
    EXPECT_EQ(r.err, row.err);
    EXPECT_NE(zvtest::readFile(tmp / "inject.log").find("INJECTED"), std::string::npos);
    EXPECT_EQ(kvt::tree(out), (Tree{{"top", reg("kept", 0644)}}));
  }
}

// The new file's identity cannot be taken (its fstat failed, held long
// enough for another process to act): meanwhile its directory was moved
// out of the tree and another directory put at the name, holding another
// process's file of the entry's name. The failed entry never removes that
// file: the new one is removed only in the directory it was made in, and
// otherwise stays where its directory went, empty.
TEST(Injected, AFileOfUnknownIdentityNeverCostsAnotherProcessItsFile) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/strace to inject with";
  const std::string archive =
      w::header(false) + w::file("d/g", "gee", false) + w::file("d/f", "hello", false) + w::end();
  for (const char *refusal : {"", "ENOSYS"}) {
    SCOPED_TRACE(*refusal ? "openat2 hidden" : "with openat2");
    zvtest::TempDir tmp;
    std::string out = kvt::freshDir(tmp, "out");
    zvtest::writeFile(tmp / "in.kvap", archive);
    zvtest::RunOptions o;
    o.cwd = kvt::freshDir(tmp, "dry");
    o.stdinFile = tmp / "in.kvap";
    o.setEnv["ASAN_OPTIONS"] = "detect_leaks=0";
    std::vector<std::string> hide;
    if (*refusal) hide = {"-e", std::string("inject=openat2:error=") + refusal};
    auto strace = [&](const std::string &log, const std::string &trace, const std::vector<std::string> &more) {
      std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-o", log, "-e", "trace=" + trace};
      argv.insert(argv.end(), hide.begin(), hide.end());
      argv.insert(argv.end(), more.begin(), more.end());
      argv.push_back(zvtest::binPath("kvap"));
      argv.push_back("-i");
      return zvtest::run(argv, o);
    };
    auto dry = strace(tmp / "trace.log", "openat,openat2,fstat,newfstatat", {});
    ASSERT_EQ(dry.exitCode(), 0) << dry.err;
    // The status call on d/f's descriptor right after its create.
    std::string call, fd;
    int when = 0;
    {
      std::istringstream in(zvtest::readFile(tmp / "trace.log"));
      std::string line;
      std::map<std::string, int> seen;
      while (std::getline(in, line) && when == 0) {
        if (fd.empty()) {
          if (line.find("= -1") == std::string::npos &&
              (line.find("\"f\", O_WRONLY") != std::string::npos ||
               line.find("\"d/f\", {flags=O_WRONLY") != std::string::npos))
            fd = line.substr(line.rfind("= ") + 2);
          for (const char *c : {"fstat(", "newfstatat("})
            if (line.find(std::string(" ") + c) != std::string::npos) seen[c]++;
          continue;
        }
        for (const char *c : {"fstat(", "newfstatat("}) {
          if (line.find(std::string(" ") + c) == std::string::npos) continue;
          seen[c]++;
          if (line.find(c + fd + ",") != std::string::npos) {
            call = std::string(c, strlen(c) - 1);
            when = seen[c];
          }
        }
      }
    }
    ASSERT_GT(when, 0) << zvtest::readFile(tmp / "trace.log");
    o.cwd = out;
    std::string moved = tmp / "moved";
    std::atomic<bool> stop{false}, acted{false};
    std::thread other([&] {
      struct stat st;
      while (!stop.load() && lstat((out + "/d/f").c_str(), &st) != 0) usleep(1000);
      if (stop.load()) return;
      acted = rename((out + "/d").c_str(), moved.c_str()) == 0 && mkdir((out + "/d").c_str(), 0755) == 0;
      if (acted) zvtest::writeFile(out + "/d/f", "theirs", 0600);
    });
    // Injection acts on traced calls only: openat2 too, where it is hidden.
    auto r = strace(tmp / "inject.log", call + (*refusal ? ",openat2" : ""),
                    {"-e", "inject=" + call + ":error=ENOMEM:delay_enter=500000:when=" + std::to_string(when)});
    stop = true;
    other.join();
    ASSERT_TRUE(acted.load()) << "the other process did not act";
    EXPECT_NE(zvtest::readFile(tmp / "inject.log").find("INJECTED"), std::string::npos);
    EXPECT_EQ(r.exitCode(), 1) << r.err;
    EXPECT_EQ(r.err, "d/g\n../kvap:802: d/f: Cannot allocate memory\n");
    EXPECT_EQ(kvt::tree(out), (Tree{{"d", kvt::dir()}, {"d/f", reg("theirs", 0600)}}));
    Tree there = kvt::tree(moved);
    auto f = there.find("f");
    if (f != there.end()) {
      EXPECT_EQ(f->second.data, "");
      there.erase(f);
    }
    EXPECT_EQ(there, (Tree{{"g", reg("gee")}}));
  }
}

}  // namespace
