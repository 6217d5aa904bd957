// Helper of bench/installer_startup.sh.
//
//   installer_benchtool tree SEED FILES BYTES DIR
//       Writes a product-like tree of about FILES files and BYTES bytes
//       under DIR (which must not exist): source and text files, object-like
//       binaries and already-compressed data in nested directories, sizes
//       spread from a few bytes to a few hundred KiB. The same arguments
//       always give the same tree. Its "zv" is a copy of this program.
//   installer_benchtool run OUT COMMAND [ARG...]
//       Runs COMMAND and appends to OUT one line "START END SECONDS MAXRSS
//       STATUS": the monotonic clock before and after, the wall time, the
//       peak resident set in KiB of the largest process of the run (the
//       command or any descendant that was waited for) and the exit status.
//       Exits with the command's status.
//   installer_benchtool writeloop SRC DST
//       The write limit: makes DST with the same directories and files as
//       SRC (files, directories and symbolic links), each file written
//       from a plain 1 MiB read/write loop; DST must not exist.
//   installer_benchtool peakdu DIR OUT
//       Until standard input ends, samples every 2 ms the disk use (st_blocks)
//       of everything below DIR and at the end writes the largest sum, in
//       bytes, to OUT.
//   zv ...  (this program under the name "zv": the product command)
//       install [-S] [-u] DEST   with ZV_BENCH_STAMP set, appends
//           "install-start T" and "install-end T" (monotonic clock) to that
//           file; with ZV_BENCH_COPY set and not empty, copies its own
//           tree into DEST with "cp -a"; otherwise does nothing. Status 0
//           unless the copy fails.
//       pwd DIR    prints DIR's canonical path
//       bin        prints nothing (no installation is ever found)
//       version    prints one line
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

double monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

[[noreturn]] void die(const std::string &msg) {
  std::fprintf(stderr, "installer_benchtool: %s\n", msg.c_str());
  std::exit(1);
}

[[noreturn]] void dieErrno(const std::string &what) { die(what + ": " + std::strerror(errno)); }

// splitmix64: small, fast and the same everywhere.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

struct Vocabulary {
  std::vector<std::string> words;
  explicit Vocabulary(Rng &r) {
    static const char cons[] = "bcdfghklmnprstvwxz";
    static const char vow[] = "aeiou";
    for (int i = 0; i < 4096; i++) {
      std::string w;
      int len = 2 + static_cast<int>(r.below(9));
      for (int j = 0; j < len; j++)
        w += (j % 2) ? vow[r.below(sizeof vow - 1)] : cons[r.below(sizeof cons - 1)];
      words.push_back(w);
    }
  }
  // Skewed towards the first words, as in real text.
  const std::string &pick(Rng &r) const {
    double u = r.unit();
    return words[static_cast<size_t>(u * u * u * static_cast<double>(words.size()))];
  }
};

enum Kind { kText, kBinary, kRandom };

void fillText(Rng &r, const Vocabulary &v, std::string &out, size_t size) {
  static const char *ends[] = {";\n", ".\n", " {\n", "\n", ",\n", ");\n"};
  while (out.size() < size) {
    out.append(r.below(4), '\t');
    int n = 3 + static_cast<int>(r.below(12));
    for (int i = 0; i < n; i++) {
      if (i) out += (r.below(8) == 0) ? "_" : " ";
      out += v.pick(r);
    }
    out += ends[r.below(6)];
  }
  out.resize(size);
}

// Looks like object code: many zero and 0xff bytes, a small set of common
// values, some noise and repeats of earlier runs.
void fillBinary(Rng &r, std::string &out, size_t size) {
  static const unsigned char common[] = {0x48, 0x89, 0x8b, 0xe8, 0x0f, 0x85, 0x84, 0xc3,
                                         0x41, 0x4c, 0x24, 0x08, 0x10, 0x20, 0x01, 0x02};
  while (out.size() < size) {
    uint32_t c = r.below(100);
    if (c < 8 && out.size() > 64) {
      size_t len = 8 + r.below(56);
      size_t from = out.size() - 1 - r.below(static_cast<uint32_t>(std::min<size_t>(out.size() - 1, 32768)));
      for (size_t i = 0; i < len; i++) out += out[from + i];
    } else if (c < 35) {
      out += '\0';
    } else if (c < 42) {
      out += '\xff';
    } else if (c < 75) {
      out += static_cast<char>(common[r.below(sizeof common)]);
    } else {
      out += static_cast<char>(r.next() & 0xff);
    }
  }
  out.resize(size);
}

