// The installer end to end, against images built from small product trees
// whose "zv" records what it was given: its arguments (one a line), the
// environment variables the installer sets, its working directory and its
// parent's pid (the installer, which names the temporary directory).
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/image.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using zvtest::kSysPath;
using zvtest::readFile;
using zvtest::RunOptions;
using zvtest::RunResult;
using zvtest::TempDir;
using zvtest::writeFile;

namespace {

// Records into $ZV_TEST_REC/<command>.{args,env,cwd,ppid}. "install" copies
// this command into the destination (so the version report can run it) and
// exits with $ZV_TEST_EXIT.
constexpr const char *kRecorder = R"SH(#!/bin/sh
rec=$ZV_TEST_REC
cmd=$1
printf '%s\n' "$@" >"$rec/$cmd.args"
for v in PATH _ZV_ITOOL_OPATH ZV_OLDPATH ZV_NO_GUI_PROMPT; do
	eval "s=\${$v+set} x=\${$v-}"
	if [ "$s" = set ]; then printf '%s=%s\n' "$v" "$x"; else printf '%s unset\n' "$v"; fi
done >"$rec/$cmd.env"
pwd -P >"$rec/$cmd.cwd"
echo "$PPID" >"$rec/$cmd.ppid"
(cd -P "${PATH%%:*}" && pwd -P) >"$rec/$cmd.head"
readlink "/proc/$$/fd/0" >"$rec/$cmd.stdin" 2>/dev/null || echo closed >"$rec/$cmd.stdin"
case $cmd in
install)
	for d; do :; done
	if [ "${ZV_TEST_EXIT:-0}" = 0 ]; then mkdir -p "$d" && cp "$0" "$d/zv"; fi
	exit "${ZV_TEST_EXIT:-0}" ;;
installtool) exit "${ZV_TEST_EXIT:-0}" ;;
version) echo "recorder version 1" ;;
bin) cd "$(dirname "$0")" && pwd -P ;;
esac
)SH";

// The bytes of a gzip file (all its members); empty on a zlib error.
std::string gunzip(const std::string &gz) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return "";
  std::string out;
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END || zs.avail_in > 0) {
    if (rc == Z_STREAM_END && inflateReset(&zs) != Z_OK) break;
    zs.next_out = reinterpret_cast<Bytef *>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      out.clear();
      break;
    }
  }
  inflateEnd(&zs);
  return out;
}

void makeRecorderTree(const std::string &tree) {
  fs::create_directories(tree);
  writeFile(tree + "/zv", kRecorder, 0755);
}

// One image per kind of tree for the whole suite: building is the slow part.
class InstallerFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new TempDir();
    std::string plain = *suite_ / "plain";
    makeRecorderTree(plain);
    zvtest::makeImage(plain, *suite_ / "plain.inst");

    std::string linked = *suite_ / "linked";
    makeRecorderTree(linked);
    fs::create_directories(linked + "/dir");
    fs::create_directories(linked + "/gnu");
    writeFile(linked + "/dir/file", "in dir\n");
    writeFile(linked + "/gnu/README", "gnu\n");
    writeFile(linked + "/exists", "a file in the way\n");
    writeFile(linked + "/symlinks",
              "a-target|l1\r\n"
              "../zv|dir/l2\n"
              "t|exists\n"
              "t|p|q\n"
              "no bar ends the list\n"
              "late|l3\n");
    // mkinstaller refuses such a list; the installer must still cope.
    zvtest::makeImageUnchecked(*suite_, linked, *suite_ / "linked.inst");
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    rec_ = tmp_ / "rec";
    work_ = tmp_ / "work";
    tmpdir_ = tmp_ / "tmp";
    for (const auto &d : {rec_, work_, tmpdir_}) fs::create_directories(d);
    opt_.cwd = work_;
    opt_.setEnv = {{"ZV_TEST_REC", rec_}, {"PATH", kSysPath}, {"TMPDIR", tmpdir_}};
    opt_.unsetEnv = {"DISPLAY", "ZV_NOLINKS", "ZV_SAVE_INSTALL", "ZV_NO_GUI_PROMPT",
                     "ZV_TEST_EXIT"};
  }

  static std::string image(const char *kind) { return *suite_ / (std::string(kind) + ".inst"); }

  RunResult install(const std::vector<std::string> &args, const char *kind = "plain") {
    std::vector<std::string> argv{image(kind)};
    argv.insert(argv.end(), args.begin(), args.end());
    return zvtest::run(argv, opt_);
  }

  std::string recorded(const std::string &what) {
    std::string p = rec_ + "/" + what;
    return fs::exists(p) ? readFile(p) : "<none>";
  }

  // The temporary directory the installer used, from zv's parent pid.
  std::string tempName(const char *cmd = "install") {
    std::string pid = recorded(std::string(cmd) + ".ppid");
    if (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return "zvsetup" + pid;
  }

  // The PATH zv saw must begin with the temporary directory `t` by its
  // own name (the name any process can use, whatever descriptors it
  // holds), then its zorvane, then `oldPath`: returns the "PATH=..." line
  // to expect, after checking that its head led to `t` when zv ran.
  std::string expectedPathLine(const char *cmd, const std::string &t, const std::string &oldPath) {
    EXPECT_EQ(recorded(std::string(cmd) + ".head"), fs::canonical(tmpdir_).string() + "/" +
                                                        fs::path(t).filename().string() + "\n");
    return "PATH=" + t + ":" + t + "/zorvane:" + oldPath + "\n";
  }
  static TempDir *suite_;
  TempDir tmp_;
  std::string rec_, work_, tmpdir_;
  RunOptions opt_;
};

TempDir *InstallerFlow::suite_ = nullptr;

