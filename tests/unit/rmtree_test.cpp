// rmtree on real trees: what goes, what stays, and what it says.
#include "utils/rmtree.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "tests/support/child.h"

namespace fs = std::filesystem;

namespace {

using zvtest::ChildResult;
using zvtest::exitStatus;
using zvtest::runInChild;
using zvtest::TempDir;

constexpr uid_t kNobody = 65534;

bool present(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// A tree outside the one removed, that links from inside point to.
void makeOutside(const TempDir &t) {
  fs::create_directories(t / "outside/deep");
  zvtest::writeFile(t / "outside/keep.txt", "kept");
  zvtest::writeFile(t / "outside/deep/also", "kept too", 0600);
}

TEST(Rmtree, Table) {
  struct Row {
    const char *what;
    std::function<void(const TempDir &)> setup;  // makes t/"victim"
    int rc;
    bool gone;
  } rows[] = {
      {"plain file", [](const TempDir &t) { zvtest::writeFile(t / "victim", "x"); }, 0, true},
      {"symbolic link to a directory: the link alone",
       [](const TempDir &t) { fs::create_directory_symlink(t / "outside", t / "victim"); }, 0, true},
      {"dangling symbolic link", [](const TempDir &t) { fs::create_symlink("nowhere", t / "victim"); }, 0, true},
      {"empty directory", [](const TempDir &t) { fs::create_directory(t / "victim"); }, 0, true},
      {"leaf directory of files, some read-only",
       [](const TempDir &t) {
         fs::create_directory(t / "victim");
         zvtest::writeFile(t / "victim/a", "1", 0444);
         zvtest::writeFile(t / "victim/b.txt", "2", 0000);
         zvtest::writeFile(t / "victim/c", "3");
       },
       0, true},
      {"tree holding links to the outside tree, and closed directories",
       [](const TempDir &t) {
         fs::create_directories(t / "victim/x/y/z");
         fs::create_directories(t / "victim/w.d");
         zvtest::writeFile(t / "victim/x/y/z/f", "f");
         zvtest::writeFile(t / "victim/w.d/g", "g");
         fs::create_directory_symlink(t / "outside", t / "victim/a");
         fs::create_directory_symlink(t / "outside/deep", t / "victim/x/y/deep");
         fs::create_symlink(t / "outside/keep.txt", t / "victim/x/k");
         fs::create_symlink("../../outside", t / "victim/w.d/rel");
         chmod((t / "victim/x/y").c_str(), 0000);
         chmod((t / "victim/w.d").c_str(), 0500);
       },
       0, true},
  };
  for (const Row &r : rows) {
    TempDir t;
    makeOutside(t);
    auto before = zvtest::snapshot(t / "outside");
    r.setup(t);
    std::string victim = t / "victim";
    testing::internal::CaptureStderr();
    int rc = rmtree(victim.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << r.what;
    EXPECT_EQ(rc, r.rc) << r.what;
    EXPECT_EQ(present(victim), !r.gone) << r.what;
    EXPECT_EQ(zvtest::snapshot(t / "outside"), before) << r.what;
    EXPECT_EQ(before.size(), 3u);
  }
}

TEST(Rmtree, MissingPath) {
  TempDir t;
  std::string p = t / "missing";
  testing::internal::CaptureStderr();
  int rc = rmtree(p.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "utils/dirs:42: " + p + ": No such file or directory\nrmtree(" + p + ") failed.\n");
  EXPECT_EQ(rc, -1);
}

// An entry whose path does not fit the walk's buffer is reported and left;
// its directory then cannot go, and rmtree says so.
TEST(Rmtree, PathTooLongFailsCleanly) {
  TempDir t;
  std::string dir = t / "victim";
  while (dir.size() < 1000) {
    size_t add = std::min<size_t>(200, 1000 - dir.size() - 1);
    dir += '/';
    dir.append(add, 'n');
  }
  fs::create_directories(dir);
  std::string longName(40, 'L');
  zvtest::writeFile(dir + "/" + longName, "stays");
  zvtest::writeFile(dir + "/short", "goes");
  testing::internal::CaptureStderr();
  int rc = rmtree((t / "victim").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "utils/dirs:95: " + dir + ": File name too long\nrmtree(" + (t / "victim") + ") failed.\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(zvtest::readFile(dir + "/" + longName), "stays");
  EXPECT_FALSE(present(dir + "/short"));
}

// Permission cases need a caller that the permission bits bind: as root,
// the child drops to nobody, and the trees it works on are nobody's.
class RmtreeAsOwner : public testing::Test {
 protected:
  void SetUp() override {
    asRoot_ = geteuid() == 0;
    // The child must be able to reach the trees below the test directory.
    chmod(t_.path().c_str(), 0755);
    if (asRoot_)
      if (std::string why = zvtest::whyNotAsNobody(t_.path()); !why.empty()) GTEST_SKIP() << why;
    fs::create_directory(t_ / "own");
    giveAway(t_ / "own");
  }

  void giveAway(const std::string &p) {
    if (!asRoot_) return;
    ASSERT_EQ(lchown(p.c_str(), kNobody, kNobody), 0) << p;
    for (auto &e : fs::recursive_directory_iterator(p))
      ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
  }

  ChildResult rmtreeInChild(const std::string &p) {
    bool drop = asRoot_;
    return runInChild([drop, p] {
      if (drop && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) return std::string("cannot drop to nobody");
      return "rc " + std::to_string(rmtree(p.c_str()));
    });
  }

  bool asRoot_ = false;
  TempDir t_;
};

TEST_F(RmtreeAsOwner, ClosedDirectoriesAreOpenedAndRemoved) {
  std::string tree = t_ / "own/tree";
  fs::create_directories(tree + "/closed/sub");
  zvtest::writeFile(tree + "/closed/a", "a");
  zvtest::writeFile(tree + "/closed/b.txt", "b", 0400);
  zvtest::writeFile(tree + "/closed/sub/x", "x");
  giveAway(tree);
  chmod((tree + "/closed/sub").c_str(), 0000);
  chmod((tree + "/closed").c_str(), 0000);
  ChildResult res = rmtreeInChild(tree);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.report, "rc 0");
  EXPECT_EQ(res.err, "");
  EXPECT_FALSE(present(tree));
}

TEST_F(RmtreeAsOwner, FileThatCannotBeRemoved) {
  if (!asRoot_) GTEST_SKIP() << "needs root to make a directory the walker cannot write";
  std::string tree = t_ / "own/tree";
  fs::create_directories(tree + "/locked");
  zvtest::writeFile(tree + "/locked/f", "f");
  giveAway(tree);
  // Root's own directory inside nobody's tree: readable, not writable.
  ASSERT_EQ(lchown((tree + "/locked").c_str(), 0, 0), 0);
  ASSERT_EQ(lchown((tree + "/locked/f").c_str(), 0, 0), 0);
  ChildResult res = rmtreeInChild(tree);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.report, "rc 1");
  std::string f = tree + "/locked/f";
  EXPECT_EQ(res.err, "Unable to unlink " + f + ", dir " + tree + "/locked not writable.\n" +
                         "utils/rmtree:39: " + f + ": Permission denied\n" + "rmtree(" + tree + ") failed.\n");
  EXPECT_TRUE(present(f));
}

TEST_F(RmtreeAsOwner, DirectoryThatCannotBeRemoved) {
  if (!asRoot_) GTEST_SKIP() << "needs root to make a parent the caller cannot write";
  // nobody's directory with a file, in a directory of root's.
  fs::create_directories(t_ / "roots/victim");
  zvtest::writeFile(t_ / "roots/victim/f", "f");
  giveAway(t_ / "roots/victim");
  ChildResult res = rmtreeInChild(t_ / "roots/victim");
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.report, "rc 1");
  EXPECT_EQ(res.err, "rmtree(" + (t_ / "roots/victim") + ") failed.\n");
  EXPECT_TRUE(present(t_ / "roots/victim"));
  EXPECT_FALSE(present(t_ / "roots/victim/f"));
}

// --- rmtree_below: emptying a directory through its descriptor ---

// Opens `dir` and empties it with rmtree_below in a child (as nobody when
// `drop`); the report holds the result and whether the descriptor still
// names the same, now empty, directory.
ChildResult belowInChild(const std::string &dir, bool drop) {
  return runInChild([dir, drop] {
    if (drop && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) return std::string("cannot drop");
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open ") + dir;
    int rc = rmtree_below(fd, "TOP");
    struct stat a, b;
    bool same = fstat(fd, &a) == 0 && stat(dir.c_str(), &b) == 0 && a.st_ino == b.st_ino;
    close(fd);
    return "rc " + std::to_string(rc) + (same ? "" : " (descriptor moved)");
  });
}

TEST(RmtreeBelow, EmptiesTheDirectoryAndNothingElse) {
  struct Row {
    const char *what;
    std::function<void(const TempDir &)> setup;  // fills t/"dir"
  } rows[] = {
      {"already empty", [](const TempDir &) {}},
      {"files of every mode",
       [](const TempDir &t) {
         zvtest::writeFile(t / "dir/a", "1", 0444);
         zvtest::writeFile(t / "dir/.hidden", "2", 0000);
         zvtest::writeFile(t / "dir/..dots", "3");
       }},
      {"nested directories, one closed",
       [](const TempDir &t) {
         fs::create_directories(t / "dir/x/y/z");
         zvtest::writeFile(t / "dir/x/y/z/f", "f");
         zvtest::writeFile(t / "dir/x/g", "g");
         chmod((t / "dir/x/y").c_str(), 0000);
       }},
      {"links to the outside, a file and a directory, and a dangling one",
       [](const TempDir &t) {
         fs::create_directory_symlink(t / "outside", t / "dir/todir");
         fs::create_symlink(t / "outside/keep.txt", t / "dir/tofile");
         fs::create_symlink("nowhere", t / "dir/dangling");
         fs::create_directories(t / "dir/sub");
         fs::create_directory_symlink("../../outside/deep", t / "dir/sub/up");
       }},
      {"a fifo and a hard link to the outside",
       [](const TempDir &t) {
         ASSERT_EQ(mkfifo((t / "dir/fifo").c_str(), 0600), 0);
         fs::create_hard_link(t / "outside/keep.txt", t / "dir/hard");
       }},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    TempDir t;
    makeOutside(t);
    fs::create_directory(t / "dir");
    r.setup(t);
    auto outside = zvtest::snapshot(t / "outside");
    ChildResult res = belowInChild(t / "dir", false);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.report, "rc 0");
    EXPECT_EQ(res.err, "");
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(t / "dir")));
    EXPECT_TRUE(fs::is_empty(t / "dir"));
    EXPECT_EQ(zvtest::snapshot(t / "outside"), outside);
  }
}

