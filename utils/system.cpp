#define ZV_MODULE "utils/system"
#include "utils/system.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/internal/check.h"
#include "utils/lines.h"
#include "utils/spawn.h"
#include "utils/spawnvpio.h"
#include "utils/utils.h"
#include "utils/which.h"

namespace {

// Open command streams and the processes behind each; an entry is free
// while its pids is null. pf and pids are set and cleared together.
struct Child {
  FILE *pf;
  char **pids;
};
constexpr int kMaxChildren = 20;
Child child[kMaxChildren];

// A stage's argument vector: up to 98 words, the terminating null, and one
// slot to spare.
constexpr int kAvSlots = 100;
constexpr int kMaxWords = kAvSlots - 2;

bool isOperator(const char *tok) { return tok[strlen(tok) + 1] == 1; }

pid_t pidAt(char **pids, int i) { return static_cast<pid_t>(reinterpret_cast<long>(pids[i])); }

char **addPid(char **pids, pid_t pid) {
  return addLine(pids, reinterpret_cast<char *>(static_cast<long>(pid)));
}

// Waits for each process of the list, in stage order, and combines their
// statuses: the last non-zero one wins.
int waitAll(char **pids) {
  int result = 0;
  const int n = nLines(pids);
  for (int i = 1; i <= n; ++i) {
    int status = 0;
    if (waitpid(pidAt(pids, i), &status, 0) != pidAt(pids, i)) status = -1;
    if (status != 0) result = status;
  }
  return result;
}

// Copies of the caller's descriptors 0 to 2, put back when the guard goes
// out of scope, whatever path leads there. The copies lie at 3 or above and
// are close-on-exec; started programs lose them in the sweep anyway.
class SavedStdFds {
 public:
  SavedStdFds() {
    for (int fd = 0; fd < 3; ++fd) {
      saved_[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      // A descriptor the caller had closed is put back closed; one that is
      // open but cannot be copied makes the pipeline fail.
      if (saved_[fd] < 0 && errno != EBADF && ok_) {
        my_perror(ZV_MODULE, 74, "dup");
        ok_ = false;
      }
    }
  }
  ~SavedStdFds() {
    int keep = errno;
    for (int fd = 0; fd < 3; ++fd) {
      if (saved_[fd] < 0) {
        if (ok_) close(fd);
        continue;
      }
      int r = dup2(saved_[fd], fd);
      ZV_ASSERT(r == fd);
      close(saved_[fd]);
    }
    errno = keep;
  }
  SavedStdFds(const SavedStdFds &) = delete;
  SavedStdFds &operator=(const SavedStdFds &) = delete;

  bool ok() const { return ok_; }
  int fd(int n) const { return saved_[n]; }

 private:
  int saved_[3] = {-1, -1, -1};
  bool ok_ = true;
};

// Opens `name` onto descriptor `target`, closed first so that the open
// usually lands there directly.
bool redirect(int target, const char *name, int flags) {
  close(target);
  int fd = open(name, flags, 0664);
  if (fd < 0) {
    my_perror(ZV_MODULE, 99, name);
    return false;
  }
  if (fd != target) {
    int r = dup2(fd, target);
    ZV_ASSERT(r == target);
    close(fd);
  }
  if (flags & O_WRONLY) (void)lseek(target, 0, SEEK_END);
  return true;
}

bool digitAbove2(char c) { return c >= '3' && c <= '9'; }

// Starts the stages of `cmd`, carrying out each operator as it comes, and
// appends their process ids to *pids. False when the pipeline cannot be
// completed (reported here unless a program was not found); the caller then
// kills what was started. Descriptors 0 to 2 are left for `saved` to put
// back.
bool startStages(const char *cmd, char **tokens, const SavedStdFds &saved,
                 char ***pids) {
  std::array<char *, kAvSlots> av{};
  int words = 0;
  const int n = nLines(tokens);
  for (int i = 1; i <= n; ++i) {
    char *tok = tokens[i];
    if (!isOperator(tok)) {
      if (words == kMaxWords) {
        fprintf(stderr, "More than %d words in a command of (%s)\n", kMaxWords, cmd);
        return false;
      }
      av[words++] = tok;
      continue;
    }
    std::string_view op = tok;
    if (op == "|") {
      if (words == 0) {
        fprintf(stderr, "Missing command before | in (%s)\n", cmd);
        return false;
      }
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) {
        my_perror(ZV_MODULE, 138, "pipe");
        return false;
      }
      int r = dup2(p[1], 1);
      ZV_ASSERT(r == 1);
      close(p[1]);
      av[words] = nullptr;
      pid_t pid = zv_spawnvp(P_NOWAIT, av[0], av.data());
      if (pid < 0) {
        close(p[0]);
        return false;
      }
      *pids = addPid(*pids, pid);
      words = 0;
      r = dup2(p[0], 0);
      ZV_ASSERT(r == 0);
      close(p[0]);
      // Only descriptor 1 is put back between stages; a caller's closed 1
      // stays closed.
      if (saved.fd(1) < 0) {
        close(1);
      } else {
        r = dup2(saved.fd(1), 1);
        ZV_ASSERT(r == 1);
      }
      continue;
    }
    if (op.size() == 4 && op[1] == '<') {
      fprintf(stderr, "Unknown shell function (%s) in (%s)\n", tok, cmd);
      return false;
    }
    // Descriptors above 2 never reach a started program (it closes 3 to
    // 99), and in this process they may be the saved copies of 0 to 2.
    if (digitAbove2(op[0]) || (op.size() == 4 && digitAbove2(op[3]))) {
      fprintf(stderr, "Redirection of a descriptor above 2 (%s) in (%s)\n", tok, cmd);
      return false;
    }
    if (op.size() == 4) {
      (void)dup2(op[3] - '0', op[0] - '0');
      continue;
    }
    int target = 0;
    int flags = O_RDONLY;
    if (op == "<") {
      // standard input, read only: the defaults above
    } else if (op == ">") {
      target = 1, flags = O_WRONLY | O_CREAT | O_TRUNC;
    } else if (op == ">>") {
      target = 1, flags = O_WRONLY | O_CREAT | O_APPEND;
    } else if (op.size() == 2 && op[1] == '<') {
      target = op[0] - '0';
    } else if (op.size() == 2 && op[1] == '>') {
      target = op[0] - '0', flags = O_WRONLY | O_CREAT | O_TRUNC;
    } else {
      fprintf(stderr, "Unknown shell function (%s) in (%s)\n", tok, cmd);
      return false;
    }
    if (i == n) {
      fprintf(stderr, "Missing file name after %s in (%s)\n", tok, cmd);
      return false;
    }
    if (!redirect(target, tokens[++i], flags)) return false;
  }
  if (words == 0) {
    fprintf(stderr, "Missing command in (%s)\n", cmd);
    return false;
  }
  av[words] = nullptr;
  pid_t pid = zv_spawnvp(P_NOWAIT, av[0], av.data());
  if (pid < 0) return false;
  *pids = addPid(*pids, pid);
  return true;
}

// Starts the pipeline of `cmd` and returns its pid list (release with
// freeLines(list, 0)), or null when it did not start; then no stage of it
// is left, running or unreaped.
char **spawn_pipeline(const char *cmd) {
  char **tokens = shellSplit(cmd);
  char **pids = nullptr;
  bool started = false;
  {
    SavedStdFds saved;
    started = saved.ok() && startStages(cmd, tokens, saved, &pids);
  }
  freeLines(tokens, free);
  if (started) return pids;
  // Each wait names its process, so no other runner's child is reaped.
  const int n = nLines(pids);
  for (int i = 1; i <= n; ++i) kill(pidAt(pids, i), SIGKILL);
  for (int i = 1; i <= n; ++i) (void)waitpid(pidAt(pids, i), nullptr, 0);
  freeLines(pids, nullptr);
  return nullptr;
}

Child *freeEntry() {
  for (Child &c : child)
    if (!c.pids) return &c;
  fputs("Too many popen()s.\n", stderr);
  return nullptr;
}

bool knownType(const char *type) {
  if (type[0] == 'r' || type[0] == 'w') return true;
  fprintf(stderr, "popen: unknown type %s\n", type);
  return false;
}

bool format(std::array<char, 200> &buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool format(std::array<char, 200> &buf, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf.data(), buf.size(), fmt, ap);
  va_end(ap);
  return n >= 0 && static_cast<size_t>(n) < buf.size();
}

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

}  // namespace