TEST_F(InstallerFlow, BatchModesPassFlagsAndDestination) {
  std::string fakeBin = tmp_ / "fakebin";
  std::string old = tmp_ / "old";
  fs::create_directories(fakeBin);
  fs::create_directories(old);
  writeFile(fakeBin + "/zv",
            "#!/bin/sh\ncase $1 in bin) echo " + old + ";; pwd) cd \"$2\" && pwd -P;; esac\n", 0755);
  struct Row {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool fakeOnPath;
    std::string expectArgs;  // what zv install received
    std::string dest;
  } rows[] = {
      {{tmp_ / "d1"}, {}, false, "install\n-S\n" + (tmp_ / "d1") + "\n", tmp_ / "d1"},
      {{tmp_ / "d2"}, {{"ZV_NOLINKS", ""}}, false, "install\n" + (tmp_ / "d2") + "\n", tmp_ / "d2"},
      {{tmp_ / "d3"}, {{"ZV_NOLINKS", "1"}}, false, "install\n" + (tmp_ / "d3") + "\n", tmp_ / "d3"},
      // A relative destination is made absolute against the starting directory.
      {{"rel/d4"}, {}, false, "install\n-S\n" + work_ + "/rel/d4\n", work_ + "/rel/d4"},
      {{"./rel/../d5/"}, {}, false, "install\n-S\n" + work_ + "/d5\n", work_ + "/d5"},
      // Upgrade: no -S even with a directory-less command line; the destination
      // is the installation found on PATH. Extra arguments are ignored.
      {{"-u"}, {}, true, "install\n-u\n" + old + "\n", old},
      {{"--upgrade", "ignored"}, {}, true, "install\n-u\n" + old + "\n", old},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.args[0]);
    fs::remove_all(rec_);
    fs::create_directories(rec_);
    RunOptions saved = opt_;
    for (const auto &[k, v] : r.env) opt_.setEnv[k] = v;
    if (r.fakeOnPath) opt_.setEnv["PATH"] = fakeBin + ":" + kSysPath;
    RunResult res = install(r.args);
    std::string usedPath = opt_.setEnv["PATH"];
    opt_ = saved;
    ASSERT_EQ(res.exitCode(), 0) << res.err;
    EXPECT_EQ(recorded("install.args"), r.expectArgs);
    std::string t = tmpdir_ + "/" + tempName();
    EXPECT_EQ(res.err, "Please wait while we unpack in " + t + " ...\n"
                       "Installing Zorvane in " + r.dest + "\n"
                       "\nInstalled version information:\n\n"
                       "\nInstallation directory: \n"
                       "Cleaning up temp files in " + tempName() + " ...\n");
    EXPECT_EQ(res.out, "recorder version 1\n" + r.dest + "\n");
    EXPECT_EQ(recorded("install.env"), expectedPathLine("install", t, usedPath) +
                                       "_ZV_ITOOL_OPATH=" + usedPath + "\n"
                                       "ZV_OLDPATH=\n"
                                       "ZV_NO_GUI_PROMPT=1\n");
    EXPECT_EQ(recorded("install.cwd"), work_ + "\n");
    EXPECT_FALSE(fs::exists(t));
  }
}

