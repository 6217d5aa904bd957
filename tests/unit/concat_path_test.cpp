// concat_path: one separator, in place, and refusal past the buffer size.
#include "utils/concat_path.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// A final "/." on the first part gives way to the separator, but a lone "." stays, and so does
// "a/." when nothing is joined to it. A second part that begins with a slash brings its own
// separator, so "//b" keeps both.
TEST(ConcatPath, Table) {
  struct Row {
    const char *first, *second, *out;
  } rows[] = {
      {"a", "b", "a/b"},     {"a/", "b", "a/b"},   {"a/.", "b", "a/b"},
      {"a", "/b", "a/b"},    {"/", "b", "/b"},     {"/.", "b", "/b"},
      {".", "b", "./b"},     {"a", "//b", "a//b"}, {"", "b", "b"},
      {nullptr, "b", "b"},   {"a", "", "a"},       {"a", nullptr, "a"},
      {"a/.", "", "a/."},    {"a", "/", "a/"},     {"/", "/", "/"},
      {"", "", ""},          {"a//", "b", "a//b"}, {"/x/y", "z/w", "/x/y/z/w"},
  };
  for (const Row &r : rows) {
    // Old contents must not leak into the result, even when the first part is null or empty.
    char buf[1024] = "garbage";
    concat_path(buf, r.first, r.second);
    // Streaming a null char pointer is undefined, hence the substitutes.
    EXPECT_STREQ(buf, r.out) << (r.first ? r.first : "(null)") << " + "
                             << (r.second ? r.second : "(null)");
  }
}

TEST(ConcatPath, IntoTheFirstBuffer) {
  const char *rows[][3] = {{"a/.", "b", "a/b"}, {"/tmp", "/x", "/tmp/x"}, {"d", "", "d"}};
  for (auto &r : rows) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, "%s", r[0]);
    concat_path(buf, buf, r[1]);
    EXPECT_STREQ(buf, r[2]) << r[0];
  }
}

TEST(ConcatPath, ResultOf1023FitsLongerIsRefused) {
  std::string first(1000, 'f');
  // 1000 + 1 + 22 = 1023 fits with its terminator; 23 makes 1024 and is refused.
  for (size_t secondLen : {22u, 23u, 100u}) {  // 1000 + "/" + n
    std::string second(secondLen, 's');
    char buf[1024] = "garbage";
    errno = 0;
    concat_path(buf, first.c_str(), second.c_str());
    if (1001 + secondLen <= 1023) {
      EXPECT_EQ(std::string(buf), first + "/" + second);
    } else {
      EXPECT_STREQ(buf, "") << secondLen;
      EXPECT_EQ(errno, ENAMETOOLONG) << secondLen;
    }
  }
  // With no first part there is no separator to count, so the second part alone exceeds the limit.
  std::string alone(1024, 'x');
  char buf[1024] = "garbage";
  concat_path(buf, nullptr, alone.c_str());
  EXPECT_STREQ(buf, "");
}

}  // namespace
