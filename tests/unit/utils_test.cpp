// my_perror's exact line and chomp's trimming rules.
#include "utils/utils.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

// The result is a flag, not a count: "a\n\n\r\r" loses four characters yet returns 1, and the \r
// inside "a\rb\n" stays.
TEST(Chomp, Table) {
  struct Row {
    const char *in;
    const char *out;
    int result;
  } rows[] = {
      {"word\r\n", "word", 1}, {"word", "word", 0}, {"\n\r\n", "", 1},
      {"", "", 0},             {"a\n\n\r\r", "a", 1}, {"a\rb\n", "a\rb", 1},
  };
  for (const Row &r : rows) {
    // chomp trims in place, so it needs a writable copy of the literal.
    std::string s = r.in;
    EXPECT_EQ(chomp(s.data()), r.result) << r.in;
    EXPECT_STREQ(s.c_str(), r.out);
  }
}

TEST(Chomp, NullIsAnAssertion) {
  // The pattern accepts any line number, so the assertion can move within its source.
  EXPECT_DEATH(chomp(nullptr), "utils/utils:[0-9]+: chomp: Assertion `s' failed");
}

TEST(MyPerror, ExactLineAndErrnoKept) {
  testing::internal::CaptureStderr();
  errno = ENOENT;
  my_perror("../kvap", 521, "read");
  // Saved before the captured text is fetched, as that file work may itself change errno.
  int after = errno;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "../kvap:521: read: No such file or directory\n");
  EXPECT_EQ(after, ENOENT);

  testing::internal::CaptureStderr();
  errno = 0;
  my_perror("extractor", 202, "kvap");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "extractor:202: kvap: failed (no system error code)\n");
  EXPECT_EQ(errno, 0);
}
