// kvap: recreates the files and links of a kvap archive read on standard
// input under the working directory, verifying every entry's checksum.
//
// Entries are confined to the working directory: an absolute path, an
// empty one or one with a ".." component is refused before anything is
// made for it, and nothing is ever created, written, linked or removed
// through a symbolic link, whether the link came with the archive or was
// there before. Files are created with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS), one system call that checks every component;
// where the kernel lacks it each parent component is checked with lstat.
#define ZV_MODULE "../kvap"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "kvap/kvap_utils.h"
#include "utils/fileinfo.h"
#include "utils/getopt.h"
#include "utils/internal/check.h"
#include "utils/lines.h"
#include "utils/mkdir.h"
#include "utils/utils.h"

// The run's options, allocated zeroed at start-up.
struct kvap_opts {
  unsigned quiet : 1;      // -q: no per-entry lines or notices
  unsigned doModes : 1;    // -m: mode-carrying variant, apply file modes
  unsigned echo : 1;       // -e: link paths also on standard output
  unsigned force : 1;      // -f: remove what blocks a link, then retry
  unsigned bp_tuple : 1;   // -B: key-tuple entries (not supported)
  unsigned hardlinks : 1;  // -H: recorded only
  unsigned key2path : 1;   // -K: pack mode only
  int32_t mode;            // 0 none, 1 extract, 2 pack, 3 list
  char newline;            // ends a link's line; '\r' is the progress form
  char **more;             // -a / -A names (line array)
  const char *prefix;      // printed before each listed path
  void *sent;              // unused here
  int32_t recurse;         // -l clears it; recorded only
  char **missing;          // unused here
  uint64_t todo;           // -b clears it; recorded only
  uint64_t done;           // file body bytes read so far
};

struct kvap_opts *opts;

int kvap_in(int extract);
int kvap_out(void);
int in_file(char *file, uint32_t todo, int extract);
int in_symlink(char *file, int pathlen, int extract);
int in_hardlink(char *file, int pathlen, int extract);
int in_bptuple(char *keys, char *datalen, int extract);
int mkfile(char *file);

