// Inspection answers what the installer would do with an installer: the
// payload is read by kvap's own reader and judged by the rules kvap's disk
// target applies when the installer unpacks it (a name given twice, a file
// below a file, zorvane itself a file are refused), and the link list by
// the installer's own rule (installer/linklist.h). Names are held as
// 16-byte digests, never whole: memory stays bounded whatever the entry
// count, the names' length or the link list's size.
#include "tools/mkinstaller/inspect.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "installer/blocks.h"
#include "installer/linklist.h"
#include "kvap/kvap.h"
#include "kvap/name_set.h"
#include "kvap/reader.h"
#include "kvap/target.h"
#include "tools/mkinstaller/common.h"
#include "tools/mkinstaller/program.h"
#include "tools/mkinstaller/sign.h"
#include "utils/internal/io.h"
#include "utils/internal/unique_fd.h"

namespace mki {

namespace {

namespace ll = zv::linklist;
using zv::writeAll;

// How many names and links inspection holds at most: 16 bytes each, so
// their digests stay under 24 MiB. An installer with more is not judged.
constexpr size_t kNamesMax = 1500000;

// What a payload and the link list's earlier lines have at each name
// below zorvane/, as digests tagged with the kind.
class PayloadNames final : public ll::Names {
 public:
  // Whether more names were met than kNamesMax, or memory ran out.
  bool full = false;

  Kind kind(std::string_view path) override {
    kvap::Digest d = kvap::digest(path.data(), path.size());
    for (Kind k : {Kind::kDirectory, Kind::kOther, Kind::kLink})
      if (set_.contains(tagged(d, k))) return k;
    return Kind::kNone;
  }
  void made(std::string_view path) override { add(path, Kind::kLink); }
  bool has(std::string_view path, Kind k) const {
    return set_.contains(tagged(kvap::digest(path.data(), path.size()), k));
  }
  void add(std::string_view path, Kind k) {
    if (full) return;
    if (set_.size() >= kNamesMax || !set_.insert(tagged(kvap::digest(path.data(), path.size()), k)))
      full = true;
  }

 private:
  static kvap::Digest tagged(kvap::Digest d, Kind k) {
    d.lo = (d.lo & ~uint64_t{6}) | static_cast<uint64_t>(k) << 1;
    return d;
  }
  kvap::NameSet set_;
};

// An entry's path as the disk target takes it: empty and "." components
// passed over. *rel gets the part below zorvane/, "" for zorvane itself;
// false for a path outside zorvane/.
bool belowTop(const char *path, std::string *rel) {
  rel->clear();
  bool first = true, inside = false;
  kvap::eachPrefix(path, [&](const char *norm, size_t len, bool) {
    if (first) {
      first = false;
      constexpr size_t n = 7;  // "zorvane"
      inside = len >= n && memcmp(norm, kPrefix, n) == 0 && (len == n || norm[n] == '/');
      if (!inside) return true;
    }
    return false;
  });
  if (!inside) return false;
  // The whole normalised name, its first component dropped.
  std::string whole;
  kvap::eachPrefix(path, [&](const char *norm, size_t len, bool last) {
    if (last) whole.assign(norm, len);
    return false;
  });
  *rel = whole.size() > 8 ? whole.substr(8) : "";
  return true;
}

// Wraps the target a payload is read into (the list target, or the disk
// target for --extract) with what an installer's payload must hold beyond
// any archive: every entry under zorvane/, no name twice and none below a
// file (when `judging`), an executable zorvane/zv. Shows each entry as the
// reader accepts it when asked.
class PayloadTarget : public kvap::Target {
 public:
  PayloadTarget(std::unique_ptr<kvap::Target> inner, bool judging, bool print)
      : inner_(std::move(inner)), judging_(judging), print_(print) {}
  bool ok() const { return inner_ != nullptr; }
  uint64_t entries = 0;
  std::string fault;    // the first entry the installer cannot unpack: why
  bool zvOk = false;    // zorvane/zv is a file its owner may run
  bool hasList = false; // zorvane/symlinks is a file of the payload
  // zorvane/zv is a hard link to this file (below zorvane/), whose mode
  // the second reading learns.
  std::string zvSource;
  // zorvane/symlinks is a hard link to this file (below zorvane/): the
  // installer reads the list through it, so the second reading judges it.
  std::string listSource;
  PayloadNames names;