TEST_F(InstallerFlow, GraphicalModeQuotesEachArgument) {
  struct Row {
    std::vector<std::string> args;
    bool display;
    const char *gui;  // ZV_NO_GUI_PROMPT as found; null: unset
    std::string expectArgs;
  } rows[] = {
      {{}, false, nullptr, "installtool\n"},
      {{}, true, "as found", "installtool\n"},
      {{"-x"}, true, nullptr, "installtool\n-x\n"},
      {{"-x", "a b", "c|d", ">e", "it's", "q\"\\", "$HOME", "`x`", ""}, true, "0",
       "installtool\n-x\na b\nc|d\n>e\nit's\nq\"\\\n$HOME\n`x`\n\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.expectArgs);
    fs::remove_all(rec_);
    fs::create_directories(rec_);
    RunOptions saved = opt_;
    if (r.display) opt_.setEnv["DISPLAY"] = ":0";
    if (r.gui) opt_.setEnv["ZV_NO_GUI_PROMPT"] = r.gui;
    RunResult res = install(r.args);
    opt_ = saved;
    ASSERT_EQ(res.exitCode(), 0) << res.err;
    EXPECT_EQ(recorded("installtool.args"), r.expectArgs);
    std::string t = tmpdir_ + "/" + tempName("installtool");
    EXPECT_EQ(res.err, "Please wait while we unpack in " + t + " ...\n"
                       "Cleaning up temp files in " + tempName("installtool") + " ...\n");
    EXPECT_EQ(recorded("installtool.env"),
              expectedPathLine("installtool", t, kSysPath) +
              "_ZV_ITOOL_OPATH=" + kSysPath + "\nZV_OLDPATH=\n" +
                  (r.gui ? "ZV_NO_GUI_PROMPT=" + std::string(r.gui) : "ZV_NO_GUI_PROMPT unset") +
                  "\n");
    EXPECT_EQ(recorded("installtool.cwd"), work_ + "\n");
  }
}

// Names that would split the argument, redirect, or end the installer if
// they were put between plain double quotes.
TEST_F(InstallerFlow, DestinationReachesZvAsOneArgument) {
  const char *names[] = {"with space", "q'uote", "dq\"uote", "back\\slash", "pi|pe",
                         "re>dir", "dollar$x", "back`tick", "semi;colon&amp"};
  for (const char *n : names) {
    SCOPED_TRACE(n);
    fs::remove_all(rec_);
    fs::create_directories(rec_);
    std::string dest = tmp_ / n;
    RunResult res = install({dest});
    ASSERT_EQ(res.exitCode(), 0) << res.err;
    EXPECT_EQ(recorded("install.args"), "install\n-S\n" + dest + "\n");
    // The version report runs the installed command through the same quoting.
    EXPECT_EQ(res.out, "recorder version 1\n" + dest + "\n");
  }
}

TEST_F(InstallerFlow, FailedInstallIsPassedThroughWithoutReport) {
  opt_.setEnv["ZV_TEST_EXIT"] = "3";
  RunResult res = install({tmp_ / "dest"});
  EXPECT_EQ(res.exitCode(), 3);
  std::string t = tmpdir_ + "/" + tempName();
  EXPECT_EQ(res.err, "Please wait while we unpack in " + t + " ...\n"
                     "Installing Zorvane in " + (tmp_ / "dest") + "\n"
                     "installer: the installation in " + (tmp_ / "dest") +
                     " did not finish: zv install exited with status 3\n"
                     "Cleaning up temp files in " + tempName() + " ...\n");
  EXPECT_EQ(res.out, "");
  EXPECT_FALSE(fs::exists(t));
  EXPECT_TRUE(fs::is_empty(tmpdir_));
}

// A zv the system cannot execute (its interpreter missing) ends its
// process with the spawn's status 19, which the installer passes on.
TEST_F(InstallerFlow, ZvThatCannotBeExecutedGivesStatus19) {
  std::string tree = tmp_ / "noexec";
  fs::create_directories(tree);
  writeFile(tree + "/zv", "#!/nonexistent/interpreter\n", 0755);
  zvtest::makeImage(tree, tmp_ / "noexec.inst");
  RunResult res = zvtest::run({tmp_ / "noexec.inst", tmp_ / "dest"}, opt_);
  EXPECT_EQ(res.exitCode(), 19);
  std::string t = zvtest::unpackDir(res.err);
  EXPECT_EQ(res.err, "Please wait while we unpack in " + t + " ...\n"
                     "Installing Zorvane in " + (tmp_ / "dest") + "\n"
                     "utils/spawn:58: " + t + "/zorvane/zv: No such file or directory\n"
                     "installer: the installation in " + (tmp_ / "dest") +
                     " did not finish: zv install exited with status 19\n"
                     "Cleaning up temp files in " + fs::path(t).filename().string() + " ...\n");
  EXPECT_FALSE(fs::exists(tmp_ / "dest"));
  EXPECT_TRUE(fs::is_empty(tmpdir_));
}

TEST_F(InstallerFlow, SaveInstallKeepsTheUnpackedTree) {
  opt_.setEnv["ZV_SAVE_INSTALL"] = "";
  RunResult res = install({tmp_ / "dest"}, "linked");
  ASSERT_EQ(res.exitCode(), 0) << res.err;
  std::string t = tmpdir_ + "/" + tempName();
  EXPECT_EQ(res.err.find("Cleaning up"), std::string::npos) << res.err;
  auto snap = zvtest::snapshot(t);
  // The unpacker, the payload and its compressed copy stay for
  // inspection (without ZV_SAVE_INSTALL neither payload file is written).
  EXPECT_EQ(snap.count("kvap.exe"), 1u);
  EXPECT_EQ(snap.count("kvapball"), 1u);
  EXPECT_EQ(snap.count("kvap.exe.zz"), 0u);
  ASSERT_EQ(snap.count("kvapball.zz"), 1u);
  EXPECT_EQ(gunzip(snap.at("kvapball.zz").data), snap.at("kvapball").data);
  EXPECT_EQ(snap.at("kvapball").data.substr(0, 10), "KVAP vm1.4");
  EXPECT_EQ(snap.at("kvap.exe").mode, 0755u);
  EXPECT_EQ(snap.at("kvap.exe").data, readFile(zvtest::binPath("kvap")));
  EXPECT_EQ(snap.at("zorvane/zv").data, kRecorder);
  EXPECT_EQ(snap.at("zorvane/zv").mode, 0755u);
  // gnu/tmp is made in a tree that has gnu/ (0777 less the umask 022).
  ASSERT_EQ(snap.count("zorvane/gnu/tmp"), 1u);
  EXPECT_EQ(snap.at("zorvane/gnu/tmp").type, 'd');

  // The link list: applied up to the first line without "|"; a link whose
  // path is taken is skipped, the others made; only the first "|" splits.
  struct Link {
    const char *path;
    char type;
    const char *data;
  } links[] = {
      {"zorvane/l1", 'l', "a-target"}, {"zorvane/dir/l2", 'l', "../zv"},
      {"zorvane/p|q", 'l', "t"},       {"zorvane/exists", 'f', "a file in the way\n"},
  };
  for (const Link &l : links) {
    SCOPED_TRACE(l.path);
    ASSERT_EQ(snap.count(l.path), 1u);
    EXPECT_EQ(snap.at(l.path).type, l.type);
    EXPECT_EQ(snap.at(l.path).data, l.data);
  }
  EXPECT_EQ(snap.count("zorvane/l3"), 0u);
}

TEST_F(InstallerFlow, NoGnuDirectoryNoTmp) {
  opt_.setEnv["ZV_SAVE_INSTALL"] = "1";
  RunResult res = install({tmp_ / "dest"});
  ASSERT_EQ(res.exitCode(), 0) << res.err;
  std::string t = tmpdir_ + "/" + tempName();
  EXPECT_TRUE(fs::exists(t + "/zorvane/zv"));
  EXPECT_FALSE(fs::exists(t + "/zorvane/gnu"));
  EXPECT_FALSE(fs::exists(t + "/zorvane/symlinks"));
}

TEST_F(InstallerFlow, TmpdirForms) {
  struct Row {
    std::string tmpdir;  // value of TMPDIR
    std::string base;    // expected parent of zvsetup<pid>
  } rows[] = {
      {"", ""},                         // directly under the root
      {"rel/t", work_ + "/rel/t"},      // relative: made absolute
      {tmpdir_ + "/", tmpdir_},         // named as resolved
      // zv is started by its path there: the command line's quoting
      // keeps every character the splitter treats specially.
      {tmpdir_ + "/q\"s' b`t\\x $H|p>r<i", tmpdir_ + "/q\"s' b`t\\x $H|p>r<i"},
  };
  fs::create_directories(work_ + "/rel/t");
  fs::create_directories(rows[3].tmpdir);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.tmpdir);
    if (r.tmpdir.empty() && geteuid() != 0) continue;  // only root may write in /
    fs::remove_all(rec_);
    fs::create_directories(rec_);
    opt_.setEnv["TMPDIR"] = r.tmpdir;
    RunResult res = install({tmp_ / "dest"});
    ASSERT_EQ(res.exitCode(), 0) << res.err;
    std::string t = r.base + "/" + tempName();
    EXPECT_EQ(zvtest::firstLine(res.err),
              "Please wait while we unpack in " + t + " ...\n");
    std::string parent = t.substr(0, t.rfind('/'));
    EXPECT_EQ(recorded("install.head"),
              (parent.empty() ? "" : fs::canonical(parent).string()) + "/" + tempName() + "\n");
    EXPECT_FALSE(fs::exists(t));
  }
  if (geteuid() != 0) GTEST_SKIP() << "the row TMPDIR=\"\" (the root directory) needs root";
}

TEST_F(InstallerFlow, TmpdirWithColonIsRefused) {
  std::string bad = tmp_ / "a:b";
  fs::create_directories(bad);
  opt_.setEnv["TMPDIR"] = bad;
  RunResult res = install({tmp_ / "dest"});
  EXPECT_EQ(res.exitCode(), 1);
  std::string prefix = "installer: the temporary directory " + bad + "/zvsetup";
  EXPECT_EQ(res.err.substr(0, prefix.size()), prefix) << res.err;
  EXPECT_NE(res.err.find("contains ':', which splits it on the PATH zv is given.\n"
                         "Set TMPDIR to a directory without ':'.\n"),
            std::string::npos)
      << res.err;
  EXPECT_TRUE(fs::is_empty(bad));
  EXPECT_EQ(recorded("install.args"), "<none>");
}

// A TMPDIR that is a short link to a name longer than any path buffer is
// refused as too long, before anything is made.
TEST_F(InstallerFlow, TmpdirLinkToALongNameIsRefused) {
  std::string deep = tmp_ / "deep";
  while (deep.size() < 1500) deep += "/" + std::string(50, 'b');
  fs::create_directories(deep);
  std::string link = tmp_ / "longlink";
  fs::create_directory_symlink(deep, link);
  opt_.setEnv["TMPDIR"] = link;
  RunResult res = install({tmp_ / "dest"});
  EXPECT_EQ(res.exitCode(), 1);
  EXPECT_EQ(res.err, "installer: TMPDIR with its links resolved is longer than 1023 bytes\n");
  EXPECT_TRUE(fs::is_empty(deep));
  EXPECT_EQ(recorded("install.args"), "<none>");
}

