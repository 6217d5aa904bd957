// PATH search of which(): every row runs in a child with its own PATH and
// working directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/support.h"
#include "utils/which.h"

namespace fs = std::filesystem;

namespace {

// Replaces "A", "B" standing alone between colons by the fixture's
// directories A and B.
std::string expand(const std::string &tmpl, const std::string &root) {
  std::string out;
  for (char c : tmpl) {
    if (c == 'A' || c == 'B') out += root + "/" + c;
    else out += c;
  }
  return out;
}

void makeExec(const std::string &path, mode_t mode = 0755) {
  fs::create_directories(fs::path(path).parent_path());
  zvtest::writeFile(path, "#!/bin/sh\nexit 0\n", mode);
  chmod(path.c_str(), mode);
}

class WhichTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeExec(tmp / "A/prog");
    makeExec(tmp / "B/prog");
    makeExec(tmp / "B/bonly");
    makeExec(tmp / "A/dirprog");
    makeExec(tmp / "A/noexec", 0644);
    makeExec(tmp / "cwd/only");
    makeExec(tmp / "cwd/prog");
    makeExec(tmp / "cwd/sub/prog");
    fs::create_directories(tmp / "cwd/dirprog");
    fs::create_symlink(tmp / "cwd/dirprog", tmp / "cwd/linkdir");
  }
  zvtest::TempDir tmp;
};

struct Row {
  const char *path;  // PATH, with A and B standing for the fixture's dirs
  const char *exe;
  const char *want;  // null: not found; else expanded like `path`
};

TEST_F(WhichTest, SearchesPathLikeTheTable) {
  const Row rows[] = {
      {"A:B", "prog", "A/prog"},
      {"B:A", "prog", "B/prog"},
      {"A:", "only", nullptr},        // trailing ":" adds no entry
      {":A", "prog", "./prog"},       // leading ":" is the current dir first
      {"A::B", "only", "./only"},     // so is "::" in the middle
      {"A::B", "bonly", "B/bonly"},   // ... and the search goes on after it
      {"", "only", "./only"},         // empty PATH: the current directory
      {"A:.", "only", "./only"},
      {"A", "only", nullptr},
      {"A", "./only", "./only"},      // explicit names are returned as given
      {"A", "../cwd/only", "../cwd/only"},
      {"A", "sub/prog", nullptr},     // a "/" inside is not explicit
      {":A", "sub/prog", "./sub/prog"},
      {"A", "dirprog", "A/dirprog"},  // the directory in cwd is not taken
      {"A", "./dirprog", "A/./dirprog"},  // explicit but a directory: searched
      {"B", "./dirprog", nullptr},
      {"B", "dirprog", nullptr},
      {"A", "noexec", nullptr},       // no execute bit, not even for root
      {"B", "./linkdir", "./linkdir"},  // a link to a directory is no directory
      {"B", "/nonexistent/prog", nullptr},
  };
  const std::string root = tmp.path();
  zvtest::inChild([&] {
    ASSERT_EQ(chdir((tmp / "cwd").c_str()), 0);
    for (const Row &r : rows) {
      SCOPED_TRACE(std::string("PATH=") + r.path + " exe=" + r.exe);
      setenv("PATH", expand(r.path, root).c_str(), 1);
      char *got = which(r.exe);
      if (!r.want) {
        EXPECT_EQ(got, nullptr) << got;
      } else {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), expand(r.want, root));
      }
      free(got);
    }
  });
}

TEST_F(WhichTest, UnsetPathSearchesTheSystemDirectoriesOnly) {
  zvtest::inChild([&] {
    ASSERT_EQ(chdir((tmp / "cwd").c_str()), 0);
    unsetenv("PATH");
    char *sh = which("sh");
    ASSERT_NE(sh, nullptr);
    EXPECT_EQ(std::string(sh), "/bin/sh");
    free(sh);
    EXPECT_EQ(which("only"), nullptr);  // present in cwd, which is not searched
  });
}

// The candidate buffer holds 1023 characters. An entry whose candidate is
// one byte longer must be skipped: cut short it would name A/////pro.
TEST_F(WhichTest, OverlongCandidateIsSkippedNotTruncated) {
  makeExec(tmp / "A/pro");
  const std::string a = tmp / "A";
  auto entryFor = [&](size_t candidateLen) {
    return a + std::string(candidateLen - a.size() - std::string("/prog").size(), '/');
  };
  const std::string fits = entryFor(1023), tooLong = entryFor(1024);
  zvtest::inChild([&] {
    setenv("PATH", (fits + ":" + tmp / "B").c_str(), 1);
    char *got = which("prog");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), fits + "/prog");
    free(got);

    setenv("PATH", (tooLong + ":" + tmp / "B").c_str(), 1);
    got = which("prog");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), tmp / "B/prog");
    free(got);
  });
}

}  // namespace
