// mkinstaller --stamp, the build's packing step: any change of the tree
// that a pack would see repacks, whatever it does to modification times;
// an unchanged tree leaves OUT alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/image.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using zvtest::readFile;
using zvtest::RunResult;
using zvtest::TempDir;
using zvtest::writeFile;

namespace {

// Identity of a file for telling whether OUT was written again. The change time is used because
// utimensat cannot set it, so even a rewrite that kept the inode and restored the modification
// time would show. The inode number covers a replacement by a new file.
struct Ident {
  ino_t ino;
  struct timespec ctime;
  bool operator==(const Ident &o) const {
    return ino == o.ino && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

Ident ident(const std::string &p) {
  // Zeroed first, so a failed lstat records a test failure and still returns a defined value. A
  // symbolic link at the path is examined itself, not followed.
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return {st.st_ino, st.st_ctim};
}

// Sets a file's modification time back to that of `like`.
void sameMtime(const std::string &p, const std::string &like) {
  struct stat st {};
  ASSERT_EQ(stat(like.c_str(), &st), 0);
  // utimensat takes the access time first, then the modification time, so both are copied at
  // nanosecond precision. The call itself moves the change time of the target to now.
  struct timespec ts[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// "MODE PATH" of the --list line of `path`, "" when it is not listed.
std::string entryLine(const std::string &list, const std::string &path) {
  // The leading space and the trailing newline pin the match to a whole path at the end of a line:
  // looking for "zorvane/a" does not hit "zorvane/ab".
  size_t at = list.find(" " + path + "\n");
  if (at == std::string::npos) return "";
  size_t start = list.rfind('\n', at);
  // No newline before the match means it is on the first line, which starts at 0.
  start = start == std::string::npos ? 0 : start + 1;
  // Only lines that start with "file " count, so an entry of another kind gives "" too. The four
  // characters after that prefix are the mode: "file 0600 zorvane/lib/a" becomes "0600
  // zorvane/lib/a".
  if (list.compare(start, 5, "file ") != 0) return "";
  return list.substr(start + 5, 4) + " " + path;
}

// Runs mkinstaller with the same stamp, tree and output paths each time, so two calls on one
// TempDir differ only in `extra` and in what the test did to the files between them.
RunResult stamped(const TempDir &t, const std::vector<std::string> &extra = {}) {
  std::vector<std::string> argv{zvtest::binPath("mkinstaller"), "-q"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"--stamp", t / "stamp", t / "tree", t / "inst"});
  return zvtest::run(argv);
}

// Each row packs a fresh tree, applies one change, runs again and compares the identity of the
// installer before and after. A third run then shows that the stamp was brought up to date.
TEST(MkinstallerStamp, EveryChangeRepacksAndNoChangeDoesNot) {
  struct Row {
    const char *what;
    std::function<void(const TempDir &)> change;
    bool repack;
    const char *listed;  // "MODE PATH" of an entry --list shows afterwards ("" for none)
  } rows[] = {
      {"nothing", [](const TempDir &) {}, false, ""},
      {"the tree read (atime only)", [](const TempDir &t) { (void)readFile(t / "tree/lib/a"); }, false, ""},
      {"chmod of a file", [](const TempDir &t) { chmod((t / "tree/lib/a").c_str(), 0600); }, true,
       "0600 zorvane/lib/a"},
      {"cp -p of other contents, same size and time",
       [](const TempDir &t) {
         // Four bytes, like the "AAAA" it replaces, and given the same modification time, so
         // neither size nor time betrays the change. cp writes into the existing file, which keeps
         // its inode as well.
         writeFile(t / "new", "BBBB", 0644);
         sameMtime(t / "new", t / "tree/lib/a");
         RunResult r = zvtest::run({"cp", "-p", t / "new", t / "tree/lib/a"});
         EXPECT_EQ(r.exitCode(), 0) << r.err;
       },
       true, ""},
      {"contents rewritten in place, time put back",
       [](const TempDir &t) {
         writeFile(t / "tree/lib/old", "time");
         sameMtime(t / "tree/lib/old", t / "tree/lib/a");
         fs::remove(t / "tree/lib/old");
         fs::copy_file(t / "tree/lib/a", t / "saved");
         writeFile(t / "tree/lib/a", "CCCC", 0644);
         sameMtime(t / "tree/lib/a", t / "saved");
       },
       true, ""},
      {"a new file", [](const TempDir &t) { writeFile(t / "tree/lib/b", "b", 0644); }, true,
       "0644 zorvane/lib/b"},
      {"a removed file", [](const TempDir &t) { fs::remove(t / "tree/share/c"); }, true, ""},
      {"a renamed file, times kept",
       [](const TempDir &t) { fs::rename(t / "tree/share/c", t / "tree/share/d"); }, true,
       "0644 zorvane/share/d"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    TempDir t;
    fs::create_directories(t / "tree/lib");
    fs::create_directories(t / "tree/share");
    writeFile(t / "tree/zv", "#!/bin/sh\n", 0755);
    writeFile(t / "tree/lib/a", "AAAA", 0644);
    writeFile(t / "tree/share/c", "c", 0644);
    writeFile(t / "tree/share/e", "e", 0644);
    // Directory modes are set outright, since create_directories leaves them subject to the umask.
    for (const char *d : {"tree", "tree/lib", "tree/share"}) chmod((t / d).c_str(), 0755);
    RunResult first = stamped(t);
    ASSERT_EQ(first.exitCode(), 0) << first.err;
    ASSERT_TRUE(fs::exists(t / "stamp"));
    // Taken before the change and after the first pack, so a difference later can only come from
    // the second run.
    Ident before = ident(t / "inst");
    r.change(t);
    RunResult again = stamped(t);
    ASSERT_EQ(again.exitCode(), 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(!(ident(t / "inst") == before), r.repack);
    RunResult list = zvtest::run({zvtest::binPath("mkinstaller"), "--list", t / "inst"});
    ASSERT_EQ(list.exitCode(), 0) << list.err;
    if (*r.listed) {
      // The mode is four digits and a space, so substr(5) leaves the path: "0600 zorvane/lib/a"
      // gives "zorvane/lib/a".
      std::string want = r.listed;
      EXPECT_EQ(entryLine(list.out, want.substr(5)), want) << list.out;
    }
    // In this row the listing would look the same with the old contents, so the file is extracted
    // to prove the new bytes were packed.
    if (std::string(r.what).rfind("cp -p", 0) == 0) {
      RunResult x = zvtest::run({zvtest::binPath("mkinstaller"), "--extract", t / "inst", t / "x"});
      ASSERT_EQ(x.exitCode(), 0) << x.err;
      EXPECT_EQ(readFile(t / "x/zorvane/lib/a"), "BBBB");
    }
    // Once repacked, the next run has nothing to do.
    Ident after = ident(t / "inst");
    ASSERT_EQ(stamped(t).exitCode(), 0);
    EXPECT_TRUE(ident(t / "inst") == after);
  }
}

TEST(MkinstallerStamp, OutOptionsAndInputsCount) {
  TempDir t;
  fs::create_directories(t / "tree");
  writeFile(t / "tree/zv", "#!/bin/sh\n", 0755);
  chmod((t / "tree").c_str(), 0755);
  ASSERT_EQ(stamped(t).exitCode(), 0);
  // OUT removed, or replaced by something else: packed again.
  fs::remove(t / "inst");
  ASSERT_EQ(stamped(t).exitCode(), 0);
  ASSERT_TRUE(fs::exists(t / "inst"));
  Ident one = ident(t / "inst");
  writeFile(t / "inst", "not an installer", 0755);
  ASSERT_EQ(stamped(t).exitCode(), 0);
  // The identity alone would differ just from the overwriting above, so --check is what shows that
  // a real installer is back.
  RunResult check = zvtest::run({zvtest::binPath("mkinstaller"), "--check", t / "inst"});
  EXPECT_EQ(check.exitCode(), 0) << check.err;
  // Another level is another installer.
  Ident two = ident(t / "inst");
  EXPECT_FALSE(two == one);
  ASSERT_EQ(stamped(t, {"-1"}).exitCode(), 0);
  EXPECT_FALSE(ident(t / "inst") == two);
  // Another kvap (a copy: another inode) repacks.
  Ident three = ident(t / "inst");
  fs::copy_file(zvtest::binPath("kvap"), t / "kvap");
  // The level stays at -1, so the kvap is the only thing that differs from the run before.
  ASSERT_EQ(stamped(t, {"-1", "--kvap", t / "kvap"}).exitCode(), 0);
  Ident four = ident(t / "inst");
  EXPECT_FALSE(four == three);
  ASSERT_EQ(stamped(t, {"-1", "--kvap", t / "kvap"}).exitCode(), 0);
  EXPECT_TRUE(ident(t / "inst") == four);
  // Only the mode changes here, not the bytes or the path, and that is enough to repack.
  chmod((t / "kvap").c_str(), 0700);
  ASSERT_EQ(stamped(t, {"-1", "--kvap", t / "kvap"}).exitCode(), 0);
  EXPECT_FALSE(ident(t / "inst") == four);
}

// A tree named through a symbolic link (a "current" link to the staged
// release) is the directory it leads to: a change there repacks, and so
// does the link pointed elsewhere.
TEST(MkinstallerStamp, TreeThroughASymbolicLink) {
  TempDir t;
  for (const char *d : {"one", "two"}) {
    fs::create_directories(t / d);
    writeFile(t / (std::string(d) + "/zv"), "#!/bin/sh\n", 0755);
    // The file holds the name of its directory, so an extracted copy tells which tree was packed.
    writeFile(t / (std::string(d) + "/a"), d, 0644);
    chmod((t / d).c_str(), 0755);
  }
  // The relative target is resolved from the directory holding the link, so "one" means the one
  // created above.
  fs::create_directory_symlink("one", t / "tree");
  ASSERT_EQ(stamped(t).exitCode(), 0);
  Ident before = ident(t / "inst");
  ASSERT_EQ(stamped(t).exitCode(), 0);
  EXPECT_TRUE(ident(t / "inst") == before);
  // Changed by its real path; the link itself stays untouched.
  ASSERT_EQ(chmod((t / "one/a").c_str(), 0600), 0);
  ASSERT_EQ(stamped(t).exitCode(), 0);
  Ident chmodded = ident(t / "inst");
  EXPECT_FALSE(chmodded == before);
  RunResult list = zvtest::run({zvtest::binPath("mkinstaller"), "--list", t / "inst"});
  EXPECT_EQ(entryLine(list.out, "zorvane/a"), "0600 zorvane/a") << list.out;
  // Removes the link only, not the directory it leads to.
  fs::remove(t / "tree");
  fs::create_directory_symlink("two", t / "tree");
  ASSERT_EQ(stamped(t).exitCode(), 0);
  EXPECT_FALSE(ident(t / "inst") == chmodded);
  RunResult x = zvtest::run({zvtest::binPath("mkinstaller"), "--extract", t / "inst", t / "x"});
  ASSERT_EQ(x.exitCode(), 0) << x.err;
  EXPECT_EQ(readFile(t / "x/zorvane/a"), "two");
}

TEST(MkinstallerStamp, RefusalsLeaveNoStamp) {
  TempDir t;
  fs::create_directories(t / "tree");
  chmod((t / "tree").c_str(), 0755);
  writeFile(t / "tree/data", "no zv here", 0644);
  RunResult r = stamped(t);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_FALSE(fs::exists(t / "stamp"));
  EXPECT_FALSE(fs::exists(t / "inst"));
  // A stamp inside the tree would change the tree on every run.
  writeFile(t / "tree/zv", "#!/bin/sh\n", 0755);
  // With zv in place the tree can be packed, so the refusal now comes from the place of the stamp
  // alone.
  RunResult in = zvtest::run({zvtest::binPath("mkinstaller"), "-q", "--stamp", t / "tree/stamp",
                              t / "tree", t / "inst"});
  EXPECT_EQ(in.exitCode(), 1);
  EXPECT_EQ(in.err, "mkinstaller: " + (t / "tree/stamp") + " lies inside the tree " + (t / "tree") +
                        ", which would then carry it: write the stamp elsewhere\n");
  EXPECT_FALSE(fs::exists(t / "inst"));
}

// A stamp named as one of the pack's own files would be written over it
// (the installer made a stamp, kvap overwritten): refused, nothing
// written, the file as it was.
TEST(MkinstallerStamp, StampNamedAsAnotherFileIsRefused) {
  TempDir t;
  fs::create_directories(t / "tree");
  chmod((t / "tree").c_str(), 0755);
  writeFile(t / "tree/zv", "#!/bin/sh\n", 0755);
  const std::string kvap = t / "kvap", stub = t / "stub", dep = t / "dep";
  // Copies are used so that a stamp written over one of them could not damage the built binaries.
  fs::copy_file(zvtest::binPath("kvap"), kvap);
  fs::copy_file(zvtest::binPath("installer-stub"), stub);
  writeFile(t / "inst", "an old installer", 0755);
  writeFile(dep, "old depfile", 0644);
  struct Row {
    std::string stamp, what;
  } rows[] = {
      {t / "inst", "the installer to write"},
      {kvap, "the stub or the kvap packed from"},
      {stub, "the stub or the kvap packed from"},
      {dep, "the depfile"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.stamp);
    const std::string before = readFile(r.stamp);
    // The command is the same for each row except for --stamp, which names one of the other files
    // given on it.
    RunResult res = zvtest::run({zvtest::binPath("mkinstaller"), "-q", "--stub", stub, "--kvap", kvap,
                                 "--depfile", dep, "--stamp", r.stamp, t / "tree", t / "inst"});
    EXPECT_EQ(res.exitCode(), 1);
    EXPECT_EQ(zvtest::firstLine(res.err), "mkinstaller: --stamp " + r.stamp + " is " + r.what +
                                              ": name a stamp file of its own\n");
    EXPECT_EQ(readFile(r.stamp), before);
  }
  // Checked again after the loop: the rows whose stamp was another file must not have written the
  // installer either.
  EXPECT_EQ(readFile(t / "inst"), "an old installer");
}

}  // namespace
