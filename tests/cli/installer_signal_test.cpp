// The installer stopped by SIGINT, SIGTERM or SIGHUP at several moments of
// a real run: before the hand-over it removes its temporary directory
// (unless ZV_SAVE_INSTALL) and exits with 128 plus the signal after one
// line saying so; while zv runs it waits for zv and cleans up after it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/image.h"
#include "tests/support/support.h"

extern char **environ;

namespace fs = std::filesystem;
using zvtest::TempDir;

namespace {

// Marks that it started, then waits for $ZV_SIG_REC/go (20 s at most) and
// exits 3, so that the installer's status shows it was passed through.
constexpr const char *kWaitingZv =
    "#!/bin/sh\n"
    ": >\"$ZV_SIG_REC/started-$1\"\n"
    "i=0\n"
    "while [ ! -e \"$ZV_SIG_REC/go\" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n"
    "exit 3\n";

class InstallerSignal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new TempDir();
    std::string tree = *suite_ / "tree";
    fs::create_directories(tree);
    zvtest::writeFile(tree + "/zv", kWaitingZv, 0755);
    // Long enough to decompress and to unpack that each moment can be met.
    zvtest::writeFile(tree + "/big", std::string(64 << 20, '\0'));
    zvtest::makeImage(tree, *suite_ / "inst");
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }
  void SetUp() override {
    rec_ = tmp_ / "rec";
    tmpdir_ = tmp_ / "tmp";
    fs::create_directories(rec_);
    fs::create_directories(tmpdir_);
  }

  // Starts the installer for a batch install with its standard error in a
  // file; returns its pid. With `group` it leads a process group of its
  // own, as a shell's foreground job does, and runs on CPU 0 alone.
  pid_t start(const std::map<std::string, std::string> &extra = {}, bool group = false,
              const std::string &image = "") {
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; e++) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const char *v : {"DISPLAY", "ZV_SAVE_INSTALL", "ZV_TIMINGS"}) env.erase(v);
    env["PATH"] = zvtest::kSysPath;
    env["TMPDIR"] = tmpdir_;
    env["ZV_NOLINKS"] = "1";
    env["ZV_SIG_REC"] = rec_;
    for (const auto &[k, v] : extra) env[k] = v;
    std::vector<std::string> kv;
    for (const auto &[k, v] : env) kv.push_back(k + "=" + v);
    std::vector<char *> envp;
    for (std::string &s : kv) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = image.empty() ? *suite_ / "inst" : image, dest = tmp_ / "dest";
    std::vector<char *> argv{prog.data(), dest.data(), nullptr};
    errFile_ = tmp_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The test may run with these blocked or ignored; the installer must
    // start as from a shell.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none, sigs;
    sigemptyset(&none);
    sigemptyset(&sigs);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sigs, s);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &sigs);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (group) {
      posix_spawnattr_setpgroup(&at, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&at, flags);
    pid_t pid = -1;
    // taskset execs the installer in place: the same pid.
    std::string taskset = "/usr/bin/taskset", cpu = "-c", zero = "0";
    if (group) argv.insert(argv.begin(), {taskset.data(), cpu.data(), zero.data()});
    int rc = posix_spawn(&pid, argv[0], &fa, &at, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  // Polls for `path` up to 20 s; false if it never appeared or the
  // installer ended first.
  static bool waitFor(const std::string &path, pid_t pid) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      struct stat st;
      if (lstat(path.c_str(), &st) == 0) return true;
      if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  static int finish(pid_t pid) {
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
  }

  static TempDir *suite_;
  TempDir tmp_;
  std::string rec_, tmpdir_, errFile_;
};
TempDir *InstallerSignal::suite_ = nullptr;

const char *nameOf(int sig) {
  return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
}

// Before the hand-over: while an object is decompressed and while kvap
// unpacks (kvap is stopped too: the directory can only go once nothing
// writes into it any more).
TEST_F(InstallerSignal, BeforeTheHandOverTheDirectoryGoes) {
  struct Row {
    const char *moment;
    const char *marker;  // in the temporary directory
    int sig;
    bool save;
  } rows[] = {
      {"writing the unpacker", "kvap.exe", SIGINT, false},
      {"writing the unpacker", "kvap.exe", SIGTERM, false},
      {"saving the payload", "kvapball.zz", SIGINT, true},
      {"unpacking", "zorvane", SIGINT, false},
      {"unpacking", "zorvane", SIGTERM, false},
      {"unpacking", "zorvane", SIGHUP, false},
      {"unpacking, kept", "zorvane", SIGTERM, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.moment) + " " + nameOf(r.sig));
    fs::remove_all(tmpdir_);
    fs::create_directories(tmpdir_);
    std::map<std::string, std::string> extra;
    if (r.save) extra["ZV_SAVE_INSTALL"] = "";
    pid_t pid = start(extra);
    ASSERT_GT(pid, 0);
    std::string t = tmpdir_ + "/zvsetup" + std::to_string(pid);
    bool met = waitFor(t + "/" + r.marker, pid);
    if (!met) kill(pid, SIGKILL);
    ASSERT_TRUE(met) << "never saw " << r.marker << ": " << zvtest::readFile(errFile_);
    ASSERT_EQ(kill(pid, r.sig), 0);
    int status = finish(pid);
    std::string err = zvtest::readFile(errFile_);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << ": " << err;
    EXPECT_EQ(WEXITSTATUS(status), 128 + r.sig);
    EXPECT_EQ(err, "Please wait while we unpack in " + t + " ...\n"
                   "installer: interrupted by " + nameOf(r.sig) + ", " +
                       (r.save ? "keeping " : "removing ") + t + "\n");
    EXPECT_EQ(fs::exists(t), r.save);
    if (!r.save) {
      EXPECT_TRUE(fs::is_empty(tmpdir_));
    }
    EXPECT_FALSE(fs::exists(rec_ + "/started-install")) << "zv started";
  }
}

