#include "tools/mkinstaller/inspect.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvap/kvap.h"
#include "kvap/target.h"
#include "tools/mkinstaller/common.h"
#include "tools/mkinstaller/program.h"
#include "tools/mkinstaller/sign.h"
#include "utils/internal/io.h"
#include "utils/internal/unique_fd.h"

namespace mki {

namespace {

using zv::writeAll;

// What one read of the payload found.
struct PayloadRun {
  int status = 1;        // the reader's
  std::string damage;    // the payload's gzip file is not whole: why
  uint64_t extra = 0;    // bytes after the archive's end marker
  std::string messages;  // what the reader said, held back
};

// Runs the unpacker's reader over the payload with `to`, the payload
// inflated by a thread of its own into a pipe. The reader's messages are
// held: when the payload itself is damaged they are only its consequence.
PayloadRun readPayload(const Program &p, kvap_opts *o, kvap::Target &to, bool extract) {
  PayloadRun run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    run.damage = sysText("pipe", errno);
    return run;
  }
  zv::UniqueFd rd(fds[0]), wr(fds[1]);
  zv::UniqueFd held(memfd_create("kvap-messages", MFD_CLOEXEC));
  zv::UniqueFd saved(held ? fcntl(2, F_DUPFD_CLOEXEC, 3) : -1);
  const bool holding = held && saved && dup2(held.get(), 2) == 2;
  bool whole = false;
  std::string why;
  std::thread feeder([&] {
    whole = inflateObject(
        p.fd.get(), p.rec.kvapball,
        // A reader that stopped has closed the pipe: the rest is only
        // inflated, to learn whether it is whole.
        [&](const char *d, size_t n) { return writeAll(wr.get(), d, n); }, &why, nullptr);
    wr.reset();
  });
  run.status = kvap::readWith(o, rd.get(), to, extract);
  fflush(stderr);
  if (holding) dup2(saved.get(), 2);
  // Whatever the reader left unread: nothing, for an archive read to its end.
  char buf[65536];
  for (;;) {
    ssize_t n = read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.extra += static_cast<uint64_t>(n);
  }
  rd.reset();
  feeder.join();
  if (!whole) run.damage = why;
  if (holding) {
    uint64_t at = 0;
    ssize_t n;
    while (run.messages.size() < (1u << 20) &&
           (n = pread(held.get(), buf, sizeof buf, static_cast<off_t>(at))) > 0) {
      run.messages.append(buf, static_cast<size_t>(n));
      at += static_cast<uint64_t>(n);
    }
  }
  return run;
}

// --- Listing ---

constexpr size_t kLinkListMax = size_t{64} << 20;

// Wraps the target a payload is read into (the list target, or the disk
// target for --extract) with what an installer's payload must hold beyond
// any archive: every entry under zorvane/, an executable zorvane/zv, and a
// link list the installer can apply inside its tree. Shows each entry as
// the reader accepts it when asked.
class PayloadTarget : public kvap::Target {
 public:
  PayloadTarget(std::unique_ptr<kvap::Target> inner, bool print)
      : inner_(std::move(inner)), print_(print) {}
  bool ok() const { return inner_ != nullptr; }
  uint64_t entries = 0;
  std::string outside;      // the first entry outside zorvane/
  bool zvOk = false;        // zorvane/zv is a file its owner may run
  std::string links;        // the body of zorvane/symlinks
  bool linksCut = false;    // longer than kLinkListMax: not kept
  std::set<std::string> dirs;   // the payload's directories, below zorvane/
  std::set<std::string> files;  // and its files

