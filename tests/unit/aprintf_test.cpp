// aprintf: the whole text at every length, through each growth step.
#include "utils/aprintf.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string take(char *s) {
  std::string r = s != nullptr ? s : "(null)";
  std::free(s);
  return r;
}

TEST(Aprintf, EveryLengthAroundEachBufferSize) {
  // With "%s" the first buffer is 66 bytes; texts of 64 and 65 characters
  // sit on the exact-fit boundary, 131 and 132 on the doubled one.
  for (size_t len = 0; len <= 1100; ++len) {
    std::string arg(len, 'a' + len % 26);
    char *s = aprintf("%s", arg.c_str());
    ASSERT_NE(s, nullptr) << len;
    EXPECT_EQ(take(s), arg) << len;
  }
}

TEST(Aprintf, FormatsLikePrintf) {
  struct Row {
    std::string got, want;
  } rows[] = {
      {take(aprintf("%s/%s.zz", "/tmp/zvsetup12", "kvap")), "/tmp/zvsetup12/kvap.zz"},
      {take(aprintf("zv pwd '%s'", "/opt/zv")), "zv pwd '/opt/zv'"},
      {take(aprintf("%d:%05.1f:%x:%c", -42, 3.14159, 255u, 'z')), "-42:003.1:ff:z"},
      {take(aprintf("%s", "")), ""},
      {take(aprintf("100%%")), "100%"},
      {take(aprintf("%-*s|", 200, "x")), "x" + std::string(199, ' ') + "|"},
  };
  for (const Row &r : rows) EXPECT_EQ(r.got, r.want);
}

TEST(Aprintf, ThousandCharacterArgument) {
  std::string arg(1000, 'q');
  arg[999] = 'E';
  EXPECT_EQ(take(aprintf("%s", arg.c_str())), arg);
}

TEST(Aprintf, UnconvertibleWideCharacterIsRefused) {
  // In the C locale a character beyond ASCII has no multibyte form: the
  // formatter fails at every size, and aprintf must stop rather than grow.
  const wchar_t wide[] = {0x263A, 0};
  errno = 0;
  char *s = aprintf("%ls", wide);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(errno, EILSEQ);
  std::free(s);
}

}  // namespace
