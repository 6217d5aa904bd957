// What zv is given at the hand-over: the temporary directory by its own
// name, on PATH ahead of the old installation, a PATH that still has the
// system's commands when the user's had none, and a destination that is
// always absolute. And what the run leaves: a read-only tree goes at the
// first attempt, a second installer in another pid namespace keeps off
// the first one's directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/fault_support.h"
#include "tests/support/image.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using zvtest::readFile;
using zvtest::RunOptions;
using zvtest::RunResult;
using zvtest::TempDir;
using zvtest::writeFile;

namespace {

// zv install closes every descriptor above 2 (as Python's subprocess,
// sudo and service managers do) and runs its helper by "$(dirname "$0")",
// then runs "zvhelper" from PATH. The helper prints the tree it found.
constexpr const char *kZv = R"SH(#!/bin/bash
rec=$ZV_TEST_REC
case $1 in
install)
	printf '%s\n' "$PATH" >"$rec/path"
	printf '%s\n' "$0" >"$rec/zero"
	# In a child: the shell reads this script through a descriptor of its own.
	(
		shopt -s nullglob
		for fd in /proc/$BASHPID/fd/*; do
			n=${fd##*/}
			[ "$n" -gt 2 ] && eval "exec $n>&-"
		done
		sh -c 'ls /proc/$$/fd' >"$rec/fds"
		"$(dirname "$0")/helper" >"$rec/helper" 2>&1
		zvhelper >"$rec/zvhelper" 2>&1
	)
	mkdir -p "$rec/made-by-zv" || exit 5
	exit 0 ;;
esac
)SH";
constexpr const char *kHelper = "#!/bin/sh\ncat \"$(dirname \"$0\")/marker\"\n";

class InstallerHandover : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new TempDir();
    std::string tree = *suite_ / "tree";
    fs::create_directories(tree);
    writeFile(tree + "/zv", kZv, 0755);
    writeFile(tree + "/helper", kHelper, 0755);
    writeFile(tree + "/marker", "the new tree\n");
    writeFile(tree + "/zvhelper", "#!/bin/sh\necho NEW\n", 0755);
    zvtest::makeImage(tree, *suite_ / "inst");
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }
  void SetUp() override {
    rec_ = tmp_ / "rec";
    tmpdir_ = tmp_ / "tmp";
    old_ = tmp_ / "old";
    for (const auto &d : {rec_, tmpdir_, old_}) fs::create_directories(d);
    // The old installation's copy of the same command, on the user's PATH.
    writeFile(old_ + "/zvhelper", "#!/bin/sh\necho OLD\n", 0755);
    opt_.setEnv = {{"ZV_TEST_REC", rec_}, {"TMPDIR", tmpdir_}, {"ZV_NOLINKS", "1"},
                   {"PATH", old_ + ":" + zvtest::kSysPath}};
    opt_.unsetEnv = {"DISPLAY", "ZV_SAVE_INSTALL"};
  }
  std::string rec(const std::string &what) {
    std::string p = rec_ + "/" + what;
    return fs::exists(p) ? readFile(p) : "<none>";
  }

  static TempDir *suite_;
  TempDir tmp_;
  std::string rec_, tmpdir_, old_;
  RunOptions opt_;
};
TempDir *InstallerHandover::suite_ = nullptr;

TEST_F(InstallerHandover, HelperWithDescriptorsClosedFindsTheNewTree) {
  RunResult res = zvtest::run({*suite_ / "inst", tmp_ / "dest"}, opt_);
  ASSERT_EQ(res.exitCode(), 0) << res.err;
  std::string t = zvtest::unpackDir(res.err);
  ASSERT_FALSE(t.empty()) << res.err;
  EXPECT_EQ(rec("fds"), "0\n1\n2\n") << "the helper still held a descriptor";
  EXPECT_EQ(rec("zero"), t + "/zorvane/zv\n");
  EXPECT_EQ(rec("helper"), "the new tree\n");
  EXPECT_EQ(rec("zvhelper"), "NEW\n");
  EXPECT_EQ(rec("path"), t + ":" + t + "/zorvane:" + old_ + ":" + zvtest::kSysPath + "\n");
  EXPECT_FALSE(fs::exists(t));
}

