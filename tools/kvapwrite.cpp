// The archive writer: the pieces of a stream and the tree packer; see
// kvapwrite.h.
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

#include "kvap/format.h"
#include "utils/internal/io.h"
#include "utils/internal/unique_fd.h"

namespace kvapwrite {

namespace {

using kvap::kFileMax;
using kvap::kPathMax;

// One number in one of the format's printf forms (kvap/format.h). A
// count too large for its field is written whole: the raw pieces of a
// test may need it so.
template <typename T>
std::string field(const char *fmt, T v) {
  char buf[32];
  int n = snprintf(buf, sizeof buf, fmt, v);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string pathLenField(std::string_view path) {
  return field(kvap::kLenFormat, static_cast<int>(path.size()));
}
std::string sumField(uint32_t sum) { return field(kvap::kSumFormat, sum); }
std::string sumField(std::string_view body) { return sumField(checksum(body)); }
std::string modeField(unsigned mode) { return field(kvap::kModeFormat, mode & 0777u); }
std::string fileLenField(uint64_t size) { return field(kvap::kFileLenFormat, static_cast<unsigned>(size)); }
std::string linkField(std::string_view tag, std::string_view body) {
  return std::string(tag) + field(kvap::kLinkLenFormat, static_cast<int>(body.size()));
}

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
  explicit Out(const ByteSink &sink) : sink_(sink) { buf_.reserve(kCap); }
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
  const ByteSink &sink_;
  int errno_ = 0;
  std::string buf_;
};

std::string describe(int err) { return err != 0 ? strerror(err) : "failed (no system error code)"; }

constexpr char kChanged[] = "changed since the check: pack again";
constexpr size_t kBuf = 1 << 16;

// One walk of the tree: the check before writing (write false), or the
// writing walk.
struct Packer {
  const PackOptions &opt;
  const std::string &root;  // the top as given, for messages
  bool write;
  Out *out;
  char *buf;  // kBuf bytes for the file bodies
  std::string *err;
  // The entries the check met, in walk order: noted by the packer's own
  // check, met again one by one by the writing walk.
  treewalk::EntryIds *noted = nullptr;
  const treewalk::EntryIds *want = nullptr;
  size_t next = 0;  // the writing walk's place in *want
  std::string rel = {};  // below the top, of the entry at hand
  treewalk::Totals count = {};
  // Without filesOnly, the entry path of the first name of each inode
  // that has more than one.
  std::map<std::pair<dev_t, ino_t>, std::string> seen = {};

