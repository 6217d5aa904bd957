// What kvap_vs_tar.sh needs beside the programs it times, in one small
// program with no library behind it, so that none of it borrows the code
// under test:
//
//   kvap_benchtool tree DIR FILES DIRS MAXSIZE SEED
//       creates DIR holding FILES regular files spread round-robin over DIRS
//       directories (DIR/gNN/dNNN, 25 to a group), each of a size drawn
//       from 0 to MAXSIZE bytes and of pseudo-random contents; every 7th
//       file is mode 0755, the rest 0644. The same arguments give the same
//       tree byte for byte.
//   kvap_benchtool file PATH BYTES SEED
//       creates one file of BYTES pseudo-random bytes.
//   kvap_benchtool links OUT COUNT PATHLEN
//       writes a plain kvap archive of COUNT symbolic-link entries, each
//       path exactly PATHLEN bytes long, 1,000 to a directory, made
//       directly in the format (a tree of that many links would have to
//       exist first for mkkvap to pack it).
//   kvap_benchtool copy NAME [BUFSIZE]
//       the limit: copies standard input into a new file NAME of the
//       working directory through one buffer of BUFSIZE bytes (1 MiB by
//       default), nothing else done with the bytes.
//   kvap_benchtool run RESULT PROGRAM [ARG...]
//       runs PROGRAM with the descriptors it was given and writes
//       "<wall ns> <peak resident KiB>" of that run to RESULT; exits with
//       the program's status (128 + signal when it was killed).
//
// Every failure prints one line and exits 1 (run: 127 when PROGRAM could
// not be started).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kChunk = size_t{1} << 20;  // the limit's buffer, and the generators'
constexpr unsigned kDirsPerGroup = 25;
constexpr unsigned kLinksPerDir = 1000;
constexpr int kExecFailed = 127;

// Field widths of the archive format, as the unpacker reads them.
constexpr std::string_view kPlainHeader = "KVAP v 1.4";
constexpr int kPathLenWidth = 4;
constexpr int kLengthWidth = 10;
constexpr int kSumWidth = 10;
constexpr std::string_view kLinkMode = "777";  // a link always carries its mode bytes
constexpr std::string_view kEndMarker = "   0";
constexpr unsigned kMaxPath = 1023;
static_assert(kPlainHeader.size() == 10);
static_assert(kEndMarker.size() == kPathLenWidth);

[[noreturn]] void fail(const char *what, const char *name) {
  int e = errno;
  std::fprintf(stderr, "kvap_benchtool: %s %s: %s\n", what, name, std::strerror(e));
  std::exit(1);
}

[[noreturn]] void usage() {
  std::fputs("usage: kvap_benchtool tree DIR FILES DIRS MAXSIZE SEED\n"
             "       kvap_benchtool file PATH BYTES SEED\n"
             "       kvap_benchtool links OUT COUNT PATHLEN\n"
             "       kvap_benchtool copy NAME [BUFSIZE]\n"
             "       kvap_benchtool run RESULT PROGRAM [ARG...]\n",
             stderr);
  std::exit(1);
}

uint64_t number(const char *s) {
  uint64_t v = 0;
  std::string_view sv(s);
  auto [end, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), v);
  if (sv.empty() || ec != std::errc() || end != sv.data() + sv.size()) {
    std::fprintf(stderr, "kvap_benchtool: not a number: %s\n", s);
    std::exit(1);
  }
  return v;
}

// xorshift64*: fast, and fixed by its seed on every machine.
struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1Dull;
  }
};

// A short write to a regular file is retried; one that writes nothing is
// reported as a full disk, since nothing else would explain it.
void writeAll(int fd, const char *p, size_t n, const char *name) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      fail("write", name);
    }
    if (w == 0) {
      errno = ENOSPC;
      fail("write", name);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void fillFile(const char *path, uint64_t bytes, mode_t mode, Rng &rng, std::vector<char> &buf) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail("open", path);
  while (bytes > 0) {
    size_t n = bytes < buf.size() ? static_cast<size_t>(bytes) : buf.size();
    for (size_t i = 0; i < n; i += 8) {
      uint64_t r = rng.next();
      std::memcpy(buf.data() + i, &r, n - i < 8 ? n - i : 8);
    }
    writeAll(fd, buf.data(), n, path);
    bytes -= n;
  }
  // The umask must not decide the modes the archives carry.
  if (::fchmod(fd, mode) != 0) fail("fchmod", path);
  if (::close(fd) != 0) fail("close", path);
}

