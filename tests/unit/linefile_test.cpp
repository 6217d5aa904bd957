// Line files: reading a text file into a line array and writing one back.
#include "utils/lines.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

using Strings = std::vector<std::string>;

// Copies the array into a vector so that gtest can compare and print it. A null array gives an
// empty list, so it compares equal to an array without entries.
Strings entries(char **space) {
  Strings out;
  if (space == nullptr) return out;
  // Slot 0 holds an integer stored as a pointer, the exclusive upper bound for indexes, so entries
  // start at 1. A null slot ends the walk early.
  for (int i = 1; i < (int)(long)space[0] && space[i]; i++) out.push_back(space[i]);
  return out;
}

// The count includes "." and ".." and the descriptor opendir itself holds, so only the difference
// between two calls means anything.
int openDescriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  while (readdir(d)) n++;
  closedir(d);
  return n;
}

}  // namespace

TEST(File2Lines, Table) {
  const std::string longLine(5000, 'L');
  struct Row {
    std::string contents;
    // Every carriage return directly before the line end is dropped ("a\r\r\n" gives "a"), but one
    // inside a line stays ("a\rb"). A final newline adds no extra entry, while "\n" alone gives
    // one empty entry.
    Strings lines;
  } rows[] = {
      {"x\r\n\ny\n", {"x", "", "y"}},
      {"a\r\r\n", {"a"}},
      {"a\n\r\n\n", {"a", "", ""}},
      {"\n", {""}},
      {"last", {"last"}},
      {"a\nb", {"a", "b"}},
      {"end\r", {"end"}},
      {"a\rb\n", {"a\rb"}},
      {" keep  blanks \t\n", {" keep  blanks \t"}},
      {std::string(2046, 'm') + "\n", {std::string(2046, 'm')}},
      {std::string(2047, 'n') + "\nz\n", {std::string(2047, 'n'), "z"}},
      {std::string(2048, 'o') + "\r\n", {std::string(2048, 'o')}},
      {longLine + "\nz\n" + longLine, {longLine, "z", longLine}},
  };
  zvtest::TempDir dir;
  const std::string file = dir / "list";
  for (const Row &r : rows) {
    zvtest::writeFile(file, r.contents);
    int fds = openDescriptors();
    char **space = file2Lines(nullptr, file.c_str());
    EXPECT_EQ(openDescriptors(), fds);  // the stream was closed
    // The message is cut to 40 characters so that a failing long row stays readable.
    EXPECT_EQ(entries(space), r.lines) << r.contents.substr(0, 40);
    freeLines(space, std::free);
  }
}

// Cases where nothing is read: the array comes back as it was.
TEST(File2Lines, NothingToReadLeavesTheArray) {
  zvtest::TempDir dir;
  zvtest::writeFile(dir / "empty", "");
  const std::string empty = dir / "empty", missing = dir / "missing";
  const char *files[] = {empty.c_str(), missing.c_str(), dir.path().c_str(), nullptr};

  for (const char *file : files) {
    // Streaming a null char pointer is not allowed, hence the substitute text.
    EXPECT_EQ(file2Lines(nullptr, file), nullptr) << (file ? file : "(null)");
    char **space = addLine(nullptr, strdup("kept"));
    testing::internal::CaptureStderr();
    // Comparing pointers, not just contents, shows that the caller's array was neither replaced
    // nor moved.
    EXPECT_EQ(file2Lines(space, file), space);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(entries(space), Strings{"kept"});
    freeLines(space, std::free);
  }
}

TEST(File2Lines, AppendsAfterExistingEntries) {
  zvtest::TempDir dir;
  zvtest::writeFile(dir / "list", "b\nc\n");
  char **space = addLine(nullptr, strdup("a"));
  space = file2Lines(space, (dir / "list").c_str());
  // The second read of the same file shows that duplicates are kept and order is preserved.
  space = file2Lines(space, (dir / "list").c_str());
  EXPECT_EQ(entries(space), (Strings{"a", "b", "c", "b", "c"}));
  freeLines(space, std::free);
}

TEST(Lines2File, WritesEachEntryOnALine) {
  struct Row {
    bool null;
    Strings lines;
    std::string contents;
  } rows[] = {
      {true, {}, ""},
      {false, {}, ""},
      {false, {"a", "b"}, "a\nb\n"},
      {false, {"", "x y", ""}, "\nx y\n\n"},
  };
  zvtest::TempDir dir;
  const std::string file = dir / "out";
  for (const Row &r : rows) {
    // This text is longer than any expected output, so a file that was not truncated would show a
    // leftover tail.
    zvtest::writeFile(file, "old contents that must go away\n");
    char **space = r.null ? nullptr : allocLines(4);
    for (const std::string &s : r.lines) space = addLine(space, strdup(s.c_str()));
    int fds = openDescriptors();
    EXPECT_EQ(lines2File(space, file.c_str()), 0);
    EXPECT_EQ(openDescriptors(), fds);
    EXPECT_EQ(zvtest::readFile(file), r.contents);
    // What was written reads back as the same entries.
    char **back = file2Lines(nullptr, file.c_str());
    // For the two empty rows the file has no bytes and file2Lines returns null, which entries()
    // turns into an empty list.
    EXPECT_EQ(entries(back), r.lines);
    freeLines(back, std::free);
    freeLines(space, std::free);
  }
}

TEST(Lines2File, Failures) {
  zvtest::TempDir dir;
  char **space = addLine(nullptr, strdup("a"));
  EXPECT_EQ(lines2File(space, nullptr), -1);

  errno = 0;
  EXPECT_EQ(lines2File(space, (dir / "no/such/dir").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  // errno still holds ENOENT here, which differs from EISDIR, so a stale value cannot pass the
  // check.
  EXPECT_EQ(lines2File(space, dir.path().c_str()), -1);
  EXPECT_EQ(errno, EISDIR);
  freeLines(space, std::free);
}

// A full device fails at the close for a small file and while writing for a
// large one; both must be reported.
TEST(Lines2File, WriteErrorsAreReported) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  // One line is 11 bytes and stays in the stream buffer until the close; 20000 lines are 220000
  // bytes and overflow it during writing.
  for (int n : {1, 20000}) {
    char **space = nullptr;
    for (int i = 0; i < n; i++) space = addLine(space, strdup("0123456789"));
    // Reset on each pass, or ENOSPC left by the first would satisfy the second.
    errno = 0;
    EXPECT_EQ(lines2File(space, "/dev/full"), -1) << n << " lines";
    EXPECT_EQ(errno, ENOSPC) << n << " lines";
    freeLines(space, std::free);
  }
}
