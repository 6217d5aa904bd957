// kvap's command line: which words run which mode, which go to the usage
// path (the product's help command through the shell, status 1), and the
// environment rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/cli/kvap_cli.h"

namespace {

namespace w = kvw;

const std::string kUsage = "zv-help:help -s kvap\n";

// "@LINES@" and "@EMPTY@" in an argument stand for a file with two lines,
// and an empty file; "@MISSING@" for a name that does not exist.
struct Case {
  const char *name;
  kvt::Run run;
  int status;
  std::string err;
  bool extracted;  // the file "a" of the archive was created
};

const Case kCases[] = {
    {"NoMode", {{}}, 1, kUsage, false},
    {"TwoModes", {{"-i", "-p"}}, 1, kUsage, false},
    {"SameModeTwice", {{"-ii"}}, 1, kUsage, false},
    {"PrefixInNextWord", {{"-i", "-P", "foo"}}, 1, kUsage, false},
    {"UnknownLetter", {{"-iX"}}, 1, kUsage, false},
    {"AllowedLetterOutsideTable", {{"-i;"}}, 1, kUsage, false},
    {"Operand", {{"-i", "file"}}, 1, kUsage, false},
    {"TwoDashes", {{"-i", "-", "-"}}, 1, kUsage, false},
    {"DashThenOption", {{"--", "-i"}}, 1, kUsage, false},
    {"NameWithoutPack", {{"-i", "-aNAME"}}, 1, kUsage, false},
    {"KeysWithoutPack", {{"-i", "-K"}}, 1, kUsage, false},
    {"NameFileWithoutPack", {{"-i", "-A@LINES@"}}, 1, kUsage, false},
    {"MissingNameFile", {{"-i", "-A@MISSING@"}}, 0, "a\n", true},
    {"EmptyNameFile", {{"-i", "-A@EMPTY@"}}, 0, "a\n", true},
    {"PackEndsAtOnce", {{"-o", "-aNAME", "-K"}}, 0, "", false},
    {"RecordedOnly", {{"-iHl", "-bX"}}, 0, "a\n", true},
    {"Remote", {{"-i"}, {{"_ZV_VIA_REMOTE", ""}}}, 1, "Remote is limited to keys.\n", false},
    {"RemoteBeforeUsage", {{"-X"}, {{"_ZV_VIA_REMOTE", "1"}}}, 1, kUsage, false},
    {"RemoteWithKeys", {{"-oK"}, {{"_ZV_VIA_REMOTE", "1"}}}, 0, "", false},
    {"RemoteKeyTuples", {{"-iB"}, {{"_ZV_VIA_REMOTE", "1"}}}, 1, "Unsupported.\n", false},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Options : public ::testing::TestWithParam<Case> {};

TEST_P(Options, ModeOrUsage) {
  const Case &c = GetParam();
  zvtest::TempDir tmp;
  zvtest::writeFile(tmp / "lines", "x\r\ny\n");
  zvtest::writeFile(tmp / "empty", "");
  kvt::Run run = c.run;
  for (std::string &a : run.args) {
    for (auto [key, val] : std::map<std::string, std::string>{
             {"@LINES@", tmp / "lines"}, {"@EMPTY@", tmp / "empty"}, {"@MISSING@", tmp / "nothing"}}) {
      if (size_t at = a.find(key); at != std::string::npos) a.replace(at, key.size(), val);
    }
  }
  std::string out = kvt::freshDir(tmp, "out");
  auto r = kvt::kvap(tmp, out, run, w::header(false) + w::file("a", "1", false) + w::end());
  ASSERT_TRUE(r.exited());
  EXPECT_EQ(r.exitCode(), c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(kvt::tree(out).count("a"), c.extracted ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, Options, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The help command runs through the shell and its own status is ignored.
TEST(OptionsDetail, HelpFailureStillStatusOne) {
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  zvtest::RunOptions o;
  o.cwd = out;
  o.setEnv["PATH"] = "/nonexistent";
  auto r = zvtest::run({zvtest::binPath("kvap")}, o);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "sh: 1: zv: not found\n");
}

// -o reads nothing: its input is left for the next reader.
TEST(OptionsDetail, PackReadsNothing) {
  zvtest::TempDir tmp;
  zvtest::RunOptions o;
  o.stdinData = "untouched input";
  o.unsetEnv = {"_ZV_VIA_REMOTE"};
  auto r = zvtest::run({"/bin/sh", "-c", "'" + zvtest::binPath("kvap") + "' -o && cat"}, o);
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out, "untouched input");
}

}  // namespace
