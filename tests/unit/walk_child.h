// Running a piece of a test in a forked child, for code that exits, edits
// the environment, changes the umask or drops privileges: the test process
// itself must stay as it was. The child's standard error is captured so
// that messages can be compared whole.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace walktest {

struct ChildResult {
  int status = -1;     // raw wait status
  std::string err;     // what the child wrote to descriptor 2
  std::string report;  // what the body returned: empty when its checks held
};

// Runs `body` in a child whose descriptor 2 is a pipe to the caller. The
// child exits 0 after the body returns; a body that exits or dies shows in
// `status`.
inline ChildResult inChild(const std::function<std::string()> &body) {
  ChildResult res;
  int errp[2], repp[2];
  if (pipe(errp) != 0) return res;
  if (pipe(repp) != 0) {
    close(errp[0]);
    close(errp[1]);
    return res;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(errp[0]);
    close(repp[0]);
    dup2(errp[1], 2);
    close(errp[1]);
    std::string r = body();
    std::fflush(nullptr);
    size_t off = 0;
    while (off < r.size()) {
      ssize_t n = write(repp[1], r.data() + off, r.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(errp[1]);
  close(repp[1]);
  if (pid < 0) {
    close(errp[0]);
    close(repp[0]);
    res.report = "fork failed";
    return res;
  }
  // Both pipes are drained together so that neither writer can block.
  struct pollfd fds[2] = {{errp[0], POLLIN, 0}, {repp[0], POLLIN, 0}};
  std::string *sinks[2] = {&res.err, &res.report};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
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
  waitpid(pid, &res.status, 0);
  return res;
}

// The raw wait status of a child that called exit(code).
constexpr int exitStatus(int code) { return code << 8; }

}  // namespace walktest
