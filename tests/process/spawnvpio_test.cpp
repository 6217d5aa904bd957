// spawnvpio: pipes on the child's standard descriptors, and the caller's own
// descriptors untouched on success and on every failure.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "utils/spawnvpio.h"

namespace {

// Returns at end of file or on a read error. End of file comes only when the last writing end is
// closed, so this also waits for the program to let go of the pipe.
std::string readAll(int fd) {
  std::string s;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// A failed wait gives -2, which cannot pass for the expected exit status.
int waitFor(pid_t pid) {
  int status = -1;
  return waitpid(pid, &status, 0) == pid ? status : -2;
}

// Touches all three descriptors: one line read from 0 goes to 1 and 2 under different prefixes.
// With empty input x stays empty and the lines are just "out:" and "err:". Exit code 4 gives raw
// status 1024.
char *const kEcho[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                       const_cast<char *>("read x; echo out:$x; echo err:$x >&2; exit 4"), nullptr};

TEST(SpawnvpioTest, AllThreePipesReachTheChild) {
  zvtest::inChild([] {
    const std::string fds = zvtest::fdTable();
    int in = -1, out = -1, err = -1;
    pid_t pid = spawnvpio(&in, &out, &err, kEcho);
    ASSERT_GT(pid, 0);
    // The caller's ends must be close-on-exec, or a program started later would inherit them and
    // hold the pipes open.
    for (int fd : {in, out, err}) EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << fd;
    ASSERT_EQ(write(in, "abc\n", 4), 4);
    close(in);
    // Reading out to its end first does not block the child, because its few bytes for err fit in
    // the other pipe.
    EXPECT_EQ(readAll(out), "out:abc\n");
    EXPECT_EQ(readAll(err), "err:abc\n");
    close(out);
    close(err);
    EXPECT_EQ(waitFor(pid), 4 << 8);
    EXPECT_EQ(zvtest::fdTable(), fds);
  });
}

// Each slot alone; the other descriptors are the caller's (captured here).
TEST(SpawnvpioTest, NullSlotsShareTheCallersDescriptors) {
  // Each output line must turn up in one place only, the pipe or the caller's descriptor. In the
  // second row the shell reads "fed" from its pipe, and both lines reach the caller.
  struct Row {
    bool in, out, err;
    std::string pipedOut, pipedErr, callerOut, callerErr;
  } rows[] = {
      {false, false, false, "", "", "out:\n", "err:\n"},
      {true, false, false, "", "", "out:fed\n", "err:fed\n"},
      {false, true, false, "out:\n", "", "", "err:\n"},
      {false, false, true, "", "err:\n", "out:\n", ""},
  };
  for (const Row &r : rows) {
    zvtest::inChild([&] {
      SCOPED_TRACE(std::to_string(r.in) + std::to_string(r.out) + std::to_string(r.err));
      // Without a pipe the child reads the caller's standard input: empty.
      int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
      int saved0 = fcntl(0, F_DUPFD_CLOEXEC, 3);
      dup2(devnull, 0);
      int in = -1, out = -1, err = -1;
      pid_t pid = -1;
      std::string pipedOut, pipedErr;
      zvtest::Output caller = zvtest::captureBoth([&] {
        pid = spawnvpio(r.in ? &in : nullptr, r.out ? &out : nullptr, r.err ? &err : nullptr, kEcho);
        if (in >= 0) {
          EXPECT_EQ(write(in, "fed\n", 4), 4);
          close(in);
        }
        if (out >= 0) pipedOut = readAll(out), close(out);
        if (err >= 0) pipedErr = readAll(err), close(err);
        // Waiting inside the capture ensures that the shell has finished writing before the
        // captured text is used.
        EXPECT_EQ(waitFor(pid), 4 << 8);
      });
      dup2(saved0, 0);
      close(saved0);
      close(devnull);
      EXPECT_GT(pid, 0);
      EXPECT_EQ(pipedOut, r.pipedOut);
      EXPECT_EQ(pipedErr, r.pipedErr);
      EXPECT_EQ(caller.out, r.callerOut);
      EXPECT_EQ(caller.err, r.callerErr);
    });
  }
}

TEST(SpawnvpioTest, ProgramNotFoundSetsEverySlotToMinusOne) {
  zvtest::inChild([] {
    char *const av[] = {const_cast<char *>("zv-no-such-program"), nullptr};
    const std::string fds = zvtest::fdTable();
    // 7 differs from the expected -1, so a slot that was not written shows up.
    int in = 7, out = 7, err = 7;
    std::string msg = zvtest::capture(2, [&] { EXPECT_EQ(spawnvpio(&in, &out, &err, av), -1); });
    EXPECT_EQ(msg, "");
    EXPECT_EQ(in, -1);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(err, -1);
    EXPECT_EQ(zvtest::fdTable(), fds);
  });
}

// Leaves exactly `n` descriptors that can still be made; returns the
// fillers to close afterwards.
std::vector<int> leaveFreeDescriptors(int n, rlimit *old) {
  std::vector<int> fillers;
  constexpr int kBase = 64;
  for (int fd = 0; fd < kBase; ++fd)
    if (fcntl(fd, F_GETFD) < 0) fillers.push_back(open("/dev/null", O_RDONLY));  // lowest: fd
  getrlimit(RLIMIT_NOFILE, old);
  rlimit lim = *old;
  // With 0 to 63 filled, the soft limit leaves only the numbers from 64 to 63 + n: for n = 3 these
  // are 64, 65 and 66. They must not be open already, or fewer than n remain.
  lim.rlim_cur = kBase + n;
  setrlimit(RLIMIT_NOFILE, &lim);
  return fillers;
}

// Each lent descriptor takes a pipe (2) and a saved copy (1), and keeps 2:
// so with 1 free the first pipe fails, with 3 the second and with 5 the
// third, each after undoing what was lent before.
TEST(SpawnvpioTest, PipeFailureUndoesWhatWasLent) {
  // A null slot lends nothing, so the rows with two slots and 3 free descriptors all run out at
  // their second pipe, whichever slot is left out.
  struct Row {
    bool in, out, err;
    int free;
  } rows[] = {
      {true, true, true, 1}, {true, true, false, 3}, {false, true, true, 3},
      {true, false, true, 3}, {true, true, true, 5},
  };
  for (const Row &r : rows) {
    zvtest::inChild([&] {
      SCOPED_TRACE(std::to_string(r.in) + std::to_string(r.out) + std::to_string(r.err) +
                   " free " + std::to_string(r.free));
      std::string msg = zvtest::capture(2, [&] {
        rlimit old;
        std::vector<int> fillers = leaveFreeDescriptors(r.free, &old);
        // Taken after the fillers are open, so the comparison shows only what spawnvpio itself
        // changed.
        const std::string fds = zvtest::fdTable();
        int in = 7, out = 7, err = 7;
        EXPECT_EQ(spawnvpio(r.in ? &in : nullptr, r.out ? &out : nullptr, r.err ? &err : nullptr, kEcho), -1);
        EXPECT_EQ(zvtest::fdTable(), fds);
        // A failed pipe leaves the slots alone, 3 * 7 = 21, whereas a missing program sets them to
        // -1.
        EXPECT_EQ(in + out + err, 21) << "a slot was written";
        setrlimit(RLIMIT_NOFILE, &old);
        for (int fd : fillers) close(fd);
      });
      EXPECT_EQ(msg, "utils/spawnvpio:44: pipe: Too many open files\n");
    });
  }
}

}  // namespace