int safe_system(const char *cmd) noexcept {
  ZV_ASSERT(cmd);
  char **pids = spawn_pipeline(cmd);
  if (!pids) return -1;
  int status = waitAll(pids);
  freeLines(pids, nullptr);
  return status;
}

FILE *safe_popen(const char *cmd, const char *type) noexcept {
  ZV_ASSERT(cmd && type);
  if (!knownType(type)) return nullptr;
  Child *entry = freeEntry();
  if (!entry) return nullptr;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    my_perror(ZV_MODULE, 252, "pipe");
    return nullptr;
  }
  const bool reading = type[0] == 'r';
  // The pipeline's standard output (reading) or input (writing) is lent
  // the pipe's far end for as long as it takes to start it.
  const int lent = reading ? 1 : 0;
  const int far = reading ? p[1] : p[0];
  const int keep = reading ? p[0] : p[1];
  int saved = fcntl(lent, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) {
    my_perror(ZV_MODULE, 263, "dup");
    close(p[0]);
    close(p[1]);
    return nullptr;
  }
  int r = dup2(far, lent);
  ZV_ASSERT(r == lent);
  close(far);
  char **pids = spawn_pipeline(cmd);
  r = dup2(saved, lent);
  ZV_ASSERT(r == lent);
  close(saved);
  if (!pids) {
    fprintf(stderr, "popen: can not spawn cmd \"%s\"\n", cmd);
    close(keep);
    return nullptr;
  }
  FILE *f = fdopen(keep, reading ? "r" : "w");
  ZV_ASSERT(f);
  entry->pf = f;
  entry->pids = pids;
  return f;
}