// The installer needs no descriptor of its own beyond a few: a low limit
// on open files does not stop an install.
TEST_F(InstallerFlow, LowLimitOnOpenFilesStillInstalls) {
  RunResult res = zvtest::run({"/bin/sh", "-c", "ulimit -n 24 && exec \"$0\" \"$1\"", image("plain"),
                               tmp_ / "dest"},
                              opt_);
  EXPECT_EQ(res.exitCode(), 0) << res.err;
  EXPECT_EQ(recorded("install.args"), "install\n-S\n" + (tmp_ / "dest") + "\n");
  EXPECT_TRUE(fs::is_empty(tmpdir_));
}

// At every limit on open files from where the installer can start to
// where it installs, a run either installs and leaves nothing, or fails
// with status 1, says the limit is too low and leaves nothing either (there
// is nothing to inspect); a message names a file of the temporary
// directory only when the failed call was about one (a pipe or a process
// is no path below it).
TEST_F(InstallerFlow, EveryLowLimitOnOpenFilesEndsCleanly) {
  bool installed = false;
  for (int limit = 4; limit <= 16; limit++) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
    fs::remove_all(tmpdir_);
    fs::create_directories(tmpdir_);
    RunResult res = zvtest::run({"/bin/sh", "-c", "ulimit -n \"$2\" && exec \"$0\" \"$1\"",
                                 image("plain"), tmp_ / "dest", std::to_string(limit)},
                                opt_);
    // Below some limit the dynamic loader cannot start the program at all
    // (where depends on the descriptors the test itself was handed).
    if (res.exitCode() == 127 && res.err.find("error while loading shared libraries") != std::string::npos)
      continue;
    ASSERT_TRUE(res.exitCode() == 0 || res.exitCode() == 1) << res.err;
    std::string t = zvtest::unpackDir(res.err);
    if (!t.empty()) {
      EXPECT_EQ(res.err.find(t + "/the "), std::string::npos) << res.err;
    }
    if (res.exitCode() == 0) {
      installed = true;
      EXPECT_TRUE(fs::is_empty(tmpdir_)) << res.err;
      continue;
    }
    EXPECT_TRUE(fs::is_empty(tmpdir_)) << res.err;
    EXPECT_EQ(res.err.find("left for inspection"), std::string::npos) << res.err;
    const std::string said = "installer: this process may open only " + std::to_string(limit) +
                             " files (ulimit -n); raise the limit and run the installer again.\n";
    EXPECT_NE(res.err.find(said), std::string::npos) << res.err;
  }
  EXPECT_TRUE(installed) << "no limit up to 16 let the installer through";
}

// A parent that ignores SIGCHLD hands that on through exec (a service or
// a script runner that never waits): kvap and zv are still waited for,
// and the install goes through as from a plain shell.
TEST_F(InstallerFlow, IgnoredSigchldFromTheParentStillInstalls) {
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "needs bash to start a program with SIGCHLD ignored";
  RunResult res = zvtest::run({"/bin/bash", "-c", "trap '' CHLD && exec \"$0\" \"$1\"",
                               image("plain"), tmp_ / "dest"},
                              opt_);
  EXPECT_EQ(res.exitCode(), 0) << res.err;
  EXPECT_EQ(recorded("install.args"), "install\n-S\n" + (tmp_ / "dest") + "\n");
  EXPECT_EQ(recorded("version.args"), "version\n");
  EXPECT_TRUE(fs::is_empty(tmpdir_)) << res.err;
}

