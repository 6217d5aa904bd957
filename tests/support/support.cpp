/*
 * Runs a program with its input, environment, directory and time set by the caller, and builds and
 * inspects the files that tests work on. run() turns its options into spawn actions; one poll loop
 * then feeds the input and drains both outputs until they reach end of file, killing the process
 * group if the deadline passes, and the child is reaped last. Paths to the built programs come
 * from environment variables first and from build-time defaults otherwise. Problems in spawning or
 * in handling files are recorded as gtest failures.
 */
#include "tests/support/support.h"
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char **environ;

namespace fs = std::filesystem;

namespace zvtest {

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zvtest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    // path_ stays empty here, which the destructor takes as nothing to remove.
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  // A failed test keeps its files for inspection; with no test running info is null and the
  // directory is removed.
  if (info && info->result()->Failed()) {
    std::fprintf(stderr, "kept test directory %s\n", path_.c_str());
    return;
  }
  // Make every directory searchable and writable again so that trees a test
  // made read-only can go too.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The bits are added before increment opens the directory. Links are left out because the
    // change would reach their targets, which may lie outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

std::string buildDir() {
  const char *d = std::getenv("ZV_BUILD_DIR");
  return d && *d ? d : ZV_TEST_BUILD_DIR;
}

std::string binDir() {
  const char *d = std::getenv("ZV_BUILD_BIN");
  return d && *d ? d : buildDir() + "/bin";
}

std::string binPath(const std::string &name) { return binDir() + "/" + name; }

std::string sourceDir() {
  const char *d = std::getenv("ZV_SOURCE_DIR");
  return d && *d ? d : ZV_TEST_SOURCE_DIR;
}

bool RunResult::exited() const { return status >= 0 && WIFEXITED(status); }
// Real exit codes are 0 to 255, so -1 cannot be mistaken for one; a child ended by a signal gives
// it too.
int RunResult::exitCode() const { return exited() ? WEXITSTATUS(status) : -1; }

namespace {

std::vector<std::string> buildEnv(const RunOptions &opt) {
  std::map<std::string, std::string> env;
  if (!opt.clearEnv) {
    for (char **e = environ; *e; ++e) {
      std::string s = *e;
      auto eq = s.find('=');
      if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
    }
  }
  // Removal comes before setting, so a name in both lists ends up set.
  for (const auto &name : opt.unsetEnv) env.erase(name);
  for (const auto &[k, v] : opt.setEnv) env[k] = v;
  std::vector<std::string> out;
  for (const auto &[k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings of v, which must stay alive and unchanged while they are
// used; in run() argv and envv do so. The null pointer ends the list as exec requires.
std::vector<char *> cstrings(std::vector<std::string> &v) {
  std::vector<char *> out;
  for (auto &s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunResult run(const std::vector<std::string> &argvIn, const RunOptions &opt) {
  RunResult res;
  std::vector<std::string> argv = argvIn;
  std::vector<std::string> envv = buildEnv(opt);
  std::vector<char *> cargv = cstrings(argv), cenv = cstrings(envv);

  int outp[2], errp[2], inp[2] = {-1, -1};
  if (pipe2(outp, O_CLOEXEC) || pipe2(errp, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return res;
  }
  bool feed = opt.stdinData.has_value();
  if (feed && pipe2(inp, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (feed)
    posix_spawn_file_actions_adddup2(&fa, inp[0], 0);
  else if (!opt.stdinFile.empty())
    posix_spawn_file_actions_addopen(&fa, 0, opt.stdinFile.c_str(), O_RDONLY, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  // Actions run in the order they were added, so a relative stdinFile is opened from the caller's
  // directory, before this change.
  if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts in its own process group so a timeout can kill
  // everything it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means a new group numbered like the child, which is what lets kill(-pid) reach it.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  pid_t pid;
  std::string prog = argv.at(0);
  // Resolve the program in the caller's PATH unless the test set PATH.
  int rc = posix_spawnp(&pid, prog.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While the parent held a write end, its reads would never see end of file.
  close(outp[1]);
  close(errp[1]);
  if (feed) close(inp[0]);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << prog << ": " << std::strerror(rc);
    close(outp[0]);
    close(errp[0]);
    if (feed) close(inp[1]);
    return res;
  }

  std::string input = feed ? *opt.stdinData : std::string();
  size_t written = 0;
  // A blocking write of more than the pipe can hold would stop this loop from draining output, and
  // a child stuck on its own full pipe would never read on.
  if (feed) fcntl(inp[1], F_SETFL, O_NONBLOCK);
  if (feed && input.empty()) {
    close(inp[1]);
    feed = false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.timeoutSeconds);
  bool outOpen = true, errOpen = true, killed = false;
  // A child may exit without reading its input; write then fails with EPIPE instead of killing the
  // test process.
  signal(SIGPIPE, SIG_IGN);
  while (outOpen || errOpen) {
    pollfd p[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outOpen) { outIdx = n; p[n++] = {outp[0], POLLIN, 0}; }
    if (errOpen) { errIdx = n; p[n++] = {errp[0], POLLIN, 0}; }
    if (feed) { inIdx = n; p[n++] = {inp[1], POLLOUT, 0}; }
    int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()).count();
    // Past the deadline the group is killed once and the loop goes on with waits of up to a
    // second, so output already in the pipes is still collected.
    if (left <= 0) {
      if (!killed) kill(-pid, SIGKILL);
      killed = true;
      left = 1000;
    }
    int r = poll(p, n, left);
    if (r < 0 && errno != EINTR) break;
    char buf[65536];
    auto drain = [&](int idx, int fd, std::string &dst, bool &open) {
      if (idx < 0 || !(p[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0)
        dst.append(buf, got);
      else if (got == 0 || errno != EINTR)
        open = false;
    };
    drain(outIdx, outp[0], res.out, outOpen);
    drain(errIdx, errp[0], res.err, errOpen);
    if (inIdx >= 0 && (p[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(inp[1], input.data() + written, input.size() - written);
      if (w > 0) written += w;
      // An error such as EPIPE counts the input as finished, which closes the pipe below; EAGAIN
      // leaves the rest for the next round.
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written == input.size()) {
        close(inp[1]);
        feed = false;
      }
    }
  }
  if (feed) close(inp[1]);
  close(outp[0]);
  close(errp[0]);
  while (waitpid(pid, &res.status, 0) < 0 && errno == EINTR) {
  }
  if (killed) ADD_FAILURE() << prog << " timed out after " << opt.timeoutSeconds << "s";
  return res;
}

void writeFile(const std::string &path, const std::string &data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = write(fd, data.data() + done, data.size() - done);
    ASSERT_GT(w, 0) << path << ": " << std::strerror(errno);
    done += w;
  }
  // open applies the umask and ignores mode for an existing file. With umask 077 a wanted 0755
  // would come out as 0700 without this call.
  fchmod(fd, mode);
  ASSERT_EQ(close(fd), 0) << path;
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::map<std::string, NodeInfo> snapshot(const std::string &root) {
  std::map<std::string, NodeInfo> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string p = it->path().string();
    // root must not end in a slash: "/tmp/x" turns "/tmp/x/a/b" into "a/b".
    std::string rel = p.substr(root.size() + 1);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    // Sockets, FIFOs and devices stay 'o' without data; opening a FIFO to read it could block.
    NodeInfo n{'o', st.st_mode & 07777, {}};
    if (S_ISREG(st.st_mode)) {
      n.type = 'f';
      n.data = readFile(p);
    } else if (S_ISDIR(st.st_mode)) {
      n.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      n.type = 'l';
      n.data = fs::read_symlink(p, ec).string();
    }
    out[rel] = n;
  }
  return out;
}

void makeSocket(const std::string &path) {
  std::filesystem::path p(path);
  std::string verdict = verdictInChild([&]() -> std::string {
    // sun_path holds only about a hundred bytes, so the child enters the directory and binds the
    // bare name, which lets the whole path be longer. The socket file outlives the child.
    if (chdir(p.parent_path().c_str()) != 0) return std::string("chdir: ") + strerror(errno);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) return std::string("socket: ") + strerror(errno);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", p.filename().c_str());
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
      return std::string("bind: ") + strerror(errno);
    return "";
  });
  ASSERT_EQ(verdict, "") << path;
}

long statusKiB(const char *field) {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long v = -1;
  size_t n = strlen(field);
  // The colon test keeps a field from matching a longer name. From "VmHWM:  1234 kB" strtol skips
  // the blanks and stops after 1234.
  while (fgets(line, sizeof line, f))
    if (strncmp(line, field, n) == 0 && line[n] == ':') v = strtol(line + n + 1, nullptr, 10);
  fclose(f);
  return v;
}

bool resetPeakMemory() {
  FILE *clear = fopen("/proc/self/clear_refs", "w");
  if (clear == nullptr) return false;
  const bool put = fputs("5", clear) >= 0;
  // stdio holds the text back until fclose, so a refusal by the kernel shows there. fclose stands
  // first so that the file is closed even when fputs failed.
  return fclose(clear) == 0 && put;
}

}  // namespace zvtest
