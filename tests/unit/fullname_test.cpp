// full_name, fast_getcwd, hasSymlink and samefile. Everything that depends
// on the working directory or on PWD runs in a child of the test.
#include "utils/fullname.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "tests/support/child.h"

namespace fs = std::filesystem;

namespace {

std::string cwd() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? buf : "(getcwd failed)";
}

void forgetCwd() {
  pwd[0] = '\0';
  std::memset(&pwd_sb, 0, sizeof pwd_sb);
}

// T/r/s holds f and flink (a link to f); T/L and T/M lead to T/r/s, T/R
// too by a relative target; T/dang points nowhere.
class FullName : public testing::Test {
 protected:
  void SetUp() override {
    base = fs::canonical(t.path()).string();
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    fs::create_directories(base + "/r/s");
    fs::create_directories(base + "/w");
    zvtest::writeFile(base + "/r/s/f", "f");
    ASSERT_EQ(symlink("f", (base + "/r/s/flink").c_str()), 0);
    ASSERT_EQ(symlink((base + "/r/s").c_str(), (base + "/L").c_str()), 0);
    ASSERT_EQ(symlink("L", (base + "/M").c_str()), 0);
    ASSERT_EQ(symlink("r/s", (base + "/R").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (base + "/dang").c_str()), 0);
  }
  // Runs the rows from inside `dir` with PWD unset and an empty cache.
  struct Row {
    std::string in, out;
  };
  std::string fullNamesFrom(const std::string &dir, const std::vector<Row> &rows) {
    return zvtest::verdictInChild([&] {
      std::string v;
      unsetenv("PWD");
      forgetCwd();
      if (chdir(dir.c_str()) != 0) return std::string("chdir failed\n");
      for (const Row &r : rows) {
        std::string got = full_name(r.in.c_str());
        if (got != r.out) v += "full_name(" + r.in + ") = " + got + ", want " + r.out + "\n";
        if (cwd() != dir) v += "after " + r.in + " the working directory is " + cwd() + "\n";
      }
      return v;
    });
  }
  zvtest::TempDir t;
  std::string base;
};

TEST_F(FullName, NamesWithoutLinksAreCompletedAndCleaned) {
  EXPECT_EQ(fullNamesFrom(base + "/w", {
                {"x/./y/../z", base + "/w/x/z"},
                {"file", base + "/w/file"},
                {"", base + "/w"},
                {".", base + "/w"},
                {"../w//q/", base + "/w/q"},
                {base + "//a/./b", base + "/a/b"},
                {"/", "/"},
            }),
            "");
}

TEST_F(FullName, LinksInTheDirectoryPartAreResolved) {
  EXPECT_EQ(fullNamesFrom(base, {
                {"L/f", base + "/r/s/f"},
                {"L/flink", base + "/r/s/flink"},      // last component kept
                {"L/gone/deeper/f", base + "/r/s/gone/deeper/f"},
                {base + "/L/f", base + "/r/s/f"},
                {"M/f", base + "/r/s/f"},              // link to a link
                {"R/f", base + "/r/s/f"},              // relative target
                {"L", base + "/L"},                    // a lone link stays
                {"L/../x", base + "/x"},               // cleaned as text first
                {"dang/a/f", base + "/dang/a/f"},      // nothing can be entered
                {base + "/dang/a/f", base + "/dang/a/f"},
                {"w/../L/./f", base + "/r/s/f"},
            }),
            "");
}

