// putenvf: what reaches the environment, and which strings the module keeps.
// Every case edits the environment, so each runs in a child.
#include "utils/putenvf.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "utils/lines.h"

namespace {

using zvtest::ChildResult;
using zvtest::exitStatus;
using zvtest::runInChild;

// Problems with env_strings: an entry whose name is listed twice, or that
// is not the very string the environment holds for its name.
std::string checkList() {
  std::string out;
  int n = nLines(env_strings);
  for (int i = 1; i <= n; ++i) {
    const char *e = env_strings[i];
    const char *eq = std::strchr(e, '=');
    if (eq == nullptr) {
      out += std::string("entry without '=': ") + e + "\n";
      continue;
    }
    std::string name(e, eq);
    if (std::getenv(name.c_str()) != eq + 1)
      out += "entry " + std::string(e) + " is not the environment's string\n";
    for (int j = i + 1; j <= n; ++j)
      if (std::strncmp(env_strings[j], e, name.size() + 1) == 0)
        out += "two entries for " + name + "\n";
  }
  return out;
}

struct Row {
  const char *what;
  std::vector<std::pair<const char *, const char *>> startEnv;
  std::vector<const char *> texts;                             // passed as "%s"
  std::vector<std::pair<const char *, const char *>> expect;  // name, value
  int entries;                                                 // in env_strings
};

TEST(Putenvf, Table) {
  const Row rows[] = {
      {"empty value stays set", {}, {"ZV_OLDPATH="}, {{"ZV_OLDPATH", ""}}, 1},
      {"start-up value unchanged", {{"ZV_T", "same"}}, {"ZV_T=same"}, {{"ZV_T", "same"}}, 0},
      {"value of an earlier call unchanged", {}, {"ZV_T=v", "ZV_T=v"}, {{"ZV_T", "v"}}, 1},
      {"second value replaces the first", {}, {"ZV_T=one", "ZV_T=two"}, {{"ZV_T", "two"}}, 1},
      {"start-up value replaced", {{"ZV_T", "old"}}, {"ZV_T=new"}, {{"ZV_T", "new"}}, 1},
      {"empty start-up value is a value", {{"ZV_T", ""}}, {"ZV_T="}, {{"ZV_T", ""}}, 0},
      {"a prefix name is another variable",
       {},
       {"ZVP=a", "ZVPATH=b", "ZVP=c"},
       {{"ZVP", "c"}, {"ZVPATH", "b"}},
       2},
      {"the longer name first", {}, {"ZVPATH=b", "ZVP=a"}, {{"ZVP", "a"}, {"ZVPATH", "b"}}, 2},
      {"value holding '='", {}, {"ZV_T=a=b"}, {{"ZV_T", "a=b"}}, 1},
  };
  for (const Row &r : rows) {
    ChildResult res = runInChild([&r] {
      for (auto &[name, value] : r.startEnv) setenv(name, value, 1);
      for (const char *t : r.texts) putenvf("%s", t);
      std::ostringstream out;
      for (auto &[name, value] : r.expect) {
        const char *got = std::getenv(name);
        if (got == nullptr || std::strcmp(got, value) != 0)
          out << name << " is " << (got ? got : "(unset)") << ", want '" << value << "'\n";
      }
      if (nLines(env_strings) != r.entries)
        out << "entries " << nLines(env_strings) << ", want " << r.entries << "\n";
      return out.str() + checkList();
    });
    EXPECT_EQ(res.status, 0) << r.what;
    EXPECT_EQ(res.report, "") << r.what;
    EXPECT_EQ(res.err, "") << r.what;
  }
}

// The replaced string is released and an unchanged value keeps nothing:
// the heap's bytes in use tell, with values large enough that a leak of
// one of them cannot hide in the noise.
TEST(Putenvf, ReplacedStringIsReleased) {
  ChildResult res = runInChild([] {
    const std::string a(20000, 'a'), b(20000, 'b');
    putenvf("ZV_BIG=%s", a.c_str());
    size_t first = mallinfo2().uordblks;
    putenvf("ZV_BIG=%s", b.c_str());
    size_t second = mallinfo2().uordblks;
    putenvf("ZV_BIG=%s", b.c_str());
    size_t third = mallinfo2().uordblks;
    std::ostringstream out;
    if (second > first + 1000) out << "replacing kept " << second - first << " more bytes\n";
    if (third != second) out << "unchanged value changed the heap by " << (long)(third - second) << "\n";
    const char *got = std::getenv("ZV_BIG");
    if (got == nullptr || got != b) out << "ZV_BIG is not the second value\n";
    if (nLines(env_strings) != 1) out << "entries " << nLines(env_strings) << "\n";
    return out.str() + checkList();
  });
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.report, "");
}

// Longer than the first buffer (format length plus 64), by far.
TEST(Putenvf, LongTextComesWhole) {
  ChildResult res = runInChild([] {
    std::string dirs;
    for (int i = 0; i < 300; ++i) dirs += "/opt/zv/tool" + std::to_string(i) + ":";
    putenvf("PATH=%s%s", dirs.c_str(), "/usr/bin");
    const char *got = std::getenv("PATH");
    std::string want = dirs + "/usr/bin";
    if (got == nullptr || got != want)
      return "PATH has " + std::to_string(got ? std::strlen(got) : 0) + " bytes, want " +
             std::to_string(want.size()) + "\n";
    return checkList();
  });
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.report, "");
}

TEST(Putenvf, TextWithoutEqualsIsFatal) {
  ChildResult res = runInChild([] {
    setenv("ZV_KEEP", "1", 1);
    putenvf("ZV_KEEP%s", "");
    return std::string("putenvf returned");
  });
  EXPECT_EQ(res.status, exitStatus(1));
  EXPECT_EQ(res.err, "putenv: can't remove var 'ZV_KEEP'\n");
  EXPECT_EQ(res.report, "");
}

}  // namespace