void fillRandom(Rng &r, std::string &out, size_t size) {
  out.resize(size);
  for (size_t i = 0; i < size; i += 8) {
    uint64_t x = r.next();
    std::memcpy(&out[i], &x, std::min<size_t>(8, size - i));
  }
}

void writeFile(const std::string &path, const std::string &data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) dieErrno(path);
  const char *p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) dieErrno(path);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (fchmod(fd, mode) != 0 || close(fd) != 0) dieErrno(path);
}

void makeDirs(const std::string &path) {
  for (size_t i = 1; i <= path.size(); i++) {
    if (i < path.size() && path[i] != '/') continue;
    std::string p = path.substr(0, i);
    if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) dieErrno(p);
  }
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) dieErrno("/proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

int cmdTree(uint64_t seed, size_t files, uint64_t bytes, const std::string &dir) {
  if (mkdir(dir.c_str(), 0755) != 0) dieErrno(dir);
  Rng r{seed};
  Vocabulary vocab(r);

  // Sizes: log-uniform from 64 B to 512 KiB, then scaled to the total.
  std::vector<double> weight(files);
  double sum = 0;
  for (double &w : weight) {
    w = std::exp(std::log(64.0) + r.unit() * (std::log(524288.0) - std::log(64.0)));
    sum += w;
  }
  static const char *tops[] = {"bin", "lib", "libexec", "share/doc", "share/help",
                               "gui", "plugins", "data"};
  constexpr size_t kPerDir = 40;
  const size_t ndirs = std::max<size_t>(1, files / kPerDir);
  std::vector<std::string> dirs;
  for (size_t d = 0; d < ndirs; d++) {
    std::string p = dir + "/" + tops[d % 8] + "/" + vocab.words[d % 4096];
    if (d % 3 == 0) p += "/" + vocab.words[(d * 7 + 1) % 4096];
    p += std::to_string(d);
    makeDirs(p);
    dirs.push_back(p);
  }

  std::string data;
  uint64_t written = 0;
  for (size_t i = 0; i < files; i++) {
    size_t size = static_cast<size_t>(weight[i] / sum * static_cast<double>(bytes));
    if (i + 1 == files && written + size < bytes) size = static_cast<size_t>(bytes - written);
    uint32_t c = r.below(100);
    Kind kind = c < 55 ? kText : c < 90 ? kBinary : kRandom;
    static const char *textExt[] = {".c", ".h", ".txt", ".html", ".tcl", ".1"};
    static const char *binExt[] = {".so", ".o", ".dat", ""};
    static const char *rndExt[] = {".png", ".gz", ".jar"};
    const char *ext = kind == kText     ? textExt[r.below(6)]
                      : kind == kBinary ? binExt[r.below(4)]
                                        : rndExt[r.below(3)];
    data.clear();
    if (kind == kText)
      fillText(r, vocab, data, size);
    else if (kind == kBinary)
      fillBinary(r, data, size);
    else
      fillRandom(r, data, size);
    const std::string &d = dirs[i % ndirs];
    std::string path = d + "/" + vocab.pick(r) + "_" + std::to_string(i) + ext;
    bool exec = kind == kBinary && (d.find("/bin/") != std::string::npos || *ext == 0);
    writeFile(path, data, exec ? 0755 : 0644);
    written += size;
  }

  // The product command: this program.
  std::string self = selfPath();
  FILE *in = std::fopen(self.c_str(), "rb");
  if (!in) dieErrno(self);
  data.clear();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) data.append(buf, n);
  std::fclose(in);
  writeFile(dir + "/zv", data, 0755);
  return 0;
}

int runWait(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) dieErrno("waitpid");
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

pid_t spawn(char **argv) {
  pid_t pid = fork();
  if (pid < 0) dieErrno("fork");
  if (pid == 0) {
    execvp(argv[0], argv);
    std::fprintf(stderr, "installer_benchtool: %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  return pid;
}

int copyLoop(const std::string &src, const std::string &dst) {
  struct stat st;
  if (lstat(src.c_str(), &st) != 0) dieErrno(src.c_str());
  if (S_ISDIR(st.st_mode)) {
    if (mkdir(dst.c_str(), st.st_mode & 07777) != 0) dieErrno(dst.c_str());
    DIR *d = opendir(src.c_str());
    if (!d) dieErrno(src.c_str());
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      copyLoop(src + "/" + n, dst + "/" + n);
    }
    closedir(d);
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
    if (n < 0) dieErrno(src.c_str());
    target[n] = 0;
    if (symlink(target, dst.c_str()) != 0) dieErrno(dst.c_str());
    return 0;
  }
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) dieErrno(src.c_str());
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) dieErrno(dst.c_str());
  static std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) dieErrno(src.c_str());
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      ssize_t w = write(out, buf.data() + at, static_cast<size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) dieErrno(dst.c_str());
      at += w;
    }
  }
  close(in);
  if (close(out) != 0) dieErrno(dst.c_str());
  return 0;
}