  kvap::FileStart startFile(const char *path, uint32_t size, kvap::FileSlot *slot) noexcept override {
    if (!admit(path)) return kvap::FileStart::Failed;
    size_ = size;
    return inner_->startFile(path, size, slot);
  }
  int body(kvap::FileSlot *slot, const char *p, int n) noexcept override {
    return inner_->body(slot, p, n);
  }
  int finishFile(kvap::FileSlot *slot, unsigned mode) noexcept override {
    int rc = inner_->finishFile(slot, mode);
    if (rc == 0) {
      entries++;
      if (rel_ == "zv") zvOk = (mode & 0100) != 0;
      if (rel_ == ll::kFileName) hasList = true;
      if (print_) printf("file %04o %10u %s\n", mode, size_, shownName(path_).c_str());
    }
    return rc;
  }
  void abortFile(kvap::FileSlot *slot) noexcept override { inner_->abortFile(slot); }
  kvap::LinkMade symlink(const char *text, const char *path) noexcept override {
    if (!admit(path, ll::Names::Kind::kLink)) return kvap::LinkMade::Failed;
    kvap::LinkMade r = inner_->symlink(text, path);
    if (r == kvap::LinkMade::Ok) {
      entries++;
      if (print_)
        printf("link 0777 %10zu %s -> %s\n", strlen(text), shownName(path).c_str(),
               shownName(text).c_str());
    }
    return r;
  }
  kvap::LinkMade hardlink(const char *src, const char *path) noexcept override {
    std::string srcRel;
    if (!belowTop(src, &srcRel)) return refuse("an entry outside " + std::string(kPrefix), src);
    if (judging_ && !names.full && !names.has(srcRel, ll::Names::Kind::kOther))
      return refuse("a hard link to a name that is not a file of the payload", path);
    if (!admit(path)) return kvap::LinkMade::Failed;
    kvap::LinkMade r = inner_->hardlink(src, path);
    if (r == kvap::LinkMade::Ok) {
      entries++;
      if (rel_ == "zv") zvSource = srcRel;
      if (rel_ == ll::kFileName) {
        hasList = true;
        listSource = srcRel;
      }
      if (print_) printf("hard      %10s %s => %s\n", "-", shownName(path).c_str(), shownName(src).c_str());
    }
    return r;
  }

 private:
  kvap::LinkMade refuse(const std::string &why, const char *path) {
    if (fault.empty()) fault = why + " (" + shownName(path) + ")";
    errno = EPERM;
    return kvap::LinkMade::Failed;
  }
  // Whether the installer would make the entry at `path`: under zorvane/
  // (refused before anything is made: an extraction into a home directory
  // must not write its dot files), and when judging, a name no entry had
  // and whose directories no file stands in.
  bool admit(const char *path, ll::Names::Kind kind = ll::Names::Kind::kOther) {
    path_ = path;
    if (!belowTop(path, &rel_)) {
      refuse("an entry outside " + std::string(kPrefix), path);
      return false;
    }
    if (!judging_) return true;
    if (rel_.empty()) {
      refuse("zorvane itself a file", path);
      return false;
    }
    using K = ll::Names::Kind;
    // The directories on the way, deepest first: once one is known, so
    // are those above it.
    for (size_t slash = rel_.rfind('/'); slash != std::string::npos && slash > 0;
         slash = rel_.rfind('/', slash - 1)) {
      std::string_view dir(rel_.data(), slash);
      K k = names.kind(dir);
      if (k == K::kDirectory) break;
      if (k != K::kNone) {
        refuse("a name below a file (" + shownName(std::string(kPrefix) + std::string(dir)) +
                   " is a file)",
               path);
        return false;
      }
      names.add(dir, K::kDirectory);
    }
    K k = names.kind(rel_);
    if (k == K::kDirectory) {
      refuse("a file where the payload has a directory", path);
      return false;
    }
    if (k != K::kNone) {
      refuse("a name given twice", path);
      return false;
    }
    names.add(rel_, kind);
    return true;
  }