// What cannot be removed is named below the given top and the rest goes.
TEST_F(RmtreeAsOwner, BelowReportsWhatStaysAndGoesOn) {
  if (!asRoot_) GTEST_SKIP() << "needs root to make a directory the caller cannot write";
  std::string dir = t_ / "own/dir";
  fs::create_directories(dir + "/locked");
  zvtest::writeFile(dir + "/locked/f", "f");
  zvtest::writeFile(dir + "/z-other", "o");
  giveAway(dir);
  ASSERT_EQ(lchown((dir + "/locked").c_str(), 0, 0), 0);
  ASSERT_EQ(lchown((dir + "/locked/f").c_str(), 0, 0), 0);
  ChildResult res = belowInChild(dir, true);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.report, "rc 1");
  EXPECT_EQ(res.err, "utils/rmtree:113: TOP/locked/f: Permission denied\n"
                     "utils/rmtree:90: TOP/locked: Directory not empty\n");
  EXPECT_TRUE(present(dir + "/locked/f"));
  EXPECT_FALSE(present(dir + "/z-other"));
}

// What stays deep in a tree whose paths pass the path limit below the top
// is named by its whole path.
TEST_F(RmtreeAsOwner, BelowNamesWhatStaysByItsWholePath) {
  if (!asRoot_) GTEST_SKIP() << "needs root to make a file the caller cannot remove";
  const std::string dir = t_ / "own/dir";
  std::string rel;
  for (int i = 0; i < 12; i++) {
    rel += '/';
    rel += std::to_string(i);
    rel.append(150, 'n');
  }
  fs::create_directories(dir + rel);
  zvtest::writeFile(dir + rel + "/f", "f");
  giveAway(dir);
  ASSERT_EQ(lchown((dir + rel).c_str(), 0, 0), 0);
  ASSERT_EQ(lchown((dir + rel + "/f").c_str(), 0, 0), 0);
  ChildResult res = belowInChild(dir, true);
  EXPECT_EQ(res.report, "rc 1");
  const std::string last = rel.substr(0, rel.rfind('/'));
  EXPECT_EQ(res.err.substr(0, res.err.find('\n') + 1), "utils/rmtree:113: TOP" + rel + "/f: Permission denied\n");
  EXPECT_NE(res.err.find("utils/rmtree:90: TOP" + last + ": Directory not empty\n"), std::string::npos) << res.err;
}