namespace {

constexpr const char kOptString[] = "a;A;b;BefHiKlmopP;qr";
constexpr const char kHeaderPlain[] = "KVAP v 1.4";
constexpr const char kHeaderModes[] = "KVAP vm1.4";
constexpr int kHeaderLen = 10;
static_assert(sizeof kHeaderPlain - 1 == kHeaderLen);
static_assert(sizeof kHeaderModes - 1 == kHeaderLen);

constexpr int kLenField = 4;    // path length, or a marker
constexpr int kKindField = 10;  // kind-and-length
constexpr int kKindTag = 6;     // "SLNK00" / "HLNK00"
constexpr int kSumField = 10;
constexpr int kModeField = 3;
constexpr int kPathMax = 1023;  // paths and link bodies, in 1024-byte buffers
constexpr int kChunk = 4096;    // file bodies stream through this
constexpr int kSectionMarker = -7;

struct Marker {
  int code;
  const char *reason;
};
constexpr Marker kMarkers[] = {
    {-2, "lstat failed"},  {-3, "readlink failed"},   {-4, "open failed"},
    {-5, "file changed size"}, {-6, "QEL lookup failed"},
};

bool allowBadCrc = false;
// Cleared once openat2 turns out to be missing; lstat walks take over.
bool haveOpenat2 = true;
// Listing creates nothing, so the links that would stand in the way of
// later entries are remembered by name: -p then refuses the same entries
// that -i would. Normalised paths (no empty or "." components).
std::set<std::string> listedLinks;

// The path-length field read as scanf "%4d" would: blanks, a sign, digits,
// anything after them ignored; no digits gives 0, the end marker.
int scanLength(const char *f) {
  int i = 0;
  while (i < kLenField && (f[i] == ' ' || (f[i] >= '\t' && f[i] <= '\r'))) i++;
  bool neg = false;
  if (i < kLenField && (f[i] == '-' || f[i] == '+')) neg = f[i++] == '-';
  int v = 0;
  while (i < kLenField && f[i] >= '0' && f[i] <= '9') v = v * 10 + (f[i++] - '0');
  return neg ? -v : v;
}

// The other numeric fields are strict: leading blanks, then digits of
// `base` up to the end of the field, at most `max`. A sign, a field
// without digits, trailing junk or a value over `max` is refused rather
// than wrapped ("9999999999", "-000000001").
bool parseField(const char *f, int width, unsigned base, uint64_t max, uint64_t *out) {
  int i = 0;
  while (i < width && f[i] == ' ') i++;
  if (i == width) return false;
  uint64_t v = 0;
  for (; i < width; i++) {
    unsigned d = static_cast<unsigned char>(f[i]) - '0';
    if (d >= base) return false;
    v = v * base + d;
    if (v > max) return false;
  }
  *out = v;
  return true;
}

void progressLine(const char *file) {
  if (!opts->quiet) fprintf(stderr, "%s%s%c", opts->prefix, file, opts->newline);
  if (opts->echo) printf("%s\n", file);
}

// Small entries cost two reads: the path with its kind field, then the
// body with the fields after it and the next entry's length field. The
// bytes read past an entry never go beyond that length field, so a reader
// after the end marker still gets the rest of its input.
//
// The next length field when it came with the previous read: aheadN bytes
// of it (0 at the end of input), or -1 when nothing was read ahead.
char ahead[kLenField];
int aheadN = -1;

// Reads `n` bytes of the stream and then the next length field, if any.
// Returns how many of the `n` arrived; `buf` holds n + kLenField bytes.
int readPiece(char *buf, int n) {
  int got = readn(0, buf, n + kLenField);
  aheadN = got > n ? got - n : 0;
  memcpy(ahead, buf + n, static_cast<size_t>(aheadN));
  return got < n ? got : n;
}

// The fields after a body: `have` bytes of them arrived at `p`.
struct Trailer {
  const char *p;
  int have;
};

int trailerLen(bool withMode) { return kSumField + (withMode ? kModeField : 0); }

// Checks the checksum field against `sum`; a short field is reported at
// `site` with the context "chksum read".
bool checkSum(const char *file, uLong sum, const Trailer &t, int site, bool mayPass) {
  if (t.have < kSumField) {
    my_perror(ZV_MODULE, site, "chksum read");
    return false;
  }
  uint64_t stored;
  if (!parseField(t.p, kSumField, 10, UINT32_MAX, &stored)) {
    fprintf(stderr, "%s: bad checksum field in kvap\n", file);
    return false;
  }
  if (stored != sum && !mayPass) {
    fprintf(stderr, "Checksum mismatch %u:%u for %s\n", static_cast<unsigned>(sum),
            static_cast<unsigned>(stored), file);
    return false;
  }
  return true;
}

// Checks the mode field after the checksum; its value goes to *mode when
// that is wanted.
bool readMode(const char *file, const Trailer &t, int site, unsigned *mode) {
  if (t.have < kSumField + kModeField) {
    my_perror(ZV_MODULE, site, "mode read");
    return false;
  }
  uint64_t v;
  if (!parseField(t.p + kSumField, kModeField, 8, 0777, &v)) {
    fprintf(stderr, "%s: bad mode field in kvap\n", file);
    return false;
  }
  if (mode != nullptr) *mode = static_cast<unsigned>(v);
  return true;
}

// Why the stored path `p` of `len` bytes may not be used, or null.
const char *badPath(const char *p, int len) {
  if (static_cast<int>(strlen(p)) != len) return "NUL byte in path";
  if (len == 0) return "empty path";
  if (p[0] == '/') return "absolute path";
  std::string_view rest(p, static_cast<size_t>(len));
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return "\"..\" in path";
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return nullptr;
}

// Calls fn(prefix) for every parent directory of `path` (normalised, the
// deepest last); stops early and returns true when fn does.
template <typename Fn>
bool anyParent(const char *path, Fn fn) {
  std::string prefix;
  std::string_view rest(path);
  for (;;) {
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view comp = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
    if (comp.empty() || comp == ".") continue;
    if (!prefix.empty()) prefix += '/';
    prefix.append(comp);
    if (fn(prefix)) return true;
  }
}

std::string normalised(const char *path) {
  std::string out;
  std::string_view rest(path);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    if (!comp.empty() && comp != ".") {
      if (!out.empty()) out += '/';
      out.append(comp);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// True when an existing parent component of `path` is a symbolic link.
bool parentIsSymlinkOnDisk(const char *path) {
  return anyParent(path, [](const std::string &dir) {
    struct stat st;
    return lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  });
}

// True when an earlier entry of the listed archive made a parent of
// `path` a symbolic link.
bool parentIsListedLink(const char *path) {
  if (listedLinks.empty()) return false;
  return anyParent(path, [](const std::string &dir) { return listedLinks.count(dir) != 0; });
}

// Opens `path` below the working directory without following any
// symbolic link on the way; ELOOP when one is there.
int openBeneath(const char *path, int flags, mode_t mode) {
  if (haveOpenat2) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags);
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    haveOpenat2 = false;
  }
  if (parentIsSymlinkOnDisk(path)) {
    errno = ELOOP;
    return -1;
  }
  int fd = open(path, flags | O_NOFOLLOW, mode);
  // A link as the last component fails as ENOTDIR when a directory was
  // asked for; say what it is, as openat2 would.
  if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
    int saved = errno;
    errno = isSymlnk(path) == 1 ? ELOOP : saved;
  }
  return fd;
}