FILE *popenvp(char *const av[], const char *type) noexcept {
  ZV_ASSERT(av && type);
  if (!knownType(type)) return nullptr;
  Child *entry = freeEntry();
  if (!entry) return nullptr;
  int fd = -1;
  pid_t pid = type[0] == 'r' ? spawnvpio(nullptr, &fd, nullptr, av)
                             : spawnvpio(&fd, nullptr, nullptr, av);
  if (pid <= 0) {
    fputs("popenvp: spawn failed\n", stderr);
    return nullptr;
  }
  FILE *f = fdopen(fd, type);
  ZV_ASSERT(f);
  entry->pf = f;
  entry->pids = addPid(nullptr, pid);
  return f;
}

int safe_pclose(FILE *f) noexcept {
  if (!f) {
    errno = EBADF;
    return -1;
  }
  Child *entry = nullptr;
  for (Child &c : child)
    if (c.pids && c.pf == f) entry = &c;
  ZV_ASSERT(entry);
  // Closing first lets a pipeline that reads the stream see its end.
  (void)fclose(f);
  int status = waitAll(entry->pids);
  freeLines(entry->pids, nullptr);
  entry->pids = nullptr;
  entry->pf = nullptr;
  return status;
}

int safe_fclose(FILE *f) noexcept {
  if (!f) {
    errno = EBADF;
    return EOF;
  }
  bool commandStream = false;
  for (const Child &c : child)
    if (c.pids && c.pf == f) commandStream = true;
  ZV_ASSERT(!commandStream);
  return fclose(f);
}

const char *shell() noexcept {
  if (const char *s = getenv("ZV_SHELL")) return s;
  static char *found = nullptr;
  for (const char *name : {"bash", "ksh", "sh"}) {
    if (found) break;
    found = which(name);
  }
  return found;
}

int popensystem_main(int ac, char **av) noexcept {
  const char *sh = shell();
  if (!sh) {
    fputs("No shell found for the self-test.\n", stderr);
    return 1;
  }
  std::array<char, 200> line;
  if (!format(line, "'%s' -c 'exit 5' | '%s' -c 'exit 6'", sh, sh)) {
    fprintf(stderr, "Shell path too long for the self-test: %s\n", sh);
    return 1;
  }
  FILE *f = safe_popen(line.data(), "r");
  if (!f) {
    fputs("Failed to open a stream with popen()\n", stderr);
    return 1;
  }
  // Fits whenever the first line did: same length.
  (void)format(line, "'%s' -c 'exit 2' | '%s' -c 'exit 3'", sh, sh);
  if (!exitedWith(safe_system(line.data()), 3)) {
    fputs("Failed to get correct status from system()\n", stderr);
    (void)safe_pclose(f);
    return 1;
  }
  if (!exitedWith(safe_pclose(f), 6)) {
    fputs("Failed to get correct status from pclose()\n", stderr);
    return 1;
  }
  errno = 0;
  if (wait(nullptr) != -1 || errno != ECHILD) {
    fputs("Failed to clean up all processes.\n", stderr);
    return 1;
  }
  if (ac > 1 && av[1] && av[1][0]) {
    if (!exitedWith(safe_system(av[1]), 7)) {
      fprintf(stderr, "Incorrect status from system(%s)\n", av[1]);
      return 1;
    }
    FILE *g = safe_popen(av[1], "r");
    if (!g || !exitedWith(safe_pclose(g), 7)) {
      fprintf(stderr, "Incorrect status from pclose(%s)\n", av[1]);
      return 1;
    }
  }
  return 0;
}