// Directories a product left without some of their owner's bits: one
// that can be listed but not written (0555, 0500) or written but not
// searched (0600) gets them before it is listed, so everything goes in
// one pass, without a report.
TEST_F(RmtreeAsOwner, BelowGivesEveryDirectoryItsOwnerBitsFirst) {
  std::string dir = t_ / "own/dir";
  for (const char *m : {"0555", "0500", "0600", "0000", "0300"}) {
    std::string d = dir + "/cache" + m;
    fs::create_directories(d + "/sub");
    zvtest::writeFile(d + "/f", "f", 0444);
    zvtest::writeFile(d + "/sub/g", "g", 0444);
  }
  giveAway(dir);
  for (const char *m : {"0555", "0500", "0600", "0000", "0300"}) {
    std::string d = dir + "/cache" + m;
    ASSERT_EQ(chmod((d + "/sub").c_str(), 0500), 0);
    ASSERT_EQ(chmod(d.c_str(), static_cast<mode_t>(std::stoi(m, nullptr, 8))), 0);
  }
  ChildResult res = belowInChild(dir, asRoot_);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.report, "rc 0");
  EXPECT_EQ(res.err, "");
  EXPECT_TRUE(fs::is_empty(dir));
}

// The top itself closed for writing (a product that made its temporary
// directory read-only): it gets its owner's bits like the rest.
TEST_F(RmtreeAsOwner, BelowGivesTheTopItsOwnerBitsFirst) {
  std::string dir = t_ / "own/dir";
  fs::create_directories(dir + "/sub");
  zvtest::writeFile(dir + "/f", "f", 0444);
  zvtest::writeFile(dir + "/sub/g", "g", 0444);
  giveAway(dir);
  ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
  ChildResult res = belowInChild(dir, asRoot_);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.report, "rc 0");
  EXPECT_EQ(res.err, "");
  EXPECT_TRUE(fs::is_empty(dir));
}

