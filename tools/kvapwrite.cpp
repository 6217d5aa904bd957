#include "tools/kvapwrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace kvw {

namespace {

constexpr int kPathMax = 1023;
constexpr uint64_t kFileMax = 0xffffffffu;

std::string format(const char *fmt, long long v) {
  char buf[32];
  int n = snprintf(buf, sizeof buf, fmt, v);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string pathLenField(std::string_view path) {
  return format("%04lld", static_cast<long long>(path.size()));
}
std::string sumField(std::string_view body) { return format("%010lld", checksum(body)); }
std::string modeField(unsigned mode) { return format("%03llo", mode & 0777u); }

// Assembles one entry from its computed fields and the raw overrides.
std::string entry(std::string_view path, std::string kind, std::string_view body,
                  std::optional<std::string> mode, const Fields &raw) {
  std::string out = raw.pathLen ? *raw.pathLen : pathLenField(path);
  out += raw.path ? std::string_view(*raw.path) : path;
  out += raw.kind ? *raw.kind : kind;
  out += raw.body ? std::string_view(*raw.body) : body;
  out += raw.sum ? *raw.sum : sumField(body);
  if (raw.mode)
    out += *raw.mode;
  else if (mode)
    out += *mode;
  return out;
}

// Buffered writes to a descriptor; the first error sticks.
class Out {
 public:
  explicit Out(int fd) : fd_(fd) {}
  void put(std::string_view s) {
    if (buf_.size() + s.size() > kCap) flush();
    if (s.size() >= kCap)
      raw(s.data(), s.size());
    else
      buf_.append(s);
  }
  bool flush() {
    if (!buf_.empty()) raw(buf_.data(), buf_.size());
    buf_.clear();
    return errno_ == 0;
  }
  int error() const { return errno_; }

 private:
  static constexpr size_t kCap = 1 << 16;
  void raw(const char *p, size_t n) {
    while (n > 0 && errno_ == 0) {
      ssize_t w = write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        errno_ = w < 0 ? errno : EIO;
        break;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  int fd_;
  int errno_ = 0;
  std::string buf_;
};

struct Item {
  enum Kind { kFile, kSymlink, kHardlink } kind;
  std::string disk;     // path on disk
  std::string name;     // entry path, prefix included
  std::string body;     // link target, or hard-link source entry path
  uint64_t size = 0;
  unsigned mode = 0;
};

std::string describe(int err) { return strerror(err); }

// Depth-first walk in byte order of names; stops at the first refusal.
bool walk(const std::string &disk, const std::string &rel, const PackOptions &opt,
          std::map<std::pair<dev_t, ino_t>, std::string> &seen, std::vector<Item> &items,
          std::string *err) {
  DIR *d = opendir(disk.c_str());
  if (d == nullptr) {
    *err = disk + ": " + describe(errno);
    return false;
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent *de = readdir(d)) {
    if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) names.push_back(de->d_name);
  }
  int rerr = errno;
  closedir(d);
  if (rerr != 0) {
    *err = disk + ": " + describe(rerr);
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    std::string p = disk + "/" + n;
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      *err = p + ": " + describe(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!walk(p, r, opt, seen, items, err)) return false;
      continue;
    }
    Item it;
    it.disk = p;
    it.name = opt.prefix + r;
    it.mode = st.st_mode & 0777;
    if (it.name.size() > kPathMax) {
      *err = p + ": path longer than 1023 bytes";
      return false;
    }
    if (S_ISLNK(st.st_mode)) {
      if (opt.filesOnly) {
        *err = p + ": symbolic link refused: regular files only";
        return false;
      }
      char target[kPathMax + 2];
      ssize_t len = readlink(p.c_str(), target, sizeof target);
      if (len < 0) {
        *err = p + ": " + describe(errno);
        return false;
      }
      if (len == 0 || len > kPathMax) {
        *err = p + ": link target not 1 to 1023 bytes";
        return false;
      }
      it.kind = Item::kSymlink;
      it.body.assign(target, static_cast<size_t>(len));
    } else if (S_ISREG(st.st_mode)) {
      if (static_cast<uint64_t>(st.st_size) > kFileMax) {
        *err = p + ": file of 4 GiB or more";
        return false;
      }
      it.size = static_cast<uint64_t>(st.st_size);
      it.kind = Item::kFile;
      if (st.st_nlink > 1 && !opt.filesOnly) {
        auto key = std::make_pair(st.st_dev, st.st_ino);
        auto found = seen.find(key);
        if (found != seen.end()) {
          it.kind = Item::kHardlink;
          it.body = found->second;
        } else {
          seen.emplace(key, it.name);
        }
      }
    } else {
      *err = p + ": " + (opt.filesOnly ? "not a regular file: regular files only"
                                       : "device, fifo or socket: not carried by the format");
      return false;
    }
    items.push_back(std::move(it));
  }
  return true;
}

// Writes one file entry, streaming the body. False with *err; a file that
// cannot be opened, or whose size differs from the walk's, ends the stream
// with the packer's marker for that instead.
bool putFile(const Item &it, bool modes, Out &out, std::string *err) {
  int fd = open(it.disk.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    out.put(marker(-4));
    *err = it.disk + ": " + describe(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != it.size) {
    close(fd);
    out.put(marker(-5));
    *err = it.disk + ": file changed size";
    return false;
  }
  out.put(pathLenField(it.name));
  out.put(it.name);
  out.put(format("%010lld", static_cast<long long>(it.size)));
  uLong sum = 0;
  uint64_t left = it.size;
  static char buf[1 << 16];
  while (left > 0) {
    ssize_t r = read(fd, buf, static_cast<size_t>(std::min<uint64_t>(left, sizeof buf)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    sum = adler32(sum, reinterpret_cast<const Bytef *>(buf), static_cast<uInt>(r));
    out.put(std::string_view(buf, static_cast<size_t>(r)));
    left -= static_cast<uint64_t>(r);
  }
  char extra;
  bool changed = left != 0 || read(fd, &extra, 1) > 0;
  close(fd);
  if (changed) {
    // The length is out already, so no marker can stand where the reader
    // looks next: the stream is broken and the caller discards it.
    *err = it.disk + ": file changed size while being read";
    return false;
  }
  out.put(format("%010lld", static_cast<long long>(sum)));
  if (modes) out.put(modeField(it.mode));
  return true;
}

}  // namespace

uint32_t checksum(std::string_view body, uint32_t running) {
  uLong sum = running;
  const Bytef *p = reinterpret_cast<const Bytef *>(body.data());
  size_t left = body.size();
  while (left > 0) {
    uInt piece = left > 0x40000000u ? 0x40000000u : static_cast<uInt>(left);
    sum = adler32(sum, p, piece);
    p += piece;
    left -= piece;
  }
  return static_cast<uint32_t>(sum);
}

std::string header(bool modes) { return std::string(modes ? kHeaderModes : kHeaderPlain); }

std::string marker(int code) { return format("%4lld", code); }

std::string section(bool modes) { return marker(-7) + header(modes); }

std::string file(std::string_view path, std::string_view data, bool modes, unsigned mode,
                 const Fields &raw) {
  return entry(path, format("%010lld", static_cast<long long>(data.size())), data,
               modes ? std::optional<std::string>(modeField(mode)) : std::nullopt, raw);
}

std::string symlink(std::string_view path, std::string_view target, unsigned mode,
                    const Fields &raw) {
  return entry(path, "SLNK00" + format("%04lld", static_cast<long long>(target.size())),
               target, modeField(mode), raw);
}

std::string hardlink(std::string_view path, std::string_view source, bool modes, unsigned mode,
                     const Fields &raw) {
  return entry(path, "HLNK00" + format("%04lld", static_cast<long long>(source.size())),
               source, modes ? std::optional<std::string>(modeField(mode)) : std::nullopt, raw);
}

bool packTree(const std::string &dir, const PackOptions &opt, int fd, std::string *err) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    *err = dir + ": " + describe(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *err = dir + ": not a directory";
    return false;
  }
  std::string root = dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::map<std::pair<dev_t, ino_t>, std::string> seen;
  std::vector<Item> items;
  if (!walk(root, "", opt, seen, items, err)) return false;

  Out out(fd);
  out.put(header(opt.modes));
  for (const Item &it : items) {
    if (it.kind == Item::kFile) {
      if (!putFile(it, opt.modes, out, err)) {
        out.flush();
        return false;
      }
    } else if (it.kind == Item::kSymlink) {
      out.put(symlink(it.name, it.body, it.mode));
    } else {
      out.put(hardlink(it.name, it.body, opt.modes, it.mode));
    }
    if (out.error() != 0) break;
  }
  out.put(end());
  if (!out.flush()) {
    *err = std::string("write: ") + describe(out.error());
    return false;
  }
  return true;
}

}  // namespace kvw
