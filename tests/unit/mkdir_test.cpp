// mkdirp, mkdirf and test_mkdirp: what they create, what they refuse, and
// that the caller's string comes back unchanged.
#include "utils/mkdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "tests/support/child.h"

namespace fs = std::filesystem;

namespace {

// "d" for a directory, "f" for a regular file, "-" for nothing there.
std::string kind(const std::string &path) {
  struct stat sb;
  // lstat looks at the name itself, so a symlink gives "?" even when it leads to a directory, and
  // a dangling link is not taken for a missing name.
  if (lstat(path.c_str(), &sb) != 0) return "-";
  return S_ISDIR(sb.st_mode) ? "d" : S_ISREG(sb.st_mode) ? "f" : "?";
}

mode_t permissions(const std::string &path) {
  struct stat sb;
  // The mask drops the file type bits. A missing path gives 0, which no expected mode in these
  // tests equals.
  return lstat(path.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
}

TEST(Mkdirp, CreatesEveryMissingAncestorWithModeLessUmask) {
  zvtest::TempDir t;
  // umask belongs to the whole process, so it is changed in a child and the other tests keep
  // theirs.
  std::string verdict = zvtest::verdictInChild([&] {
    std::string v;
    umask(027);
    std::string path = t / "a/b/c";
    // A writable copy with its own terminator: if mkdirp cuts the string at a slash and fails to
    // put it back, the comparison after the call shows it.
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    CHILD_CHECK_EQ(v, mkdirp(buf.data()), 0);
    CHILD_CHECK_EQ(v, std::string(buf.data()), path);
    for (const char *rel : {"a", "a/b", "a/b/c"}) {
      CHILD_CHECK_EQ(v, kind(t / rel), "d");
      // 0777 with the bits of 027 cleared is 0750. The ancestors must get the same mode as the
      // last directory.
      CHILD_CHECK_EQ(v, permissions(t / rel), mode_t{0750});
    }
    return v;
  });
  EXPECT_EQ(verdict, "");
}

TEST(Mkdirp, Table) {
  struct Row {
    const char *path;       // relative to the test directory
    int result;
    int err;                // errno when result is -1
    const char *made;       // a path that is a directory afterwards, or ""
  } rows[] = {
      {"x", 0, 0, "x"},
      {"x//y///z/", 0, 0, "x/y/z"},
      {"dir", 0, 0, "dir"},                 // already there
      {"file", 0, 0, ""},                   // any existing name counts
      {"link/new", 0, 0, "real/new"},       // through a link to a directory
      {"file/b/c", -1, ENOTDIR, ""},        // from creating file/b
      {"dangling/x", -1, ENOENT, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.path);
    // Each row starts from a new directory; otherwise the x made by the first row would already be
    // there for x//y///z/.
    zvtest::TempDir t;
    ASSERT_EQ(mkdir((t / "dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t / "real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (t / "link").c_str()), 0);
    // The link exists but its target does not, so dangling/x cannot be resolved and the call ends
    // in ENOENT.
    ASSERT_EQ(symlink("nowhere", (t / "dangling").c_str()), 0);
    zvtest::writeFile(t / "file", "");
    std::string path = t / r.path;
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    // Cleared so that a value left by an earlier call cannot pass for the expected one.
    errno = 0;
    EXPECT_EQ(mkdirp(buf.data()), r.result);
    if (r.result != 0) {
      EXPECT_EQ(errno, r.err);
    }
    EXPECT_EQ(std::string(buf.data()), path);
    if (*r.made) {
      EXPECT_EQ(kind(t / r.made), "d");
    }
    // Success on an existing name must not mean replacing it: for the row "file" the result is 0
    // and the regular file stays.
    EXPECT_EQ(kind(t / "file"), "f");
  }
}

TEST(Mkdirp, EmptyNameFails) {
  char empty[] = "";
  errno = 0;
  EXPECT_EQ(mkdirp(empty), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Whatever follows the last slash is taken as a file name and left uncreated. So d1/d2/f gives d1
// and d1/d2, plain f gives nothing, and d/ gives d because the name after its slash is empty.
TEST(Mkdirf, CreatesOnlyTheParents) {
  struct Row {
    const char *path;
    int result;
    int err;
    std::vector<std::string> tree;  // every path below the test directory
  } rows[] = {
      {"f", 0, 0, {}},
      {"d/f", 0, 0, {"d"}},
      {"d1/d2/f", 0, 0, {"d1", "d1/d2"}},
      {"d//f", 0, 0, {"d"}},
      {"d/", 0, 0, {"d"}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.path);
    zvtest::TempDir t;
    std::string verdict = zvtest::verdictInChild([&] {
      std::string v;
      // The rows are relative names, so the child moves into the test directory; the working
      // directory of the test process stays as it was.
      if (chdir(t.path().c_str()) != 0) return std::string("chdir failed\n");
      std::string path = r.path;
      std::vector<char> buf(path.begin(), path.end());
      buf.push_back('\0');
      CHILD_CHECK_EQ(v, mkdirf(buf.data()), r.result);
      CHILD_CHECK_EQ(v, std::string(buf.data()), path);
      return v;
    });
    EXPECT_EQ(verdict, "");
    std::vector<std::string> tree;
    for (const auto &[rel, node] : zvtest::snapshot(t.path())) {
      // A regular file here would mean that the last name had been created too.
      EXPECT_EQ(node.type, 'd') << rel;
      tree.push_back(rel);
    }
    // The vectors are compared in order, so a row must list its paths as the snapshot yields them,
    // parent before child.
    EXPECT_EQ(tree, r.tree);
  }
}

// Cutting /f at its last slash leaves "", which fails with ENOENT just as mkdirp does on an empty
// name. The slash must be back in place after the failure.
TEST(Mkdirf, ParentOfTheRootIsTheEmptyName) {
  char path[] = "/f";
  errno = 0;
  EXPECT_EQ(mkdirf(path), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_STREQ(path, "/f");
}

TEST(Mkdirf, ExistingParentAndFileInTheWay) {
  zvtest::TempDir t;
  zvtest::writeFile(t / "file", "");
  std::string ok = t / "file";  // parent is the test directory
  // The parent to create is file/sub, and a regular file cannot hold a directory, hence ENOTDIR.
  std::string bad = t / "file/sub/f";
  std::vector<char> a(ok.begin(), ok.end()), b(bad.begin(), bad.end());
  a.push_back('\0');
  b.push_back('\0');
  EXPECT_EQ(mkdirf(a.data()), 0);
  errno = 0;
  EXPECT_EQ(mkdirf(b.data()), -1);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(std::string(b.data()), bad);
}

// Runs test_mkdirp on each name from inside `dir`, optionally as nobody.
std::string testMkdirpIn(const std::string &dir, bool asNobody,
                         const std::vector<std::pair<std::string, int>> &rows) {
  // An empty result means that every row matched; otherwise the text names each row that did not
  // and the value it got.
  return zvtest::verdictInChild([&] {
    std::string v;
    // The user is changed before chdir, so entering `dir` is itself done as nobody and needs
    // search permission on the way there.
    if (asNobody && !zvtest::dropToNobody()) return std::string("cannot become nobody\n");
    if (chdir(dir.c_str()) != 0) return std::string("chdir failed\n");
    for (const auto &[name, want] : rows) {
      int got = test_mkdirp(name.c_str());
      if (got != want) v += name + ": got " + std::to_string(got) + "\n";
    }
    return v;
  });
}

TEST(TestMkdirp, WritableAncestor) {
  zvtest::TempDir t;
  ASSERT_EQ(mkdir((t / "sub").c_str(), 0755), 0);
  // The refused row differs from the others in its nearest existing ancestor, which is / and not a
  // directory made by the test.
  EXPECT_EQ(testMkdirpIn(t.path(), false,
                         {{"new", 0}, {"a/b/c", 0}, {"sub/x/y", 0}, {".", 0},
                          {t / "a/b", 0}, {"/no-such-top-level-dir-zv/a", -1}}),
            "");
}

TEST(TestMkdirp, ReadOnlyAncestorAsNobody) {
  zvtest::TempDir t;
  // Nobody needs search permission on the test directory to reach ro and rw below it.
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  if (std::string why = zvtest::whyNotAsNobody(t.path()); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(mkdir((t / "ro").c_str(), 0555), 0);
  ASSERT_EQ(chmod((t / "ro").c_str(), 0555), 0);
  ASSERT_EQ(mkdir((t / "rw").c_str(), 0777), 0);
  // mkdir's mode is cut by the umask: under 022, 0777 would become 0755 and nobody could not
  // write. chmod sets the exact bits.
  ASSERT_EQ(chmod((t / "rw").c_str(), 0777), 0);
  EXPECT_EQ(testMkdirpIn(t / "ro", true, {{"a/b", -1}, {"a", -1}}), "");
  // The second row starts from a writable working directory yet names ro by its absolute path, so
  // the answer must follow the path given.
  EXPECT_EQ(testMkdirpIn(t / "rw", true, {{"a/b", 0}, {t / "ro/a", -1}}), "");
}

TEST(TestMkdirp, LongNamesAreRefusedNotCut) {
  zvtest::TempDir t;
  // Names of "x/" repeated: every prefix is missing, so the search climbs
  // back to the test directory, unless the name is refused first.
  auto name = [](size_t len) {
    std::string s;
    // Even positions get x and odd ones a slash: length 3 gives x/x, length 4 gives x/x/.
    for (size_t i = 0; i < len; ++i) s += i % 2 ? '/' : 'x';
    return s;
  };
  std::string base = t.path() + "/";
  std::string verdict = zvtest::verdictInChild([&] {
    std::string v;
    if (chdir(t.path().c_str()) != 0) return std::string("chdir failed\n");
    // Relative names get "./" in front: 1021 characters is the most.
    CHILD_CHECK_EQ(v, test_mkdirp(name(1021).c_str()), 0);
    errno = 0;
    // With "./" in front this makes 1024 characters, one more than the 1023 that passed above.
    CHILD_CHECK_EQ(v, test_mkdirp(name(1022).c_str()), -1);
    CHILD_CHECK_EQ(v, errno, ENAMETOOLONG);
    // Absolute names get nothing in front, so the whole 1023 is theirs. The length of the base is
    // taken off first, which needs a test directory path shorter than that, as the subtraction is
    // unsigned.
    std::string abs1023 = base + name(1023 - base.size());
    std::string abs1024 = base + name(1024 - base.size());
    CHILD_CHECK_EQ(v, test_mkdirp(abs1023.c_str()), 0);
    errno = 0;
    CHILD_CHECK_EQ(v, test_mkdirp(abs1024.c_str()), -1);
    CHILD_CHECK_EQ(v, errno, ENAMETOOLONG);
    return v;
  });
  EXPECT_EQ(verdict, "");
}

}  // namespace