// A tree far deeper than the descriptors left to the process: 200 levels
// with a file at each, emptied at a limit of the lowest free descriptor
// plus two.
TEST(RmtreeBelow, DeepTreeAtALowLimitOnOpenFiles) {
  TempDir t;
  std::string d = t / "dir";
  fs::create_directory(d);
  std::string at = d;
  for (int i = 0; i < 200; i++) {
    at += "/d";
    ASSERT_EQ(mkdir(at.c_str(), 0755), 0) << at;
    zvtest::writeFile(at + "/f", "f", 0444);
  }
  // Some levels closed for writing: the walk gives them their bits first.
  at = d;
  for (int i = 0; i < 200; i++) {
    at += "/d";
    if (i % 7 == 3) {
      ASSERT_EQ(chmod(at.c_str(), 0500), 0);
    }
  }
  ChildResult res = runInChild([d] {
    int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open ") + d;
    int low = dup(0);
    if (low < 0) return std::string("no descriptor free");
    close(low);
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("getrlimit");
    rl.rlim_cur = static_cast<rlim_t>(low + 2);
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("setrlimit");
    return "rc " + std::to_string(rmtree_below(fd, "TOP"));
  });
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.report, "rc 0");
  EXPECT_EQ(res.err, "");
  EXPECT_TRUE(fs::is_empty(d));
}