// After the hand-over the installer waits for zv, passes its status on and
// cleans up after it, whatever signal it got meanwhile.
TEST_F(InstallerSignal, AfterTheHandOverZvRunsToItsEnd) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(nameOf(sig));
    fs::remove_all(rec_);
    fs::create_directories(rec_);
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    std::string t = tmpdir_ + "/zvsetup" + std::to_string(pid);
    bool met = waitFor(rec_ + "/started-install", pid);
    if (!met) kill(pid, SIGKILL);
    ASSERT_TRUE(met) << zvtest::readFile(errFile_);
    ASSERT_EQ(kill(pid, sig), 0);
    // Long enough for a wrongly ended wait to show as an early end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the installer did not wait for zv";
    EXPECT_TRUE(fs::exists(t + "/zorvane/zv")) << "the tree went while zv ran";
    zvtest::writeFile(rec_ + "/go", "");
    int status = finish(pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(zvtest::readFile(errFile_), "Please wait while we unpack in " + t + " ...\n"
                                          "Installing Zorvane in " + (tmp_ / "dest") + "\n"
                                          "installer: the installation in " + (tmp_ / "dest") +
                                          " did not finish: zv install exited with status 3\n"
                                          "Cleaning up temp files in zvsetup" +
                                              std::to_string(pid) + " ...\n");
    EXPECT_FALSE(fs::exists(t));
  }
}

