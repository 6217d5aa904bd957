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
#include <memory>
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

// Buffered writes to the sink; the first error sticks and later output is
// dropped.
class Out {
 public:
  explicit Out(const Sink &sink) : sink_(sink) { buf_.reserve(kCap); }
  void put(std::string_view s) {
    if (buf_.size() + s.size() > kCap) flush();
    // A long piece goes straight through, in pieces of the buffer's size.
    for (; s.size() >= kCap; s.remove_prefix(kCap)) raw(s.substr(0, kCap));
    buf_.append(s);
  }
  bool flush() {
    if (!buf_.empty()) raw(buf_);
    buf_.clear();
    return errno_ == 0;
  }
  int error() const { return errno_; }

 private:
  static constexpr size_t kCap = 1 << 16;
  void raw(std::string_view s) {
    if (errno_ != 0) return;
    errno = 0;
    if (!sink_(s)) errno_ = errno != 0 ? errno : EIO;
  }
  const Sink &sink_;
  int errno_ = 0;
  std::string buf_;
};

struct Item {
  enum Kind { kFile, kSymlink, kHardlink } kind;
  std::string disk;     // path on disk; empty for the list made of linksExtra alone
  std::string name;     // entry path, prefix included
  std::string body;     // link target, or hard-link source entry path
  uint64_t size = 0;    // on disk, before linksExtra
  unsigned mode = 0;
  bool extra = false;   // linksExtra follows the body
};

std::string describe(int err) { return strerror(err); }

constexpr char kLinks[] = "symlinks";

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
  // The link list, if the tree has none, is an entry of its own among the
  // top-level names.
  const bool top = rel.empty();
  bool madeList = false;
  if (top && !opt.linksExtra.empty() && std::find(names.begin(), names.end(), kLinks) == names.end()) {
    names.push_back(kLinks);
    madeList = true;
  }
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    std::string p = disk + "/" + n;
    std::string r = top ? n : rel + "/" + n;
    const bool isList = top && n == kLinks && !opt.linksExtra.empty();
    if (isList && madeList) {
      Item it{Item::kFile, "", opt.prefix + r, "", 0, 0644, true};
      if (it.name.size() > kPathMax) {
        *err = p + ": path longer than 1023 bytes";
        return false;
      }
      if (opt.linksExtra.size() > kFileMax) {
        *err = p + ": file of 4 GiB or more";
        return false;
      }
      items.push_back(std::move(it));
      continue;
    }
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
      *err = p + ": " + describe(errno);
      return false;
    }
    if (isList && !S_ISREG(st.st_mode)) {
      *err = p + ": not a regular file: the link list cannot be appended to it";
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!walk(p, r, opt, seen, items, err)) return false;
      continue;
    }
    if (S_ISLNK(st.st_mode) && opt.skipLinks) continue;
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
      it.extra = isList;
      uint64_t total = static_cast<uint64_t>(st.st_size) + (isList ? opt.linksExtra.size() : 0);
      if (total > kFileMax) {
        *err = p + ": file of 4 GiB or more";
        return false;
      }
      it.size = static_cast<uint64_t>(st.st_size);
      it.kind = Item::kFile;
      // The list with text appended is no longer the same body as its
      // other names: it stays a file of its own.
      if (st.st_nlink > 1 && !opt.filesOnly && !it.extra) {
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

// Writes one file entry, streaming the body through `buf` (kBuf bytes),
// then `extra` when the item carries it. False with *err; a file that
// cannot be opened, or whose size differs from the walk's, ends the stream
// with the packer's marker for that instead.
constexpr size_t kBuf = 1 << 16;

bool putFile(const Item &it, std::string_view extra, bool modes, char *buf, Out &out,
             std::string *err) {
  if (!it.extra) extra = {};
  int fd = -1;
  if (!it.disk.empty()) {
    fd = open(it.disk.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      out.put(marker(-4));
      *err = it.disk + ": " + describe(e);
      return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      int e = errno;
      close(fd);
      out.put(marker(-5));
      *err = it.disk + ": " + describe(e);
      return false;
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != it.size) {
      close(fd);
      out.put(marker(-5));
      *err = it.disk + ": file changed size";
      return false;
    }
  }
  out.put(pathLenField(it.name));
  out.put(it.name);
  out.put(format("%010lld", static_cast<long long>(it.size + extra.size())));
  uLong sum = 0;
  uint64_t left = it.size;
  int readErr = 0;
  // A failed sink stops the reading too: nothing more would arrive.
  while (left > 0 && out.error() == 0) {
    ssize_t r = read(fd, buf, static_cast<size_t>(std::min<uint64_t>(left, kBuf)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) readErr = errno;
    if (r <= 0) break;
    sum = adler32(sum, reinterpret_cast<const Bytef *>(buf), static_cast<uInt>(r));
    out.put(std::string_view(buf, static_cast<size_t>(r)));
    left -= static_cast<uint64_t>(r);
  }
  bool changed = false;
  if (fd >= 0) {
    char more;
    changed = readErr == 0 && out.error() == 0 && (left != 0 || read(fd, &more, 1) > 0);
    close(fd);
  }
  if (readErr != 0 || changed) {
    // The length is out already, so no marker can stand where the reader
    // looks next: the stream is broken and the caller discards it.
    *err = it.disk + ": " + (readErr != 0 ? describe(readErr) : "file changed size while being read");
    return false;
  }
  sum = checksum(extra, static_cast<uint32_t>(sum));
  out.put(extra);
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

const char *prefixProblem(std::string_view prefix) {
  if (prefix.find('\0') != std::string_view::npos) return "holds a NUL byte: kvap refuses entry paths with one";
  if (!prefix.empty() && prefix[0] == '/') return "absolute: kvap refuses absolute entry paths";
  // Only components ended by "/" stand as they are in every path.
  for (size_t from = 0, slash; (slash = prefix.find('/', from)) != std::string_view::npos; from = slash + 1)
    if (prefix.substr(from, slash - from) == "..")
      return "has a \"..\" component: kvap refuses entry paths with one";
  return nullptr;
}

bool packTree(const std::string &dir, const PackOptions &opt, const Sink &sink, std::string *err) {
  if (const char *why = prefixProblem(opt.prefix)) {
    *err = "prefix " + opt.prefix + ": " + why;
    return false;
  }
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

  std::unique_ptr<char[]> buf(new char[kBuf]);
  Out out(sink);
  out.put(header(opt.modes));
  for (const Item &it : items) {
    if (it.kind == Item::kFile) {
      if (!putFile(it, opt.linksExtra, opt.modes, buf.get(), out, err)) {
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

bool packTree(const std::string &dir, const PackOptions &opt, int fd, std::string *err) {
  auto writeAll = [fd](std::string_view s) {
    const char *p = s.data();
    size_t n = s.size();
    while (n > 0) {
      ssize_t w = write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      if (w == 0) {
        errno = EIO;
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  return packTree(dir, opt, Sink(writeAll), err);
}

}  // namespace kvw