// A directory of the tree renamed out of it and back while the tree is
// emptied, next to outside directories with the names of its siblings:
// the walk, which comes back to a directory through "..", must notice that
// ".." is now another directory and stop there, never going on with the
// siblings' names in the outside one.
TEST(RmtreeBelow, RenamesDuringTheWalkNeverLeadOutside) {
  int stopped = 0;
  for (int round = 0; round < 40; round++) {
    SCOPED_TRACE(round);
    TempDir t;
    const std::string d = t / "dir", decoys = t / "outside";
    for (int i = 0; i < 30; i++) {
      const std::string b = "/b" + std::to_string(i);
      fs::create_directories(d + "/a" + b + "/c");
      zvtest::writeFile(d + "/a" + b + "/c/f", "f");
      if (i == 3) {
        // Long enough to empty that the mover often has it outside.
        for (int k = 0; k < 300; k++) zvtest::writeFile(d + "/a" + b + "/g" + std::to_string(k), "g");
      } else {
        fs::create_directories(decoys + b);
        zvtest::writeFile(decoys + b + "/keep", "kept");
      }
    }
    const std::string from = d + "/a/b3", to = decoys + "/b3";
    pid_t mover = fork();
    ASSERT_GE(mover, 0);
    if (mover == 0) {
      // Once the walk has removed "a" (emptied while b3 was out), b3 stays
      // outside.
      for (int i = 0; i < 3000; i++) {
        if (rename(from.c_str(), to.c_str()) == 0 && rename(to.c_str(), from.c_str()) != 0) break;
      }
      _exit(0);
    }
    ChildResult res = runInChild([d] {
      int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return std::string("cannot open ") + d;
      return "rc " + std::to_string(rmtree_below(fd, "TOP"));
    });
    int st = 0;
    ASSERT_EQ(waitpid(mover, &st, 0), mover);
    EXPECT_EQ(res.status, 0);
    if (res.report == "rc 1") {
      // Stopped where it came back to another directory, or a directory
      // that filled again after it was listed stayed.
      if (res.err.find("TOP/a/b3: moved out of its directory while it was removed\n") != std::string::npos) stopped++;
    } else {
      EXPECT_EQ(res.report, "rc 0");
      EXPECT_EQ(res.err, "");
    }
    for (int i = 0; i < 30; i++) {
      if (i == 3) continue;
      const std::string keep = decoys + "/b" + std::to_string(i) + "/keep";
      EXPECT_TRUE(present(keep)) << keep << " was removed; " << res.err;
    }
  }
  std::cout << "removals stopped by a move: " << stopped << " of 40\n";
}

// `count` subdirectories of `dir` with names of 250 bytes, each holding a
// file: some 3 MB of names for 12,000.
void makeWide(const std::string &dir, int count) {
  for (int i = 0; i < count; i++) {
    std::string name = std::to_string(100000 + i);
    name += std::string(250 - name.size(), 'w');
    ASSERT_EQ(mkdir((dir + "/" + name).c_str(), 0755), 0);
    zvtest::writeFile(dir + "/" + name + "/f", "f");
  }
}

// Emptying a directory of 12,000 subdirectories with the longest names
// (and 2,000 files) takes no more memory than a narrow one: the peak resident size of the
// child, reset before the removal, grows by far less than the names' 3 MB
// (the installer removes its temporary directory in under 8 MiB).
TEST(RmtreeBelow, WideDirectoryInBoundedMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's shadow memory makes resident sizes meaningless";
#endif
  TempDir t;
  const std::string d = t / "dir";
  fs::create_directory(d);
  makeWide(d, 12000);
  // Files between them, more than one listing buffer holds.
  for (int i = 0; i < 2000; i++) zvtest::writeFile(d + "/" + std::to_string(i) + std::string(200, 'p'), "p");
  fs::create_directories(d + "/100005" + std::string(244, 'w') + "/deeper/still");
  zvtest::writeFile(d + "/100005" + std::string(244, 'w') + "/deeper/still/g", "g");
  ChildResult res = runInChild([d] {
    int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open ") + d;
    if (!zvtest::resetPeakMemory()) return std::string("clear_refs");
    const long before = zvtest::statusKiB("VmHWM");
    const int rc = rmtree_below(fd, "TOP");
    const long after = zvtest::statusKiB("VmHWM");
    if (before < 0 || after < 0) return std::string("no VmHWM");
    return "rc " + std::to_string(rc) + (after - before < 1024 ? "" : ", grew by " + std::to_string(after - before) + " KiB");
  });
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.report, "rc 0");
  EXPECT_EQ(res.err, "");
  EXPECT_TRUE(fs::is_empty(d));
}