  std::string disk() const { return rel.empty() ? root : root + "/" + rel; }
  // What the check refuses: its reason before writing; once writing, the
  // tree is no longer what it approved.
  bool refuse(const char *why) {
    if (!write) {
      *err = disk() + ": " + why;
      return false;
    }
    return changed();
  }
  bool changed(const char *why = nullptr) {
    if (write) out->put(marker(kvap::kStopChanged));
    *err = disk() + ": " + (why ? std::string("changed since the check (") + why + "): pack again" : kChanged);
    return false;
  }
  // The entry `st` describes, met where the walk is: noted by the check,
  // and once writing, the one the check noted in this place and one the
  // caller's recheck passes, before any of it is read or written.
  bool meet(const struct stat &st) {
    if (!write) return noted->add(st) || refuse("below the top on more than 65535 file systems");
    if (!want->same(next, st)) return changed();
    if (opt.recheck) {
      if (const char *why = opt.recheck(rel, st)) return changed(why);
    }
    next++;
    return true;
  }
  // A failed system call at an entry's boundary, with the marker for it.
  bool sysFail(int code, int e) {
    if (write) out->put(marker(code));
    *err = disk() + ": " + describe(e);
    return false;
  }
  // An open refused: a name that is now a link, or gone, is a change.
  bool openFailed(int e) {
    if (write && (e == ELOOP || e == ENOTDIR || e == ENOENT)) return changed();
    return sysFail(kvap::kStopOpen, e);
  }
};

bool packDir(Packer &p, int fd);

// Writes one file entry, its body streamed from `fd` (`size` bytes) or,
// with fd -1, `known` (the appended text alone: empty, or the tree's
// appendTo as read and compared), then appendText when `extra`. False
// with *err when the read fails or the file's size is not `size` by its
// end: the length is out already, so no marker can stand where the
// reader looks next and the stream is broken.
bool putFile(Packer &p, int fd, const std::string &name, uint64_t size, std::string_view known, unsigned mode,
             bool extra) {
  std::string_view more = extra ? std::string_view(p.opt.appendText) : std::string_view();
  if (fd < 0) size = known.size();
  Out &out = *p.out;
  out.put(pathLenField(name));
  out.put(name);
  out.put(fileLenField(size + more.size()));
  uLong sum = checksum(fd < 0 ? known : std::string_view());
  if (fd < 0) out.put(known);
  uint64_t left = fd < 0 ? 0 : size;
  int readErr = 0;
  // A failed sink stops the reading too: nothing more would arrive.
  while (left > 0 && out.error() == 0) {
    ssize_t r = zv::readSome(fd, p.buf, static_cast<size_t>(std::min<uint64_t>(left, kBuf)));
    if (r < 0) readErr = errno;
    if (r <= 0) break;
    sum = adler32(sum, reinterpret_cast<const Bytef *>(p.buf), static_cast<uInt>(r));
    out.put(std::string_view(p.buf, static_cast<size_t>(r)));
    left -= static_cast<uint64_t>(r);
  }
  if (readErr != 0) {
    *p.err = p.disk() + ": " + describe(readErr);
    return false;
  }
  char one;
  if (fd >= 0 && out.error() == 0 && (left != 0 || read(fd, &one, 1) > 0)) {
    *p.err = p.disk() + ": file changed size while being read";
    return false;
  }
  sum = checksum(more, static_cast<uint32_t>(sum));
  out.put(more);
  out.put(sumField(static_cast<uint32_t>(sum)));
  if (p.opt.modes) out.put(modeField(mode));
  return true;
}

// appendTo when the tree has none: appendText alone, mode 0644.
bool packMadeFile(Packer &p) {
  std::string name = p.opt.prefix + p.rel;
  if (name.size() > kPathMax) return p.refuse("path longer than 1023 bytes");
  uint64_t size = p.opt.appendText.size();
  if (size > kFileMax) return p.refuse("file of 4 GiB or more");
  p.count.files++;
  p.count.bytes += size;
  p.count.blocks += treewalk::unpackedBlocks(size);
  return !p.write || putFile(p, -1, name, 0, {}, 0644, true);
}

// Whether what is left to read on `fd` is `want`, byte for byte; false
// with errno 0 when it differs, else with the read's.
bool sameBytes(int fd, std::string_view want, char *buf) {
  for (;;) {
    ssize_t r = zv::readSome(fd, buf, kBuf);
    if (r < 0) return false;
    errno = 0;
    if (r == 0) return want.empty();
    std::string_view piece(buf, static_cast<size_t>(r));
    if (!want.starts_with(piece)) return false;
    want.remove_prefix(piece.size());
  }
}

// A regular file `n` of the directory `dfd`, as fstatat saw it in `st`.
bool packFile(Packer &p, int dfd, const std::string &n, const std::string &name, const struct stat &st,
              bool appending, bool isAppendTo) {
  const PackOptions &opt = p.opt;
  const uint64_t extra = appending ? opt.appendText.size() : 0;
  if (static_cast<uint64_t>(st.st_size) + extra > kFileMax) return p.refuse("file of 4 GiB or more");
  auto tally = [&p](uint64_t bytes) {
    p.count.files++;
    p.count.bytes += bytes;
    p.count.blocks += treewalk::unpackedBlocks(bytes);
  };
  if (!p.write) {
    tally(static_cast<uint64_t>(st.st_size) + extra);
    return p.meet(st);
  }
  // A file with text appended is no longer the same body as its other
  // names: it stays a file of its own.
  const bool linked = (!opt.filesOnly || opt.hardLinks) && !appending && st.st_nlink > 1;
  const auto key = std::make_pair(st.st_dev, st.st_ino);
  if (linked) {
    auto found = p.seen.find(key);
    if (found != p.seen.end()) {
      if (!p.meet(st)) return false;
      tally(static_cast<uint64_t>(st.st_size));
      p.out->put(hardlink(name, found->second, opt.modes, st.st_mode & 0777));
      return true;
    }
  }
  zv::UniqueFd fd(openat(dfd, n.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return p.openFailed(errno);
  // What is read is what the descriptor holds: the inode fstatat saw, as
  // it is now.
  struct stat now;
  if (fstat(fd.get(), &now) != 0) return p.sysFail(kvap::kStopLstat, errno);
  if (!S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return p.changed();
  if (!p.meet(now)) return false;
  const uint64_t size = static_cast<uint64_t>(now.st_size);
  if (size + extra > kFileMax) return p.changed();
  if (linked) {
    p.seen.emplace(key, name);
  } else if (opt.copiedNames && !appending && st.st_nlink > 1 && !p.seen.emplace(key, std::string()).second) {
    ++*opt.copiedNames;
    *opt.copiedBytes += size;
  }
  tally(size + extra);
  if (isAppendTo && opt.appendToHolds) {
    // The file must be the bytes the check judged, all of them, before
    // any of it is written: the same inode can be rewritten in place with
    // the same size (and the same checksum, which is weak).
    if (!sameBytes(fd.get(), *opt.appendToHolds, p.buf))
      return errno != 0 ? p.sysFail(kvap::kStopOpen, errno) : p.changed();
    return putFile(p, -1, name, 0, *opt.appendToHolds, now.st_mode & 0777, appending);
  }
  return putFile(p, fd.get(), name, size, {}, now.st_mode & 0777, appending);
}

// The entry `n` of the directory `dfd`; p.rel is its path.
bool packEntry(Packer &p, int dfd, const std::string &n, bool top) {
  const PackOptions &opt = p.opt;
  const bool isAppendTo = top && !opt.appendTo.empty() && n == opt.appendTo;
  const bool appending = isAppendTo && !opt.appendText.empty();
  struct stat st;
  if (fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    return p.write && e == ENOENT ? p.changed() : p.sysFail(kvap::kStopLstat, e);
  }
  if (appending && !S_ISREG(st.st_mode)) return p.refuse("not a regular file: text cannot be appended to it");
  if (S_ISDIR(st.st_mode)) {
    int sub = openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (sub < 0) return p.openFailed(errno);
    zv::UniqueFd owner(sub);
    struct stat now;
    if (fstat(sub, &now) != 0) return p.sysFail(kvap::kStopLstat, errno);
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return p.changed();
    if (!p.meet(now)) return false;
    p.count.dirs++;
    p.count.blocks++;
    return packDir(p, owner.release());
  }
  if (S_ISLNK(st.st_mode) && opt.skipLinks) {
    p.count.links++;
    return p.meet(st);
  }
  std::string name = opt.prefix + p.rel;
  if (name.size() > kPathMax) return p.refuse("path longer than 1023 bytes");
  if (S_ISLNK(st.st_mode)) {
    if (opt.filesOnly) return p.refuse("symbolic link refused: regular files only");
    char target[kPathMax + 2];
    ssize_t len = readlinkat(dfd, n.c_str(), target, sizeof target);
    if (len < 0) {
      int e = errno;
      return p.write && (e == EINVAL || e == ENOENT) ? p.changed() : p.sysFail(kvap::kStopReadlink, e);
    }
    if (len == 0 || len > kvap::kLinkMax) return p.refuse("link target not 1 to 1023 bytes");
    if (!p.meet(st)) return false;
    p.count.links++;
    if (p.write) p.out->put(symlink(name, std::string_view(target, static_cast<size_t>(len)), st.st_mode & 0777));
    return true;
  }
  if (!S_ISREG(st.st_mode))
    return p.refuse(opt.filesOnly ? "not a regular file: regular files only"
                                  : "device, fifo or socket: not carried by the format");
  return packFile(p, dfd, n, name, st, appending, isAppendTo);
}

// Walks the directory open on `fd` (taken over), p.rel its path: names in
// byte order, each entry written before the next is looked at. Stops at
// the first refusal or failure, and once the sink has failed.
bool packDir(Packer &p, int fd) {
  zv::UniqueFd dir(fd);
  std::vector<std::string> names;
  if (!treewalk::sortedNames(fd, &names)) return p.sysFail(kvap::kStopLstat, errno);
  // Text to append, if the tree has no file for it, is an entry of its
  // own among the top-level names.
  const std::string &appendTo = p.opt.appendTo;
  const bool top = p.rel.empty();
  bool made = false;
  if (top && !p.opt.appendText.empty()) {
    auto at = std::lower_bound(names.begin(), names.end(), appendTo);
    if (at == names.end() || *at != appendTo) {
      names.insert(at, appendTo);
      made = true;
    }
  }
  for (const std::string &n : names) {
    const size_t mark = p.rel.size();
    if (!top) p.rel += '/';
    p.rel += n;
    bool ok = made && top && n == appendTo ? packMadeFile(p) : packEntry(p, fd, n, top);
    p.rel.resize(mark);
    if (!ok || (p.write && p.out->error() != 0)) return false;
  }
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

std::string header(bool modes) { return std::string(modes ? kvap::kHeaderModes : kvap::kHeaderPlain); }

std::string marker(int code) { return field(kvap::kMarkerFormat, code); }

std::string section(bool modes) { return marker(kvap::kSectionMarker) + header(modes); }

std::string file(std::string_view path, std::string_view data, bool modes, unsigned mode,
                 const Fields &raw) {
  return entry(path, fileLenField(data.size()), data,
               modes ? std::optional<std::string>(modeField(mode)) : std::nullopt, raw);
}

std::string symlink(std::string_view path, std::string_view target, unsigned mode,
                    const Fields &raw) {
  return entry(path, linkField(kvap::kSymlinkTag, target), target, modeField(mode), raw);
}

std::string hardlink(std::string_view path, std::string_view source, bool modes, unsigned mode,
                     const Fields &raw) {
  return entry(path, linkField(kvap::kHardlinkTag, source), source,
               modes ? std::optional<std::string>(modeField(mode)) : std::nullopt, raw);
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

bool packTree(const std::string &dir, const PackOptions &opt, const ByteSink &sink, std::string *err) {
  if (const char *why = prefixProblem(opt.prefix)) {
    *err = "prefix " + opt.prefix + ": " + why;
    return false;
  }
  std::string root = dir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Both walks start from this one descriptor of the top.
  zv::UniqueFd top(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!top || fstat(top.get(), &st) != 0) {
    *err = dir + ": " + (errno == ENOTDIR ? "not a directory" : describe(errno));
    return false;
  }
  treewalk::Totals want;
  treewalk::EntryIds own;
  const treewalk::EntryIds *ids = &own;
  if (const treewalk::Approved *r = opt.expect) {
    if (static_cast<uint64_t>(st.st_dev) != r->topDev || static_cast<uint64_t>(st.st_ino) != r->topIno ||
        !r->entries.same(0, st)) {
      *err = root + ": " + kChanged;
      return false;
    }
    want = *r;
    ids = &r->entries;
  } else {
    Packer check{opt, root, false, nullptr, nullptr, err, &own};
    if (!check.meet(st)) return false;
    int fd = fcntl(top.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      *err = root + ": " + describe(errno);
      return false;
    }
    if (!packDir(check, fd)) return false;
    want = check.count;
  }

  int fd = fcntl(top.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    *err = root + ": " + describe(errno);
    return false;
  }
  std::unique_ptr<char[]> buf(new char[kBuf]);
  Out out(sink);
  out.put(header(opt.modes));
  Packer p{opt, root, true, &out, buf.get(), err, nullptr, ids, 1};
  bool ok = packDir(p, fd);
  // Entries removed since the check, at the end of the walk, show in the
  // number met and in the totals.
  if (ok && out.error() == 0 && (p.next != ids->size() || !(p.count == want))) {
    p.rel.clear();
    ok = p.changed();
  }
  if (ok) out.put(end());
  if (!out.flush()) {
    *err = std::string("write: ") + describe(out.error());
    return false;
  }
  return ok;
}

bool packTree(const std::string &dir, const PackOptions &opt, int fd, std::string *err) {
  return packTree(dir, opt, ByteSink([fd](std::string_view s) { return zv::writeAll(fd, s.data(), s.size()); }),
                  err);
}

}  // namespace kvapwrite
