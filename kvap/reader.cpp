// The reading loop and the entry handlers: parse and verify each entry of
// the stream, then hand it to the target. Listing and extracting run this
// same code; only the target differs.
#define ZV_MODULE "../kvap"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "kvap/checksum.h"
#include "kvap/kvap.h"
#include "kvap/report.h"
#include "kvap/stream.h"
#include "kvap/target.h"
#include "utils/internal/check.h"
#include "utils/utils.h"

namespace kvap {
namespace {

constexpr char kHeaderPlain[] = "KVAP v 1.4";
constexpr char kHeaderModes[] = "KVAP vm1.4";
static_assert(sizeof kHeaderPlain - 1 == kHeaderLen);
static_assert(sizeof kHeaderModes - 1 == kHeaderLen);
constexpr char kSymlinkTag[] = "SLNK00";
constexpr char kHardlinkTag[] = "HLNK00";
static_assert(sizeof kSymlinkTag - 1 == kKindTag && sizeof kHardlinkTag - 1 == kKindTag);
constexpr int kSectionMarker = -7;
constexpr int kLinkDigits = kKindField - kKindTag;

struct Marker {
  int code;
  const char *reason;
};
constexpr Marker kMarkers[] = {
    {-2, "lstat failed"},      {-3, "readlink failed"},   {-4, "open failed"},
    {-5, "file changed size"}, {-6, "QEL lookup failed"},
};

// One run of the reader: what the entry handlers share.
struct Run {
  kvap_opts *o;
  Stream *in;
  Target *to;
  bool extract;
  int echoErrno = 0;  // the first failed write of the -e echo
};

// The path-length field read as scanf "%4d" would: blanks, a sign, digits,
// anything after them ignored. A field without digits is refused (false):
// read as the end marker, a damaged archive would pass for a complete one.
bool scanLength(const char *f, int *out) {
  int i = 0;
  while (i < kLenField && (f[i] == ' ' || (f[i] >= '\t' && f[i] <= '\r'))) i++;
  bool neg = false;
  if (i < kLenField && (f[i] == '-' || f[i] == '+')) neg = f[i++] == '-';
  int v = 0, digits = 0;
  for (; i < kLenField && f[i] >= '0' && f[i] <= '9'; i++, digits++) v = v * 10 + (f[i] - '0');
  *out = neg ? -v : v;
  return digits > 0;
}

// A length in a kind field, read as scanf "%u" over `width` bytes would:
// blanks, then digits, anything after them ignored. A sign, no digits or
// a value over `max` is refused rather than wrapped.
bool scanCount(const char *f, int width, uint64_t max, uint64_t *out) {
  int i = 0;
  while (i < width && (f[i] == ' ' || (f[i] >= '\t' && f[i] <= '\r'))) i++;
  uint64_t v = 0;
  int digits = 0;
  for (; i < width && f[i] >= '0' && f[i] <= '9'; i++, digits++) {
    v = v * 10 + static_cast<unsigned>(f[i] - '0');
    if (v > max) return false;
  }
  if (digits == 0) return false;
  *out = v;
  return true;
}

// The checksum and mode fields are strict: leading blanks, then digits
// of `base` up to the end of the field, at most `max`.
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

void refuse(std::string_view file, const char *reason) {
  fprintf(stderr, "%s: %s refused\n", shown(file).text, reason);
}

constexpr char kThroughLink[] = "symbolic link in path";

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

// The fields after a body: `have` bytes of them arrived at `p`.
struct Trailer {
  const char *p;
  int have;
};

// Checks the checksum field against `sum`; a short field is reported at
// `site` with the context "chksum read".
bool checkSum(Run &r, const char *file, uint32_t sum, const Trailer &t, int site, bool mayPass) {
  if (t.have < kSumField) {
    shortRead(site, "chksum read", r.in->atEnd());
    return false;
  }
  uint64_t stored;
  if (!parseField(t.p, kSumField, 10, UINT32_MAX, &stored)) {
    fprintf(stderr, "%s: bad checksum field in kvap\n", shown(file).text);
    return false;
  }
  if (stored != sum && !mayPass) {
    fprintf(stderr, "Checksum mismatch %u:%u for %s\n", sum, static_cast<unsigned>(stored),
            shown(file).text);
    return false;
  }
  return true;
}

// Checks the mode field after the checksum; its value goes to *mode when
// that is wanted.
bool readMode(Run &r, const char *file, const Trailer &t, int site, unsigned *mode) {
  if (t.have < kSumField + kModeField) {
    shortRead(site, "mode read", r.in->atEnd());
    return false;
  }
  uint64_t v;
  if (!parseField(t.p + kSumField, kModeField, 8, 0777, &v)) {
    fprintf(stderr, "%s: bad mode field in kvap\n", shown(file).text);
    return false;
  }
  if (mode != nullptr) *mode = static_cast<unsigned>(v);
  return true;
}

void linkDone(Run &r, const char *file) {
  Shown s = shown(file);
  if (!r.o->quiet) fprintf(stderr, "%s%s%c", r.o->prefix, s.text, r.o->newline);
  if (r.o->echo && r.echoErrno == 0 && printf("%s\n", s.text) < 0) r.echoErrno = errno ? errno : EIO;
}

int in_file(Run &r, const char *file, uint32_t todo) {
  FileSlot slot;
  switch (r.to->startFile(file, todo, &slot)) {
    case FileStart::New:
    case FileStart::Compare:
      break;
    case FileStart::LinkInPath:
      refuse(file, kThroughLink);
      return 1;
    case FileStart::NoParents: {
      // In the progress form the line before ends with a carriage return.
      int saved = errno;
      if (r.o->newline == '\r' && !r.o->quiet) fputc('\n', stderr);
      errno = saved;
      my_perror(ZV_MODULE, 957, shown(file).text);
      return 1;
    }
    case FileStart::AlreadyExists:
      fprintf(stderr, "%s already exists.\n", shown(file).text);
      return 1;
    case FileStart::Failed:
      my_perror(ZV_MODULE, 802, shown(file).text);
      return 1;
  }
  const bool comparing = slot.cmpFd >= 0;
  const int tail = kSumField + (r.o->doModes ? kModeField : 0);
  uint32_t sum = 0;
  unsigned mode = 0;
  Trailer t{};
  while (todo > 0) {
    int n = r.in->bodyPiece(todo, tail);
    if (n == 0) {
      if (r.in->atEnd() || errno == 0)
        fprintf(stderr, "Premature EOF on %s\n", shown(file).text);
      else
        my_perror(ZV_MODULE, 812, shown(file).text);
      goto fail;
    }
    const char *p = r.in->data();
    sum = checksum(sum, p, static_cast<size_t>(n));
    r.o->done += static_cast<uint64_t>(n);
    if (r.to->body(&slot, p, n) != 0) {
      my_perror(ZV_MODULE, 822, shown(file).text);
      goto fail;
    }
    todo -= static_cast<uint32_t>(n);
  }
  t = Trailer{r.in->fieldData(), r.in->fields(tail)};
  if (!checkSum(r, file, sum, t, 831, r.o->allowBadCrc)) goto fail;
  if (r.o->doModes && !readMode(r, file, t, 843, &mode)) goto fail;
  if (comparing) {
    r.to->finishFile(&slot, 0);
    if (!slot.differs) {
      if (!r.o->quiet) fprintf(stderr, "%s existed but contents match, skipped.\n", shown(file).text);
      return 0;
    }
    fprintf(stderr, "%s already exists.\n", shown(file).text);
    return 1;
  }
  if (r.to->finishFile(&slot, r.o->doModes ? (mode & 0777) : 0444) != 0) {
    my_perror(ZV_MODULE, 822, shown(file).text);
    goto fail;
  }
  if (!r.o->quiet && r.o->newline != '\r') fprintf(stderr, "%s%s\n", r.o->prefix, shown(file).text);
  return 0;
fail:
  r.to->abortFile(&slot);
  return 1;
}

// Reads a link entry's body and the fields after it into `body` (NUL
// terminated) and checks them; mode field as `withMode` says.
bool linkBody(Run &r, const char *file, int len, bool withMode, int sumSite, int modeSite,
              char *body) {
  int got = r.in->fill(len + kSumField + (withMode ? kModeField : 0), true);
  if (got < len) {
    if (r.in->atEnd() || errno == 0)
      fprintf(stderr, "Premature EOF on %s\n", shown(file).text);
    else
      my_perror(ZV_MODULE, 812, shown(file).text);
    return false;
  }
  const char *p = r.in->data();
  memcpy(body, p, static_cast<size_t>(len));
  body[len] = '\0';
  uint32_t sum = checksum(0, body, static_cast<size_t>(len));
  Trailer t{p + len, got - len};
  if (!checkSum(r, file, sum, t, sumSite, false)) return false;
  return !withMode || readMode(r, file, t, modeSite, nullptr);
}

int in_symlink(Run &r, const char *file, int pathlen) {
  if (pathlen == 0) {
    fputs("symlink with 0 length?\n", stderr);
    return 1;
  }
  ZV_ASSERT(pathlen > 0 && pathlen <= kPathMax);
  char target[kPathMax + 1];
  // Verified before anything is made: a bad entry leaves nothing behind.
  if (!linkBody(r, file, pathlen, true, 707, 717, target)) return 1;
  if (static_cast<int>(strlen(target)) != pathlen) {
    refuse(std::string_view(file), "NUL byte in link target");
    return 1;
  }
  switch (r.to->symlink(target, file)) {
    case LinkMade::Ok:
      break;
    case LinkMade::LinkInPath:
    case LinkMade::LinkInSource:
      refuse(file, kThroughLink);
      return 1;
    case LinkMade::Failed:
      my_perror(ZV_MODULE, 701, shown(file).text);
      return 1;
  }
  linkDone(r, file);
  return 0;
}

int in_hardlink(Run &r, const char *file, int pathlen) {
  ZV_ASSERT(pathlen > 0 && pathlen <= kPathMax);
  char src[kPathMax + 1];
  if (!linkBody(r, file, pathlen, r.o->doModes, 761, 772, src)) return 1;
  const char *why = badPath(src, pathlen);
  if (why != nullptr) {
    fprintf(stderr, "%s: link source %s: %s refused\n", shown(file).text,
            shown(std::string_view(src, static_cast<size_t>(pathlen))).text, why);
    return 1;
  }
  switch (r.to->hardlink(src, file)) {
    case LinkMade::Ok:
      break;
    case LinkMade::LinkInSource:
      fprintf(stderr, "%s: link source %s: %s refused\n", shown(file).text, shown(src).text,
              kThroughLink);
      return 1;
    case LinkMade::LinkInPath:
      refuse(file, kThroughLink);
      return 1;
    case LinkMade::Failed:
      my_perror(ZV_MODULE, 755, shown(file).text);
      return 1;
  }
  linkDone(r, file);
  return 0;
}

int in_bptuple(Run &, const char *, const char *) {
  fputs("Unsupported.\n", stderr);
  return 1;
}

// An error marker's code as an exit status: the operating system keeps
// only 8 bits, and a code whose low bits are 0 must not read as success.
int markerStatus(int code) { return code <= 255 ? code : 1; }

int readArchive(Run &r) {
  const char *want = r.o->doModes ? kHeaderModes : kHeaderPlain;
  const bool progress = r.o->newline == '\r' && !r.o->quiet;
  char path[kPathMax + 1];
  char kind[kKindField + 1];
  // A section marker starts over at the header, without growing anything.
  for (;;) {
    if (r.in->fill(kHeaderLen, true) < kHeaderLen) {
      shortRead(521, "read", r.in->atEnd());
      return 1;
    }
    if (memcmp(r.in->data(), want, kHeaderLen) != 0) {
      char got[kHeaderLen + 1];
      memcpy(got, r.in->data(), kHeaderLen);
      got[kHeaderLen] = '\0';
      fprintf(stderr, "Version mismatch [%s]<>[%s]\n", shown(got).text, want);
      return 1;
    }
    for (;;) {
      char lenf[kLenField + 1];
      int got = r.in->lengthField(lenf);
      if (got == 0 && r.in->atEnd()) {
        if (progress) fputc('\n', stderr);
        return 0;
      }
      if (got < kLenField) {
        shortRead(533, "read", r.in->atEnd());
        return 1;
      }
      lenf[kLenField] = '\0';
      int len;
      if (!scanLength(lenf, &len)) {
        fputs("Bad length in kvap\n", stderr);
        return 1;
      }
      if (len == kSectionMarker) break;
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
        // The end marker ends the progress line; an error marker's
        // message already did.
        if (progress && len == 0) fputc('\n', stderr);
        return len == 0 ? 0 : markerStatus(-len);
      }
      if (len > kPathMax) {
        fputs("Bad length in kvap\n", stderr);
        return 1;
      }
      // The path and the kind field after it, in one read.
      got = r.in->fill(len + kKindField, false);
      if (got < len) {
        shortRead(577, "read", r.in->atEnd());
        return 1;
      }
      if (got < len + kKindField) {
        shortRead(583, "read", r.in->atEnd());
        return 1;
      }
      memcpy(path, r.in->data(), static_cast<size_t>(len));
      path[len] = '\0';
      memcpy(kind, r.in->data() + len, kKindField);
      kind[kKindField] = '\0';
      if (r.o->bp_tuple) return in_bptuple(r, path, kind);

      const char *why = badPath(path, len);
      if (why != nullptr) {
        refuse(std::string_view(path, static_cast<size_t>(len)), why);
        return 1;
      }
      bool slnk = memcmp(kind, kSymlinkTag, kKindTag) == 0;
      bool hlnk = !slnk && memcmp(kind, kHardlinkTag, kKindTag) == 0;
      uint64_t n;
      int res;
      if (slnk || hlnk) {
        if (!scanCount(kind + kKindTag, kLinkDigits, 9999, &n) || n > kPathMax || (hlnk && n == 0)) {
          fprintf(stderr, "%s: bad link length in kvap\n", shown(path).text);
          return 1;
        }
        res = slnk ? in_symlink(r, path, static_cast<int>(n)) : in_hardlink(r, path, static_cast<int>(n));
      } else {
        if (!scanCount(kind, kKindField, UINT32_MAX, &n)) {
          fprintf(stderr, "%s: bad file length in kvap\n", shown(path).text);
          return 1;
        }
        res = in_file(r, path, static_cast<uint32_t>(n));
      }
      if (res != 0) return 1;
    }
  }
}

}  // namespace
}  // namespace kvap

