// smartMkdir, smartUnlink and smartRename: results, errno and the exact
// messages of what a second try cannot fix.
#include "utils/smartrename.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "tests/support/child.h"

namespace fs = std::filesystem;

namespace {

// Calls the three file helpers in fresh temporary directories and compares their result, errno and
// standard error with exact expectations. The two capturing functions wrap a call and return what
// it left behind as an Outcome. Where the outcome depends on permission bits, the parent first
// builds the tree and hands some files to nobody; a child then becomes nobody, makes the calls and
// returns a text of its mismatches. The parent expects that text to be empty and afterwards looks
// at the files itself.
mode_t permissions(const std::string &path) {
  struct stat sb;
  // lstat reports a link itself and not its target. A path that cannot be examined gives 0, the
  // same value as a file with no mode bits set.
  return lstat(path.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
}

// The test directory by its link-free name, as full_name reports it.
std::string realBase(const zvtest::TempDir &t) { return fs::canonical(t.path()).string(); }

TEST(SmartMkdir, Table) {
  struct Row {
    const char *name;
    int result;
    int err;
  } rows[] = {
      {"dir", 0, 0},           // already a directory: no mkdir at all
      {"new", 0, 0},
      {"file", -1, EEXIST},
      {"linkdir", -1, EEXIST}, // a link to a directory is not one
      {"missing/new", -1, ENOENT},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    zvtest::TempDir t;
    // The mode 0700 differs from the 0755 passed to smartMkdir below, so the check at the end of
    // the loop would show it if an existing directory had its mode changed.
    ASSERT_EQ(mkdir((t / "dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("dir", (t / "linkdir").c_str()), 0);
    zvtest::writeFile(t / "file", "");
    errno = 0;
    EXPECT_EQ(smartMkdir((t / r.name).c_str(), 0755), r.result);
    // errno has a defined meaning only after a failure, so the err column of the rows with result
    // 0 is not compared.
    if (r.result != 0) {
      EXPECT_EQ(errno, r.err);
    }
    EXPECT_EQ(permissions(t / "dir"), mode_t{0700});
  }
}

TEST(SmartMkdir, ModeLessUmask) {
  zvtest::TempDir t;
  // The umask belongs to the whole process, so it is changed in a child and the other tests keep
  // theirs.
  std::string v = zvtest::verdictInChild([&] {
    std::string out;
    umask(0);
    CHILD_CHECK_EQ(out, smartMkdir((t / "a").c_str(), 0751), 0);
    CHILD_CHECK_EQ(out, permissions(t / "a"), mode_t{0751});
    umask(077);
    CHILD_CHECK_EQ(out, smartMkdir((t / "b").c_str(), 0777), 0);
    // 0777 with the bits of 077 removed leaves 0700.
    CHILD_CHECK_EQ(out, permissions(t / "b"), mode_t{0700});
    return out;
  });
  EXPECT_EQ(v, "");
}

// What one call left behind. err is also filled in after a success, where the tests do not rely on
// it.
struct Outcome {
  int result;
  int err;
  std::string stderrText;
};

// errno is cleared before the call, so an old value cannot pass for a new one, and saved before
// the captured text is fetched, because that reads a file and may change errno.
Outcome unlinkCapturing(const std::string &file) {
  testing::internal::CaptureStderr();
  errno = 0;
  int r = smartUnlink(file.c_str());
  int err = errno;
  return {r, err, testing::internal::GetCapturedStderr()};
}

TEST(SmartUnlink, RemovesFilesWhateverTheirMode) {
  zvtest::TempDir t;
  zvtest::writeFile(t / "ro", "x");
  ASSERT_EQ(chmod((t / "ro").c_str(), 0), 0);
  ASSERT_EQ(symlink("ro", (t / "link").c_str()), 0);
  // The link goes first, while its target still exists. The second round then also shows that
  // removing the link left the target in place. Mode 0 on the file is no obstacle, since unlinking
  // needs write permission on the directory.
  for (const char *name : {"link", "ro"}) {
    Outcome o = unlinkCapturing(t / name);
    EXPECT_EQ(o.result, 0) << name;
    EXPECT_EQ(o.stderrText, "") << name;
    // symlink_status looks at the name itself, so a link left behind would count even with its
    // target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / name))) << name;
  }
}

TEST(SmartUnlink, MissingFileFailsQuietly) {
  zvtest::TempDir t;
  // Three ways to be missing: the file, its directory too, and a relative name looked up in the
  // current directory.
  for (std::string name : {t / "missing", t / "nodir/missing", std::string("missing-zv-file")}) {
    Outcome o = unlinkCapturing(name);
    EXPECT_EQ(o.result, -1) << name;
    EXPECT_EQ(o.err, ENOENT) << name;
    EXPECT_EQ(o.stderrText, "") << name;
  }
}

TEST(SmartUnlink, WhatStaysIsReportedWithTheFirstErrno) {
  // A directory cannot be unlinked: after the retry it is still there.
  zvtest::TempDir t;
  std::string base = realBase(t);
  ASSERT_EQ(mkdir((t / "sub").c_str(), 0755), 0);
  // The detour through .. shows that the message gives the resolved full name and not the argument
  // as passed.
  Outcome o = unlinkCapturing(t / "sub/../sub");
  EXPECT_EQ(o.result, -1);
  // Linux answers unlink on a directory with EISDIR; other systems may use EPERM.
  EXPECT_EQ(o.err, EISDIR);
  EXPECT_EQ(o.stderrText,
            "unlink: cannot unlink " + base + "/sub, errno = " + std::to_string(EISDIR) + "\n");
  EXPECT_TRUE(fs::is_directory(t / "sub"));
}

TEST(SmartUnlink, ReadOnlyDirectoryAsNobody) {
  zvtest::TempDir t;
  std::string base = realBase(t);
  // Nobody has to be able to search the test directory, or each call in the child would fail
  // before it reached the case under test.
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  if (std::string why = zvtest::whyNotAsNobody(t.path()); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(mkdir((t / "ro").c_str(), 0755), 0);
  zvtest::writeFile(t / "ro/f", "x");
  // Removing a name needs write permission on its directory, so 0555 makes the unlink fail with
  // EACCES whatever the mode of the file.
  ASSERT_EQ(chmod((t / "ro").c_str(), 0555), 0);
  std::string v = zvtest::verdictInChild([&] {
    std::string out;
    if (!zvtest::dropToNobody()) return std::string("cannot become nobody\n");
    // The child changes directory so that it can pass a relative name. The expected message
    // repeats that name as given but shows the directory by its full name.
    if (chdir(t.path().c_str()) != 0) return std::string("chdir failed\n");
    Outcome o = unlinkCapturing("ro/f");
    CHILD_CHECK_EQ(out, o.result, -1);
    CHILD_CHECK_EQ(out, o.err, EACCES);
    CHILD_CHECK_EQ(out, o.stderrText,
                "Unable to unlink ro/f, dir " + base + "/ro not writable.\n");
    return out;
  });
  EXPECT_EQ(v, "");
  EXPECT_TRUE(fs::exists(t / "ro/f"));
}

TEST(SmartUnlink, RetryNeverChangesTheTargetOfALink) {
  // In a sticky directory nobody may not remove root's link, but may change
  // the mode of the file it points to: the retry must leave that alone.
  zvtest::TempDir t;
  std::string base = realBase(t);
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  if (std::string why = zvtest::whyNotAsNobody(t.path()); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(mkdir((t / "sticky").c_str(), 0777), 0);
  // mkdir filters its mode through the umask, so the exact 01777 is set separately.
  ASSERT_EQ(chmod((t / "sticky").c_str(), 01777), 0);
  zvtest::writeFile(t / "target", "x");
  ASSERT_EQ(chmod((t / "target").c_str(), 0644), 0);
  // As the owner, nobody could change the mode of the target. Without this a retry that followed
  // the link would fail to do so, and the last check would prove nothing.
  ASSERT_EQ(chown((t / "target").c_str(), 65534, 65534), 0);
  ASSERT_EQ(symlink((t / "target").c_str(), (t / "sticky/link").c_str()), 0);
  std::string v = zvtest::verdictInChild([&] {
    std::string out;
    if (!zvtest::dropToNobody()) return std::string("cannot become nobody\n");
    Outcome o = unlinkCapturing(t / "sticky/link");
    CHILD_CHECK_EQ(out, o.result, -1);
    // Refusal by the sticky bit is EPERM, unlike the EACCES of a directory without write
    // permission.
    CHILD_CHECK_EQ(out, o.err, EPERM);
    CHILD_CHECK_EQ(out, o.stderrText, "unlink: cannot unlink " + base +
                                       "/sticky/link, errno = " + std::to_string(EPERM) + "\n");
    return out;
  });
  EXPECT_EQ(v, "");
  EXPECT_EQ(permissions(t / "target"), mode_t{0644});
}

Outcome renameCapturing(const std::string &from, const std::string &to) {
  testing::internal::CaptureStderr();
  errno = 0;
  int r = smartRename(from.c_str(), to.c_str());
  int err = errno;
  return {r, err, testing::internal::GetCapturedStderr()};
}

// Both names are taken below a new directory that holds a and dst. In the row with gone/../dst the
// directory gone does not exist, so the kernel could not follow that path; the row succeeds
// because the two names are equal once the .. is worked out.
TEST(SmartRename, Table) {
  struct Row {
    const char *from, *to;
    int result;
    int err;
    const char *message;  // after "rename: cannot rename from ", or ""
  } rows[] = {
      {"a", "b", 0, 0, ""},
      {"a", "dst", 0, 0, ""},                   // replaces an existing file
      {"missing", "missing", 0, 0, ""},         // same string: nothing to do
      {"missing", "nowhere", -1, ENOENT, ""},   // chmod of the target fails
      {"gone/../dst", "dst", 0, 0, ""},         // same full name
      {"missing", "dst", -1, ENOENT, "@/missing to @/dst, errno=2\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
    zvtest::TempDir t;
    std::string base = realBase(t);
    zvtest::writeFile(t / "a", "A");
    zvtest::writeFile(t / "dst", "D");
    Outcome o = renameCapturing(t / r.from, t / r.to);
    EXPECT_EQ(o.result, r.result);
    if (r.result != 0) {
      EXPECT_EQ(o.err, r.err);
    }
    std::string want;
    if (*r.message) {
      want = std::string("rename: cannot rename from ") + r.message;
      // Each @ in the expected text becomes the full path of the test directory, which is known
      // only at run time.
      for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, base);
    }
    EXPECT_EQ(o.stderrText, want);
  }
}

TEST(SmartRename, ReadOnlyDirectoryAsNobody) {
  // The retry makes the target 0700 first: it helps only where nobody owns
  // the target; otherwise the chmod fails and nothing is printed.
  zvtest::TempDir t;
  std::string base = realBase(t);
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  if (std::string why = zvtest::whyNotAsNobody(t.path()); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(mkdir((t / "ro").c_str(), 0755), 0);
  zvtest::writeFile(t / "ro/a", "A");
  zvtest::writeFile(t / "ro/mine", "M");
  zvtest::writeFile(t / "ro/roots", "R");
  ASSERT_EQ(chown((t / "ro/mine").c_str(), 65534, 65534), 0);
  // Mode 0444 differs from the 0700 that the retry sets, so the mode found afterwards tells
  // whether the retry got that far.
  ASSERT_EQ(chmod((t / "ro/mine").c_str(), 0444), 0);
  ASSERT_EQ(chmod((t / "ro").c_str(), 0555), 0);
  std::string v = zvtest::verdictInChild([&] {
    std::string out;
    if (!zvtest::dropToNobody()) return std::string("cannot become nobody\n");
    Outcome mine = renameCapturing(t / "ro/a", t / "ro/mine");
    CHILD_CHECK_EQ(out, mine.result, -1);
    CHILD_CHECK_EQ(out, mine.err, EACCES);
    CHILD_CHECK_EQ(out, mine.stderrText, "rename: cannot rename from " + base + "/ro/a to " + base +
                                          "/ro/mine, errno=" + std::to_string(EACCES) + "\n");
    Outcome roots = renameCapturing(t / "ro/a", t / "ro/roots");
    CHILD_CHECK_EQ(out, roots.result, -1);
    // A chmod by someone who is not the owner fails with EPERM, so EACCES here means that errno
    // still holds the failure of the rename.
    CHILD_CHECK_EQ(out, roots.err, EACCES);
    CHILD_CHECK_EQ(out, roots.stderrText, "");
    return out;
  });
  EXPECT_EQ(v, "");
  // The retry's chmod took effect on the file nobody owns, although the rename failed again.
  EXPECT_EQ(permissions(t / "ro/mine"), mode_t{0700});
  EXPECT_EQ(zvtest::readFile(t / "ro/a"), "A");
}

// Checks the contents as well as the names: b must end up with the text of a, not its own old
// text.
TEST(SmartRename, MovesTheFile) {
  zvtest::TempDir t;
  zvtest::writeFile(t / "a", "content");
  zvtest::writeFile(t / "b", "old");
  ASSERT_EQ(renameCapturing(t / "a", t / "b").result, 0);
  EXPECT_FALSE(fs::exists(t / "a"));
  EXPECT_EQ(zvtest::readFile(t / "b"), "content");
}

}  // namespace