// The directory that holds `path`, opened safely, and the last component
// in *base. AT_FDCWD for a name without "/": nothing to close then.
int openParent(const char *path, const char **base) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    *base = path;
    return AT_FDCWD;
  }
  *base = slash + 1;
  char dir[kPathMax + 1];
  size_t n = static_cast<size_t>(slash - path);
  ZV_ASSERT(n < sizeof dir);
  memcpy(dir, path, n);
  dir[n] = '\0';
  return openBeneath(dir, O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
}

void closeParent(int fd) {
  if (fd != AT_FDCWD) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
}

// The directory of the last file created, opened without links on the
// way. Archives list a directory's files together, so most files are
// then created with one short lookup relative to it. The descriptor names
// the directory itself, so nothing done by path since can redirect it;
// only -f can remove a (then empty) directory, and that drops the cache.
struct DirCache {
  char dir[kPathMax + 1];
  int fd = -1;
} lastDir;

void dropDirCache() {
  if (lastDir.fd >= 0) close(lastDir.fd);
  lastDir.fd = -1;
}

// Creates `path` exclusively, as openBeneath would.
int createBeneath(const char *path, int flags, mode_t mode) {
  const char *slash = strrchr(path, '/');
  // O_EXCL never follows a link in the last component, and a name
  // without "/" has no other component.
  if (slash == nullptr) return openat(AT_FDCWD, path, flags | O_NOFOLLOW, mode);
  size_t n = static_cast<size_t>(slash - path);
  if (lastDir.fd < 0 || strncmp(lastDir.dir, path, n) != 0 || lastDir.dir[n] != '\0') {
    dropDirCache();
    const char *base;
    int dfd = openParent(path, &base);
    if (dfd < 0) return -1;
    memcpy(lastDir.dir, path, n);
    lastDir.dir[n] = '\0';
    lastDir.fd = dfd;
  }
  return openat(lastDir.fd, slash + 1, flags | O_NOFOLLOW, mode);
}

// Removes whatever is at `path` without going through a link: what -f
// clears, and what a failed entry made.
void removeBeneath(const char *path) {
  dropDirCache();
  const char *base;
  int dfd = openParent(path, &base);
  if (dfd < 0 && dfd != AT_FDCWD) return;
  if (unlinkat(dfd, base, 0) != 0 && (errno == EISDIR || errno == EPERM))
    unlinkat(dfd, base, AT_REMOVEDIR);
  closeParent(dfd);
}

void refuse(const char *file, const char *reason) {
  fprintf(stderr, "%s: %s refused\n", file, reason);
}

constexpr const char kThroughLink[] = "symbolic link in path";

// One attempt at making a symbolic link (src null: `target` is the text)
// or a hard link to `src` at `file`. -1 with errno on failure; ELOOP means
// a link in one of the parent paths.
int makeLink(const char *target, const char *src, const char *file) {
  const char *base;
  int dfd = openParent(file, &base);
  if (dfd < 0 && dfd != AT_FDCWD) return -1;
  int r;
  if (src == nullptr) {
    r = symlinkat(target, dfd, base);
  } else {
    const char *sbase;
    int sfd = openParent(src, &sbase);
    if (sfd < 0 && sfd != AT_FDCWD) {
      closeParent(dfd);
      return -1;
    }
    // No AT_SYMLINK_FOLLOW: a source that is a link is linked itself.
    r = linkat(sfd, sbase, dfd, base, 0);
    closeParent(sfd);
  }
  closeParent(dfd);
  return r;
}