int kvap_in(struct kvap_opts *o, int fd, int extract) noexcept {
  using namespace kvap;
  std::unique_ptr<Target> to = extract ? diskTarget(o->force) : listTarget(o->force);
  if (!to) {
    my_perror(ZV_MODULE, 510, extract ? "the extraction directory" : "memory");
    return 1;
  }
  return kvap::readWith(o, fd, *to, extract != 0);
}

int kvap::readWith(struct kvap_opts *o, int fd, Target &to, bool extract) noexcept {
  std::unique_ptr<Stream> in(new (std::nothrow) Stream(fd));
  if (!in) {
    errno = ENOMEM;
    my_perror(ZV_MODULE, 510, "memory");
    return 1;
  }
  Run r{o, in.get(), &to, extract};
  int status = readArchive(r);
  // The listing is standard error's: a lost line is a failed run, though
  // there is nowhere left to say so.
  if (ferror(stderr) && status == 0) status = 1;
  if (o->echo) {
    // The echo is the one output: a lost line is a failure.
    if (fflush(stdout) != 0 && r.echoErrno == 0) r.echoErrno = errno ? errno : EIO;
    if (ferror(stdout) && r.echoErrno == 0) r.echoErrno = EIO;
    if (r.echoErrno != 0) {
      errno = r.echoErrno;
      my_perror(ZV_MODULE, 990, "standard output");
      clearerr(stdout);
      if (status == 0) status = 1;
    }
  }
  return status;
}

int kvap_out(void) noexcept { return 0; }
