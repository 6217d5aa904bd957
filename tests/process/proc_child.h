// Running process tests in a forked child of the test.
//
// The code under test changes descriptors 0 to 2, starts and waits for
// children and reads the environment; none of that may touch the test
// process itself. inChild() runs a body in a fork, with gtest's checks
// working there (failures print at once and make the child exit 1), and
// afterwards checks that descriptors 0 to 99 are as they were and that no
// child of the body is left, not even an unreaped one.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace proctest {

// One line per open descriptor below 100: number, file identity, status
// flags and close-on-exec flag. Equal tables mean the same descriptors
// refer to the same open files in the same way.
inline std::string fdTable() {
  std::string t;
  for (int fd = 0; fd < 100; ++fd) {
    int fdflags = fcntl(fd, F_GETFD);
    if (fdflags < 0) continue;
    struct stat sb {};
    fstat(fd, &sb);
    t += std::to_string(fd) + " dev=" + std::to_string(sb.st_dev) +
         " ino=" + std::to_string(sb.st_ino) +
         " fl=" + std::to_string(fcntl(fd, F_GETFL)) +
         " cloexec=" + std::to_string(fdflags & FD_CLOEXEC) + "\n";
  }
  return t;
}

// True when the calling process has no child at all, reaped or not.
inline bool noChildLeft() {
  errno = 0;
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Failed checks of the current test so far. A forked child starts with the
// parent's count, so it judges itself by what it adds.
inline int failedParts() {
  const testing::TestResult *r = testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed();
  return n;
}

inline void inChild(const std::function<void()> &body, int timeoutSeconds = 60) {
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(timeoutSeconds);
    const int failedBefore = failedParts();
    // The runners require descriptors 0 to 2 open; CTest may close stdin.
    for (int fd = 0; fd < 3; ++fd)
      if (fcntl(fd, F_GETFD) < 0) dup2(open("/dev/null", O_RDWR), fd);
    const std::string before = fdTable();
    body();
    EXPECT_EQ(fdTable(), before) << "descriptors 0-99 changed";
    EXPECT_TRUE(noChildLeft()) << "a child was left behind";
    fflush(nullptr);
    _exit(failedParts() > failedBefore ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0) << "the test's child failed (see above) or died";
}

// What `fn` and the programs it starts write on descriptor `fd` (1 or 2).
// The descriptor is put back afterwards.
inline std::string capture(int fd, const std::function<void()> &fn) {
  fflush(nullptr);
  int mem = memfd_create("capture", MFD_CLOEXEC);
  int saved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (mem < 0 || saved < 0) {
    ADD_FAILURE() << "capture setup failed";
    return "";
  }
  dup2(mem, fd);
  fn();
  fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  lseek(mem, 0, SEEK_SET);
  while ((n = read(mem, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(mem);
  return out;
}

// Standard output and standard error of `fn` together.
struct Output {
  std::string out, err;
};
inline Output captureBoth(const std::function<void()> &fn) {
  Output o;
  o.err = capture(2, [&] { o.out = capture(1, fn); });
  return o;
}

}  // namespace proctest