// snprintf's result checked: a truncated name would be another file.
void formatOrFail(size_t size, const char *what, int n) {
  if (n < 0 || static_cast<size_t>(n) >= size) {
    std::fprintf(stderr, "kvap_benchtool: %s does not fit\n", what);
    std::exit(1);
  }
}

int makeTree(char **argv) {
  const char *root = argv[0];
  uint64_t files = number(argv[1]), dirs = number(argv[2]), maxSize = number(argv[3]);
  Rng rng(number(argv[4]));
  if (dirs == 0 || dirs > 99 * kDirsPerGroup || files > 99999) {
    std::fputs("kvap_benchtool: DIRS must be 1 to 2475 and FILES at most 99999\n", stderr);
    return 1;
  }
  if (::mkdir(root, 0755) != 0) fail("mkdir", root);
  std::array<char, 4096> path{};
  for (uint64_t d = 0; d < dirs; ++d) {
    if (d % kDirsPerGroup == 0) {
      int n = std::snprintf(path.data(), path.size(), "%s/g%02u", root,
                            static_cast<unsigned>(d / kDirsPerGroup));
      formatOrFail(path.size(), "directory name", n);
      if (::mkdir(path.data(), 0755) != 0) fail("mkdir", path.data());
    }
    int n = std::snprintf(path.data(), path.size(), "%s/g%02u/d%03u", root,
                          static_cast<unsigned>(d / kDirsPerGroup), static_cast<unsigned>(d));
    formatOrFail(path.size(), "directory name", n);
    if (::mkdir(path.data(), 0755) != 0) fail("mkdir", path.data());
  }
  std::vector<char> buf(kChunk);
  for (uint64_t i = 0; i < files; ++i) {
    uint64_t d = i % dirs;
    int n = std::snprintf(path.data(), path.size(), "%s/g%02u/d%03u/f%05u", root,
                          static_cast<unsigned>(d / kDirsPerGroup), static_cast<unsigned>(d),
                          static_cast<unsigned>(i));
    formatOrFail(path.size(), "file name", n);
    uint64_t size = rng.next() % (maxSize + 1);
    fillFile(path.data(), size, i % 7 == 0 ? 0755 : 0644, rng, buf);
  }
  return 0;
}

int makeFile(char **argv) {
  Rng rng(number(argv[2]));
  std::vector<char> buf(kChunk);
  fillFile(argv[0], number(argv[1]), 0644, rng, buf);
  return 0;
}

// The format's checksum: Adler-32 with both sums starting at 0.
uint32_t checksum(std::string_view s) {
  constexpr uint32_t kMod = 65521;
  uint32_t a = 0, b = 0;
  for (unsigned char c : s) {
    a = (a + c) % kMod;
    b = (b + a) % kMod;
  }
  return b << 16 | a;
}