// Runs the installer with standard input closed and standard error on a
// pipe nobody reads (the reader gone, as a log reader that was stopped).
int runWithDeadStreams(const std::string &inst, const std::string &dest, const RunOptions &o) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[0]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclose(&fa, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> env;
  for (char **e = environ; *e; e++) {
    std::string v = *e;
    std::string name = v.substr(0, v.find('='));
    if (!o.setEnv.count(name) &&
        std::find(o.unsetEnv.begin(), o.unsetEnv.end(), name) == o.unsetEnv.end())
      env.push_back(v);
  }
  for (const auto &[k, v] : o.setEnv) env.push_back(k + "=" + v);
  std::vector<char *> envp;
  for (std::string &v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string prog = inst, d = dest;
  char *argv[] = {prog.data(), d.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &fa, &attr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(p[1]);
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

// Messages into a pipe whose reader is gone do not stop the run half way,
// and a closed standard input reaches zv as /dev/null, not as one of the
// installer's own descriptors.
TEST_F(InstallerFlow, DeadStandardStreamsDoNotStopTheRun) {
  int status = runWithDeadStreams(image("plain"), tmp_ / "dest", opt_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(recorded("install.args"), "install\n-S\n" + (tmp_ / "dest") + "\n");
  EXPECT_EQ(recorded("install.stdin"), "/dev/null\n");
  EXPECT_TRUE(fs::is_empty(tmpdir_)) << "the temporary directory was left";
}

TEST_F(InstallerFlow, UsageAndMissingInstallation) {
  const std::string usageTail =
      "Installs Zorvane on the system.\n\n"
      "With no arguments this installer will unpack itself in a temp\n"
      "directory and then start a graphical installer to walk through the\n"
      "installation.\n\n"
      "If a directory is provided on the command line then a default\n"
      "installation is written to that directory.\n\n"
      "The -u option is for batch upgrades.  The existing Zorvane is\n"
      "found on your PATH and then this version is installed over the top\n"
      "of it.  If no existing version of Zorvane can be found, then a\n"
      "new installation is written to /usr/libexec/zorvane\n\n"
      "Normally symlinks are created in /usr/bin for 'zv' and common SCCS\n"
      "tools.  If the user doesn't have permissions to write in /usr/bin\n"
      "or ZV_NOLINKS is set then this step will be skipped.\n\n"
      "If DISPLAY is not set in the environment, then the destination must\n"
      "be set on the command line.\n";
  const std::string noInstall =
      "You requested an automatic upgrade, but you don't seem to have\n"
      "Zorvane installed on your machine. Make sure that the directory\n"
      "where you installed Zorvane is in your PATH environment variable\n"
      "and that you can run 'zv version'\n\n";
  // A zv on PATH that prints nothing for "bin" is no installation, and its
  // "pwd" is never asked.
  std::string silent = tmp_ / "silent";
  fs::create_directories(silent);
  writeFile(silent + "/zv", "#!/bin/sh\n[ \"$1\" = pwd ] && touch \"$ZV_TEST_REC/pwd-ran\"\nexit 0\n",
            0755);
  struct Row {
    std::vector<std::string> args;
    std::string path;
    std::string errPrefix;
  } rows[] = {
      {{"-x"}, kSysPath, "usage: " + image("plain") + " [-u || <directory>]\n" + usageTail},
      {{"--help", "dir"}, kSysPath, "usage: " + image("plain") + " [-u || <directory>]\n" + usageTail},
      {{"-u"}, kSysPath, noInstall},
      {{"--upgrade"}, silent + ":" + kSysPath, noInstall},
      // A destination that cannot be made absolute within the path limit
      // is refused, not cut into another name.
      {{std::string(1100, 'd')}, kSysPath, "installer: the destination is longer than 1023 bytes\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.args[0]);
    opt_.setEnv["PATH"] = r.path;
    RunResult res = install(r.args);
    EXPECT_EQ(res.exitCode(), 1);
    EXPECT_EQ(res.err.substr(0, r.errPrefix.size()), r.errPrefix);
    if (r.errPrefix == noInstall) {
      // The support paragraph follows, and nothing else.
      EXPECT_EQ(res.err.find("Please wait"), std::string::npos);
      EXPECT_GT(res.err.size(), r.errPrefix.size());
    } else {
      EXPECT_EQ(res.err, r.errPrefix);
    }
    EXPECT_TRUE(fs::is_empty(tmpdir_)) << "no temporary directory is made";
  }
  EXPECT_FALSE(fs::exists(rec_ + "/pwd-ran"));
}

// An existing installation found through a zv on PATH: its directory,
// however named, reaches "zv pwd" as one argument, and its config is carried
// into the new tree with its own mode.
TEST_F(InstallerFlow, ExistingInstallationAndItsConfig) {
  const char *names[] = {"old", "it's old", "dq\"|x", "back\\slash $"};
  for (const char *n : names) {
    SCOPED_TRACE(n);
    fs::remove_all(rec_);
    fs::create_directories(rec_);
    std::string fakeBin = tmp_ / "fakebin";
    std::string old = tmp_ / n;
    fs::create_directories(fakeBin);
    fs::create_directories(old);
    writeFile(old + "/config", std::string("settings of ") + n + "\n", 0600);
    // "bin" prints a non-canonical spelling; "pwd" records what it got.
    writeFile(tmp_ / "binline", old + "/.\n");
    writeFile(fakeBin + "/zv",
              "#!/bin/sh\n"
              "case $1 in\n"
              "bin) cat \"" + (tmp_ / "binline") + "\";;\n"
              "pwd) printf '%s\\n' \"$@\" >\"$ZV_TEST_REC/pwd.args\"; cd \"$2\" && pwd -P;;\n"
              "esac\n",
              0755);
    opt_.setEnv["PATH"] = fakeBin + ":" + kSysPath;
    opt_.setEnv["ZV_SAVE_INSTALL"] = "";
    RunResult res = install({"-u"});
    ASSERT_EQ(res.exitCode(), 0) << res.err;
    EXPECT_EQ(recorded("pwd.args"), "pwd\n" + old + "/.\n");
    EXPECT_EQ(recorded("install.args"), "install\n-u\n" + old + "\n");
    std::string cfg = tmpdir_ + "/" + tempName() + "/zorvane/config";
    ASSERT_TRUE(fs::exists(cfg));
    EXPECT_EQ(readFile(cfg), std::string("settings of ") + n + "\n");
    struct stat st;
    ASSERT_EQ(stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    fs::remove_all(tmpdir_);
    fs::create_directories(tmpdir_);
  }
}

// What the old installation's "config" is decides whether it is carried:
// only a regular file, with no wider bits than it had. A FIFO must not
// block the run, a link must not be followed (to /dev/zero, or to a file
// the user could not read), and what is skipped is named once.
TEST_F(InstallerFlow, OnlyARegularConfigIsCarried) {
  std::string fakeBin = tmp_ / "fakebin";
  std::string old = tmp_ / "old";
  fs::create_directories(fakeBin);
  writeFile(fakeBin + "/zv",
            "#!/bin/sh\ncase $1 in bin) echo " + old + ";; pwd) cd \"$2\" && pwd -P;; esac\n", 0755);
  writeFile(tmp_ / "private", "root's secret\n", 0600);
  struct Row {
    const char *name;
    std::string prepare;  // sh, in the old installation's directory
    bool carried;
    mode_t mode;          // of the carried copy
    bool named;           // a line says it was skipped
  } rows[] = {
      {"regular 0600", "printf 'a=1\\n' >config && chmod 0600 config", true, 0600, false},
      {"regular 0640", "printf 'a=1\\n' >config && chmod 0640 config", true, 0640, false},
      {"regular 0755", "printf 'a=1\\n' >config && chmod 0755 config", true, 0755, false},
      {"missing", ":", false, 0, false},
      {"fifo", "mkfifo config", false, 0, true},
      {"link to /dev/zero", "ln -s /dev/zero config", false, 0, true},
      {"link to a private file", "ln -s " + (tmp_ / "private") + " config", false, 0, true},
      {"directory", "mkdir config", false, 0, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove_all(rec_);
    fs::create_directories(rec_);
    fs::remove_all(old);
    fs::create_directories(old);
    ASSERT_EQ(zvtest::run({"sh", "-c", "cd \"$0\" && " + r.prepare, old}).exitCode(), 0);
    opt_.setEnv["PATH"] = fakeBin + ":" + kSysPath;
    opt_.setEnv["ZV_SAVE_INSTALL"] = "";
    opt_.timeoutSeconds = 20;
    RunResult res = install({"-u"});
    ASSERT_EQ(res.exitCode(), 0) << res.err;
    std::string t = tmpdir_ + "/" + tempName();
    std::string skipped = r.named ? "installer: " + old + "/config is not a regular file; it is "
                                    "not carried into the new installation\n"
                                  : "";
    EXPECT_EQ(res.err, "Please wait while we unpack in " + t + " ...\n" + skipped +
                           "Installing Zorvane in " + old + "\n"
                           "\nInstalled version information:\n\n"
                           "\nInstallation directory: \n");
    std::string cfg = t + "/zorvane/config";
    struct stat st;
    ASSERT_EQ(lstat(cfg.c_str(), &st) == 0, r.carried);
    if (r.carried) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, r.mode);
      EXPECT_EQ(readFile(cfg), "a=1\n");
    }
    fs::remove_all(tmpdir_);
    fs::create_directories(tmpdir_);
  }
}

// Destinations that would install somewhere else than meant: an empty
// argument (a script's unset "$DEST") and an upgrade target that is not an
// absolute path (which zv install would read as an option or relative to
// the working directory). Refused before anything is made.
TEST_F(InstallerFlow, DegenerateDestinationsAreRefused) {
  std::string fakeBin = tmp_ / "fakebin";
  fs::create_directories(fakeBin);
  writeFile(fakeBin + "/zv",
            "#!/bin/sh\ncase $1 in bin) echo \"$ZV_TEST_BIN\";;\n"
            "pwd) if [ -n \"$ZV_TEST_CANON\" ]; then cd \"$2\" && pwd -P; else echo \"$ZV_TEST_PWD\"; fi;;\n"
            "esac\n",
            0755);
  const std::string notAbsolute = "installer: the installation found on PATH reports its "
                                  "directory as \"$D\", which is not an absolute path; nothing "
                                  "is upgraded.\n";
  struct Row {
    const char *name;
    std::vector<std::string> args;
    std::string reported;  // what zv bin and zv pwd print
    std::string err;       // $D: reported; $U: the usage text
    bool canonical = false;  // zv pwd makes it absolute, as a real one would
  } rows[] = {
      {"empty destination", {""}, "", "installer: the destination directory is an empty argument\n$U"},
      {"empty destination, more arguments", {"", "x"}, "",
       "installer: the destination directory is an empty argument\n$U"},
      {"upgrade to an option", {"-u"}, "-rf", notAbsolute},
      {"upgrade to a relative name", {"--upgrade"}, "old/zorvane", notAbsolute},
      {"upgrade to a dot", {"-u"}, ".", notAbsolute},
      // What zv bin prints is judged, not what zv pwd makes of it: both
      // would be the working directory.
      {"upgrade to an empty line, made absolute", {"-u"}, "", notAbsolute, true},
      {"upgrade to a dot, made absolute", {"-u"}, ".", notAbsolute, true},
  };
  RunResult usage = install({"-x"});
  ASSERT_EQ(usage.exitCode(), 1);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    opt_.setEnv["PATH"] = fakeBin + ":" + kSysPath;
    opt_.setEnv["ZV_TEST_BIN"] = r.reported;
    opt_.setEnv["ZV_TEST_PWD"] = r.reported;
    if (r.canonical)
      opt_.setEnv["ZV_TEST_CANON"] = "1";
    else
      opt_.setEnv.erase("ZV_TEST_CANON");
    RunResult res = install(r.args);
    EXPECT_EQ(res.exitCode(), 1);
    std::string want = r.err;
    if (size_t p = want.find("$D"); p != std::string::npos) want.replace(p, 2, r.reported);
    if (size_t p = want.find("$U"); p != std::string::npos) want.replace(p, 2, usage.err);
    EXPECT_EQ(res.err, want);
    EXPECT_TRUE(fs::is_empty(tmpdir_)) << "a temporary directory was made";
    EXPECT_TRUE(fs::is_empty(work_)) << "something was made in the working directory";
    EXPECT_EQ(recorded("install.args"), "<none>");
  }
}

// The temporary directory's name is known in advance when a wrapper shell
// prepares it and then execs the installer under its own pid.
TEST_F(InstallerFlow, LeftoverTemporaryDirectory) {
  const std::string kUnsafe = "installer: $T is left from an earlier run and is not safe to use: ";
  const std::string kCure = ".\nRemove it, or set TMPDIR to another directory.\n";
  struct Row {
    const char *name;
    std::string prepare;  // sh commands; $T is the directory to prepare
    int status;
    std::string errLine;  // expected second line of stderr ("" on success)
  } rows[] = {
      {"reused", "mkdir -m 0700 \"$T\"", 0, ""},
      {"group bits", "mkdir -m 0750 \"$T\"", 1, kUnsafe + "its mode 0750 lets group or others in" + kCure},
      {"other bits", "mkdir -m 0701 \"$T\"", 1, kUnsafe + "its mode 0701 lets group or others in" + kCure},
      {"not ours", "mkdir -m 0700 \"$T\" && chown 65534 \"$T\"", 1,
       kUnsafe + "it belongs to user 65534" + kCure},
      {"a link", "mkdir -m 0700 \"$T.real\" && ln -s \"$T.real\" \"$T\"", 1,
       kUnsafe + "it is a symbolic link" + kCure},
      {"a file", ": >\"$T\"", 1, kUnsafe + "it is not a directory" + kCure},
      // Ours and closed, so used: what it holds is the run's own failure,
      // and the directory stays for inspection.
      {"leftover unpacker", "mkdir -m 0700 \"$T\" && : >\"$T/kvap.exe\"", 1,
       "extractor:421: $T/kvap.exe: File exists\n" + zvtest::leftLine("$T")},
      // The payload file is written only with ZV_SAVE_INSTALL.
      {"leftover payload file", "mkdir -m 0700 \"$T\" && : >\"$T/kvapball\"", 0, ""},
  };
  bool chownSkipped = false;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    if (r.prepare.find("chown") != std::string::npos && geteuid() != 0) {
      chownSkipped = true;  // only root gives a directory away
      continue;
    }
    fs::remove_all(rec_);
    fs::create_directories(rec_);
    fs::remove_all(tmpdir_);
    fs::create_directories(tmpdir_);
    RunResult res = zvtest::run(
        {"sh", "-c", "T=\"$TMPDIR/zvsetup$$\"; " + r.prepare + " || exit 99; exec \"$0\" \"$1\"",
         image("plain"), tmp_ / "dest"},
        opt_);
    EXPECT_EQ(res.exitCode(), r.status) << res.err;
    std::string first = zvtest::firstLine(res.err);
    const std::string lead = "Please wait while we unpack in " + tmpdir_ + "/zvsetup";
    ASSERT_EQ(first.substr(0, lead.size()), lead) << res.err;
    std::string t = zvtest::unpackDir(res.err);
    if (r.status == 0) {
      EXPECT_EQ(recorded("install.args"), "install\n-S\n" + (tmp_ / "dest") + "\n");
      EXPECT_FALSE(fs::exists(t));
      continue;
    }
    std::string want = r.errLine;
    for (size_t p; (p = want.find("$T")) != std::string::npos;) want.replace(p, 2, t);
    EXPECT_EQ(zvtest::maskKiB(res.err), first + want);
    EXPECT_EQ(recorded("install.args"), "<none>");
    // A failed run leaves what it made.
    EXPECT_TRUE(fs::exists(fs::symlink_status(t)));
  }
  if (chownSkipped) GTEST_SKIP() << "the row of another user's directory needs root (chown)";
}

// A umask that takes the owner's bits away (the directory made 0600, the
// unpacker without its execute bit) is not a noexec TMPDIR: the owner's
// bits are put back and the install goes through; the tree keeps the
// umask's effect on group and others.
TEST_F(InstallerFlow, UmaskWithoutOwnerBitsStillInstalls) {
  for (const char *mask : {"0111", "0177", "0777"}) {
    SCOPED_TRACE(mask);
    fs::remove_all(rec_);
    fs::create_directories(rec_);
    RunResult res = zvtest::run({"sh", "-c", std::string("umask ") + mask + "; exec \"$0\" \"$1\"",
                                 image("plain"), tmp_ / "dest"},
                                opt_);
    EXPECT_EQ(res.exitCode(), 0) << res.err;
    EXPECT_EQ(res.err.find("unabled to execute"), std::string::npos) << res.err;
    // zv ran under the umask too: its records are unreadable (0000 under
    // 0777) to an owner who is not root until read access is given back.
    for (const auto &e : fs::directory_iterator(rec_))
      fs::permissions(e.path(), fs::perms::owner_read, fs::perm_options::add);
    EXPECT_EQ(recorded("install.args"), "install\n-S\n" + (tmp_ / "dest") + "\n");
    EXPECT_TRUE(fs::is_empty(tmpdir_));
  }
}

// Returns the offsets of the embedded gzip members (fixed header) in `img`.
std::vector<size_t> gzipOffsets(const std::string &img) {
  static const std::string hdr("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  std::vector<size_t> at;
  for (size_t p = img.find(hdr); p != std::string::npos; p = img.find(hdr, p + 1)) at.push_back(p);
  return at;
}

// Whether the gzip member at `off` decompresses to text beginning with `magic`.
bool startsWith(const std::string &img, size_t off, const std::string &magic) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return false;
  std::string out(magic.size(), '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(img.data() + off));
  zs.avail_in = static_cast<uInt>(img.size() - off);
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  inflate(&zs, Z_NO_FLUSH);
  inflateEnd(&zs);
  return out == magic;
}

// A corrupted embedded object ends the run with a message naming the file
// and status 1; neither the unpacker nor zv runs.
TEST_F(InstallerFlow, CorruptEmbeddedObject) {
  std::string img = readFile(image("plain"));
  std::vector<size_t> at = gzipOffsets(img);
  ASSERT_EQ(at.size(), 2u);
  size_t ball = startsWith(img, at[0], "KVAP vm1.4") ? at[0] : at[1];
  size_t kvap = ball == at[0] ? at[1] : at[0];
  ASSERT_TRUE(startsWith(img, kvap, "\x7f" "ELF"));
  struct Row {
    const char *file;
    size_t off;  // where the damage starts
  } rows[] = {
      // Past the header, inside the deflate data: the trailer's CRC catches
      // whatever the damage turns into.
      {"kvap.exe.zz", kvap + 12},
      {"kvapball.zz", ball + 12},
      // The header itself: zlib would copy such bytes through unchanged.
      {"kvap.exe.zz", kvap},
      {"kvapball.zz", ball},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.file);
    fs::remove_all(tmpdir_);
    fs::create_directories(tmpdir_);
    std::string bad = img;
    for (int i = 0; i < 8; i++) bad[r.off + i] = static_cast<char>(~bad[r.off + i]);
    std::string path = tmp_ / "bad.inst";
    writeFile(path, bad, 0755);
    std::vector<std::string> argv{path, tmp_ / "dest"};
    RunResult res = zvtest::run(argv, opt_);
    EXPECT_EQ(res.exitCode(), 1) << res.err;
    std::string first = zvtest::firstLine(res.err);
    std::string t = zvtest::unpackDir(res.err);
    // The damage is named as such, with the cure; zlib's reason depends on
    // what the flipped bytes turned into.
    std::string rest = zvtest::maskKiB(res.err.substr(first.size()));
    std::string lead = "installer: this installer file is damaged: its embedded " +
                       std::string(r.file, strlen(r.file) - 3) + " does not unpack (";
    EXPECT_EQ(rest.substr(0, lead.size()), lead) << rest;
    std::string tail = ").\nFetch the installer again; nothing was installed.\n" + zvtest::leftLine(t);
    ASSERT_GE(rest.size(), tail.size());
    EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail) << rest;
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 3) << rest;
    EXPECT_FALSE(fs::exists(t + "/zorvane"));
    EXPECT_EQ(recorded("install.args"), "<none>");
  }
}

}  // namespace

