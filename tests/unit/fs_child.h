// Running checks in a forked child, for file-system tests that change the
// working directory, the umask, the environment or the user id: the test
// process itself must stay as it was.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <string>

namespace fschild {

// Runs `body` in a child and returns what it reported: the empty string
// when every check held. A child that dies or exits on its own is reported
// with its wait status.
inline std::string inChild(const std::function<std::string()> &body) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    close(fds[0]);
    std::string r = body();
    size_t off = 0;
    while (off < r.size()) {
      ssize_t n = write(fds[1], r.data() + off, r.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    out += "child ended with wait status " + std::to_string(status) + "\n";
  return out;
}

// Drops to the unprivileged user "nobody" (65534), so that permission
// checks apply; false if that is not possible.
inline bool dropToNobody() { return setgid(65534) == 0 && setuid(65534) == 0; }

}  // namespace fschild

// Appends a line to the verdict `out` when `a == b` does not hold.
#define FS_CHECK_EQ(out, a, b)                                             \
  do {                                                                     \
    const auto &fs_a_ = (a);                                               \
    const auto &fs_b_ = (b);                                               \
    if (!(fs_a_ == fs_b_)) {                                               \
      std::ostringstream fs_o_;                                            \
      fs_o_ << __FILE__ << ":" << __LINE__ << ": " #a " == " #b ": got "   \
            << fs_a_ << ", want " << fs_b_ << "\n";                        \
      (out) += fs_o_.str();                                                \
    }                                                                      \
  } while (0)