  kvap::FileStart startFile(const char *path, uint32_t size, kvap::FileSlot *slot) noexcept override {
    if (!inside(path)) return kvap::FileStart::Failed;
    path_ = path;
    size_ = size;
    keep_ = path_ == std::string(kPrefix) + "symlinks";
    if (keep_) {
      links.clear();
      linksCut = size > kLinkListMax;
    }
    return inner_->startFile(path, size, slot);
  }
  int body(kvap::FileSlot *slot, const char *p, int n) noexcept override {
    if (keep_ && !linksCut) links.append(p, static_cast<size_t>(n));
    return inner_->body(slot, p, n);
  }
  int finishFile(kvap::FileSlot *slot, unsigned mode) noexcept override {
    int rc = inner_->finishFile(slot, mode);
    if (rc == 0) {
      entries++;
      noteDirs(path_);
      files.insert(path_.substr(strlen(kPrefix)));
      if (path_ == std::string(kPrefix) + "zv") zvOk = (mode & 0100) != 0;
      if (print_) printf("file %04o %10u %s\n", mode, size_, shownName(path_).c_str());
    }
    return rc;
  }
  void abortFile(kvap::FileSlot *slot) noexcept override {
    if (keep_) links.clear();
    inner_->abortFile(slot);
  }
  kvap::LinkMade symlink(const char *text, const char *path) noexcept override {
    if (!inside(path)) return kvap::LinkMade::Failed;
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
    if (!inside(path) || !inside(src)) return kvap::LinkMade::Failed;
    kvap::LinkMade r = inner_->hardlink(src, path);
    if (r == kvap::LinkMade::Ok) {
      entries++;
      if (print_) printf("hard      %10s %s => %s\n", "-", shownName(path).c_str(), shownName(src).c_str());
    }
    return r;
  }

 private:
  // Entries outside zorvane/ are refused before anything is made: an
  // extraction into a home directory must not write its dot files.
  bool inside(const char *path) {
    if (strncmp(path, kPrefix, strlen(kPrefix)) == 0) return true;
    if (outside.empty()) outside = path;
    errno = EPERM;
    return false;
  }
  void noteDirs(const std::string &path) {
    std::string_view rest(path);
    rest.remove_prefix(strlen(kPrefix));
    for (size_t slash = rest.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = rest.rfind('/', slash - 1)) {
      // Parents are met again and again: once one is known, so are its own.
      if (!dirs.emplace(rest.substr(0, slash)).second) break;
    }
  }
  std::unique_ptr<kvap::Target> inner_;
  std::string path_;
  uint32_t size_ = 0;
  bool keep_ = false;
  bool print_;
};

// The reader's options for the payload: the mode-carrying variant, no
// per-entry lines of its own.
kvap_opts payloadOptions(bool extract) {
  kvap_opts o{};
  o.doModes = 1;
  o.quiet = 1;
  o.mode = extract ? 1 : 3;
  o.newline = '\n';
  o.prefix = "";
  o.recurse = 1;
  return o;
}

// One line of the link list as the installer reads it (fgets into 2,048
// bytes, the line end removed, split at the first "|"); false at the line
// that ends the list.
struct LinkLine {
  std::string target, path;
};

std::vector<LinkLine> linkLines(const std::string &list) {
  std::vector<LinkLine> out;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    end = end == std::string::npos ? list.size() : end + 1;
    // A longer line reaches the installer in pieces, each read as a line.
    if (end - at > 2047) end = at + 2047;
    std::string line = list.substr(at, end - at);
    at = end;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    line = line.substr(0, line.find('\0'));
    size_t bar = line.find('|');
    if (bar == std::string::npos) break;
    out.push_back({line.substr(0, bar), line.substr(bar + 1)});
  }
  return out;
}

// What the installer does with one line of the link list. Its path is
// taken as the installer takes it: empty and "." components skipped, no
// link through an earlier line's link (it does not follow one).
struct LineVerdict {
  std::string path;     // the path as made, below zorvane/
  std::string fault;    // a line mkinstaller never writes: why
  std::string notMade;  // a sound line whose link is still not made: why
};