// A compiled zv sees the tree in its argv[0], not only a script in its
// $0: zv is started by its path in the tree. A copy of bash stands for it
// (run as "zv install DEST", it runs the script "install" of the working
// directory, which reads the argv[0] bash was given).
TEST_F(InstallerHandover, CompiledZvGetsItsPathInTheTreeAsArgv0) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "needs /bin/bash to stand for a compiled zv";
  std::string tree = tmp_ / "compiled";
  fs::create_directories(tree);
  fs::copy_file("/bin/bash", tree + "/zv");
  ASSERT_EQ(chmod((tree + "/zv").c_str(), 0755), 0);
  zvtest::makeImage(tree, tmp_ / "compiled.inst");
  std::string w = tmp_ / "w";
  fs::create_directories(w);
  const char *kArgv0 = "tr '\\0' '\\n' </proc/$$/cmdline | head -n 1 >\"$ZV_TEST_REC/argv0-$0\"\n";
  for (const char *cmd : {"install", "installtool"}) writeFile(w + "/" + cmd, kArgv0, 0644);
  struct Row {
    const char *name;
    std::vector<std::string> args;
    const char *cmd;
  } rows[] = {
      {"batch", {tmp_ / "dest"}, "install"},
      {"graphical", {}, "installtool"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    RunOptions o = opt_;
    o.cwd = w;
    std::vector<std::string> argv{tmp_ / "compiled.inst"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    RunResult res = zvtest::run(argv, o);
    EXPECT_EQ(res.exitCode(), 0) << res.err;
    std::string t = zvtest::unpackDir(res.err);
    ASSERT_FALSE(t.empty()) << res.err;
    EXPECT_EQ(rec(std::string("argv0-") + r.cmd), t + "/zorvane/zv\n") << res.err;
    EXPECT_TRUE(fs::is_empty(tmpdir_));
  }
}

// A zv that removes its own temporary directory when it is done leaves
// the installer nothing to clean and nothing to report as moved; the
// reports, whose PATH would lead through the gone name, are left out.
TEST_F(InstallerHandover, ZvThatRemovesItsTemporaryDirectory) {
  std::string tree = tmp_ / "selfclean";
  fs::create_directories(tree);
  writeFile(tree + "/zv",
            "#!/bin/sh\n[ \"$1\" = install ] || exit 0\nrm -rf \"${0%/zorvane/zv}\" && "
            ": >\"$ZV_TEST_REC/removed\"\n",
            0755);
  zvtest::makeImage(tree, tmp_ / "selfclean.inst");
  RunResult res = zvtest::run({tmp_ / "selfclean.inst", tmp_ / "dest"}, opt_);
  EXPECT_EQ(res.exitCode(), 0) << res.err;
  std::string t = zvtest::unpackDir(res.err);
  ASSERT_FALSE(t.empty()) << res.err;
  EXPECT_EQ(rec("removed"), "");
  EXPECT_EQ(res.err, "Please wait while we unpack in " + t + " ...\n"
                     "Installing Zorvane in " + (tmp_ / "dest") + "\n"
                     "installer: " + t + " no longer leads to the directory the installer "
                     "unpacked; nothing more is started from it.\n"
                     "Cleaning up temp files in " + fs::path(t).filename().string() + " ...\n");
  EXPECT_TRUE(fs::is_empty(tmpdir_));
}

// With PATH unset or empty, the part after the two new entries is the
// system's default search path: zv's own commands (mkdir here) are found.
TEST_F(InstallerHandover, PathUnsetOrEmptyGetsTheSystemDefault) {
  size_t n = confstr(_CS_PATH, nullptr, 0);
  ASSERT_GT(n, 1u);
  std::string def(n, '\0');
  confstr(_CS_PATH, def.data(), n);
  def.resize(n - 1);
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "unset" : "empty");
    fs::remove_all(rec_);
    fs::create_directories(rec_);
    RunOptions o = opt_;
    if (unset) {
      o.setEnv.erase("PATH");
      o.unsetEnv.push_back("PATH");
    } else {
      o.setEnv["PATH"] = "";
    }
    RunResult res = zvtest::run({*suite_ / "inst", tmp_ / "dest"}, o);
    ASSERT_EQ(res.exitCode(), 0) << res.err;
    std::string t = zvtest::unpackDir(res.err);
    EXPECT_EQ(rec("path"), t + ":" + t + "/zorvane:" + def + "\n");
    EXPECT_TRUE(fs::exists(rec_ + "/made-by-zv"));
    EXPECT_EQ(rec("zvhelper"), "NEW\n");
  }
}

