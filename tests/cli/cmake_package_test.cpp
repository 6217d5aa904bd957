// The CMake package that `cmake --install` puts in place: a product's own
// project finds it, makes its installer with zv_add_installer, and a
// rebuild repacks exactly when the tree changed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace fs = std::filesystem;
using zvtest::readFile;
using zvtest::RunResult;
using zvtest::TempDir;
using zvtest::writeFile;

namespace {

// Tries three fixed directories in order and never reads PATH: a cmake in /usr/local/bin wins over
// one in /usr/bin. When none of them holds an executable of that name the result is the empty
// string, which the tests below take as the reason to skip.
std::string which(const std::string &name) {
  for (const char *d : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string p = std::string(d) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A zv that keeps the installer's contract with POSIX sh alone.
const char kZv[] =
    "#!/bin/sh\n"
    "here=$(cd \"$(dirname \"$(command -v -- \"$0\")\")\" && pwd)\n"
    "case $1 in\n"
    "install) shift; while [ $# -gt 1 ]; do shift; done\n"
    "  mkdir -p \"$1\" && cp -R \"$here/.\" \"$1/\" ;;\n"
    "version) echo 'demo product 2.0' ;;\n"
    "bin) echo \"$here\" ;;\n"
    "*) exit 1 ;;\n"
    "esac\n";

// The two relative paths have different bases: the test makes tree under the source directory but
// looks for out/demo-installer under the build directory. NONE enables no language, so configuring
// needs no compiler.
const char kProject[] =
    "cmake_minimum_required(VERSION 3.25)\n"
    "project(demo_product NONE)\n"
    "find_package(ZorvaneInstaller 1 CONFIG REQUIRED)\n"
    "zv_add_installer(product_installer tree out/demo-installer LEVEL 6)\n";

// The tests' measure of a repack: a new inode number means another file now stands under the name,
// the same number that the old file was left there. An installer rewritten in place would keep its
// inode and look untouched. If stat fails, the failure is recorded and the zeroed struct yields 0.
ino_t inode(const std::string &p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST(CmakePackage, ProductProjectBuildsItsInstallerAndRepacksOnlyOnChange) {
  std::string cmake = which("cmake");
  if (cmake.empty()) GTEST_SKIP() << "cmake is not on PATH";
  TempDir t;
  const std::string prefix = t / "tools", src = t / "product", bld = t / "product-build";
  // Everything after this uses the copy installed under the prefix, both the package and
  // mkinstaller, so a file left out of the install rules shows up here.
  RunResult inst = zvtest::run({cmake, "--install", zvtest::buildDir(), "--prefix", prefix});
  ASSERT_EQ(inst.exitCode(), 0) << inst.out << inst.err;
  EXPECT_TRUE(fs::exists(prefix + "/lib/cmake/ZorvaneInstaller/ZorvaneInstallerConfig.cmake"));
  EXPECT_TRUE(fs::exists(prefix + "/lib/cmake/ZorvaneInstaller/ZorvaneInstallerConfigVersion.cmake"));

  fs::create_directories(src + "/tree/lib");
  writeFile(src + "/CMakeLists.txt", kProject);
  writeFile(src + "/tree/zv", kZv, 0755);
  writeFile(src + "/tree/lib/data", "first\n", 0644);
  // The modes of directories just created depend on the umask; setting them outright gives the
  // packed tree the same modes on every machine.
  for (const char *d : {"/tree", "/tree/lib"}) chmod((src + d).c_str(), 0755);

  RunResult conf = zvtest::run({cmake, "-S", src, "-B", bld, "-DCMAKE_PREFIX_PATH=" + prefix});
  ASSERT_EQ(conf.exitCode(), 0) << conf.out << conf.err;
  // A failed build is recorded with its output, but the test goes on to the checks after it.
  auto build = [&] {
    RunResult b = zvtest::run({cmake, "--build", bld});
    EXPECT_EQ(b.exitCode(), 0) << b.out << b.err;
  };
  build();
  const std::string out = bld + "/out/demo-installer";
  ASSERT_TRUE(fs::exists(out));
  RunResult check = zvtest::run({prefix + "/bin/mkinstaller", "--check", out});
  EXPECT_EQ(check.exitCode(), 0) << check.err;

  // Unchanged: the same file. A chmod, then contents replaced keeping the
  // old modification time: packed again each time.
  ino_t one = inode(out);
  build();
  EXPECT_EQ(inode(out), one) << "repacked an unchanged tree";
  // Changes the mode alone: contents, size and modification time stay as they were.
  ASSERT_EQ(chmod((src + "/tree/lib/data").c_str(), 0600), 0);
  build();
  // The new baseline: the next comparison must be with the installer made after the chmod, since
  // comparing with the first one would pass without another repack.
  ino_t two = inode(out);
  EXPECT_NE(two, one) << "a chmod did not repack";
  // Made to match the file it replaces in all but contents: mode 0600 as set above, and 6 bytes,
  // as "first\n" has. With the time copied too, neither mode, size nor modification time gives the
  // change away.
  writeFile(t / "other", "other\n", 0600);
  // Other contents given the old file's time, then copied over it with it.
  RunResult cp = zvtest::run({"sh", "-c", "touch -r \"$1\" \"$2\" && cp -p \"$2\" \"$1\"", "sh",
                              src + "/tree/lib/data", t / "other"});
  ASSERT_EQ(cp.exitCode(), 0) << cp.err;
  build();
  EXPECT_NE(inode(out), two) << "new contents with the old time did not repack";

  // The installer works: a batch install of the product.
  zvtest::RunOptions o;
  // The installer unpacks under TMPDIR, so its temporary files stay inside the test's own
  // directory.
  o.setEnv = {{"ZV_NOLINKS", "1"}, {"TMPDIR", t.path()}};
  RunResult run = zvtest::run({out, t / "dest"}, o);
  ASSERT_EQ(run.exitCode(), 0) << run.err;
  // This is the text of the last change, so the installer that ran holds the final tree and not an
  // earlier one.
  EXPECT_EQ(readFile(t / "dest/lib/data"), "other\n");
  // The text is what kZv prints for its version command; both streams are searched, so either may
  // carry it.
  EXPECT_NE((run.out + run.err).find("demo product 2.0"), std::string::npos) << run.out << run.err;
}

// Names with spaces everywhere (the prefix, the project, a tree, an
// output directory), and two installers in one project: each repacks
// only when its own tree changed.
TEST(CmakePackage, SpacesAndTwoInstallers) {
  std::string cmake = which("cmake");
  if (cmake.empty()) GTEST_SKIP() << "cmake is not on PATH";
  TempDir t;
  const std::string prefix = t / "zv tools", src = t / "my product", bld = t / "my build";
  RunResult inst = zvtest::run({cmake, "--install", zvtest::buildDir(), "--prefix", prefix});
  ASSERT_EQ(inst.exitCode(), 0) << inst.out << inst.err;
  for (const char *tree : {"/first tree", "/second"}) {
    fs::create_directories(src + tree);
    writeFile(src + tree + "/zv", kZv, 0755);
    writeFile(src + tree + "/data", tree, 0644);
    chmod((src + tree).c_str(), 0755);
  }
  // The second call also covers a tree named with a trailing slash and a call without LEVEL.
  writeFile(src + "/CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.25)\nproject(p NONE)\n"
            "find_package(ZorvaneInstaller 1 CONFIG REQUIRED)\n"
            "zv_add_installer(one \"first tree\" \"out dir/one installer\" LEVEL 1)\n"
            "zv_add_installer(two second/ two-installer)\n");
  RunResult conf = zvtest::run({cmake, "-S", src, "-B", bld, "-DCMAKE_PREFIX_PATH=" + prefix});
  ASSERT_EQ(conf.exitCode(), 0) << conf.out << conf.err;
  auto build = [&] {
    RunResult b = zvtest::run({cmake, "--build", bld});
    EXPECT_EQ(b.exitCode(), 0) << b.out << b.err;
  };
  build();
  const std::string one = bld + "/out dir/one installer", two = bld + "/two-installer";
  for (const std::string &out : {one, two}) {
    RunResult check = zvtest::run({prefix + "/bin/mkinstaller", "--check", out});
    EXPECT_EQ(check.exitCode(), 0) << out << ": " << check.err;
  }
  // Both are taken before the change, so that one build can show a repack of the first and none of
  // the second.
  ino_t oneBefore = inode(one), twoBefore = inode(two);
  // No existing file is edited here: the repack has to come from noticing a new entry in the tree.
  writeFile(src + "/first tree/more", "more\n", 0644);
  build();
  EXPECT_NE(inode(one), oneBefore) << "a new file did not repack its installer";
  EXPECT_EQ(inode(two), twoBefore) << "the other installer was repacked";
  // Extraction puts the tree under zorvane/, hence x/zorvane/more for a file added at the top of
  // the tree.
  RunResult x = zvtest::run({prefix + "/bin/mkinstaller", "--extract", one, t / "x"});
  ASSERT_EQ(x.exitCode(), 0) << x.err;
  EXPECT_EQ(readFile(t / "x/zorvane/more"), "more\n");
}

// Both projects must fail while configuring, so nothing is built. The exit status alone would
// accept a failure of another kind, which is why the messages are matched as well.
TEST(CmakePackage, WrongArgumentsAreNamed) {
  std::string cmake = which("cmake");
  if (cmake.empty()) GTEST_SKIP() << "cmake is not on PATH";
  TempDir t;
  const std::string prefix = t / "tools", src = t / "product";
  RunResult inst = zvtest::run({cmake, "--install", zvtest::buildDir(), "--prefix", prefix});
  ASSERT_EQ(inst.exitCode(), 0) << inst.out << inst.err;
  fs::create_directories(src);
  writeFile(src + "/CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.25)\nproject(p NONE)\n"
            "find_package(ZorvaneInstaller CONFIG REQUIRED)\n"
            "zv_add_installer(i tree out LEVEL 0)\n");
  // The tree named in the call is never created; the complaint expected is still the one about
  // LEVEL.
  RunResult conf = zvtest::run({cmake, "-S", src, "-B", t / "b", "-DCMAKE_PREFIX_PATH=" + prefix});
  EXPECT_NE(conf.exitCode(), 0);
  EXPECT_NE(conf.err.find("zv_add_installer: LEVEL is 1 to 9, not 0"), std::string::npos) << conf.err;
  // Another major version is not this package.
  writeFile(src + "/CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.25)\nproject(p NONE)\n"
            "find_package(ZorvaneInstaller 2 CONFIG REQUIRED)\n");
  // A build directory of its own: reusing the first would bring in its cache, where CMake keeps
  // the package location it found.
  conf = zvtest::run({cmake, "-S", src, "-B", t / "c", "-DCMAKE_PREFIX_PATH=" + prefix});
  EXPECT_NE(conf.exitCode(), 0);
  EXPECT_NE(conf.err.find("ZorvaneInstaller"), std::string::npos) << conf.err;
}

}  // namespace