LineVerdict judgeLine(const PayloadTarget &t, const std::set<std::string> &made,
                      const std::string &p) {
  LineVerdict v;
  if (p.empty()) return {"", "an empty path", ""};
  if (p[0] == '/') return {"", "an absolute path", ""};
  std::vector<std::string> comps;
  size_t at = 0;
  bool named = false;  // the last component is a name
  for (;;) {
    size_t slash = p.find('/', at);
    std::string c = p.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (c == "..") return {"", "a \"..\" in its path", ""};
    named = !c.empty() && c != ".";
    if (named) comps.push_back(c);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  for (const std::string &c : comps) v.path += (v.path.empty() ? "" : "/") + c;
  if (!named) {
    v.notMade = "its path does not end in a name";
    return v;
  }
  std::string parent;
  for (size_t i = 0; i + 1 < comps.size(); i++) {
    parent += (parent.empty() ? "" : "/") + comps[i];
    if (made.count(parent)) {
      v.fault = "a path through the link of an earlier line";
      return v;
    }
  }
  if (!parent.empty() && !t.dirs.count(parent)) v.fault = "a path whose directory is not in the payload";
  else if (t.dirs.count(v.path) || t.files.count(v.path)) v.notMade = "the payload has that name already";
  return v;
}

// The first line mkinstaller would not have written, as a reason; "" when
// every line is sound.
std::string linkListFault(const PayloadTarget &t) {
  std::set<std::string> made;
  size_t n = 0;
  for (const LinkLine &l : linkLines(t.links)) {
    n++;
    LineVerdict v = judgeLine(t, made, l.path);
    if (!v.fault.empty())
      return "its link list has " + v.fault + " (line " + std::to_string(n) + ": " +
             shownName(l.path) + "), whose link the installer does not make";
    if (v.notMade.empty()) made.insert(v.path);
  }
  return "";
}

// Why the payload is not what mkinstaller wrote, or "" when it is. For
// an extraction only what it made or refused counts: the link list is not
// applied and nothing is run.
std::string payloadFault(const PayloadRun &run, const PayloadTarget &t, bool extract) {
  if (!run.damage.empty()) return "its payload does not unpack (" + run.damage + ")";
  if (!t.outside.empty())
    return "its payload has an entry outside " + std::string(kPrefix) + " (" + shownName(t.outside) + ")";
  if (run.status != 0) {
    std::string first = run.messages.substr(0, run.messages.find('\n'));
    return "its payload archive is refused" + (first.empty() ? "" : " (" + first + ")");
  }
  if (run.extra != 0) return std::to_string(run.extra) + " bytes follow its payload archive";
  if (extract) return "";
  if (!t.zvOk) return "its payload has no zorvane/zv that can be run";
  return linkListFault(t);
}

void showLinks(const PayloadTarget &t) {
  std::set<std::string> made;
  for (const LinkLine &l : linkLines(t.links)) {
    LineVerdict v = judgeLine(t, made, l.path);
    std::string why = !v.fault.empty() ? v.fault : v.notMade;
    if (!why.empty()) {
      // Shown as the list has it: prefixed, it would look inside the tree.
      printf("symlink %s -> %s (not made: %s)\n", shownName(l.path).c_str(),
             shownName(l.target).c_str(), why.c_str());
      continue;
    }
    made.insert(v.path);
    printf("symlink %s%s -> %s\n", kPrefix, shownName(v.path).c_str(), shownName(l.target).c_str());
  }
  if (t.linksCut) printf("symlink list of more than %zu MiB not shown\n", kLinkListMax >> 20);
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
  PayloadTarget to(kvap::listTarget(false), true);
  if (!to.ok()) return fail("out of memory");
  kvap_opts o = payloadOptions(false);
  PayloadRun run = readPayload(p, &o, to, false);
  showLinks(to);
  if (fflush(stdout) != 0 || ferror(stdout)) return fail(sysText("standard output", errno));
  if (std::string fault = payloadFault(run, to, false); !fault.empty())
    return fail(shownName(path) + " is damaged: " + fault + ": fetch it again");
  return 0;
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
  PayloadTarget to(kvap::listTarget(false), false);
  if (!to.ok()) return fail("out of memory");
  kvap_opts o = payloadOptions(false);
  PayloadRun run = readPayload(p, &o, to, false);
  if (std::string fault = payloadFault(run, to, false); !fault.empty())
    return fail(name + " is damaged: " + fault + ": fetch it again");
  fprintf(stderr, "mkinstaller: %s: ok (%llu bytes, %llu entries, %llu bytes unpacked)%s\n",
          name.c_str(), static_cast<unsigned long long>(p.size),
          static_cast<unsigned long long>(to.entries),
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
  PayloadTarget to(kvap::diskTarget(false), false);
  if (!to.ok()) return fail(sysText(shownName(dir), errno));
  kvap_opts o = payloadOptions(true);
  PayloadRun run = readPayload(p, &o, to, true);
  if (std::string fault = payloadFault(run, to, true); !run.damage.empty() || !to.outside.empty())
    return fail(shownName(path) + " is damaged: " + fault +
                ": fetch it again; what was unpacked before is left in " + shownName(dir));
  // Not damage: the reader's own reasons (a file already there, a full disk).
  fputs(run.messages.c_str(), stderr);
  if (run.status != 0) return fail("the payload was not unpacked whole into " + shownName(dir));
  return 0;
}

}  // namespace mki