  std::unique_ptr<kvap::Target> inner_;
  bool judging_;
  std::string path_, rel_;
  uint32_t size_ = 0;
  bool print_;
};

// A second reading of the payload for its link list alone: every line of
// zorvane/symlinks judged as it streams by, against the names the first
// reading held. Makes nothing.
class LinkListTarget : public kvap::Target {
 public:
  // `listName`: the file whose bytes the installer reads as the list
  // (below zorvane/).
  LinkListTarget(PayloadNames &names, bool print, const std::string &zvSource, const std::string &listName)
      : names_(names), print_(print), zvSource_(zvSource), listName_(listName) {}
  std::string fault;  // the first line the installer does not make: why
  uint64_t lines = 0;
  bool zvOk = false;  // the file zorvane/zv is a hard link to may be run

  kvap::FileStart startFile(const char *path, uint32_t, kvap::FileSlot *slot) noexcept override {
    *slot = kvap::FileSlot{};
    std::string rel;
    const bool inside = belowTop(path, &rel);
    taking_ = inside && rel == listName_;
    isZvSource_ = inside && !zvSource_.empty() && rel == zvSource_;
    return kvap::FileStart::New;
  }
  int body(kvap::FileSlot *, const char *p, int n) noexcept override {
    if (taking_ && !ended_) {
      reader_.feed(std::string_view(p, static_cast<size_t>(n)));
      drain();
    }
    return 0;
  }
  int finishFile(kvap::FileSlot *, unsigned mode) noexcept override {
    if (isZvSource_) zvOk = (mode & 0100) != 0;
    isZvSource_ = false;
    // The installer opens the list as the user who runs it, its owner
    // after the unpack: without the owner's read bit only root reads it.
    if (taking_ && (mode & 0400) == 0 && fault.empty()) {
      char octal[8];
      snprintf(octal, sizeof octal, "%04o", mode & 07777);
      fault = std::string("its link list is not readable by its owner (mode ") + octal +
              "), so an installer run by anyone but root makes none of its links";
    }
    if (taking_ && !ended_) {
      reader_.finish();
      drain();
      ended_ = true;
    }
    taking_ = false;
    return 0;
  }
  void abortFile(kvap::FileSlot *) noexcept override { taking_ = false; }
  kvap::LinkMade symlink(const char *, const char *) noexcept override { return kvap::LinkMade::Ok; }
  kvap::LinkMade hardlink(const char *, const char *) noexcept override { return kvap::LinkMade::Ok; }

 private:
  void drain() {
    ll::Line line;
    while (!ended_ && reader_.next(&line)) {
      if (!line.hasBar) {
        ended_ = true;
        break;
      }
      lines++;
      ll::Path split;
      ll::Verdict v = ll::judge(names_, line, &split);
      if (v == ll::Verdict::kMade) {
        if (print_)
          printf("symlink %s%s -> %s\n", kPrefix, shownName(split.clean).c_str(),
                 shownName(line.target).c_str());
        continue;
      }
      if (fault.empty())
        fault = std::string("its link list has ") + ll::verdictText(v) + " (line " +
                std::to_string(lines) + ": " + shownName(line.path) +
                "), whose link the installer does not make";
      // Shown as the list has it: prefixed, it would look inside the tree.
      if (print_)
        printf("symlink %s -> %s (not made: %s)\n", shownName(line.path).c_str(),
               shownName(line.target).c_str(), ll::verdictText(v));
    }
  }