namespace {

// TMPDIR and every directory above it must be the user's or root's, and
// one that group or others may write must have the sticky bit; otherwise
// the installer names the directory and the reason, and makes nothing.
TEST_F(InstallerFlow, TmpdirOthersCouldChangeIsRefused) {
  const std::string cure = ".\nAnother user could swap the installer's files there. Set TMPDIR "
                           "to a directory that only you or root can change.\n";
  const std::string open = " group or others may write to it and it has no sticky bit";
  const std::string base = tmp_ / "b";
  struct Row {
    const char *name;
    std::string prepare;  // sh, in tmp_
    std::string tmpdir;   // TMPDIR
    std::string err;      // "" when accepted
    bool needsRoot = false;
  } rows[] = {
      {"closed", "mkdir -m 0755 b", base, ""},
      {"open with the sticky bit", "mkdir -m 01777 b", base, ""},
      {"group-writable", "mkdir -m 0775 b", base,
       "installer: TMPDIR " + base + " is not safe for the temporary directory: " + base + open + cure},
      {"world-writable", "mkdir -m 0777 b", base,
       "installer: TMPDIR " + base + " is not safe for the temporary directory: " + base + open + cure},
      {"closed, below an open parent", "mkdir -m 0777 b && mkdir -m 0755 b/c", base + "/c",
       "installer: TMPDIR " + base + "/c is not safe for the temporary directory: " + base + open +
           cure},
      {"another user's", "mkdir -m 0755 b && chown 65534 b", base,
       "installer: TMPDIR " + base + " is not safe for the temporary directory: " + base +
           " it belongs to user 65534, neither you nor root" + cure,
       true},
      // A link is judged by where it leads.
      {"a link to an open directory", "mkdir -m 0777 b && ln -s b l", tmp_ / "l",
       "installer: TMPDIR " + (tmp_ / "l") + " is not safe for the temporary directory: " + base +
           open + cure},
      {"missing", ":", base,
       "installer: TMPDIR " + base + " cannot hold the temporary directory: No such file or "
       "directory\nSet TMPDIR to an existing directory, or unset it to use /tmp.\n"},
      {"a file", ": >b", base,
       "installer: TMPDIR " + base + " cannot hold the temporary directory: Not a directory\n"
       "Set TMPDIR to an existing directory, or unset it to use /tmp.\n"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    if (r.needsRoot && geteuid() != 0) continue;  // chown needs root
    fs::remove_all(rec_);
    fs::create_directories(rec_);
    fs::remove_all(base);
    fs::remove(tmp_ / "l");
    ASSERT_EQ(zvtest::run({"sh", "-c", "cd \"$0\" && " + r.prepare, tmp_.path()}).exitCode(), 0);
    opt_.setEnv["TMPDIR"] = r.tmpdir;
    RunResult res = install({tmp_ / "dest"});
    if (r.err.empty()) {
      EXPECT_EQ(res.exitCode(), 0) << res.err;
      EXPECT_EQ(recorded("install.args"), "install\n-S\n" + (tmp_ / "dest") + "\n");
      continue;
    }
    EXPECT_EQ(res.exitCode(), 1);
    EXPECT_EQ(res.err, r.err);
    EXPECT_EQ(recorded("install.args"), "<none>");
    if (fs::is_directory(r.tmpdir)) {
      EXPECT_TRUE(fs::is_empty(r.tmpdir)) << "something was made";
    }
  }
}

// ZV_TIMINGS=FILE: one line per step, in the order they ran, each with its
// elapsed seconds; the steps add up to no more than the whole run.
TEST_F(InstallerFlow, TimingsNameEveryStep) {
  std::string file = tmp_ / "timings";
  opt_.setEnv["ZV_TIMINGS"] = file;
  auto t0 = std::chrono::steady_clock::now();
  RunResult res = install({tmp_ / "dest"});
  double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(res.exitCode(), 0) << res.err;
  std::istringstream in(readFile(file));
  std::vector<std::string> names;
  double sum = 0;
  std::string name, secs;
  unsigned long peak = 0;
  while (in >> name >> secs) {
    if (name == "peak-kib") {
      // The last line: the installer's own high-water mark, in KiB.
      EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos) << secs;
      peak = std::stoul(secs);
      EXPECT_FALSE(in >> name) << "a line after peak-kib";
      break;
    }
    names.push_back(name);
    size_t dot = secs.find('.');
    EXPECT_TRUE(dot != std::string::npos && dot > 0 && secs.size() == dot + 7 &&
                secs.find_first_not_of("0123456789.") == std::string::npos)
        << secs;
    sum += std::stod(secs);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"plan", "tempdir", "objects", "unpack", "links",
                                             "handover", "cleanup"}));
  EXPECT_GT(peak, 100u);
  EXPECT_GT(sum, 0.0);
  EXPECT_LE(sum, whole);
  // Without the variable nothing is written.
  fs::remove(file);
  opt_.setEnv.erase("ZV_TIMINGS");
  ASSERT_EQ(install({tmp_ / "dest2"}).exitCode(), 0);
  EXPECT_FALSE(fs::exists(file));
}

