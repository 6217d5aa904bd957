// dirname in place, with what it leaves of the name, and dirname_alloc.
#include "utils/dirname.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Dirname, Table) {
  struct Row {
    const char *in, *result, *after;
    bool itself;  // the result is the argument, not a constant
  } rows[] = {
      {"a", ".", "a", false},       {"a/", ".", "a", false},
      {"/a", "/", "", false},       {"//a", "/", "", false},
      {"/", "/", "/", false},       {"///", "/", "///", false},
      {"", ".", "", false},         {"/a/b", "/a", "/a", true},
      {"a/b/", "a", "a", true},     {"a//b", "a", "a", true},
      {"a/b//c//", "a/b", "a/b", true}, {"/a/b/c", "/a/b", "/a/b", true},
      {"./x", ".", ".", true},
  };
  for (const Row &r : rows) {
    std::vector<char> buf(r.in, r.in + std::string(r.in).size() + 1);
    const char *d = dirname(buf.data());
    EXPECT_STREQ(d, r.result) << '"' << r.in << '"';
    EXPECT_STREQ(buf.data(), r.after) << '"' << r.in << '"';
    EXPECT_EQ(d == buf.data(), r.itself) << '"' << r.in << '"';
  }
}

TEST(DirnameAlloc, AlwaysAFreshHeapStringAndArgumentUntouched) {
  const char *rows[][2] = {{"/a", "/"}, {"a", "."}, {"/a/b/", "/a"}, {"", "."}, {"x/y", "x"}};
  for (auto &r : rows) {
    std::string arg = r[0];
    char *d = dirname_alloc(arg.c_str());
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, r[1]) << r[0];
    EXPECT_EQ(arg, r[0]);
    // A copy of the constant, not the constant: writable and freed here.
    d[0] = '#';
    std::free(d);
  }
}

}  // namespace