TEST_F(FullName, DirectoriesThatCannotBeEntered) {
  if (std::string why = zvtest::whyNotAsNobody(base); !why.empty()) GTEST_SKIP() << why;
  // As nobody, r/s/locked cannot be entered: the deepest directory that can
  // is the link's target, and the rest stays as written. x cannot even be
  // looked into, so its link is not seen and the name is only cleaned.
  fs::create_directories(base + "/r/s/locked/in");
  ASSERT_EQ(chmod((base + "/r/s/locked").c_str(), 0700), 0);
  fs::create_directories(base + "/x");
  ASSERT_EQ(symlink((base + "/r/s").c_str(), (base + "/x/L").c_str()), 0);
  ASSERT_EQ(chmod((base + "/x").c_str(), 0700), 0);
  std::string v = zvtest::verdictInChild([&] {
    std::string out;
    if (!zvtest::dropToNobody()) return std::string("cannot become nobody\n");
    unsetenv("PWD");
    if (chdir(base.c_str()) != 0) return std::string("chdir failed\n");
    CHILD_CHECK_EQ(out, std::string(full_name("L/locked/in/f")), base + "/r/s/locked/in/f");
    CHILD_CHECK_EQ(out, cwd(), base);
    CHILD_CHECK_EQ(out, std::string(full_name((base + "/x/./L//f").c_str())), base + "/x/L/f");
    CHILD_CHECK_EQ(out, cwd(), base);
    return out;
  });
  EXPECT_EQ(v, "");
}

TEST_F(FullName, LongNamesAreRefused) {
  // A deep working directory: its name and a relative name together pass
  // the limit although each fits.
  std::string deep = base;
  while (deep.size() < 900) deep += "/" + std::string(50, 'd');
  fs::create_directories(deep);
  std::string fits(1023 - deep.size() - 1, 'n');
  std::string v = zvtest::verdictInChild([&] {
    std::string out;
    unsetenv("PWD");
    if (chdir(deep.c_str()) != 0) return std::string("chdir failed\n");
    CHILD_CHECK_EQ(out, std::string(full_name(fits.c_str())), deep + "/" + fits);
    errno = 0;
    CHILD_CHECK_EQ(out, std::string(full_name((fits + "m").c_str())), "");
    CHILD_CHECK_EQ(out, errno, ENAMETOOLONG);
    errno = 0;
    CHILD_CHECK_EQ(out, std::string(full_name(std::string(1024, 'a').c_str())), "");
    CHILD_CHECK_EQ(out, errno, ENAMETOOLONG);
    return out;
  });
  EXPECT_EQ(v, "");
}

TEST_F(FullName, UnknownWorkingDirectoryLeavesTheNameRelative) {
  fs::create_directories(base + "/gone");
  std::string v = zvtest::verdictInChild([&] {
    std::string out;
    unsetenv("PWD");
    forgetCwd();
    if (chdir((base + "/gone").c_str()) != 0 || rmdir((base + "/gone").c_str()) != 0)
      return std::string("set-up failed\n");
    char buf[1024] = "garbage";
    CHILD_CHECK_EQ(out, std::string(fast_getcwd(buf, sizeof buf)), "");
    CHILD_CHECK_EQ(out, std::string(full_name("x/../a//b")), "a/b");
    return out;
  });
  EXPECT_EQ(v, "");
}

TEST_F(FullName, ResultBufferIsSharedBetweenCalls) {
  const char *first = full_name("/a/b");
  const char *second = full_name("/c");
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, "/c");
}

TEST_F(FullName, FastGetcwdCachesAndFollowsChanges) {
  fs::create_directories(base + "/real");
  fs::create_directories(base + "/other");
  ASSERT_EQ(symlink((base + "/real").c_str(), (base + "/lnk").c_str()), 0);
  ASSERT_EQ(symlink(base.c_str(), (base + "/up").c_str()), 0);
  std::string longPwd = "/";
  while (longPwd.size() < 1100) longPwd += "./";
  longPwd += base.substr(1) + "/real";
  std::string v = zvtest::verdictInChild([&] {
    std::string out;
    char buf[1024];
    auto get = [&] { return std::string(fast_getcwd(buf, sizeof buf)); };
    forgetCwd();
    unsetenv("PWD");
    if (chdir((base + "/real").c_str()) != 0) return std::string("chdir failed\n");
    CHILD_CHECK_EQ(out, get(), base + "/real");
    CHILD_CHECK_EQ(out, get(), base + "/real");
    // The cache wins over PWD while "." stays the same directory.
    setenv("PWD", (base + "//real").c_str(), 1);
    CHILD_CHECK_EQ(out, get(), base + "/real");
    if (chdir((base + "/other").c_str()) != 0) return std::string("chdir failed\n");
    CHILD_CHECK_EQ(out, get(), base + "/other");
    if (chdir((base + "/real").c_str()) != 0) return std::string("chdir failed\n");
    // A fresh directory: a valid PWD is taken as written.
    CHILD_CHECK_EQ(out, get(), base + "//real");
    CHILD_CHECK_EQ(out, std::string(pwd), base + "//real");
    // PWD that is a link, goes through one, names another directory, is
    // relative or too long: the system's name instead.
    for (const std::string &bad : {base + "/lnk", base + "/up/real", base + "/other",
                                   std::string("."), longPwd}) {
      forgetCwd();
      setenv("PWD", bad.c_str(), 1);
      CHILD_CHECK_EQ(out, get(), base + "/real");
    }
    return out;
  });
  EXPECT_EQ(v, "");
}