// Creates a link entry as the format asks: on failure make the parents,
// with -f clear the path, and try once more. Returns false after
// reporting at `site` (or the refusal of a path through a link).
bool createLink(const char *target, const char *src, char *file, int site) {
  if (makeLink(target, src, file) == 0) return true;
  if (errno != ELOOP) {
    mkdirf(file);
    if (opts->force) removeBeneath(file);
    if (makeLink(target, src, file) == 0) return true;
  }
  if (errno == ELOOP) {
    if (src != nullptr && parentIsSymlinkOnDisk(src))
      fprintf(stderr, "%s: link source %s: %s refused\n", file, src, kThroughLink);
    else
      refuse(file, kThroughLink);
    return false;
  }
  my_perror(ZV_MODULE, site, file);
  return false;
}

// -A: every line of `file`, line ends removed, joins `more`. A file that
// cannot be read adds nothing.
void usage() {
  // The product's help command owns the text.
  int ignored = system("zv help -s kvap");
  (void)ignored;
  freeLines(opts->more, free);
  free(opts);
  opts = nullptr;
}

}  // namespace

int kvap_out(void) { return 0; }

int in_bptuple(char *, char *, int) {
  fputs("Unsupported.\n", stderr);
  return 1;
}

int mkfile(char *file) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  // The exclusive create doubles as the existence test: EEXIST here is
  // what a separate look would have found, at one system call less.
  int fd = createBeneath(file, kFlags, 0666);
  if (fd >= 0 || errno == EEXIST || errno == ELOOP) return fd;
  if (errno != EINVAL) {
    if (mkdirf(file) != 0) {
      int saved = errno;
      fputc('\n', stderr);
      errno = saved;
      my_perror(ZV_MODULE, 957, file);
    }
    if (errno != EINVAL) {
      fd = createBeneath(file, kFlags, 0666);
      if (fd >= 0 || errno != EINVAL) return fd;
    }
  }
  getMsg("reserved_name", file, "=", stderr);
  errno = EINVAL;
  return -1;
}

int in_file(char *file, uint32_t todo, int extract) {
  int fd = -1;
  bool comparing = false;
  if (extract) {
    fd = mkfile(file);
    if (fd < 0) {
      if (errno == ELOOP) {
        refuse(file, kThroughLink);
        return 1;
      }
      if (errno == EEXIST && size(file) == static_cast<off_t>(todo)) {
        comparing = true;
      } else {
        my_perror(ZV_MODULE, 802, file);
        return 1;
      }
    }
  }
  bool created = fd >= 0;
  const int tail = trailerLen(opts->doModes);
  static char buf[kChunk + kSumField + kModeField + kLenField];
  uLong sum = 0;
  unsigned mode = 0;
  Trailer t{};
  for (;;) {
    // The last piece of the body brings the fields after it along.
    bool last = todo <= kChunk;
    int want = last ? static_cast<int>(todo) : kChunk;
    int got = last ? readPiece(buf, want + tail) : readn(0, buf, want);
    if (got < want) {
      fprintf(stderr, "Premature EOF on %s\n", file);
      goto fail;
    }
    todo -= static_cast<uint32_t>(want);
    opts->done += static_cast<uint64_t>(want);
    sum = adler32(sum, reinterpret_cast<const Bytef *>(buf), static_cast<uInt>(want));
    if (created && want > 0 && writen(fd, buf, want) != want) {
      my_perror(ZV_MODULE, 822, file);
      goto fail;
    }
    if (last) {
      t = Trailer{buf + want, got - want};
      break;
    }
  }
  if (!checkSum(file, sum, t, 831, allowBadCrc)) goto fail;
  if (opts->doModes && !readMode(file, t, 843, &mode)) goto fail;
  if (comparing) {
    if (adler32_file(file) == sum) {
      if (!opts->quiet) fprintf(stderr, "%s existed but contents match, skipped.\n", file);
      return 0;
    }
    fprintf(stderr, "%s already exists.\n", file);
    return 1;
  }
  if (created) {
    // On the descriptor, before close: the name may have changed hands.
    fchmod(fd, opts->doModes ? (mode & 0777) : 0444);
    int r = close(fd);
    fd = -1;
    if (r != 0) {
      my_perror(ZV_MODULE, 822, file);
      removeBeneath(file);
      return 1;
    }
  }
  if (!opts->quiet && opts->newline != '\r') fprintf(stderr, "%s%s\n", opts->prefix, file);
  return 0;
fail:
  if (created) {
    close(fd);
    removeBeneath(file);
  }
  return 1;
}