int makeLinks(char **argv) {
  const char *out = argv[0];
  uint64_t count = number(argv[1]), pathLen = number(argv[2]);
  // "lNNN/" plus "linkNNNNNNN-" must fit, and the longest path the format
  // carries is the upper bound.
  if (pathLen < 17 || pathLen > kMaxPath || count > 999ull * kLinksPerDir) {
    std::fputs("kvap_benchtool: PATHLEN must be 17 to 1023 and COUNT at most 999000\n", stderr);
    return 1;
  }
  int fd = ::open(out, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("open", out);
  std::vector<char> buf;
  buf.reserve(kChunk + 2 * 1024 * 4);
  buf.insert(buf.end(), kPlainHeader.begin(), kPlainHeader.end());
  std::array<char, 2 * kMaxPath> entry{};
  std::string path(pathLen, 'x');
  for (uint64_t i = 0; i < count; ++i) {
    std::array<char, 32> head{};
    int h = std::snprintf(head.data(), head.size(), "l%03u/link%07u-",
                          static_cast<unsigned>(i / kLinksPerDir), static_cast<unsigned>(i));
    formatOrFail(head.size(), "link name", h);
    path.replace(0, static_cast<size_t>(h), head.data(), static_cast<size_t>(h));
    std::array<char, 32> target{};
    int t = std::snprintf(target.data(), target.size(), "../t/%07u", static_cast<unsigned>(i));
    formatOrFail(target.size(), "link target", t);
    std::string_view tv(target.data(), static_cast<size_t>(t));
    int n = std::snprintf(entry.data(), entry.size(), "%0*u%s" "SLNK00%04u" "%s" "%0*u%s",
                          kPathLenWidth, static_cast<unsigned>(pathLen), path.c_str(),
                          static_cast<unsigned>(t), target.data(), kSumWidth, checksum(tv),
                          kLinkMode.data());
    formatOrFail(entry.size(), "entry", n);
    static_assert(kLengthWidth == std::string_view("SLNK000000").size());
    buf.insert(buf.end(), entry.data(), entry.data() + n);
    if (buf.size() >= kChunk) {
      writeAll(fd, buf.data(), buf.size(), out);
      buf.clear();
    }
  }
  buf.insert(buf.end(), kEndMarker.begin(), kEndMarker.end());
  writeAll(fd, buf.data(), buf.size(), out);
  if (::close(fd) != 0) fail("close", out);
  return 0;
}

int copy(char **argv, int argc) {
  const char *name = argv[0];
  uint64_t size = argc > 1 ? number(argv[1]) : kChunk;
  if (size == 0 || size > (uint64_t{1} << 30)) {
    std::fputs("kvap_benchtool: BUFSIZE must be 1 to 1073741824\n", stderr);
    return 1;
  }
  int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("open", name);
  std::vector<char> buf(static_cast<size_t>(size));
  for (;;) {
    ssize_t r = ::read(0, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("read", "standard input");
    }
    if (r == 0) break;
    writeAll(fd, buf.data(), static_cast<size_t>(r), name);
  }
  if (::close(fd) != 0) fail("close", name);
  return 0;
}

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The child's peak resident size includes what this process had mapped
// when it forked (the kernel carries it over the exec), so this program
// stays small: the script prints the floor it measures for `true`.
int run(char **argv) {
  const char *result = argv[0];
  int out = ::open(result, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) fail("open", result);
  int64_t t0 = nowNs();
  pid_t pid = ::fork();
  if (pid < 0) fail("fork", argv[1]);
  if (pid == 0) {
    ::execvp(argv[1], argv + 1);
    int e = errno;
    char msg[512];
    int n = std::snprintf(msg, sizeof msg, "kvap_benchtool: exec %s: %s\n", argv[1], std::strerror(e));
    if (n > 0) (void)!::write(2, msg, static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1);
    _exit(kExecFailed);
  }
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) fail("wait4", argv[1]);
  }
  int64_t t1 = nowNs();
  char line[64];
  int n = std::snprintf(line, sizeof line, "%lld %ld\n", static_cast<long long>(t1 - t0), ru.ru_maxrss);
  formatOrFail(sizeof line, "result", n);
  writeAll(out, line, static_cast<size_t>(n), result);
  if (::close(out) != 0) fail("close", result);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) usage();
  std::string_view cmd(argv[1]);
  int n = argc - 2;
  if (cmd == "tree" && n == 5) return makeTree(argv + 2);
  if (cmd == "file" && n == 3) return makeFile(argv + 2);
  if (cmd == "links" && n == 3) return makeLinks(argv + 2);
  if (cmd == "copy" && (n == 1 || n == 2)) return copy(argv + 2, n);
  if (cmd == "run" && n >= 2) return run(argv + 2);
  usage();
}
