// kvap's command line: which words run which mode, which go to the usage
// path (the product's help command through the shell, status 1), and the
// environment rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/cli/kvap_cli.h"

namespace {

namespace w = kvapwrite;

const std::string kUsage = "zv-help:help -s kvap\n";

// "@LINES@" and "@EMPTY@" in an argument stand for a file with two lines,
// and an empty file; "@MISSING@" for a name that does not exist.
struct Case {
  const char *name;
  kvt::KvapCall run;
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
  kvt::KvapCall run = c.run;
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
  // Without the product's help, kvap shows its own synopsis: the command
  // line, the option string, one line per option.
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  std::string broken = tmp / "broken";
  mkdir(broken.c_str(), 0755);
  zvtest::writeFile(broken + "/zv", "#!/nonexistent/interpreter\n", 0755);
  std::string killed = tmp / "killed";
  mkdir(killed.c_str(), 0755);
  zvtest::writeFile(killed + "/zv", "#!/bin/sh\nkill -9 $$\n", 0755);
  struct Row {
    const char *name;
    std::string path;
  } rows[] = {{"no zv on PATH", "/nonexistent"},
              {"zv cannot be run", broken + ":/usr/bin:/bin"},
              {"zv killed by a signal", killed + ":/usr/bin:/bin"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    zvtest::RunOptions o;
    o.cwd = out;
    o.setEnv["PATH"] = row.path;
    auto r = zvtest::run({zvtest::binPath("kvap"), "-x"}, o);
    EXPECT_EQ(r.exitCode(), 1);
    size_t at = r.err.find("usage: kvap -i|-o|-p ");
    ASSERT_NE(at, std::string::npos) << r.err;
    // With no zv at all, no shell complains first.
    if (row.path == "/nonexistent") {
      EXPECT_EQ(at, 0u) << r.err;
    }
    std::string synopsis = r.err.substr(at);
    EXPECT_NE(synopsis.find("\noptions: a;A;b;BefHiKlmopP;qr\n"), std::string::npos) << synopsis;
    for (const char *opt : {"-i ", "-p ", "-o ", "-m ", "-q ", "-e ", "-f ", "-r ", "-Pprefix ",
                            "-B ", "-K ", "-H ", "-aname ", "-Afile ", "-bN ", "-l "})
      EXPECT_NE(synopsis.find(std::string("\n  ") + opt), std::string::npos) << opt;
    EXPECT_EQ(r.err.find("Success"), std::string::npos);
  }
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
