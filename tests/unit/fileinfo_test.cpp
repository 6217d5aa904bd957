// File-information queries over every kind of file they distinguish.
#include "utils/fileinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

// Checks the file queries against a small tree that is built anew for each test in a temporary
// directory. The tree holds regular files, a directory, a fifo, links to a file, to a directory
// and to nothing, files with unusual modes, and one inode under two names. The table test runs the
// type, size and mode queries over it, and later tests add files or timestamps of their own. The
// expected values tell which queries judge a link itself and which go through it.
class FileInfo : public testing::Test {
 protected:
  void SetUp() override {
    zvtest::writeFile(t / "f", "hello");
    zvtest::writeFile(t / "empty", "");
    ASSERT_EQ(mkdir((t / "d").c_str(), 0755), 0);
    // Link targets resolve from the link's own directory, so they stay inside the tree whatever
    // the working directory is.
    ASSERT_EQ(symlink("d", (t / "ld").c_str()), 0);
    ASSERT_EQ(symlink("f", (t / "lf").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (t / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
    zvtest::writeFile(t / "otherw", "x");
    // The mode changes after the content is written, since an owner without a write bit could not
    // open the file for writing.
    ASSERT_EQ(chmod((t / "otherw").c_str(), 0002), 0);
    zvtest::writeFile(t / "ro", "x");
    ASSERT_EQ(chmod((t / "ro").c_str(), 0444), 0);
    zvtest::writeFile(t / "h1", "same");
    ASSERT_EQ(link((t / "h1").c_str(), (t / "h2").c_str()), 0);
  }
  std::string p(const char *rel) const { return t / rel; }
  zvtest::TempDir t;
};

// The link rows separate the queries: ld is 0 for isdir but 1 for isdir_follow, and lf has size 0
// although f holds 5 bytes. onelink goes through the link, giving 1 for lf and 0 for dangling.
// writable goes by mode bits, so ro gives 0 even when root runs the test, and otherw gives 1
// without an owner's bit.
TEST_F(FileInfo, TypeSizeAndModeTable) {
  struct Row {
    std::string path;
    int exists, isdir, isdir_follow, isreg, isSymlnk, writable;
    off_t size;
    int onelink;
  } rows[] = {
      // path            ex dir dfo reg lnk wr size one
      {p("f"),           1, 0,  0,  1,  0,  1,  5,   1},
      {p("empty"),       1, 0,  0,  1,  0,  1,  0,   1},
      {p("d"),           1, 1,  1,  0,  0,  1,  0,   0},
      {p("ld"),          1, 0,  1,  0,  1,  1,  0,   0},
      {p("lf"),          1, 0,  0,  0,  1,  1,  0,   1},
      {p("dangling"),    1, 0,  0,  0,  1,  1,  0,   0},
      {p("fifo"),        1, 0,  0,  0,  0,  1,  0,   1},
      {"/dev/null",      1, 0,  0,  0,  0,  1,  0,   1},
      {p("otherw"),      1, 0,  0,  1,  0,  1,  1,   1},
      {p("ro"),          1, 0,  0,  1,  0,  0,  1,   1},
      {p("h1"),          1, 0,  0,  1,  0,  1,  4,   0},
      {p("missing"),     0, 0,  0,  0,  0,  0,  0,   0},
      {p("f/below"),     0, 0,  0,  0,  0,  0,  0,   0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.path);
    const char *s = r.path.c_str();
    EXPECT_EQ(exists(s), r.exists);
    EXPECT_EQ(isdir(s), r.isdir);
    EXPECT_EQ(isdir_follow(s), r.isdir_follow);
    EXPECT_EQ(isreg(s), r.isreg);
    EXPECT_EQ(isSymlnk(s), r.isSymlnk);
    EXPECT_EQ(writable(s), r.writable);
    EXPECT_EQ(size(s), r.size);
    EXPECT_EQ(onelink(s), r.onelink);
  }
}

TEST_F(FileInfo, IsSymlnkLeavesLstatErrno) {
  // A successful call does not clear errno, so it is zeroed first to keep an older value from
  // passing.
  errno = 0;
  EXPECT_EQ(isSymlnk(p("missing").c_str()), 0);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(isSymlnk(p("f/below").c_str()), 0);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(FileInfo, HardlinkedComparesSizeAndLinkCountOnly) {
  // Two unrelated files that both have a second name and the same size
  // pass: the inode is deliberately not compared.
  zvtest::writeFile(t / "k1", "SAME");
  ASSERT_EQ(link((t / "k1").c_str(), (t / "k2").c_str()), 0);
  zvtest::writeFile(t / "big", "longer");
  ASSERT_EQ(link((t / "big").c_str(), (t / "big2").c_str()), 0);
  zvtest::writeFile(t / "g", "same");
  struct Row {
    const char *a, *b;
    int want;
  } rows[] = {
      {"h1", "h2", 1},  {"h1", "k1", 1},     {"h1", "big", 0},
      {"h1", "g", 0},   {"g", "g", 0},       {"h1", "missing", 0},
      {"missing", "h1", 0},
  };
  // h1 and k1 both have 4 bytes and two names, so they pass; big has 6 bytes. g has one name, so
  // it fails even against itself.
  for (const Row &r : rows)
    EXPECT_EQ(hardlinked(p(r.a).c_str(), p(r.b).c_str()), r.want) << r.a << " " << r.b;
}

TEST_F(FileInfo, FsizeFollowsTheDescriptor) {
  int fd = open(p("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fsize(fd), 5);
  close(fd);
  int dfd = open(p("d").c_str(), O_RDONLY);
  ASSERT_GE(dfd, 0);
  EXPECT_EQ(fsize(dfd), 0);
  close(dfd);
  // The pipe holds 3 unread bytes, yet 0 is expected: only a regular file reports a size.
  int pfd[2];
  ASSERT_EQ(pipe(pfd), 0);
  ASSERT_EQ(write(pfd[1], "abc", 3), 3);
  EXPECT_EQ(fsize(pfd[0]), 0);
  close(pfd[0]);
  close(pfd[1]);
  EXPECT_EQ(fsize(-1), 0);
}

TEST_F(FileInfo, MtimeOfTheLinkItself) {
  // The second entry of each pair is the modification time. The two differ, so a query that
  // followed lf would return 123456789 and fail.
  struct timespec file_times[2] = {{1000, 0}, {123456789, 0}};
  struct timespec link_times[2] = {{1000, 0}, {987654321, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p("f").c_str(), file_times, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, p("lf").c_str(), link_times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(mtime(p("f").c_str()), 123456789);
  EXPECT_EQ(mtime(p("lf").c_str()), 987654321);
  EXPECT_EQ(mtime(p("missing").c_str()), 0);
}

}  // namespace