uint64_t diskUse(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  uint64_t total = static_cast<uint64_t>(st.st_blocks) * 512;
  if (!S_ISDIR(st.st_mode)) return total;
  DIR *d = opendir(path.c_str());
  if (!d) return total;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    total += diskUse(path + "/" + n);
  }
  closedir(d);
  return total;
}

int cmdPeakDu(const char *dir, const char *out) {
  uint64_t peak = 0;
  for (;;) {
    pollfd p{0, POLLIN, 0};
    int r = poll(&p, 1, 2);
    uint64_t now = 0;
    if (DIR *d = opendir(dir)) {
      while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") now += diskUse(std::string(dir) + "/" + n);
      }
      closedir(d);
    }
    peak = std::max(peak, now);
    if (r > 0) {
      char c;
      if (read(0, &c, 1) <= 0) break;
    }
  }
  FILE *f = std::fopen(out, "w");
  if (!f) dieErrno(out);
  std::fprintf(f, "%llu\n", static_cast<unsigned long long>(peak));
  if (std::fclose(f) != 0) dieErrno(out);
  return 0;
}

int cmdRun(const char *out, char **argv) {
  double t0 = monotonic();
  int status = runWait(spawn(argv));
  double t1 = monotonic();
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  FILE *f = std::fopen(out, "a");
  if (!f) dieErrno(out);
  std::fprintf(f, "%.6f %.6f %.6f %ld %d\n", t0, t1, t1 - t0, ru.ru_maxrss, status);
  if (std::fclose(f) != 0) dieErrno(out);
  return status;
}

void stamp(const char *what) {
  const char *file = std::getenv("ZV_BENCH_STAMP");
  if (!file || !*file) return;
  double t = monotonic();
  FILE *f = std::fopen(file, "a");
  if (!f) return;
  std::fprintf(f, "%s %.6f\n", what, t);
  std::fclose(f);
}

int standInZv(int ac, char **av) {
  std::string cmd = ac > 1 ? av[1] : "";
  if (cmd == "install") {
    stamp("install-start");
    int rc = 0;
    const char *copy = std::getenv("ZV_BENCH_COPY");
    if (copy && *copy && ac > 2) {
      std::string dest = av[ac - 1];
      std::string self = selfPath();
      std::string src = self.substr(0, self.rfind('/')) + "/.";
      if (mkdir(dest.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(dest.c_str());
        rc = 1;
      } else {
        std::string to = dest + "/";
        char *argv[] = {const_cast<char *>("cp"), const_cast<char *>("-a"), src.data(), to.data(),
                        nullptr};
        rc = runWait(spawn(argv));
      }
    }
    stamp("install-end");
    return rc;
  }
  if (cmd == "pwd" && ac > 2) {
    char *p = realpath(av[2], nullptr);
    if (!p) return 1;
    std::printf("%s\n", p);
    std::free(p);
    return 0;
  }
  if (cmd == "version") {
    std::printf("zv benchmark stand-in\n");
    return 0;
  }
  return 0;  // bin, help and the rest: nothing to say
}

}  // namespace

int main(int ac, char **av) {
  const char *base = std::strrchr(av[0], '/');
  base = base ? base + 1 : av[0];
  if (std::strcmp(base, "zv") == 0) return standInZv(ac, av);
  std::string cmd = ac > 1 ? av[1] : "";
  if (cmd == "tree" && ac == 6)
    return cmdTree(std::strtoull(av[2], nullptr, 10), std::strtoull(av[3], nullptr, 10),
                   std::strtoull(av[4], nullptr, 10), av[5]);
  if (cmd == "run" && ac >= 4) return cmdRun(av[2], av + 3);
  if (cmd == "writeloop" && ac == 4) return copyLoop(av[2], av[3]);
  if (cmd == "peakdu" && ac == 4) return cmdPeakDu(av[2], av[3]);
  std::fprintf(stderr,
               "usage: installer_benchtool tree SEED FILES BYTES DIR\n"
               "       installer_benchtool run OUT COMMAND [ARG...]\n"
               "       installer_benchtool writeloop SRC DST\n"
               "       installer_benchtool peakdu DIR OUT\n");
  return 1;
}