  PayloadNames &names_;
  bool print_;
  const std::string &zvSource_;
  const std::string &listName_;
  bool taking_ = false, ended_ = false, isZvSource_ = false;
  ll::Reader reader_;
};

// What one read of the payload found.
struct PayloadRun {
  int status = 1;        // the reader's
  std::string damage;    // the payload's gzip file is not whole: why
  uint64_t extra = 0;    // bytes after the archive's end marker
  kvap::HeldMessages said;  // what the reader said, held back
};

// The reader's options for the payload: the mode-carrying variant, no
// per-entry lines of its own.
kvap_opts payloadOptions(bool extract) {
  kvap_opts o{};
  o.doModes = 1;
  o.quiet = 1;
  o.mode = extract ? KVAP_MODE_EXTRACT : KVAP_MODE_LIST;
  o.newline = '\n';
  o.prefix = "";
  o.recurse = 1;
  return o;
}

// Runs the unpacker's reader over the payload with `to`, the payload
// inflated by a thread of its own into a pipe. The reader's messages are
// held: when the payload itself is damaged they are only its consequence.
void readPayload(const Program &p, kvap::Target &to, bool extract, PayloadRun *run) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    run->damage = sysText("pipe", errno);
    return;
  }
  zv::UniqueFd rd(fds[0]), wr(fds[1]);
  bool whole = false;
  std::string why;
  std::thread feeder([&] {
    // A reader that stopped has closed the pipe: the rest is only
    // inflated, to learn whether it is whole.
    auto out = [&](const char *d, size_t n) { return writeAll(wr.get(), d, n); };
    whole = p.rec.indexSize != 0 ? inflateBlocks(p, out, &why)
                                 : inflateObject(p.fd.get(), p.rec.kvapball, out, &why, nullptr);
    wr.reset();
  });
  kvap_opts o = payloadOptions(extract);
  run->status = kvap::readWith(&o, rd.get(), to, extract, run->said);
  // Whatever the reader left unread: nothing, for an archive read to its end.
  char buf[65536];
  for (;;) {
    ssize_t n = zv::readSome(rd.get(), buf, sizeof buf);
    if (n <= 0) break;
    run->extra += static_cast<uint64_t>(n);
  }
  rd.reset();
  feeder.join();
  if (!whole) run->damage = why;
}

// Why the payload is not one the installer unpacks and runs, or "" when
// it is. For an extraction only what it made or refused counts: the link
// list is not applied and nothing is run.
std::string payloadFault(const PayloadRun &run, const PayloadTarget &t, bool extract) {
  if (!run.damage.empty()) return "its payload does not unpack (" + run.damage + ")";
  if (!t.fault.empty()) return "its payload has " + t.fault;
  if (run.status != 0) {
    std::string first(run.said.first());
    return "its payload archive is refused" + (first.empty() ? "" : " (" + first + ")");
  }
  if (run.extra != 0) return std::to_string(run.extra) + " bytes follow its payload archive";
  if (extract) return "";
  // A hard link's mode is its source's, learnt in the second reading.
  if (!t.zvOk && t.zvSource.empty()) return "its payload has no zorvane/zv that can be run";
  return "";
}

// Reads the payload as --list and --check do: the entries, then the link
// list. 0, or the exit status with the failure reported.
int judgeInstaller(const Program &p, const std::string &path, bool print, uint64_t *entries) {
  auto to = std::make_unique<PayloadTarget>(kvap::listTarget(false), true, print);
  if (!to->ok()) return fail("out of memory");
  auto run = std::make_unique<PayloadRun>();
  readPayload(p, *to, false, run.get());
  std::string fault = payloadFault(*run, *to, false);
  const std::string name = shownName(path);
  if (fault.empty() && to->names.full)
    return fail(name + " cannot be judged: its payload names more than " +
                std::to_string(kNamesMax) + " entries, more than mkinstaller holds");
  if (fault.empty() && (to->hasList || !to->zvSource.empty())) {
    const std::string listName = to->listSource.empty() ? std::string(ll::kFileName) : to->listSource;
    LinkListTarget links(to->names, print, to->zvSource, listName);
    auto again = std::make_unique<PayloadRun>();
    readPayload(p, links, false, again.get());
    if (to->names.full)
      return fail(name + " cannot be judged: its payload and link list name more than " +
                  std::to_string(kNamesMax) + " entries and links, more than mkinstaller holds");
    fault = links.fault;
    if (fault.empty() && !to->zvSource.empty() && !links.zvOk)
      fault = "its payload has no zorvane/zv that can be run";
  }
  if (print && (fflush(stdout) != 0 || ferror(stdout))) {
    // A reader that left early (head) asked for no more: stop quietly.
    // stdio may have met the EPIPE on an earlier write; the pipe still
    // tells that its reader is gone.
    const int e = errno;
    struct pollfd out = {1, POLLOUT, 0};
    if (e == EPIPE || (poll(&out, 1, 0) == 1 && (out.revents & POLLERR))) return 0;
    return fail(sysText("standard output", e));
  }
  if (!fault.empty()) return fail(name + " is damaged: " + fault + ": fetch it again");
  *entries = to->entries;
  return 0;
}

}  // namespace

