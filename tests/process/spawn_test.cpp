// zv_spawnvp: statuses, modes, the hook, and what a started program keeps.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/support.h"
#include "utils/spawn.h"

namespace {

// A null-terminated argument vector over `args`.
struct Argv {
  // The pointers in ptrs lead into the strings of args, so args must not change after
  // construction, and a copied Argv would still point into the original's strings.
  explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
    // Taken by reference, since a pointer into a loop copy would dangle as soon as the iteration
    // ends.
    for (auto &s : args) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  char *const *get() { return ptrs.data(); }
  std::vector<std::string> args;
  std::vector<char *> ptrs;
};

// Fields 5 and 6 of /proc/<pid>/stat: process group and session.
std::pair<long, long> groupAndSession(const std::string &stat) {
  // The program name in field 2 may itself hold spaces and parentheses, so reading starts after
  // the last ')'. From "7 (sh) S 3 7 7" the stream takes state S, parent 3, group 7 and session 7.
  // Empty text gives 0 and 0.
  std::istringstream in(stat.substr(stat.rfind(')') + 1));
  std::string state;
  long ppid = 0, pgrp = 0, sid = 0;
  in >> state >> ppid >> pgrp >> sid;
  return {pgrp, sid};
}

// The caller's open descriptors from 100 up (the test runner may hand
// some down), which a started program keeps.
std::set<int> highFds() {
  std::set<int> fds;
  for (int fd = 100; fd < 1024; ++fd)
    if (fcntl(fd, F_GETFD) == 0) fds.insert(fd);
  return fds;
}

std::set<int> with(std::set<int> a, const std::set<int> &b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(SpawnTest, WaitReturnsTheRawStatus) {
  zvtest::TempDir tmp;
  zvtest::writeFile(tmp / "garbage", "not a program\n", 0755);
  // Expected statuses are in waitpid's form: an exit code is multiplied by 256, so exit 3 is 768,
  // while a killing signal stands in the low bits as plain SIGKILL. The file that cannot be
  // executed gives 4864, which is 19 * 256, and a message on descriptor 2.
  struct Row {
    std::vector<std::string> av;
    int status;
    std::string err;
  } rows[] = {
      {{"sh", "-c", "exit 0"}, 0, ""},
      {{"sh", "-c", "exit 1"}, 256, ""},
      {{"sh", "-c", "exit 3"}, 768, ""},
      {{"sh", "-c", "kill -9 $$"}, SIGKILL, ""},
      {{tmp / "garbage"}, 4864,
       "utils/spawn:58: " + tmp / "garbage" + ": Exec format error\n"},
  };
  zvtest::inChild([&] {
    for (Row &r : rows) {
      SCOPED_TRACE(r.av.back());
      Argv av(r.av);
      int status = -2;
      std::string err = zvtest::capture(2, [&] { status = zv_spawnvp(P_WAIT, r.av[0].c_str(), av.get()); });
      EXPECT_EQ(status, r.status);
      EXPECT_EQ(err, r.err);
    }
  });
}

int hookCalls;
int hookFlags;
std::string hookArg0;
// The record is kept in globals. A hook run in the started process would change only that
// process's copy, so a count seen by the test shows that the hook ran in the caller.
void recordHook(int flags, char *const av[]) {
  ++hookCalls;
  hookFlags = flags;
  hookArg0 = av[0];
}

TEST(SpawnTest, ProgramNotFoundStartsNothingAndSkipsTheHook) {
  zvtest::inChild([&] {
    spawn_preHook = recordHook;
    hookCalls = 0;
    Argv av({"zv-no-such-program"});
    // Even the modes that do not wait must return -1 here, so the missing program has to be
    // noticed before a process is started.
    for (int flags : {P_WAIT, P_NOWAIT, P_DETACH}) {
      std::string err = zvtest::capture(2, [&] { EXPECT_EQ(zv_spawnvp(flags, av.args[0].c_str(), av.get()), -1); });
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(hookCalls, 0);
  });
}

TEST(SpawnTest, HookRunsInTheCallerBeforeEachStart) {
  zvtest::inChild([&] {
    spawn_preHook = recordHook;
    hookCalls = 0;
    Argv av({"true-by-another-name"});
    // av[0] is not the name looked up: the hook sees the vector as given.
    pid_t pid = zv_spawnvp(P_NOWAIT, "true", av.get());
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hookCalls, 1);
    EXPECT_EQ(hookFlags, P_NOWAIT);
    EXPECT_EQ(hookArg0, "true-by-another-name");
  });
}

TEST(SpawnTest, ArgumentVectorIsPassedUnchanged) {
  zvtest::inChild([&] {
    Argv av({"not-cat", "/proc/self/cmdline"});
    std::string out = zvtest::capture(1, [&] { EXPECT_EQ(zv_spawnvp(P_WAIT, "cat", av.get()), 0); });
    // The length is given because the text holds null bytes, at which a plain literal would be
    // cut: 7 + 1 for the first word and 18 + 1 for the second make 27.
    EXPECT_EQ(out, std::string("not-cat\0/proc/self/cmdline\0", 27));
  });
}

TEST(SpawnTest, NoWaitReturnsWhileTheChildRuns) {
  zvtest::inChild([&] {
    int p[2];
    // Both ends are close-on-exec, so the shell inherits no writing end; the copy dup2 puts on 0
    // loses that flag and is what the shell reads.
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
    dup2(p[0], 0);
    Argv av({"sh", "-c", "read line; test \"$line\" = go"});
    // Were it to wait, the child would block on its input forever.
    pid_t pid = zv_spawnvp(P_NOWAIT, "sh", av.get());
    // Standard input is put back before the first check on pid, so an early return leaves
    // descriptor 0 as it was.
    dup2(saved, 0);
    close(saved);
    close(p[0]);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(write(p[1], "go\n", 3), 3);
    close(p[1]);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
  });
}

// An open file at 5 (below the sweep) and at 150 (above it), neither
// close-on-exec: only the one at 150 may reach the program.
TEST(SpawnTest, StartedProgramKeepsOnlyItsStandardDescriptors) {
  zvtest::TempDir tmp;
  zvtest::inChild([&] {
    int f = open((tmp / "marker").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    dup2(f, 5);
    dup2(f, 150);
    close(f);
    // The expected set below is built from highFds() too; without this check a failed dup2 would
    // be missing on both sides and go unnoticed.
    ASSERT_EQ(highFds().count(150), 1u);
    Argv av({"ls", "-l", "/proc/self/fd"});
    std::string out = zvtest::capture(1, [&] { EXPECT_EQ(zv_spawnvp(P_WAIT, "ls", av.get()), 0); });
    EXPECT_EQ(zvtest::listedFds(out), with({0, 1, 2}, highFds())) << out;
    close(5);
    close(150);
  });
}

TEST(SpawnTest, DetachedChildClosesZeroToNinetyNine) {
  zvtest::TempDir tmp;
  zvtest::inChild([&] {
    int f = open((tmp / "marker").c_str(), O_WRONLY | O_CREAT, 0644);
    dup2(f, 150);
    close(f);
    ASSERT_EQ(highFds().count(150), 1u);
    const std::string out = tmp / "fds";
    // The listing goes to a file because a detached program does not keep the caller's descriptor
    // 1, which capture() relies on. With exec, ls takes over the shell's process, so it lists what
    // that process was started with.
    Argv av({"sh", "-c", "exec ls -l /proc/self/fd > '" + out + "'"});
    pid_t pid = zv_spawnvp(P_DETACH, "sh", av.get());
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(status, 0);
    // 1 is the shell's own redirection; 0 and 2 stay closed.
    std::string listing = zvtest::readFile(out);
    EXPECT_EQ(zvtest::listedFds(listing), with({1}, highFds())) << listing;
    close(150);
  });
}

TEST(SpawnTest, DetachStartsANewSessionUnlessNoSetsid) {
  zvtest::TempDir tmp;
  // Merely setting the variable, even to an empty string, turns the new session off. Flags 3 must
  // act like P_DETACH.
  struct Row {
    int flags;
    const char *noSetsid;  // null: unset
    bool newSession;
  } rows[] = {
      {P_DETACH, nullptr, true},
      {3, nullptr, true},
      {P_DETACH, "", false},
      {P_DETACH, "1", false},
      {P_NOWAIT, nullptr, false},
  };
  zvtest::inChild([&] {
    for (const Row &r : rows) {
      SCOPED_TRACE("flags " + std::to_string(r.flags) + " _NO_SETSID " + (r.noSetsid ? r.noSetsid : "(unset)"));
      // The environment carries over from row to row in this one child, so every row sets or
      // clears the variable itself.
      if (r.noSetsid) setenv("_NO_SETSID", r.noSetsid, 1);
      else unsetenv("_NO_SETSID");
      const std::string out = tmp / "stat";
      Argv av({"sh", "-c", "exec cat /proc/self/stat > '" + out + "'"});
      pid_t pid = zv_spawnvp(r.flags, "sh", av.get());
      ASSERT_GT(pid, 0);
      int status = -1;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_EQ(status, 0);
      auto [pgrp, sid] = groupAndSession(zvtest::readFile(out));
      if (r.newSession) {
        // setsid() makes its caller the leader of a new session and a new group, both numbered by
        // its pid. Without it both are inherited from this process.
        EXPECT_EQ(sid, pid);
        EXPECT_EQ(pgrp, pid);
      } else {
        EXPECT_EQ(sid, getsid(0));
        EXPECT_EQ(pgrp, getpgrp());
      }
    }
  });
}

}  // namespace