TEST_F(FullName, FastGetcwdAssertsThatTheNameFits) {
  EXPECT_DEATH(
      {
        unsetenv("PWD");
        forgetCwd();
        if (chdir(base.c_str()) == 0) {
          char small[8];
          fast_getcwd(small, sizeof small);
        }
      },
      "utils/fullname:[0-9]+: fast_getcwd: Assertion `len > strlen\\(pwd\\)' failed\\.");
}

TEST_F(FullName, HasSymlinkTable) {
  zvtest::writeFile(base + "/plain", "");
  struct Row {
    std::string path;
    int want;
  } rows[] = {
      {"L", 1},          {"L/f", 1},           {"r/L", 0},
      {"dang", 1},       {"dang/x/y", 1},      {"r/s/flink", 1},
      {"r/s/f", 0},      {"r", 0},             {"missing/L", 0},
      {"plain/x", 0},    {base + "/L/f", 1},   {base + "/r/s", 0},
      {"/", 0},          {"", 0},
  };
  std::string v = zvtest::verdictInChild([&] {
    std::string out;
    if (chdir(base.c_str()) != 0) return std::string("chdir failed\n");
    for (const Row &r : rows)
      if (hasSymlink(r.path.c_str()) != r.want) out += "hasSymlink(" + r.path + ")\n";
    errno = 0;
    CHILD_CHECK_EQ(out, hasSymlink(std::string(1024, 'a').c_str()), 1);
    CHILD_CHECK_EQ(out, errno, ENAMETOOLONG);
    return out;
  });
  EXPECT_EQ(v, "");
}

TEST_F(FullName, SamefileByDeviceAndInode) {
  auto fresh = [] {
    struct stat sb;
    std::memset(&sb, 0, sizeof sb);
    return sb;
  };
  struct Row {
    std::string a, b;
    int want;
  } rows[] = {
      {base + "/r", base + "/r/s/..", 1},
      {base + "/r/s", base + "/r/s/", 1},
      {base + "/r", base + "/r/s", 0},
      {base + "/L", base + "/r/s", 0},  // lstat: the link itself
      {base + "/missing", base + "/r", 0},
      {base + "/r", base + "/missing", 0},
  };
  for (const Row &r : rows) {
    struct stat sa = fresh(), sb = fresh();
    EXPECT_EQ(samefile(r.a.c_str(), r.b.c_str(), &sa, &sb), r.want) << r.a << " " << r.b;
  }
  // A failed lstat leaves the record untaken.
  struct stat sa = fresh(), sb = fresh();
  EXPECT_EQ(samefile((base + "/missing").c_str(), (base + "/r").c_str(), &sa, &sb), 0);
  EXPECT_EQ(sa.st_dev, 0u);
  EXPECT_EQ(sa.st_ino, 0u);
  // A taken record is trusted: it names r/s, whatever the name says.
  ASSERT_EQ(lstat((base + "/r/s").c_str(), &sa), 0);
  sb = fresh();
  EXPECT_EQ(samefile((base + "/r").c_str(), (base + "/r").c_str(), &sa, &sb), 0);
  EXPECT_EQ(samefile((base + "/r").c_str(), (base + "/r/s").c_str(), &sa, &(sb = fresh())), 1);
}

}  // namespace