// A relative destination whose starting directory has no name (removed,
// or longer than the limit) is refused before anything is unpacked.
TEST_F(InstallerHandover, DestinationThatCannotBeMadeAbsoluteIsRefused) {
  std::string longDir = "l";
  while (longDir.size() < 1100) longDir += "/" + std::string(60, 'd');
  struct Row {
    const char *name;
    std::string prepare;  // sh, run in $W before the installer starts there
    std::string why;
  } rows[] = {
      {"working directory removed", "mkdir gone && cd gone && rmdir ../gone",
       "the working directory was removed"},
      {"working directory too long", "mkdir -p " + longDir + " && cd " + longDir,
       "the working directory's name is longer than 1023 bytes"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string w = tmp_ / "w";
    fs::remove_all(w);
    fs::create_directories(w);
    RunOptions o = opt_;
    o.cwd = w;
    RunResult res = zvtest::run({"sh", "-c", r.prepare + " && exec \"$0\" rel/dest", *suite_ / "inst"}, o);
    EXPECT_EQ(res.exitCode(), 1) << res.err;
    EXPECT_EQ(res.err, "installer: cannot make the destination \"rel/dest\" absolute: " + r.why +
                           ".\nName the destination by its absolute path.\n");
    EXPECT_TRUE(fs::is_empty(tmpdir_)) << "something was unpacked";
    EXPECT_EQ(rec("path"), "<none>") << "zv was started";
  }
}

// Two containers sharing /tmp: each installer is pid 1 in its own pid
// namespace and names the same zvsetup1. The second meets the first one's
// lock and refuses at once, touching nothing; the first completes.
TEST_F(InstallerHandover, SecondRunInAnotherPidNamespaceRefuses) {
  if (std::string why = flt::cannotUnsharePid(); !why.empty()) GTEST_SKIP() << why;
  std::string tree = tmp_ / "waiting";
  fs::create_directories(tree);
  writeFile(tree + "/zv",
            "#!/bin/sh\n: >\"$ZV_TEST_REC/started-$1\"\n"
            "i=0; while [ ! -e \"$ZV_TEST_REC/go\" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n",
            0755);
  zvtest::makeImage(tree, tmp_ / "waiting.inst");
  const std::string t = tmpdir_ + "/zvsetup1";
  RunResult first;
  std::thread one([&] {
    first = zvtest::run({"unshare", "--pid", "--fork", tmp_ / "waiting.inst", tmp_ / "dest1"}, opt_);
  });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(rec_ + "/started-install") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bool started = fs::exists(rec_ + "/started-install");
  RunResult second;
  if (started) {
    auto before = zvtest::snapshot(t);
    second = zvtest::run({"unshare", "--pid", "--fork", tmp_ / "waiting.inst", tmp_ / "dest2"}, opt_);
    EXPECT_EQ(zvtest::snapshot(t), before) << "the second run changed the first one's directory";
  }
  writeFile(rec_ + "/go", "");
  one.join();
  ASSERT_TRUE(started) << first.err;
  EXPECT_EQ(second.exitCode(), 1);
  EXPECT_EQ(second.err, "Please wait while we unpack in " + t + " ...\n"
                        "installer: " + t + " is in use by another installation running now.\n"
                        "Wait for it to end, or set TMPDIR to another directory.\n");
  EXPECT_EQ(first.exitCode(), 0) << first.err;
  EXPECT_FALSE(fs::exists(t));
}

// A product whose install leaves directories without their owner's bits
// (0555, 0500, 0600) and 0444 files in the unpacked tree: as an ordinary
// user the clean-up removes it at the first attempt.
TEST_F(InstallerHandover, ReadOnlyTreeIsRemovedAtOnceByAnOrdinaryUser) {
  if (std::string why = flt::cannotSwitchUser(); !why.empty()) GTEST_SKIP() << why;
  // The files must be reachable by that user: a copy under a directory
  // open to everyone, if every directory above the test's lets it in.
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  std::string pub = tmp_ / "pub";
  fs::create_directories(pub);
  ASSERT_EQ(chmod(pub.c_str(), 01777), 0);
  std::vector<std::string> probe = flt::asNobody();
  probe.insert(probe.end(), {"test", "-w", pub});
  if (zvtest::run(probe).exitCode() != 0)
    GTEST_SKIP() << "user " << flt::kNobody << " cannot reach " << pub
                 << " (a directory above it is closed to others)";
  std::string tree = tmp_ / "ro";
  fs::create_directories(tree);
  writeFile(tree + "/zv",
            "#!/bin/sh\n[ \"$1\" = install ] || exit 0\n"
            "t=$(dirname \"$0\")\n"
            "for m in 0555 0500 0600; do mkdir -p \"$t/cache$m/sub\" && : >\"$t/cache$m/f\" && "
            ": >\"$t/cache$m/sub/g\" && chmod 0444 \"$t/cache$m/f\" \"$t/cache$m/sub/g\" && "
            "chmod 0500 \"$t/cache$m/sub\" && chmod $m \"$t/cache$m\"; done\n",
            0755);
  zvtest::makeImage(tree, pub + "/inst");
  ASSERT_EQ(chmod((pub + "/inst").c_str(), 0755), 0);
  std::string tmpdir = pub + "/tmp";
  fs::create_directories(tmpdir);
  ASSERT_EQ(chown(tmpdir.c_str(), flt::kNobody, flt::kNobody), 0);
  std::vector<std::string> argv = flt::asNobody();
  argv.insert(argv.end(), {pub + "/inst", pub + "/dest"});
  RunOptions o;
  o.cwd = pub;
  o.setEnv = {{"TMPDIR", tmpdir}, {"ZV_NOLINKS", "1"}, {"PATH", zvtest::kSysPath}};
  o.unsetEnv = {"DISPLAY", "ZV_SAVE_INSTALL"};
  auto t0 = std::chrono::steady_clock::now();
  RunResult res = zvtest::run(argv, o);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(res.exitCode(), 0) << res.err;
  std::string t = zvtest::unpackDir(res.err);
  EXPECT_EQ(res.err, "Please wait while we unpack in " + t + " ...\n"
                     "Installing Zorvane in " + pub + "/dest\n"
                     "\nInstalled version information:\n\n"
                     "\nInstallation directory: \n"
                     "Cleaning up temp files in " + fs::path(t).filename().string() + " ...\n");
  EXPECT_TRUE(fs::is_empty(tmpdir));
  EXPECT_LT(secs, 2.0);
}

// A file system that keeps no block count (ramfs: f_blocks 0) sets no
// limit: the install goes through instead of "0 KiB free".
TEST_F(InstallerHandover, RamfsHasNoRoomLimit) {
  if (std::string why = flt::cannotMount(); !why.empty()) GTEST_SKIP() << why;
  std::string m = tmp_ / "ram";
  fs::create_directories(m);
  RunOptions o = opt_;
  o.setEnv["INST"] = *suite_ / "inst";
  o.setEnv["DEST"] = tmp_ / "dest";
  o.setEnv["M"] = m;
  RunResult res = zvtest::run({"unshare", "-m", "--propagation", "private", "sh", "-c",
                               "mount -t ramfs zvram \"$M\" || exit 97\n"
                               "chmod 0700 \"$M\" && TMPDIR=$M \"$INST\" \"$DEST\""},
                              o);
  ASSERT_NE(res.exitCode(), 97) << res.err;
  EXPECT_EQ(res.exitCode(), 0) << res.err;
  EXPECT_EQ(res.err.find("not enough room"), std::string::npos) << res.err;
  EXPECT_EQ(rec("zvhelper"), "NEW\n");
}

// An ordinary user meeting root's leftover of the same name (the
// installer is pid 1 in a pid namespace, so the name is known) is told
// whose it is, though the installer cannot even look inside, and that it
// is not the user's to remove: a private directory, or a link or a FIFO
// planted there.
TEST_F(InstallerHandover, AnotherUsersLeftoverIsNamedWithItsOwner) {
  if (std::string why = flt::cannotSwitchUser(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = flt::cannotUnsharePid(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  std::string pub = tmp_ / "pub";
  fs::create_directories(pub);
  ASSERT_EQ(chmod(pub.c_str(), 01777), 0);
  std::vector<std::string> probe = flt::asNobody();
  probe.insert(probe.end(), {"test", "-w", pub});
  if (zvtest::run(probe).exitCode() != 0)
    GTEST_SKIP() << "user " << flt::kNobody << " cannot reach " << pub
                 << " (a directory above it is closed to others)";
  fs::copy_file(*suite_ / "inst", pub + "/inst");
  ASSERT_EQ(chmod((pub + "/inst").c_str(), 0755), 0);
  const std::string t = pub + "/zvsetup1";
  const std::string dir = pub + "/roots";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  struct Row {
    const char *name;
    std::function<void()> plant;
    const char *why;
  } rows[] = {
      {"private directory",
       [&] {
         ASSERT_EQ(mkdir(t.c_str(), 0700), 0);
         writeFile(t + "/private", "root's\n");
       },
       "it belongs to user 0"},
      {"link to root's directory", [&] { ASSERT_EQ(symlink(dir.c_str(), t.c_str()), 0); },
       "it is a symbolic link, of user 0"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(t.c_str(), 0600), 0); }, "it is not a directory, of user 0"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(t);
    r.plant();
    std::vector<std::string> argv = {"unshare", "--pid", "--fork"};
    for (const std::string &a : flt::asNobody()) argv.push_back(a);
    argv.insert(argv.end(), {pub + "/inst", pub + "/dest"});
    RunOptions o;
    o.cwd = pub;
    o.setEnv = {{"TMPDIR", pub}, {"ZV_NOLINKS", "1"}, {"PATH", zvtest::kSysPath}};
    o.unsetEnv = {"DISPLAY", "ZV_SAVE_INSTALL"};
    RunResult res = zvtest::run(argv, o);
    EXPECT_EQ(res.exitCode(), 1);
    EXPECT_EQ(res.err, "Please wait while we unpack in " + t + " ...\n"
                       "installer: " + t + " is left from an earlier run and is not safe to use: " +
                       r.why + ".\nOnly its owner or root can remove it, or set TMPDIR to another "
                       "directory.\n");
    EXPECT_TRUE(fs::is_empty(dir));
    if (fs::is_directory(fs::symlink_status(t))) {
      EXPECT_EQ(readFile(t + "/private"), "root's\n");
    }
  }
  fs::remove_all(t);
}

// Bytes the tree at `root` takes on disk; entries that vanish meanwhile
// count as nothing.
uint64_t diskBytes(const std::string &root) {
  std::error_code ec;
  uint64_t total = 0;
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) return 0;
  total += static_cast<uint64_t>(st.st_blocks) * 512;
  if (!S_ISDIR(st.st_mode)) return total;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (lstat(it->path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  return total;
}

// The largest size of the temporary directory during an install, sampled
// all along, against what the tree and kvap take: without ZV_SAVE_INSTALL
// nothing else is written (the old way wrote the payload and its
// compressed copy beside the tree, about three times as much); with it,
// both payload files are there at the end.
TEST_F(InstallerHandover, PeakTemporarySpaceIsTheTreeAndKvap) {
  std::string tree = tmp_ / "big";
  fs::create_directories(tree + "/data");
  std::mt19937 gen(11);
  for (int i = 0; i < 4; i++) {
    std::string noise(6 << 20, '\0');
    for (char &c : noise) c = static_cast<char>(gen());
    writeFile(tree + "/data/n" + std::to_string(i), noise);
  }
  // zv keeps the tree a moment, so the sampler sees the peak.
  writeFile(tree + "/zv", "#!/bin/sh\n[ \"$1\" = install ] || exit 0\nsleep 0.2\n", 0755);
  zvtest::makeImage(tree, tmp_ / "big.inst");
  for (bool save : {false, true}) {
    SCOPED_TRACE(save ? "ZV_SAVE_INSTALL" : "plain");
    fs::remove_all(tmpdir_);
    fs::create_directories(tmpdir_);
    RunOptions o = opt_;
    if (save) o.setEnv["ZV_SAVE_INSTALL"] = "";
    std::atomic<bool> done{false};
    std::atomic<uint64_t> peak{0};
    std::thread sampler([&] {
      while (!done) {
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(tmpdir_, ec)) {
          uint64_t n = diskBytes(e.path());
          if (n > peak) peak = n;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
    RunResult res = zvtest::run({tmp_ / "big.inst", tmp_ / "dest"}, o);
    done = true;
    sampler.join();
    ASSERT_EQ(res.exitCode(), 0) << res.err;
    std::string t = zvtest::unpackDir(res.err);
    if (!save) {
      // The tree as it was unpacked, measured again from a kept copy.
      fs::remove_all(tmpdir_);
      fs::create_directories(tmpdir_);
      o.setEnv["ZV_SAVE_INSTALL"] = "";
      RunResult kept = zvtest::run({tmp_ / "big.inst", tmp_ / "dest"}, o);
      ASSERT_EQ(kept.exitCode(), 0) << kept.err;
      std::string k = zvtest::unpackDir(kept.err);
      const uint64_t treeAndKvap = diskBytes(k + "/zorvane") + diskBytes(k + "/kvap.exe") + 4096;
      ASSERT_GT(peak.load(), treeAndKvap / 2) << "the sampler never saw the tree";
      EXPECT_LE(static_cast<double>(peak.load()), 1.05 * static_cast<double>(treeAndKvap))
          << "peak " << peak << " bytes, tree and kvap " << treeAndKvap;
    } else {
      EXPECT_TRUE(fs::exists(t + "/kvapball.zz"));
      EXPECT_TRUE(fs::exists(t + "/kvapball"));
      EXPECT_GT(peak.load(), diskBytes(t + "/zorvane") + diskBytes(t + "/kvapball"));
    }
  }
}

}  // namespace