int listInstaller(const std::string &path) {
  Program p;
  std::string err;
  if (!openInstaller(path, &p, &err)) return fail(err);
  printf("object kvap.exe: %llu bytes, %llu unpacked\n",
         static_cast<unsigned long long>(p.rec.kvap.size),
         static_cast<unsigned long long>(p.rec.kvap.length));
  printf("object kvapball: %llu bytes, %llu unpacked\n",
         static_cast<unsigned long long>(p.rec.kvapball.size),
         static_cast<unsigned long long>(p.rec.kvapball.length));
  if (p.rec.indexSize != 0) {
    const uint64_t blocks = (p.rec.indexSize - ZV_IMAGE_INDEX_HEADER) / 4;
    printf("index of kvapball: %llu %s, %llu bytes\n", static_cast<unsigned long long>(blocks),
           blocks == 1 ? "block" : "blocks", static_cast<unsigned long long>(p.rec.indexSize));
  }
  uint64_t entries = 0;
  return judgeInstaller(p, path, true, &entries);
}

int checkInstaller(const std::string &path, const std::string &key, const std::string &sig,
                   int fd) {
  Program p;
  std::string err, signedBy;
  zv::UniqueFd own;
  if (!key.empty()) {
    if (fd < 0) {
      own.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
      if (!own) return fail(sysText(shownName(path), errno));
      fd = own.get();
    }
    if (!verifySignature(fd, path, key, sig.empty() ? path + ".minisig" : sig, &signedBy, &err))
      return fail(err);
    signedBy = ", " + signedBy;
  }
  if (!openInstaller(path, &p, &err, fd)) return fail(err);
  const std::string name = shownName(path);
  std::string why;
  // The unpacker must be kvap, which bears its mark (it is small: a larger
  // one is not kvap, and is not held).
  constexpr uint64_t kKvapMax = uint64_t{64} << 20;
  std::string kvapBytes;
  bool tooBig = p.rec.kvap.length > kKvapMax;
  auto keep = [&](const char *d, size_t n) {
    if (!tooBig) kvapBytes.append(d, n);
    return true;
  };
  if (!inflateObject(p.fd.get(), p.rec.kvap, keep, &why, nullptr))
    return fail(name + " is damaged: its unpacker does not unpack (" + why + "): fetch it again");
  auto inMemory = [&](void *buf, size_t len, uint64_t at) {
    if (at > kvapBytes.size() || len > kvapBytes.size() - at) return false;
    memcpy(buf, kvapBytes.data() + at, len);
    return true;
  };
  if (tooBig || !isKvap(inMemory, kvapBytes.size()))
    return fail(name + " is damaged: its unpacker is not kvap: fetch it again");
  std::string().swap(kvapBytes);
  uint64_t entries = 0;
  if (int rc = judgeInstaller(p, path, false, &entries)) return rc;
  fprintf(stderr, "mkinstaller: %s: ok (%llu bytes, %llu entries, %llu bytes unpacked)%s\n",
          name.c_str(), static_cast<unsigned long long>(p.size),
          static_cast<unsigned long long>(entries),
          static_cast<unsigned long long>(p.rec.kvapball.length + p.rec.kvap.length),
          signedBy.c_str());
  return 0;
}

int extractInstaller(const std::string &path, const std::string &dir) {
  Program p;
  std::string err;
  if (!openInstaller(path, &p, &err)) return fail(err);
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return fail(sysText(shownName(dir), errno));
  zv::UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d || fchdir(d.get()) != 0) return fail(sysText(shownName(dir), errno));
  auto to = std::make_unique<PayloadTarget>(kvap::diskTarget(false), false, false);
  if (!to->ok()) return fail(sysText(shownName(dir), errno));
  auto run = std::make_unique<PayloadRun>();
  readPayload(p, *to, true, run.get());
  if (std::string fault = payloadFault(*run, *to, true); !run->damage.empty() || !to->fault.empty())
    return fail(shownName(path) + " is damaged: " + fault +
                ": fetch it again; what was unpacked before is left in " + shownName(dir));
  // Not damage: the reader's own reasons (a file already there, a full disk).
  fputs(run->said.text(), stderr);
  if (run->said.dropped() > 0)
    fprintf(stderr, "mkinstaller: %zu more messages of the reader not shown\n", run->said.dropped());
  if (run->status != 0) return fail("the payload was not unpacked whole into " + shownName(dir));
  return 0;
}

}  // namespace mki