// In a directory too wide to be emptied from one listing, what cannot be
// removed is reported once, however often the directory is listed again,
// and everything else goes.
TEST_F(RmtreeAsOwner, BelowReportsWhatStaysOnceInAWideDirectory) {
  if (!asRoot_) GTEST_SKIP() << "needs root to make directories the caller cannot write";
  const std::string dir = t_ / "own/dir";
  fs::create_directories(dir);
  makeWide(dir, 3000);
  const std::string a = "100007" + std::string(244, 'w'), b = "102999" + std::string(244, 'w');
  giveAway(dir);
  // Two of them root's, with a file that must stay, and a file of root's
  // in a directory of root's at the top.
  for (const std::string &n : {a, b}) {
    ASSERT_EQ(lchown((dir + "/" + n).c_str(), 0, 0), 0);
    ASSERT_EQ(lchown((dir + "/" + n + "/f").c_str(), 0, 0), 0);
  }
  ChildResult res = belowInChild(dir, true);
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.report, "rc 1");
  std::multiset<std::string> lines;
  std::istringstream in(res.err);
  for (std::string l; std::getline(in, l);) lines.insert(l);
  EXPECT_EQ(lines, (std::multiset<std::string>{
                       "utils/rmtree:113: TOP/" + a + "/f: Permission denied",
                       "utils/rmtree:90: TOP/" + a + ": Directory not empty",
                       "utils/rmtree:113: TOP/" + b + "/f: Permission denied",
                       "utils/rmtree:90: TOP/" + b + ": Directory not empty",
                   }));
  std::set<std::string> left;
  for (auto &e : fs::directory_iterator(dir)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{a, b}));
}

// A file system mounted inside the tree (a tmpfs, or a bind mount of a
// directory of the same file system) is not the tree's: its files stay,
// the mount point and the directories above it stay, and the rest goes.
// Mounted in a mount namespace of the child's own, so nothing outlives it.
TEST(RmtreeBelow, MountedFileSystemsAreNotEntered) {
  for (bool bind : {false, true}) {
    SCOPED_TRACE(bind ? "bind mount" : "tmpfs");
    TempDir t;
    const std::string d = t / "dir", src = t / "src";
    fs::create_directories(d + "/a/mnt");
    fs::create_directories(d + "/b");
    zvtest::writeFile(d + "/a/f", "f");
    zvtest::writeFile(d + "/b/g", "g");
    fs::create_directories(src);
    zvtest::writeFile(src + "/kept", "kept");
    ChildResult res = runInChild([d, src, bind]() -> std::string {
      if (unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace: " + std::string(strerror(errno));
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount private";
      const std::string m = d + "/a/mnt";
      if (bind ? mount(src.c_str(), m.c_str(), nullptr, MS_BIND, nullptr) != 0
               : mount("tmpfs", m.c_str(), "tmpfs", 0, "size=64k") != 0)
        return "skip: cannot mount: " + std::string(strerror(errno));
      if (!bind) {
        int f = open((m + "/kept").c_str(), O_WRONLY | O_CREAT, 0644);
        if (f < 0 || write(f, "kept", 4) != 4 || close(f) != 0) return std::string("write in the tmpfs");
      }
      int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return "cannot open " + d;
      std::string r = "rc " + std::to_string(rmtree_below(fd, "TOP"));
      struct stat st;
      if (stat((m + "/kept").c_str(), &st) != 0) r += ", the mounted file went";
      if (stat((d + "/b").c_str(), &st) == 0 || stat((d + "/a/f").c_str(), &st) == 0) r += ", the tree stayed";
      return r;
    });
    if (res.report.rfind("skip: ", 0) == 0) GTEST_SKIP() << res.report.substr(6);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.report, "rc 1");
    EXPECT_EQ(res.err, "utils/rmtree:223: TOP/a/mnt: a file system is mounted there; it is left as it is\n"
                       "utils/rmtree:90: TOP/a: Directory not empty\n");
    EXPECT_EQ(zvtest::readFile(src + "/kept"), "kept");
  }
}

TEST(RmtreeBelow, BadDescriptorIsReported) {
  ChildResult res = runInChild([] { return "rc " + std::to_string(rmtree_below(-1, "TOP")); });
  EXPECT_EQ(res.report, "rc -1");
  EXPECT_EQ(res.err, "utils/rmtree:129: TOP: Bad file descriptor\n");
}

}  // namespace
