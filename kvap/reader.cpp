// The reading loop and the entry handlers: parse and verify each entry of
// the stream, then hand it to the target. Listing and extracting run this
// same code; only the target differs.
#define ZV_MODULE "../kvap"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "kvap/checksum.h"
#include "kvap/format.h"
#include "kvap/kvap.h"
#include "kvap/reader.h"
#include "kvap/report.h"
#include "kvap/stream.h"
#include "kvap/target.h"
#include "utils/internal/check.h"
#include "utils/utils.h"

namespace kvap {
namespace {

// One reading of an archive: what the entry handlers share.
struct Reading {
  kvap_opts *o;
  Stream *in;
  Target *to;
  bool extract;
  Sink *say;
  int echoErrno = 0;  // the first failed write of the -e echo
};

// One message of the run, formatted for its sink. Every message is a line
// or two shown names long at most, so the buffer always holds it.
[[gnu::format(printf, 3, 4)]] void tell(Reading &r, Sink::Kind kind, const char *fmt, ...) noexcept {
  int saved = errno;
  char text[3 * sizeof(Shown)];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  ZV_ASSERT(n >= 0 && static_cast<size_t>(n) < sizeof text);
  r.say->say(kind, std::string_view(text, static_cast<size_t>(n)));
  errno = saved;
}

// A failed system call, in my_perror's form: "../kvap:SITE: WHAT: reason".
void sysFailed(Reading &r, int site, const char *what) noexcept {
  int saved = errno;
  const char *why = saved != 0 ? strerror(saved) : "failed (no system error code)";
  tell(r, Sink::Kind::Error, "%s:%d: %s: %s\n", ZV_MODULE, site, what, why);
}

// A read that came short at `site`: the system's reason, or "unexpected
// end of input" when the input simply ended.
void shortRead(Reading &r, int site, const char *what) noexcept {
  if (r.in->atEnd() || errno == 0)
    tell(r, Sink::Kind::Error, "%s:%d: %s: unexpected end of input\n", ZV_MODULE, site, what);
  else
    sysFailed(r, site, what);
}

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

void refuse(Reading &r, std::string_view file, const char *reason) {
  tell(r, Sink::Kind::Error, "%s: %s refused\n", shown(file).text, reason);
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
bool checkSum(Reading &r, const char *file, uint32_t sum, const Trailer &t, int site, bool mayPass) {
  if (t.have < kSumField) {
    shortRead(r, site, "chksum read");
    return false;
  }
  uint64_t stored;
  if (!parseField(t.p, kSumField, 10, UINT32_MAX, &stored)) {
    tell(r, Sink::Kind::Error, "%s: bad checksum field in kvap\n", shown(file).text);
    return false;
  }
  if (stored != sum && !mayPass) {
    tell(r, Sink::Kind::Error, "Checksum mismatch %u:%u for %s\n", sum, static_cast<unsigned>(stored),
            shown(file).text);
    return false;
  }
  return true;
}

// Checks the mode field after the checksum; its value goes to *mode when
// that is wanted.
bool readMode(Reading &r, const char *file, const Trailer &t, int site, unsigned *mode) {
  if (t.have < kSumField + kModeField) {
    shortRead(r, site, "mode read");
    return false;
  }
  uint64_t v;
  if (!parseField(t.p + kSumField, kModeField, 8, 0777, &v)) {
    tell(r, Sink::Kind::Error, "%s: bad mode field in kvap\n", shown(file).text);
    return false;
  }
  if (mode != nullptr) *mode = static_cast<unsigned>(v);
  return true;
}

void linkDone(Reading &r, const char *file) {
  Shown s = shown(file);
  if (!r.o->quiet) tell(r, Sink::Kind::Entry, "%s%s%c", r.o->prefix, s.text, r.o->newline);
  if (r.o->echo && r.echoErrno == 0 && printf("%s\n", s.text) < 0) r.echoErrno = errno ? errno : EIO;
}

int in_file(Reading &r, const char *file, uint32_t todo) {
  FileSlot slot;
  switch (r.to->startFile(file, todo, &slot)) {
    case FileStart::New:
    case FileStart::Compare:
      break;
    case FileStart::LinkInPath:
      refuse(r, file, kThroughLink);
      return 1;
    case FileStart::NoParents:
      // In the progress form the line before ends with a carriage return.
      if (r.o->newline == '\r' && !r.o->quiet) tell(r, Sink::Kind::Entry, "\n");
      sysFailed(r, 957, shown(file).text);
      return 1;
    case FileStart::AlreadyExists:
      tell(r, Sink::Kind::Error, "%s already exists.\n", shown(file).text);
      return 1;
    case FileStart::Failed:
      sysFailed(r, 802, shown(file).text);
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
        tell(r, Sink::Kind::Error, "Premature EOF on %s\n", shown(file).text);
      else
        sysFailed(r, 812, shown(file).text);
      goto fail;
    }
    const char *p = r.in->data();
    sum = checksum(sum, p, static_cast<size_t>(n));
    r.o->done += static_cast<uint64_t>(n);
    if (r.to->body(&slot, p, n) != 0) {
      sysFailed(r, 822, shown(file).text);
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
      if (!r.o->quiet) tell(r, Sink::Kind::Entry, "%s existed but contents match, skipped.\n", shown(file).text);
      return 0;
    }
    tell(r, Sink::Kind::Error, "%s already exists.\n", shown(file).text);
    return 1;
  }
  if (r.to->finishFile(&slot, r.o->doModes ? (mode & 0777) : 0444) != 0) {
    sysFailed(r, 822, shown(file).text);
    goto fail;
  }
  if (!r.o->quiet && r.o->newline != '\r') tell(r, Sink::Kind::Entry, "%s%s\n", r.o->prefix, shown(file).text);
  return 0;
fail:
  r.to->abortFile(&slot);
  return 1;
}

// Reads a link entry's body and the fields after it into `body` (NUL
// terminated) and checks them; mode field as `withMode` says.
bool linkBody(Reading &r, const char *file, int len, bool withMode, int sumSite, int modeSite,
              char *body) {
  int got = r.in->fill(len + kSumField + (withMode ? kModeField : 0), true);
  if (got < len) {
    if (r.in->atEnd() || errno == 0)
      tell(r, Sink::Kind::Error, "Premature EOF on %s\n", shown(file).text);
    else
      sysFailed(r, 812, shown(file).text);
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

int in_symlink(Reading &r, const char *file, int pathlen) {
  if (pathlen == 0) {
    tell(r, Sink::Kind::Error, "symlink with 0 length?\n");
    return 1;
  }
  ZV_ASSERT(pathlen > 0 && pathlen <= kLinkMax);
  char target[kLinkMax + 1];
  // Verified before anything is made: a bad entry leaves nothing behind.
  if (!linkBody(r, file, pathlen, true, 707, 717, target)) return 1;
  if (static_cast<int>(strlen(target)) != pathlen) {
    refuse(r, std::string_view(file), "NUL byte in link target");
    return 1;
  }
  switch (r.to->symlink(target, file)) {
    case LinkMade::Ok:
      break;
    case LinkMade::LinkInPath:
    case LinkMade::LinkInSource:
      refuse(r, file, kThroughLink);
      return 1;
    case LinkMade::Failed:
      sysFailed(r, 701, shown(file).text);
      return 1;
  }
  linkDone(r, file);
  return 0;
}

int in_hardlink(Reading &r, const char *file, int pathlen) {
  ZV_ASSERT(pathlen > 0 && pathlen <= kLinkMax);
  char src[kLinkMax + 1];
  if (!linkBody(r, file, pathlen, r.o->doModes, 761, 772, src)) return 1;
  const char *why = badPath(src, pathlen);
  if (why != nullptr) {
    tell(r, Sink::Kind::Error, "%s: link source %s: %s refused\n", shown(file).text,
         shown(std::string_view(src, static_cast<size_t>(pathlen))).text, why);
    return 1;
  }
  switch (r.to->hardlink(src, file)) {
    case LinkMade::Ok:
      break;
    case LinkMade::LinkInSource:
      tell(r, Sink::Kind::Error, "%s: link source %s: %s refused\n", shown(file).text, shown(src).text,
           kThroughLink);
      return 1;
    case LinkMade::LinkInPath:
      refuse(r, file, kThroughLink);
      return 1;
    case LinkMade::Failed:
      sysFailed(r, 755, shown(file).text);
      return 1;
  }
  linkDone(r, file);
  return 0;
}

int in_bptuple(Reading &r, const char *, const char *) {
  tell(r, Sink::Kind::Error, "Unsupported.\n");
  return 1;
}

// An error marker's code as an exit status: the operating system keeps
// only 8 bits, and a code whose low bits are 0 must not read as success.
int markerStatus(int code) { return code <= 255 ? code : 1; }

int readArchive(Reading &r) {
  const char *want = (r.o->doModes ? kHeaderModes : kHeaderPlain).data();
  const bool progress = r.o->newline == '\r' && !r.o->quiet;
  char path[kPathMax + 1];
  char kind[kKindField + 1];
  // A section marker starts over at the header, without growing anything.
  for (;;) {
    if (r.in->fill(kHeaderLen, true) < kHeaderLen) {
      shortRead(r, 521, "read");
      return 1;
    }
    if (memcmp(r.in->data(), want, kHeaderLen) != 0) {
      char got[kHeaderLen + 1];
      memcpy(got, r.in->data(), kHeaderLen);
      got[kHeaderLen] = '\0';
      tell(r, Sink::Kind::Error, "Version mismatch [%s]<>[%s]\n", shown(got).text, want);
      return 1;
    }
    for (;;) {
      char lenf[kLenField + 1];
      int got = r.in->lengthField(lenf);
      if (got == 0 && r.in->atEnd()) {
        if (progress) tell(r, Sink::Kind::Entry, "\n");
        return 0;
      }
      if (got < kLenField) {
        shortRead(r, 533, "read");
        return 1;
      }
      lenf[kLenField] = '\0';
      int len;
      if (!scanLength(lenf, &len)) {
        tell(r, Sink::Kind::Error, "Bad length in kvap\n");
        return 1;
      }
      if (len == kSectionMarker) break;
      if (len < 0) {
        if (progress) tell(r, Sink::Kind::Entry, "\n");
        const char *reason = nullptr;
        for (const Stop &s : kStops)
          if (s.code == len) reason = s.reason;
        if (reason != nullptr)
          tell(r, Sink::Kind::Error, "Incomplete archive: %s\n", reason);
        else
          tell(r, Sink::Kind::Error, "Incomplete archive: unknown error %d\n", -len);
      }
      if (len <= 0) {
        // The end marker ends the progress line; an error marker's
        // message already did.
        if (progress && len == 0) tell(r, Sink::Kind::Entry, "\n");
        return len == 0 ? 0 : markerStatus(-len);
      }
      if (len > kPathMax) {
        tell(r, Sink::Kind::Error, "Bad length in kvap\n");
        return 1;
      }
      // The path and the kind field after it, in one read.
      got = r.in->fill(len + kKindField, false);
      if (got < len) {
        shortRead(r, 577, "read");
        return 1;
      }
      if (got < len + kKindField) {
        shortRead(r, 583, "read");
        return 1;
      }
      memcpy(path, r.in->data(), static_cast<size_t>(len));
      path[len] = '\0';
      memcpy(kind, r.in->data() + len, kKindField);
      kind[kKindField] = '\0';
      if (r.o->bp_tuple) return in_bptuple(r, path, kind);

      const char *why = badPath(path, len);
      if (why != nullptr) {
        refuse(r, std::string_view(path, static_cast<size_t>(len)), why);
        return 1;
      }
      bool slnk = memcmp(kind, kSymlinkTag.data(), kKindTag) == 0;
      bool hlnk = !slnk && memcmp(kind, kHardlinkTag.data(), kKindTag) == 0;
      uint64_t n;
      int res;
      if (slnk || hlnk) {
        if (!scanCount(kind + kKindTag, kLinkDigits, 9999, &n) || n > kLinkMax || (hlnk && n == 0)) {
          tell(r, Sink::Kind::Error, "%s: bad link length in kvap\n", shown(path).text);
          return 1;
        }
        res = slnk ? in_symlink(r, path, static_cast<int>(n)) : in_hardlink(r, path, static_cast<int>(n));
      } else {
        if (!scanCount(kind, kKindField, kFileMax, &n)) {
          tell(r, Sink::Kind::Error, "%s: bad file length in kvap\n", shown(path).text);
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
  StderrSink toStderr;
  return readWith(o, fd, *to, extract != 0, toStderr);
}

int kvap::readWith(struct kvap_opts *o, int fd, Target &to, bool extract) noexcept {
  StderrSink toStderr;
  return readWith(o, fd, to, extract, toStderr);
}

int kvap::readWith(struct kvap_opts *o, int fd, Target &to, bool extract, Sink &say) noexcept {
  std::unique_ptr<Stream> in(new (std::nothrow) Stream(fd));
  Reading r{o, in.get(), &to, extract, &say};
  if (!in) {
    errno = ENOMEM;
    sysFailed(r, 510, "memory");
    return 1;
  }
  int status = readArchive(r);
  // A lost line of the listing is a failed run, though there may be
  // nowhere left to say so.
  if (say.lost() && status == 0) status = 1;
  if (o->echo) {
    // The echo is the one output: a lost line is a failure.
    if (fflush(stdout) != 0 && r.echoErrno == 0) r.echoErrno = errno ? errno : EIO;
    if (ferror(stdout) && r.echoErrno == 0) r.echoErrno = EIO;
    if (r.echoErrno != 0) {
      errno = r.echoErrno;
      sysFailed(r, 990, "standard output");
      clearerr(stdout);
      if (status == 0) status = 1;
    }
  }
  return status;
}

int kvap_out(void) noexcept { return 0; }