// On a terminal one progress line, rewritten in place, ends before the
// next message; the other lines are the same as in a log. (script(1) gives
// the installer a terminal on all three standard descriptors.)
TEST_F(InstallerFlow, ProgressLineOnlyOnATerminal) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "needs script(1) for a terminal";
  std::string cmd = "exec '" + image("plain") + "' '" + (tmp_ / "dest") + "' 2>&1";
  RunResult res = zvtest::run({"script", "-qec", cmd, "/dev/null"}, opt_);
  ASSERT_EQ(res.exitCode(), 0) << res.out;
  // The terminal turns each "\n" into "\r\n".
  std::string out;
  for (size_t i = 0; i < res.out.size(); i++)
    if (!(res.out[i] == '\r' && i + 1 < res.out.size() && res.out[i + 1] == '\n')) out += res.out[i];
  std::string first = zvtest::firstLine(out);
  ASSERT_EQ(first.substr(0, 31), "Please wait while we unpack in ") << out;
  // Then "\rUnpacking: D of T MB (P%)" again and again, ending at 100%,
  // and a newline before the next message.
  size_t at = first.size();
  int last = -1;
  std::string total, lastDone;
  while (at < out.size() && out[at] == '\r') {
    double done = 0, all = 0;
    int pct = -1, n = 0;
    ASSERT_EQ(sscanf(out.c_str() + at, "\rUnpacking: %lf of %lf MB (%d%%)%n", &done, &all, &pct, &n), 3)
        << out.substr(at);
    ASSERT_GT(n, 0);
    std::string entry = out.substr(at + 12, static_cast<size_t>(n) - 12);
    std::string t = entry.substr(entry.find(" of ") + 4);
    t = t.substr(0, t.find(' '));
    if (total.empty()) total = t;
    EXPECT_EQ(t, total);
    EXPECT_GT(pct, last) << "the percentages only grow";
    last = pct;
    lastDone = entry;
    at += static_cast<size_t>(n);
  }
  EXPECT_EQ(lastDone, total + " of " + total + " MB (100%)");
  EXPECT_EQ(out.compare(at, 23, "\nInstalling Zorvane in "), 0) << out.substr(at);
  EXPECT_EQ(last, 100);
}