int in_symlink(char *file, int pathlen, int extract) {
  if (pathlen == 0) {
    fputs("symlink with 0 length?\n", stderr);
    return 1;
  }
  ZV_ASSERT(pathlen > 0 && pathlen <= kPathMax);
  char buf[kPathMax + kSumField + kModeField + kLenField];
  const int tail = trailerLen(true);
  int got = readPiece(buf, pathlen + tail);
  if (got < pathlen) return 1;
  char target[kPathMax + 1];
  memcpy(target, buf, static_cast<size_t>(pathlen));
  target[pathlen] = '\0';
  if (static_cast<int>(strlen(target)) != pathlen) {
    refuse(file, "NUL byte in link target");
    return 1;
  }
  uLong sum = adler32(0, reinterpret_cast<const Bytef *>(target), static_cast<uInt>(pathlen));
  if (extract && !createLink(target, nullptr, file, 701)) return 1;
  Trailer t{buf + pathlen, got - pathlen};
  if (!checkSum(file, sum, t, 707, false) || !readMode(file, t, 717, nullptr)) {
    if (extract) removeBeneath(file);
    return 1;
  }
  if (!extract) listedLinks.insert(normalised(file));
  progressLine(file);
  return 0;
}

int in_hardlink(char *file, int pathlen, int extract) {
  ZV_ASSERT(pathlen > 0 && pathlen <= kPathMax);
  char buf[kPathMax + kSumField + kModeField + kLenField];
  const int tail = trailerLen(opts->doModes);
  int got = readPiece(buf, pathlen + tail);
  if (got < pathlen) return 1;
  char src[kPathMax + 1];
  memcpy(src, buf, static_cast<size_t>(pathlen));
  src[pathlen] = '\0';
  const char *why = badPath(src, pathlen);
  if (why == nullptr && !extract && parentIsListedLink(src)) why = kThroughLink;
  if (why != nullptr) {
    fprintf(stderr, "%s: link source %s: %s refused\n", file, src, why);
    return 1;
  }
  uLong sum = adler32(0, reinterpret_cast<const Bytef *>(src), static_cast<uInt>(pathlen));
  if (extract && !createLink(nullptr, src, file, 755)) return 1;
  Trailer t{buf + pathlen, got - pathlen};
  if (!checkSum(file, sum, t, 761, false) || (opts->doModes && !readMode(file, t, 772, nullptr))) {
    if (extract) removeBeneath(file);
    return 1;
  }
  progressLine(file);
  return 0;
}