// Whether a process other than a zombie is in process group `pgid`.
bool groupAlive(pid_t pgid) {
  // readdir, not a directory iterator, whose increment throws when an
  // entry of /proc goes away under it.
  DIR *proc = opendir("/proc");
  if (proc == nullptr) {
    ADD_FAILURE() << "/proc: " << strerror(errno);
    return false;
  }
  bool alive = false;
  while (dirent *e = readdir(proc)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Processes of other programs come and go meanwhile.
    // open and read, not a stream, whose read throws when the process
    // ended between the two (ESRCH).
    int fd = open(("/proc/" + name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (got <= 0) continue;
    std::string stat(buf, static_cast<size_t>(got));
    // pid (comm) state ppid pgrp ...
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z') {
      alive = true;
      break;
    }
  }
  closedir(proc);
  return alive;
}

// The terminal's Ctrl-C: SIGINT to the whole process group, reaching the
// installer and kvap together, on one CPU so that kvap often dies and is
// reaped before the installer's handler has run. The installer's own
// signal is judged first: always interrupted, directory removed, 130.
// The product ends in a directory of small files that fit the pipe: when
// kvap starts on them the installer has fed it everything and waits for
// it, the moment the signal must still win over kvap's death.
TEST_F(InstallerSignal, InterruptOfTheProcessGroupIsAlwaysAnInterrupt) {
  if (access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/taskset";
  std::string tree = tmp_ / "tail";
  fs::create_directories(tree + "/z");
  zvtest::writeFile(tree + "/zv", kWaitingZv, 0755);
  zvtest::writeFile(tree + "/a-big", std::string(32 << 20, '\0'));
  for (int f = 0; f < 3000; f++) zvtest::writeFile(tree + "/z/f" + std::to_string(f), std::string(200, 'x'));
  zvtest::makeImage(tree, tmp_ / "tail.inst");
  for (int i = 0; i < 30; i++) {
    SCOPED_TRACE(i);
    fs::remove_all(tmpdir_);
    fs::create_directories(tmpdir_);
    pid_t pid = start({}, true, tmp_ / "tail.inst");
    ASSERT_GT(pid, 0);
    std::string t = tmpdir_ + "/zvsetup" + std::to_string(pid);
    bool met = waitFor(t + "/zorvane/z", pid);
    if (!met) kill(pid, SIGKILL);
    ASSERT_TRUE(met) << zvtest::readFile(errFile_);
    ASSERT_EQ(kill(-pid, SIGINT), 0);
    int status = finish(pid);
    std::string err = zvtest::readFile(errFile_);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << ": " << err;
    EXPECT_EQ(WEXITSTATUS(status), 130) << err;
    EXPECT_EQ(err, "Please wait while we unpack in " + t + " ...\n"
                   "installer: interrupted by SIGINT, removing " + t + "\n");
    EXPECT_TRUE(fs::is_empty(tmpdir_));
    EXPECT_FALSE(groupAlive(pid)) << "kvap outlived the installer";
    EXPECT_FALSE(fs::exists(rec_ + "/started-install")) << "zv started";
  }
}

// SIGKILL cannot be caught: kvap goes with the installer all the same (its
// parent-death signal), at once, in the middle of the small files at the
// end of the payload.
TEST_F(InstallerSignal, KillOfTheInstallerLeavesNoKvap) {
  std::string tree = tmp_ / "tail";
  fs::create_directories(tree + "/z");
  zvtest::writeFile(tree + "/zv", kWaitingZv, 0755);
  zvtest::writeFile(tree + "/a-big", std::string(32 << 20, '\0'));
  for (int f = 0; f < 3000; f++) zvtest::writeFile(tree + "/z/f" + std::to_string(f), std::string(200, 'x'));
  zvtest::makeImage(tree, tmp_ / "tail.inst");
  pid_t pid = start({}, true, tmp_ / "tail.inst");
  ASSERT_GT(pid, 0);
  std::string t = tmpdir_ + "/zvsetup" + std::to_string(pid);
  bool met = waitFor(t + "/zorvane/z", pid);
  if (!met) kill(pid, SIGKILL);
  ASSERT_TRUE(met) << zvtest::readFile(errFile_);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = finish(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The signal comes with the installer's end: no grace period is needed.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (groupAlive(pid) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(groupAlive(pid)) << "kvap outlived the installer";
  // Either way nothing is left running for the rest of the tests.
  kill(-pid, SIGKILL);
  // What stays is this test's to remove: the installer could not.
  fs::remove_all(tmpdir_);
}

}  // namespace