// What a terminal `columns` wide shows of the progress line once it is
// done: the output run through "\r" (back to the first column) and plain
// characters (written over what is there), up to the "\n" that ends it.
// `widest` gets the most columns the line ever took.
std::string progressAsShown(const std::string &out, size_t *widest) {
  size_t at = out.find("...\r\n");
  std::string screen;
  size_t col = 0;
  *widest = 0;
  if (at == std::string::npos) return "<no first line>";
  for (at += 5; at < out.size() && out[at] != '\n'; at++) {
    if (out[at] == '\r') {
      col = 0;
      continue;
    }
    if (col < screen.size()) screen[col] = out[at];
    else screen += out[at];
    *widest = std::max(*widest, ++col);
  }
  while (!screen.empty() && screen.back() == ' ') screen.pop_back();
  return screen;
}

// On every width the line ends showing one whole form: when the long form
// outgrows the width near the end (its figures gain a digit) and a
// shorter one takes over, nothing of the longer line is left behind it.
TEST_F(InstallerFlow, ProgressLineEndsWholeOnANarrowTerminal) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "needs script(1) for a terminal";
  // 12 MB unpacked: "9.9 of 12.0" grows to "12.0 of 12.0" on the way.
  std::string tree = tmp_ / "twelve";
  makeRecorderTree(tree);
  writeFile(tree + "/zeros", std::string(12000000, '\0'));
  zvtest::makeImage(tree, tmp_ / "twelve.inst");
  struct Row {
    int columns;
    std::string shown;
  } rows[] = {
      {80, "Unpacking: 12.0 of 12.0 MB (100%)"},
      {34, "Unpacking: 12.0 of 12.0 MB (100%)"},
      {33, "Unpacking 100%"},
      {32, "Unpacking 100%"},
      {15, "Unpacking 100%"},
      {14, "100%"},
      {5, "100%"},
      {4, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.columns) + " columns");
    fs::remove_all(rec_);
    fs::create_directories(rec_);
    std::string cmd = "stty cols " + std::to_string(r.columns) + " && exec '" +
                      (tmp_ / "twelve.inst") + "' '" + (tmp_ / "dest") + "' 2>&1";
    RunResult res = zvtest::run({"script", "-qec", cmd, "/dev/null"}, opt_);
    ASSERT_EQ(res.exitCode(), 0) << res.out;
    size_t widest = 0;
    EXPECT_EQ(progressAsShown(res.out, &widest), r.shown) << res.out;
    EXPECT_LT(widest, static_cast<size_t>(r.columns)) << "the line reached the last column";
  }
}

}  // namespace
