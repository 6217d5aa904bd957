// cleanPath and basenm: the textual rules, in place and at the length limit.
#include "utils/cleanpath.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace {

// Passes separate input and output buffers. cleanPath is given no size for the output, so the
// array must hold the longest accepted result, 1023 characters plus the terminator.
std::string clean(const std::string &in) {
  char out[1024];
  cleanPath(in.c_str(), out);
  return out;
}

// A ".." removes the name before it and is kept when none is left: in "a/../../b" the first
// cancels "a", the second stays, giving "../b". After a root, "/../a" loses it, yet a final "/.."
// remains.
TEST(CleanPath, Table) {
  struct Row {
    const char *in, *out;
  } rows[] = {
      {"", "."},           {".", "."},          {"./", "."},
      {"/", "/"},          {"//", "/"},         {"a//b/", "a/b"},
      {"/a/./b/", "/a/b"}, {"a/b/../c", "a/c"}, {"a/..", "."},
      {"a/../../b", "../b"}, {"../..", "../.."}, {"/../a", "/a"},
      {"/..", "/.."},      {"/a/../..", "/.."}, {"C:", "C:/"},
      {"C:/x/../y", "C:/y"}, {"...", "..."},    {".a", ".a"},
      {"a/.b", "a/.b"},    {"a/./../b", "b"},   {"../a/../../b", "../../b"},
      {"/a/b/../../..", "/.."}, {"/a/b/../../../c", "/c"},
      {"a/b/c/../../d/", "a/d"}, {"./a", "a"},  {"///a///b///", "/a/b"},
      {"C:x/../..", "C:.."}, {"C:.", "C:/"},   {"..a/b..", "..a/b.."},
  };
  for (const Row &r : rows) EXPECT_EQ(clean(r.in), r.out) << '"' << r.in << '"';
}

// Source and destination are the same array here. The result can outgrow the input, as "C:"
// becomes "C:/", so the buffer needs spare room.
TEST(CleanPath, InPlace) {
  const char *rows[][2] = {{"a/b/../c/./", "a/c"}, {"//x//..//y", "/y"}, {"", "."}, {"C:", "C:/"}};
  for (auto &r : rows) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s", r[0]);
    cleanPath(buf, buf);
    EXPECT_STREQ(buf, r[1]) << r[0];
  }
}

TEST(CleanPath, LongestNameIsCleanedLongerIsRefused) {
  std::string longest = "/" + std::string(1021, 'x') + "/";  // 1023 characters
  EXPECT_EQ(clean(longest), longest.substr(0, 1022));
  std::string dots = std::string(1020, 'y') + "/..";          // 1023 characters
  EXPECT_EQ(clean(dots), ".");
  // 1024 is the first length that leaves no room for the terminator.
  for (size_t len : {1024u, 1025u, 5000u}) {
    std::string in(len, 'z');
    char out[1024] = "untouched";
    // Cleared so that a stale ENAMETOOLONG from the previous length cannot satisfy the check
    // below.
    errno = 0;
    cleanPath(in.c_str(), out);
    EXPECT_STREQ(out, "") << len;
    EXPECT_EQ(errno, ENAMETOOLONG) << len;
  }
}

TEST(Basenm, Table) {
  // The name starts after the last slash, so a trailing slash gives an empty one. For "a//b" the
  // expected offset is 4 - 1 = 3.
  const char *rows[][2] = {{"a/b", "b"}, {"a/", ""}, {"abc", "abc"}, {"", ""},
                           {"/", ""},    {"/x", "x"}, {"a//b", "b"}};
  for (auto &r : rows) {
    const char *s = r[0];
    char *b = basenm(s);
    EXPECT_STREQ(b, r[1]) << s;
    // Always a pointer into the argument, never a copy.
    EXPECT_EQ(b, s + std::string(s).size() - std::string(r[1]).size()) << s;
  }
}

}  // namespace
