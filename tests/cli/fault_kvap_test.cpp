// kvap when the file system fails it: a disk that fills up inside a file or
// runs out of inodes, a target it may not write, a parent that is a
// regular file, and a run killed in the middle of the stream. Each ends
// with the exact report and status, the file in progress removed (or, when
// killed, at most that file incomplete), the earlier files intact.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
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
// complete, the one in progress holds at most what was fed, nothing else
// appears, and what lay beside the tree is untouched.
TEST(Killed, MidStream) {
  const std::string body(5 * 4096, 'x');
  const size_t fed = 3 * 4096;
  for (int sig : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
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
    std::string big = w::file("d/c", body, true, 0644);
    std::string feed = start + big.substr(0, big.size() - body.size() - 13) +
                       body.substr(0, fed);
    ASSERT_EQ(write(f.in, feed.data(), feed.size()), static_cast<ssize_t>(feed.size()));
    bool reached = waitFor([&] { return flt::fileSize(out + "/d/c") == static_cast<off_t>(fed); });
    EXPECT_TRUE(reached) << "kvap did not write the fed part of d/c";
    ASSERT_EQ(kill(f.pid, sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(f.pid, &status, 0), f.pid);
    close(f.in);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_EQ(zvtest::readFile(tmp / "err"), "a\nl\nd/b\n");

    Tree got = kvt::tree(out);
    if (got.count("d/c")) {
      const std::string &part = got["d/c"].data;
      EXPECT_LE(part.size(), fed);
      EXPECT_EQ(part, body.substr(0, part.size()));
      got.erase("d/c");
    }
    EXPECT_EQ(got, (Tree{{"a", reg(kA, 0640)},
                         {"l", lnk("a")},
                         {"d", kvt::dir()},
                         {"d/b", reg(kB, 0600)},
                         {"old", reg("was here", 0644)}}));
    EXPECT_EQ(kvt::tree(side), sideBefore);
  }
}

}  // namespace
