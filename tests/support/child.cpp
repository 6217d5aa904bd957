// Forked-child runners and the descriptor checks that go with them.
#include "tests/support/child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace zvtest {
namespace {

// A pipe may take fewer bytes than asked, so each round goes on from off.
void writeAll(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// Forks `body`; its verdict comes back through a pipe, and with
// `captureErr` its descriptor 2 through another. Both pipes are drained
// together so that neither writer can block.
ChildResult forkWithVerdict(const std::function<std::string()> &body, bool captureErr) {
  ChildResult res;
  int errp[2] = {-1, -1}, repp[2];
  if (captureErr && pipe(errp) != 0) {
    res.report = "pipe failed";
    return res;
  }
  if (pipe(repp) != 0) {
    if (captureErr) {
      close(errp[0]);
      close(errp[1]);
    }
    res.report = "pipe failed";
    return res;
  }
  // Text still buffered in stdio would be copied by fork and printed twice, once by each process.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(repp[0]);
    if (captureErr) {
      close(errp[0]);
      dup2(errp[1], 2);
      close(errp[1]);
    }
    std::string r = body();
    std::fflush(nullptr);
    writeAll(repp[1], r);
    // _exit skips the exit handlers and static destructors that the child inherited but that
    // belong to the test process.
    _exit(0);
  }
  // The parent has to give up its copies of the write ends, or read would never see end of file
  // and the loop below would not finish.
  if (captureErr) close(errp[1]);
  close(repp[1]);
  if (pid < 0) {
    if (captureErr) close(errp[0]);
    close(repp[0]);
    res.report = "fork failed";
    return res;
  }
  struct pollfd fds[2] = {{repp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  std::string *sinks[2] = {&res.report, &res.err};
  int open = captureErr ? 2 : 1;
  // nfds stays fixed while open counts down, so a closed slot keeps its place; its descriptor of
  // -1 makes poll pass over it.
  const nfds_t nfds = static_cast<nfds_t>(open);
  while (open > 0) {
    if (poll(fds, nfds, -1) < 0) break;
    for (nfds_t i = 0; i < nfds; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Reaping waits until the pipes are at end of file; a child blocked on a full pipe could
  // otherwise never exit.
  waitpid(pid, &res.status, 0);
  return res;
}

}  // namespace

ChildResult runInChild(const std::function<std::string()> &body) {
  return forkWithVerdict(body, true);
}

std::string verdictInChild(const std::function<std::string()> &body) {
  ChildResult res = forkWithVerdict(body, false);
  std::string out = res.report;
  // A body that calls exit(3) leaves wait status 3 << 8, so the added line ends in 768.
  if (!WIFEXITED(res.status) || WEXITSTATUS(res.status) != 0)
    out += "child ended with wait status " + std::to_string(res.status) + "\n";
  return out;
}

// The groups go first because setuid gives up the privilege that the other two calls need.
bool dropToNobody() { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0; }

std::string whyNotAsNobody(const std::string &path) {
  if (geteuid() != 0) return "only root can run a part of the test as another user";
  pid_t pid = fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  // The drop cannot be undone, so a child makes it. access checks with the real user id, which
  // setuid changes as well when root calls it. The exit code tells the parent which step failed.
  if (pid == 0) _exit(!dropToNobody() ? 2 : access(path.c_str(), X_OK) != 0 ? 3 : 0);
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return "the probe as nobody did not finish";
  if (WEXITSTATUS(st) == 2) return "cannot become nobody (user 65534)";
  if (WEXITSTATUS(st) == 3)
    return "nobody cannot reach " + path + " (a directory above it is closed to others; set TMPDIR "
           "to a directory others can enter, such as /tmp, to run this part)";
  return "";
}

std::string fdTable() {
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

bool noChildLeft() {
  errno = 0;
  // With WNOHANG a running child gives 0 and a finished one gives its pid, so the ECHILD error is
  // what proves that none is left.
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

int failedParts() {
  const testing::TestResult *r = testing::UnitTest::GetInstance()->current_test_info()->result();
  int n = 0;
  for (int i = 0; i < r->total_part_count(); ++i) n += r->GetTestPartResult(i).failed();
  return n;
}

void inChild(const std::function<void()> &body, int timeoutSeconds) {
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of SIGALRM ends the child, so the parent reads a nonzero status, as it
    // does for exit code 1.
    alarm(static_cast<unsigned>(timeoutSeconds));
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

std::string capture(int fd, const std::function<void()> &fn) {
  fflush(nullptr);
  // A memory file needs no reader while fn runs, so long output cannot block the writer as a full
  // pipe would.
  int mem = memfd_create("capture", MFD_CLOEXEC);
  int saved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (mem < 0 || saved < 0) {
    ADD_FAILURE() << "capture setup failed";
    return "";
  }
  dup2(mem, fd);
  fn();
  // Buffered text must go out while fd still points at mem; after the next dup2 it would land in
  // the caller's output.
  fflush(nullptr);
  dup2(saved, fd);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  // fd and mem share one file offset, which the writes have left at the end.
  lseek(mem, 0, SEEK_SET);
  while ((n = read(mem, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(mem);
  return out;
}

Output captureBoth(const std::function<void()> &fn) {
  Output o;
  o.err = capture(2, [&] { o.out = capture(1, fn); });
  return o;
}

std::set<int> listedFds(const std::string &listing, int below) {
  std::set<int> fds;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.compare(arrow + 4, 6, "/proc/") == 0) continue;
    // In "... 00:00 12 -> /dev/null" this finds the space before 12, and the text between it and
    // the arrow is "12".
    size_t start = line.rfind(' ', arrow - 1);
    int fd = std::stoi(line.substr(start + 1, arrow - start - 1));
    if (fd < below) fds.insert(fd);
  }
  return fds;
}

}  // namespace zvtest
