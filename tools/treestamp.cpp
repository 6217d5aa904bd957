#include "tools/treestamp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zv {
namespace {

// Two independent 64-bit FNV-1a sums: the stamp tells change from no
// change, it guards nothing against an adversary.
struct Digest {
  uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  void add(const void *p, size_t n) {
    const auto *c = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) {
      a = (a ^ c[i]) * 0x100000001b3ull;
      b = (b ^ c[i] ^ 0x5a) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
    }
  }
  void add(const std::string &s) {
    uint64_t n = s.size();
    add(&n, sizeof n);
    add(s.data(), s.size());
  }
  void add(uint64_t v) { add(&v, sizeof v); }
  std::string hex() const {
    char buf[40];
    snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a),
             static_cast<unsigned long long>(b));
    return buf;
  }
};

void addStat(Digest &d, const struct stat &st) {
  for (uint64_t v : {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_mode), static_cast<uint64_t>(st.st_uid),
                     static_cast<uint64_t>(st.st_gid), static_cast<uint64_t>(st.st_nlink),
                     static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec),
                     static_cast<uint64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_ctim.tv_sec),
                     static_cast<uint64_t>(st.st_ctim.tv_nsec)})
    d.add(v);
}

// One directory's entries in name order, each with its identity, and the
// directories below; false when a directory cannot be read.
bool walk(Digest &d, int dirfd, const std::string &rel) {
  DIR *dir = fdopendir(dirfd);
  if (!dir) {
    close(dirfd);
    return false;
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  bool ok = errno == 0;
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    if (!ok) break;
    struct stat st;
    if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      break;
    }
    d.add(rel + n);
    addStat(d, st);
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t len = readlinkat(dirfd, n.c_str(), target, sizeof target);
      if (len < 0) {
        ok = false;
        break;
      }
      d.add(std::string(target, static_cast<size_t>(len)));
    } else if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0 || !walk(d, sub, rel + n + "/")) ok = false;
    }
  }
  closedir(dir);
  return ok;
}

// The identity of the outputs as a pack left them, "" when one is missing.
std::string outStamp(const std::vector<std::string> &outs) {
  Digest d;
  for (const std::string &out : outs) {
    struct stat st;
    if (lstat(out.c_str(), &st) != 0) return "";
    addStat(d, st);
  }
  return d.hex();
}

std::string readStamp(const std::string &file) {
  FILE *f = fopen(file.c_str(), "re");
  if (!f) return "";
  char buf[256];
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  return std::string(buf, n);
}

bool writeStamp(const std::string &file, const std::string &text, std::string *err) {
  std::string tmp = file + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = strerror(errno);
    return false;
  }
  mode_t mask = umask(0);
  umask(mask);
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fchmod(fd, 0666 & ~mask) == 0;
  int e = errno ? errno : EIO;
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && rename(tmp.c_str(), file.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    *err = strerror(e);
  }
  return ok;
}

// Whether `file` lies in `tree` (its directory is the tree or below it).
bool inside(const std::string &tree, const std::string &file) {
  size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  char *t = realpath(tree.c_str(), nullptr);
  char *f = realpath(dir.c_str(), nullptr);
  bool in = false;
  if (t && f) {
    size_t tl = strlen(t);
    in = strncmp(t, f, tl) == 0 && (f[tl] == 0 || f[tl] == '/' || tl == 1);
  }
  free(t);
  free(f);
  return in;
}

}  // namespace

std::string treeStamp(const std::string &tree) {
  Digest d;
  struct stat st;
  if (lstat(tree.c_str(), &st) != 0) return "";
  addStat(d, st);
  // A tree named through a symbolic link (a "current" link to the staged
  // release, say) is packed from the directory it leads to: that is the
  // tree to walk, the link itself still counted so a new target repacks.
  if (S_ISLNK(st.st_mode)) {
    if (stat(tree.c_str(), &st) != 0) return "";
    addStat(d, st);
  }
  if (S_ISDIR(st.st_mode)) {
    int fd = open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || !walk(d, fd, "")) return "";
  }
  return d.hex();
}

int packUnlessCurrent(const std::string &stampFile, const std::string &tree,
                      const std::vector<std::string> &outs,
                      const std::vector<std::string> &inputs, const std::vector<std::string> &options,
                      bool quiet, const std::function<int()> &pack) {
  if (inside(tree, stampFile)) {
    fprintf(stderr, "mkinstaller: %s lies inside the tree %s, which would then carry it: write the "
                    "stamp elsewhere\n", stampFile.c_str(), tree.c_str());
    return 1;
  }
  // Taken before the pack reads anything: a tree changed during the pack
  // no longer matches, and the next run packs again.
  std::string t = treeStamp(tree);
  Digest in;
  for (const std::string &o : options) in.add(o);
  for (const std::string &f : inputs) {
    struct stat st;
    in.add(f);
    if (stat(f.c_str(), &st) == 0) addStat(in, st);
  }
  std::string head = t.empty() ? "" : "zorvane-installer-stamp 1\ntree " + t + "\ninputs " + in.hex() + "\n";
  std::string now = outStamp(outs);
  if (!head.empty() && !now.empty() && readStamp(stampFile) == head + "out " + now + "\n") {
    if (!quiet && isatty(2)) fprintf(stderr, "mkinstaller: %s is up to date\n", outs[0].c_str());
    return 0;
  }
  int status = pack();
  if (status != 0 || head.empty()) return status;
  std::string err;
  if (!writeStamp(stampFile, head + "out " + outStamp(outs) + "\n", &err)) {
    fprintf(stderr, "mkinstaller: %s: %s (the installer was written, the stamp not)\n",
            stampFile.c_str(), err.c_str());
    return 1;
  }
  return 0;
}

}  // namespace zv