int kvap_in(int extract) {
  const char *want = opts->doModes ? kHeaderModes : kHeaderPlain;
  char path[kPathMax + 1];
  char kind[kKindField + 1];
  // A section marker starts over at the header, without growing anything.
  for (;;) {
    char header[kHeaderLen + kLenField];
    if (readPiece(header, kHeaderLen) < kHeaderLen) {
      my_perror(ZV_MODULE, 521, "read");
      return 1;
    }
    if (memcmp(header, want, kHeaderLen) != 0) {
      char shown[kHeaderLen + 1];
      memcpy(shown, header, kHeaderLen);
      shown[kHeaderLen] = '\0';
      fprintf(stderr, "Version mismatch [%s]<>[%s]\n", shown, want);
      return 1;
    }
    for (;;) {
      char lenf[kLenField + 1];
      int got;
      if (aheadN >= 0) {
        got = aheadN;
        memcpy(lenf, ahead, static_cast<size_t>(got));
        aheadN = -1;
      } else {
        got = readn(0, lenf, kLenField);
      }
      if (got == 0) return 0;
      if (got < kLenField) {
        my_perror(ZV_MODULE, 533, "read");
        return 1;
      }
      lenf[kLenField] = '\0';
      int len = scanLength(lenf);
      if (len == kSectionMarker) break;
      bool progress = opts->newline == '\r' && !opts->quiet;
      if (len < 0) {
        if (progress) fputc('\n', stderr);
        const char *reason = nullptr;
        for (const Marker &m : kMarkers)
          if (m.code == len) reason = m.reason;
        if (reason != nullptr)
          fprintf(stderr, "Incomplete archive: %s\n", reason);
        else
          fprintf(stderr, "Incomplete archive: unknown error %d\n", -len);
      }
      if (len <= 0) {
        if (progress) fputc('\n', stderr);
        return -len;
      }
      if (len > kPathMax) {
        fputs("Bad length in kvap\n", stderr);
        return 1;
      }
      // The path and the kind field that follows it, in one read.
      char pk[kPathMax + kKindField];
      got = readn(0, pk, len + kKindField);
      if (got < len) {
        my_perror(ZV_MODULE, 577, "read");
        return 1;
      }
      if (got < len + kKindField) {
        my_perror(ZV_MODULE, 583, "read");
        return 1;
      }
      memcpy(path, pk, static_cast<size_t>(len));
      path[len] = '\0';
      memcpy(kind, pk + len, kKindField);
      kind[kKindField] = '\0';
      if (opts->bp_tuple) return in_bptuple(path, kind, extract);

      const char *why = badPath(path, len);
      if (why == nullptr && !extract && parentIsListedLink(path)) why = kThroughLink;
      if (why != nullptr) {
        refuse(path, why);
        return 1;
      }
      bool slnk = memcmp(kind, "SLNK00", kKindTag) == 0;
      bool hlnk = !slnk && memcmp(kind, "HLNK00", kKindTag) == 0;
      uint64_t n;
      int r;
      if (slnk || hlnk) {
        constexpr int kLinkDigits = kKindField - kKindTag;
        if (!parseField(kind + kKindTag, kLinkDigits, 10, 9999, &n) || n > kPathMax ||
            (hlnk && n == 0)) {
          fprintf(stderr, "%s: bad link length in kvap\n", path);
          return 1;
        }
        r = slnk ? in_symlink(path, static_cast<int>(n), extract)
                 : in_hardlink(path, static_cast<int>(n), extract);
      } else {
        if (!parseField(kind, kKindField, 10, UINT32_MAX, &n)) {
          fprintf(stderr, "%s: bad file length in kvap\n", path);
          return 1;
        }
        r = in_file(path, static_cast<uint32_t>(n), extract);
      }
      if (r != 0) return 1;
    }
  }
}

int main(int ac, char **av) {
  opts = static_cast<struct kvap_opts *>(calloc(1, sizeof *opts));
  ZV_ASSERT(opts != nullptr);
  opts->newline = '\n';
  opts->recurse = 1;
  opts->prefix = "";

  bool bad = false;
  int c;
  while (!bad && (c = mygetopt(ac, av, kOptString)) != -1) {
    switch (c) {
      case 'i':
      case 'o':
      case 'p':
        if (opts->mode != 0) bad = true;
        opts->mode = c == 'i' ? 1 : c == 'o' ? 2 : 3;
        break;
      case 'm': opts->doModes = 1; break;
      case 'q': opts->quiet = 1; break;
      case 'e': opts->echo = 1; break;
      case 'f': opts->force = 1; break;
      case 'r': opts->newline = '\r'; break;
      case 'P': opts->prefix = myoptarg; break;
      case 'B': opts->bp_tuple = 1; break;
      case 'K': opts->key2path = 1; break;
      case 'H': opts->hardlinks = 1; break;
      case 'a': opts->more = addLine(opts->more, strdup(myoptarg)); break;
      case 'A': opts->more = file2Lines(opts->more, myoptarg); break;
      case 'b': opts->todo = 0; break;
      case 'l': opts->recurse = 0; break;
      default: bad = true; break;
    }
  }
  if (bad) {
    usage();
    return 1;
  }
  if (getenv("ZV_NO_KVAP_PREFIX") != nullptr) opts->prefix = "";
  if (getenv("_ZV_VIA_REMOTE") != nullptr && !opts->bp_tuple && !opts->key2path) {
    fputs("Remote is limited to keys.\n", stderr);
    return 1;
  }
  allowBadCrc = getenv("_ZV_ALLOW_BAD_CRC") != nullptr;
  if (myoptind < ac && strcmp(av[myoptind], "-") == 0) myoptind++;
  if (myoptind < ac || ((nLines(opts->more) > 0 || opts->key2path) && opts->mode != 2)) {
    usage();
    return 1;
  }
  switch (opts->mode) {
    case 1: return kvap_in(1);
    case 2: return kvap_out();
    case 3: return kvap_in(0);
  }
  usage();
  return 1;
}
