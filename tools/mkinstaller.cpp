// mkinstaller: makes an installer from the installer stub, the unpacker and
// a product tree, and lists, checks or unpacks installers it made.
//
//   mkinstaller [-L] [-1..-9] [-j N] [-q] [--stub FILE] [--kvap FILE]
//               [--depfile FILE] TREE OUT
//   mkinstaller --list INSTALLER
//   mkinstaller --check INSTALLER
//   mkinstaller --extract INSTALLER DIR
//   mkinstaller --version
//
// Packing needs no compiler: the stub is a finished program, and an
// installer is the stub's bytes with the two gzip files appended and the
// stub's record (installer/image.h) filled in. The tree is checked whole
// before anything is written and every entry the payload cannot carry is
// named in one list. The payload streams from the tree through the
// compressor into OUT's temporary file beside it, renamed into place when
// complete: memory stays flat whatever the tree. The same stub, unpacker,
// tree and level give the same bytes, however many threads compress.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <set>
#include <vector>

#include "installer/image.h"
#include "installer/linklist.h"
#include "kvap/format.h"
#include "kvap/kvap.h"
#include "kvap/report.h"
#include "kvap/target.h"
#include "tools/kvapwrite.h"
#include "tools/pgzip.h"
#include "tools/treecheck.h"
#include "utils/internal/io.h"
#include "utils/internal/progress.h"
#include "utils/internal/unique_fd.h"

#ifndef ZV_VERSION
#define ZV_VERSION "unknown"
#endif

static_assert(std::endian::native == std::endian::little,
              "the installer's record is written as the host stores it");

namespace {

using zv::preadAll;
using zv::writeAll;

constexpr const char *kPrefix = "zorvane/";
constexpr size_t kReadChunk = size_t{1} << 18;
constexpr uint64_t kObjectMax = UINT32_MAX;  // the objects' 32-bit size field

int usage() {
  fputs("usage: mkinstaller [-L] [-1..-9] [-j N] [-q] [--stub FILE] [--kvap FILE]\n"
        "                   [--depfile FILE] TREE OUT\n"
        "       mkinstaller --list INSTALLER\n"
        "       mkinstaller --check INSTALLER\n"
        "       mkinstaller --extract INSTALLER DIR\n"
        "       mkinstaller --version\n",
        stderr);
  return 1;
}

int fail(const std::string &what) {
  fprintf(stderr, "mkinstaller: %s\n", what.c_str());
  return 1;
}

std::string sysText(const std::string &what, int err) {
  return what + ": " + (err ? strerror(err) : "failed (no system error code)");
}

std::string shownName(std::string_view s) { return kvap::shown(s).text; }

// --- The record in a program's file ---

// Reads `len` bytes at `at` of a program's file or of its bytes in memory.
using ReadAt = std::function<bool(void *buf, size_t len, uint64_t at)>;

// Finds the section `name` of an ELF program through its section table,
// at least `minSize` bytes, lying within the `fileSize` bytes there are.
// On failure *why says what the file is instead; *cut is set when the
// file ends before the section table it names (a download cut inside the
// program).
bool findSection(const ReadAt &readAt, uint64_t fileSize, const char *name, uint64_t minSize,
                 uint64_t *at, std::string *why, bool *cut) {
  *cut = false;
  Elf64_Ehdr eh;
  if (fileSize < sizeof eh) {
    // What is there of a program header: the start of a cut download.
    char head[SELFMAG] = {};
    size_t n = static_cast<size_t>(std::min<uint64_t>(fileSize, SELFMAG));
    if (n > 0 && readAt(head, n, 0) && memcmp(head, ELFMAG, n) == 0) {
      *cut = true;
      *why = "incomplete (" + std::to_string(fileSize) + " bytes: it ends inside the program)";
    } else {
      *why = "not an installer (no program header)";
    }
    return false;
  }
  if (!readAt(&eh, sizeof eh, 0) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
    *why = "not an installer (no program header)";
    return false;
  }
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) {
    *why = "not an installer made by mkinstaller (an unexpected program format)";
    return false;
  }
  const uint64_t tableEnd = eh.e_shoff + uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr);
  if (eh.e_shoff > fileSize || tableEnd > fileSize) {
    *cut = true;
    *why = "incomplete (" + std::to_string(fileSize) + " bytes: it ends inside the program)";
    return false;
  }
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  if (!readAt(sh.data(), sh.size() * sizeof(Elf64_Shdr), eh.e_shoff)) {
    *why = sysText("cannot read the section table", errno);
    return false;
  }
  const Elf64_Shdr &names = sh[eh.e_shstrndx];
  if (names.sh_offset > fileSize || names.sh_size > fileSize - names.sh_offset ||
      names.sh_size > (1u << 20)) {
    *why = "not an installer made by mkinstaller (a damaged section table)";
    return false;
  }
  std::string strtab(names.sh_size, '\0');
  if (!readAt(strtab.data(), strtab.size(), names.sh_offset)) {
    *why = sysText("cannot read the section names", errno);
    return false;
  }
  for (const Elf64_Shdr &s : sh) {
    if (s.sh_name >= strtab.size()) continue;
    if (strcmp(strtab.c_str() + s.sh_name, name) != 0) continue;
    if (s.sh_type != SHT_PROGBITS || s.sh_size < minSize || fileSize < minSize ||
        s.sh_offset > fileSize - minSize)
      break;
    *at = s.sh_offset;
    return true;
  }
  *why = "not an installer made by mkinstaller (no record of its objects)";
  return false;
}

ReadAt fileReader(int fd) {
  return [fd](void *buf, size_t len, uint64_t at) { return preadAll(fd, buf, len, at); };
}

// Where an installer or a stub keeps its record: its section ".zvimage".
bool findRecord(int fd, uint64_t fileSize, uint64_t *at, std::string *why, bool *cut) {
  return findSection(fileReader(fd), fileSize, ZV_IMAGE_SECTION, sizeof(zv_image_record), at, why,
                     cut);
}

// Whether a program is kvap: it carries kvap's mark in a section of its
// own (kvap/main.cpp), which no other program has.
bool isKvap(const ReadAt &readAt, uint64_t size) {
  using kvap::kMark;
  uint64_t at;
  std::string why;
  bool cut;
  char got[sizeof kMark];
  return findSection(readAt, size, kvap::kMarkSection, sizeof kMark, &at, &why, &cut) &&
         readAt(got, sizeof got, at) && memcmp(got, kMark, sizeof kMark) == 0;
}

// An installer or stub opened and its record read.
struct Program {
  std::string name;
  zv::UniqueFd fd;
  uint64_t size = 0;
  uint64_t recordAt = 0;
  zv_image_record rec{};
};

bool openProgram(const std::string &path, Program *p, std::string *err) {
  p->name = path;
  p->fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!p->fd) {
    *err = sysText(shownName(path), errno);
    return false;
  }
  struct stat st;
  if (fstat(p->fd.get(), &st) != 0) {
    *err = sysText(shownName(path), errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = shownName(path) + ": not a regular file";
    return false;
  }
  p->size = static_cast<uint64_t>(st.st_size);
  std::string why;
  bool cut;
  if (!findRecord(p->fd.get(), p->size, &p->recordAt, &why, &cut)) {
    *err = shownName(path) + " is " + why;
    if (cut) *err += ": fetch it again";
    return false;
  }
  if (!preadAll(p->fd.get(), &p->rec, sizeof p->rec, p->recordAt)) {
    *err = sysText(shownName(path), errno);
    return false;
  }
  if (memcmp(p->rec.magic, ZV_IMAGE_MAGIC, sizeof ZV_IMAGE_MAGIC) != 0) {
    *err = shownName(path) + " is not an installer made by this mkinstaller (its record is of "
                             "another version)";
    return false;
  }
  return true;
}

bool objectFits(const zv_image_object &o, uint64_t fileLength) {
  return zv_image_object_fits(&o, fileLength);
}

// An installer whose length and table are what mkinstaller wrote.
bool openInstaller(const std::string &path, Program *p, std::string *err) {
  if (!openProgram(path, p, err)) return false;
  const std::string name = shownName(path);
  const uint64_t want = p->rec.fileLength;
  if (want == 0) {
    *err = name + " is an installer stub, not an installer: it carries no product";
    return false;
  }
  if (p->size < want) {
    *err = name + " is incomplete (" + std::to_string(p->size) + " of " + std::to_string(want) +
           " bytes): fetch it again";
    return false;
  }
  if (p->size > want) {
    *err = name + " is damaged (" + std::to_string(p->size) + " bytes where " +
           std::to_string(want) + " were written): fetch it again";
    return false;
  }
  if (!objectFits(p->rec.kvap, want) || !objectFits(p->rec.kvapball, want)) {
    *err = name + " is damaged (its table of contents is wrong): fetch it again";
    return false;
  }
  return true;
}

// --- Reading an object back ---

// Inflates the object at `o` in `fd`, handing the bytes to `out` until it
// returns false; after that the rest is still inflated, only to learn
// whether the object is whole. True when the gzip file is intact, ends
// exactly at its recorded size and unpacks to its recorded length;
// otherwise *why says what is wrong.
bool inflateObject(int fd, const zv_image_object &o,
                   const std::function<bool(const char *, size_t)> &out, std::string *why,
                   uint64_t *length) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    *why = "out of memory";
    return false;
  }
  std::vector<unsigned char> in(kReadChunk), buf(kReadChunk);
  uint64_t at = 0, produced = 0;
  bool taking = true, ended = false;
  int rc = Z_OK;
  while (!ended) {
    if (zs.avail_in == 0) {
      if (at == o.size) break;
      size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), o.size - at));
      if (!preadAll(fd, in.data(), n, o.offset + at)) {
        *why = sysText("read", errno);
        inflateEnd(&zs);
        return false;
      }
      at += n;
      zs.next_in = in.data();
      zs.avail_in = static_cast<uInt>(n);
    }
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    size_t have = buf.size() - zs.avail_out;
    produced += have;
    // More than was recorded is damage, whatever follows: a small object
    // that unpacks without end must not be followed to its end.
    if (produced > o.length) {
      *why = "it unpacks to more than the recorded " + std::to_string(o.length) + " bytes";
      inflateEnd(&zs);
      return false;
    }
    if (have > 0 && taking) taking = out(reinterpret_cast<const char *>(buf.data()), have);
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      *why = zs.msg ? zs.msg : zError(rc);
      inflateEnd(&zs);
      return false;
    }
  }
  const bool trailing = zs.avail_in != 0 || at != o.size;
  inflateEnd(&zs);
  if (length) *length = produced;
  if (!ended) {
    *why = "it ends early";
    return false;
  }
  if (trailing) {
    *why = "bytes follow its gzip trailer";
    return false;
  }
  if (produced != o.length) {
    *why = "it unpacks to " + std::to_string(produced) + " bytes, not the recorded " +
           std::to_string(o.length);
    return false;
  }
  return true;
}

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
    ssize_t n = zv::readSome(rd.get(), buf, sizeof buf);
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
  o.mode = extract ? KVAP_MODE_EXTRACT : KVAP_MODE_LIST;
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
    if (end - at > zv::linklist::kLineMax) end = at + zv::linklist::kLineMax;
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

int cmdList(const std::string &path) {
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

int cmdCheck(const std::string &path) {
  Program p;
  std::string err;
  if (!openInstaller(path, &p, &err)) return fail(err);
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
  fprintf(stderr, "mkinstaller: %s: ok (%llu bytes, %llu entries, %llu bytes unpacked)\n",
          name.c_str(), static_cast<unsigned long long>(p.size),
          static_cast<unsigned long long>(to.entries),
          static_cast<unsigned long long>(p.rec.kvapball.length + p.rec.kvap.length));
  return 0;
}

int cmdExtract(const std::string &path, const std::string &dir) {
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

// --- Packing ---

struct PackArgs {
  bool carryLinks = false;
  bool quiet = false;
  int level = 9;
  unsigned threads = 0;
  std::string stub, kvap, depfile, tree, out;
};

// The directory this program was started from, for its companions.
std::string selfDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string s(buf, static_cast<size_t>(n));
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? "" : s.substr(0, slash);
}

bool exists(const std::string &p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The stub and the unpacker this mkinstaller was built or installed with:
// beside it in the build's bin/, or under the prefix it was installed to.
void findCompanions(PackArgs &a) {
  const std::string dir = selfDir();
  if (a.stub.empty()) {
    for (const char *rel : {"/../lib/zorvane/installer-stub", "/installer-stub"}) {
      if (exists(dir + rel)) {
        a.stub = dir + rel;
        break;
      }
    }
  }
  if (a.kvap.empty()) {
    for (const char *rel : {"/kvap", "/../lib/zorvane/kvap"}) {
      if (exists(dir + rel)) {
        a.kvap = dir + rel;
        break;
      }
    }
  }
}

// The temporary output's and depfile's names, for the signal handler.
char g_tmp[4200];
char g_tmpDep[4200];

void onSignal(int sig) {
  if (g_tmp[0]) unlink(g_tmp);
  if (g_tmpDep[0]) unlink(g_tmpDep);
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string depEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '#' || c == '\\' || c == ':') out += '\\';
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

bool padTo(int fd, uint64_t *at, uint64_t align) {
  static const char zeros[ZV_IMAGE_ALIGN] = {};
  uint64_t pad = (align - *at % align) % align;
  if (pad && !writeAll(fd, zeros, static_cast<size_t>(pad))) return false;
  *at += pad;
  return true;
}

// Prints the check's findings; true when nothing was refused.
bool report(const PackArgs &a, const payload::TreeReport &r) {
  size_t refusals = 0;
  for (const payload::Problem &pr : r.problems) {
    // The check has shown the path already; the tree's own name is shown here.
    std::string where = shownName(a.tree) + (pr.path.empty() ? "" : "/" + pr.path);
    fprintf(stderr, "mkinstaller: %s%s: %s: %s\n", pr.warning ? "warning: " : "", where.c_str(),
            pr.reason.c_str(), pr.fix.c_str());
    if (!pr.warning) refusals++;
  }
  if (refusals == 0) return true;
  fprintf(stderr, "mkinstaller: %zu %s of %s cannot be carried by an installer; nothing was written\n",
          refusals, refusals == 1 ? "entry" : "entries", shownName(a.tree).c_str());
  return false;
}

// A depfile written as the names come, beside its final name and renamed
// once whole; removed unless committed.
struct DepFile {
  std::string tmp;
  FILE *f = nullptr;
  std::string broken;  // the first name make cannot read: nothing is renamed
  bool open(const std::string &path, std::string *err) {
    tmp = path + ".XXXXXX";
    if (tmp.size() >= sizeof g_tmpDep) {
      *err = shownName(path) + ": name too long";
      tmp.clear();
      return false;
    }
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0 || !(f = fdopen(fd, "w"))) {
      *err = sysText(shownName(path), errno);
      if (fd >= 0) close(fd);
      tmp.clear();
      return false;
    }
    memcpy(g_tmpDep, tmp.c_str(), tmp.size() + 1);
    return true;
  }
  void put(const std::string &s) { fwrite(s.data(), 1, s.size(), f); }
  void name(std::string_view p) {
    if (broken.empty() && p.find_first_of("\n\r") != std::string_view::npos) broken = p;
    put(" \\\n  " + depEscape(p));
  }
  bool commit(const std::string &path, std::string *err) {
    put("\n");
    mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fileno(f), 0666 & ~mask) == 0 && fflush(f) == 0 && !ferror(f);
    int e = errno ? errno : EIO;
    ok = fclose(f) == 0 && ok;
    f = nullptr;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
      *err = sysText(shownName(path), errno ? errno : e);
      return false;
    }
    tmp.clear();
    g_tmpDep[0] = 0;
    return true;
  }
  ~DepFile() {
    if (f) fclose(f);
    if (!tmp.empty()) unlink(tmp.c_str());
    g_tmpDep[0] = 0;
  }
};

// The directory a name lies in, as written.
std::string dirOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A name's directory with its links resolved, and its last component.
std::string canonical(const std::string &path) {
  size_t slash = path.rfind('/');
  char *d = realpath(dirOf(path).c_str(), nullptr);
  std::string out = d ? std::string(d) + "/" + path.substr(slash + 1) : path;
  free(d);
  return out;
}

// Whether two names are one file: the same name, or the same inode.
bool sameFile(const std::string &a, const std::string &b) {
  if (canonical(a) == canonical(b)) return true;
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Whether `out` would be written inside `tree` (its directory is the
// tree or lies below it, links resolved).
bool insideTree(const std::string &tree, const std::string &out) {
  char *t = realpath(tree.c_str(), nullptr);
  char *d = realpath(dirOf(out).c_str(), nullptr);
  bool inside = false;
  if (t && d) {
    std::string_view ts(t), ds(d);
    inside = ds == ts || (ds.size() > ts.size() && ds.substr(0, ts.size()) == ts &&
                          (ts == "/" || ds[ts.size()] == '/'));
  }
  free(t);
  free(d);
  return inside;
}

int pack(PackArgs &a) {
  findCompanions(a);
  if ((a.stub.empty() || a.kvap.empty()) && selfDir().empty())
    return fail(sysText("cannot find this program's directory (/proc/self/exe", errno) +
                "): name the stub with --stub FILE and kvap with --kvap FILE");
  if (a.stub.empty())
    return fail("no installer stub beside this program: name one with --stub FILE");
  if (a.kvap.empty()) return fail("no kvap beside this program: name one with --kvap FILE");

  Program stub;
  std::string err;
  if (!openProgram(a.stub, &stub, &err)) {
    // Not a download: a stub that is not whole comes from a broken build
    // or install.
    if (err.size() > 17 && err.compare(err.size() - 17, 17, ": fetch it again") == 0)
      err.resize(err.size() - 17);
    return fail(err + " (as the installer stub: rebuild or reinstall the tools, or name another "
                      "with --stub FILE)");
  }
  if (stub.rec.fileLength != 0)
    return fail(shownName(a.stub) + " is an installer, not an installer stub");
  zv::UniqueFd kvapFd(open(a.kvap.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat kst, sst;
  if (!kvapFd || fstat(kvapFd.get(), &kst) != 0) return fail(sysText(shownName(a.kvap), errno));
  if (!S_ISREG(kst.st_mode)) return fail(shownName(a.kvap) + ": not a regular file");
  if (fstat(stub.fd.get(), &sst) != 0) return fail(sysText(shownName(a.stub), errno));
  // kvap is carried as it is: it must be kvap, which bears its mark.
  if (!isKvap(fileReader(kvapFd.get()), static_cast<uint64_t>(kst.st_size)))
    return fail(shownName(a.kvap) + " is not kvap (it has no kvap mark): name the built kvap with "
                                    "--kvap FILE");

  // OUT is replaced by a rename: only a regular file (or a link, which is
  // replaced itself) may stand there, and never the files packed from.
  struct stat ost;
  if (lstat(a.out.c_str(), &ost) == 0) {
    if (S_ISDIR(ost.st_mode)) return fail(shownName(a.out) + " is a directory: name the installer file to write");
    if (!S_ISREG(ost.st_mode) && !S_ISLNK(ost.st_mode))
      return fail(shownName(a.out) + " is not a regular file: mkinstaller replaces only regular files");
    if ((ost.st_dev == sst.st_dev && ost.st_ino == sst.st_ino) ||
        (ost.st_dev == kst.st_dev && ost.st_ino == kst.st_ino))
      return fail(shownName(a.out) + " is the stub or the kvap this installer is made from");
  } else if (errno != ENOENT) {
    return fail(sysText(shownName(a.out), errno));
  }
  if (!a.depfile.empty() && lstat(a.depfile.c_str(), &ost) == 0 && !S_ISREG(ost.st_mode) &&
      !S_ISLNK(ost.st_mode))
    return fail(shownName(a.depfile) + " is not a regular file: mkinstaller replaces only regular files");
  {
    const std::string dir = dirOf(a.out);
    struct stat dst;
    if (stat(dir.c_str(), &dst) != 0) return fail(sysText(shownName(dir), errno) + " (the directory of " + shownName(a.out) + ")");
    if (!S_ISDIR(dst.st_mode)) return fail(shownName(dir) + " is not a directory (the directory of " + shownName(a.out) + ")");
  }

  if (insideTree(a.tree, a.out))
    return fail(shownName(a.out) + " lies inside the tree " + shownName(a.tree) +
                ", which would then carry it: write the installer elsewhere");

  payload::TreeReport tr;
  // The depfile's names, gathered by the check only when one is asked for.
  // The depfile's names go straight to its temporary file as the check
  // meets them: a tree of any size is named without holding the names.
  DepFile dep;
  payload::PathFn onPath;
  if (!a.depfile.empty()) {
    for (const std::string *name : {&a.out, &a.stub, &a.kvap})
      if (name->find_first_of("\n\r") != std::string::npos)
        return fail(shownName(*name) + ": a name with a line break cannot be written to a depfile");
    if (insideTree(a.tree, a.depfile))
      return fail(shownName(a.depfile) + " lies inside the tree " + shownName(a.tree) +
                  ", which would then carry it: write the depfile elsewhere");
    for (const std::string *other : {&a.out, &a.stub, &a.kvap})
      if (sameFile(a.depfile, *other))
        return fail(shownName(a.depfile) + " is " +
                    (other == &a.out ? "the installer to write" : "the stub or the kvap packed from") +
                    ": name a depfile of its own");
    if (!dep.open(a.depfile, &err)) return fail(err);
    dep.put(depEscape(a.out) + ": \\\n  " + depEscape(a.stub) + " \\\n  " + depEscape(a.kvap));
    onPath = [&dep](std::string_view p) { dep.name(p); };
  }
  if (!payload::checkPayloadTree(a.tree, kPrefix, a.carryLinks, onPath, &tr, &err)) return fail(err);
  if (!report(a, tr)) return 1;

  // Written beside OUT and renamed: OUT is the old file or the whole new one.
  std::string tmp = a.out + ".XXXXXX";
  if (tmp.size() >= sizeof g_tmp) return fail(shownName(a.out) + ": name too long");
  zv::UniqueFd out(mkostemp(tmp.data(), O_CLOEXEC));
  if (!out) return fail(sysText(shownName(a.out), errno));
  memcpy(g_tmp, tmp.c_str(), tmp.size() + 1);
  auto discard = [&](const std::string &why) {
    unlink(tmp.c_str());
    g_tmp[0] = 0;
    return fail(why);
  };
  const std::string outName = shownName(a.out);

  // On a terminal, once the packing has taken more than a moment.
  zv::ProgressLine progress("Packing");
  if (!a.quiet && isatty(2)) progress.start(tr.bytes + static_cast<uint64_t>(kst.st_size), 0.5);

  zv_image_record rec = stub.rec;
  uint64_t at = 0;
  // The stub, whole: its record is filled in once the objects are written.
  {
    std::vector<char> buf(kReadChunk);
    while (at < stub.size) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), stub.size - at));
      if (!preadAll(stub.fd.get(), buf.data(), n, at))
        return discard(sysText(shownName(a.stub), errno));
      if (!writeAll(out.get(), buf.data(), n)) return discard(sysText(outName, errno));
      at += n;
    }
  }
  pgz::Options zo;
  zo.level = a.level;
  zo.threads = a.threads;

  // The unpacker, byte for byte.
  if (!padTo(out.get(), &at, ZV_IMAGE_ALIGN)) return discard(sysText(outName, errno));
  rec.kvap.offset = at;
  {
    pgz::Writer gz(out.get(), zo);
    std::vector<char> buf(kReadChunk);
    uint64_t len = 0;
    for (;;) {
      ssize_t n = zv::readSome(kvapFd.get(), buf.data(), buf.size());
      if (n < 0) return discard(sysText(shownName(a.kvap), errno));
      if (n == 0) break;
      len += static_cast<uint64_t>(n);
      progress.advance(static_cast<uint64_t>(n));
      if (!gz.write(buf.data(), static_cast<size_t>(n)))
        return discard(outName + ": " + gz.message());
    }
    if (!gz.finish()) return discard(outName + ": " + gz.message());
    rec.kvap.size = gz.outBytes();
    rec.kvap.length = len;
    at += gz.outBytes();
  }

  // The payload, streamed from the tree through the compressor.
  if (!padTo(out.get(), &at, ZV_IMAGE_ALIGN)) return discard(sysText(outName, errno));
  rec.kvapball.offset = at;
  {
    pgz::Writer gz(out.get(), zo);
    uint64_t len = 0;
    bool gzFailed = false;
    auto sink = [&](std::string_view s) {
      len += s.size();
      progress.advance(s.size());
      if (gz.write(s.data(), s.size())) return true;
      gzFailed = true;
      errno = gz.error() ? gz.error() : EIO;
      return false;
    };
    if (!payload::packPayload(a.tree, kPrefix, a.carryLinks, tr, sink, &err)) {
      progress.interrupt();
      // The packer names paths as they are; one message line shows them.
      return discard(gzFailed ? outName + ": " + gz.message() : shownName(err));
    }
    if (!gz.finish()) {
      progress.interrupt();
      return discard(outName + ": " + gz.message());
    }
    if (gz.outBytes() > kObjectMax) {
      progress.interrupt();
      return discard("the payload of " + shownName(a.tree) + " compresses to " +
                     std::to_string(gz.outBytes()) +
                     " bytes: an installer carries at most 4 GiB (4294967295 bytes); nothing "
                     "was written");
    }
    rec.kvapball.size = gz.outBytes();
    rec.kvapball.length = len;
    at += gz.outBytes();
  }
  progress.finish();
  rec.fileLength = at;
  rec.treeBlocks = tr.blocks;
  // Each link the installer makes takes an inode of its own: the tree's
  // own list's and the carried ones.
  rec.treeInodes = tr.inodes + linkLines(tr.list).size() +
                   static_cast<uint64_t>(std::count(tr.linkLines.begin(), tr.linkLines.end(), '\n'));
  if (pwrite(out.get(), &rec, sizeof rec, static_cast<off_t>(stub.recordAt)) !=
      static_cast<ssize_t>(sizeof rec))
    return discard(sysText(outName, errno ? errno : EIO));
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(out.get(), 0777 & ~mask) != 0) return discard(sysText(outName, errno));
  if (out.close() != 0) return discard(sysText(outName, errno));
  if (rename(tmp.c_str(), a.out.c_str()) != 0) return discard(sysText(outName, errno));
  g_tmp[0] = 0;

  if (!a.depfile.empty()) {
    if (!dep.broken.empty())
      return fail(shownName(dep.broken) + ": a name with a line break cannot be written to a "
                                          "depfile; the installer was written, the depfile not");
    if (!dep.commit(a.depfile, &err)) return fail(err);
  }
  if (!a.quiet && isatty(2))
    fprintf(stderr, "mkinstaller: wrote %s: %llu files, %.1f MB packed into %.1f MB\n",
            outName.c_str(), static_cast<unsigned long long>(tr.files),
            static_cast<double>(rec.kvapball.length) / 1e6, static_cast<double>(rec.fileLength) / 1e6);
  return 0;
}

bool parseThreads(const char *s, unsigned *out) {
  char *end;
  errno = 0;
  unsigned long v = strtoul(s, &end, 10);
  if (errno || s[0] < '0' || s[0] > '9' || *end || v < 1 || v > 256) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

}  // namespace

int main(int ac, char **av) {
  // Nothing is run: a reader that stops early only closes a pipe.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(av + 1, av + ac);
  if (!args.empty() && args[0] == "--version") {
    if (args.size() != 1) {
      fputs("mkinstaller: --version takes no argument\n", stderr);
      return usage();
    }
    fputs("mkinstaller " ZV_VERSION "\n", stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
  }
  if (!args.empty() && (args[0] == "--list" || args[0] == "--check")) {
    if (args.size() != 2) return usage();
    return args[0] == "--list" ? cmdList(args[1]) : cmdCheck(args[1]);
  }
  if (!args.empty() && args[0] == "--extract") {
    if (args.size() != 3) return usage();
    return cmdExtract(args[1], args[2]);
  }
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    usage();
    fputs("\nMakes OUT, an installer of the product tree TREE (which holds the product's\n"
          "executable zv), from the installer stub and kvap this mkinstaller came with;\n"
          "lists, checks or unpacks an INSTALLER it made. See mkinstaller(1).\n",
          stderr);
    return 0;
  }

  PackArgs a;
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string &s = args[i];
    auto value = [&](std::string *to) {
      if (i + 1 >= args.size()) return false;
      *to = args[++i];
      return !to->empty();
    };
    if (s == "--") {
      i++;
      break;
    }
    if (s.size() < 2 || s[0] != '-') break;
    if (s == "-L") {
      a.carryLinks = true;
    } else if (s == "-q") {
      a.quiet = true;
    } else if (s.size() == 2 && s[1] >= '1' && s[1] <= '9') {
      a.level = s[1] - '0';
    } else if (s.compare(0, 2, "-j") == 0) {
      std::string v = s.substr(2);
      if (v.empty() && i + 1 < args.size()) v = args[++i];
      if (!parseThreads(v.c_str(), &a.threads)) {
        fprintf(stderr, "mkinstaller: -j takes a number of threads from 1 to 256, not \"%s\"\n",
                shownName(v).c_str());
        return usage();
      }
    } else if (s == "--stub") {
      if (!value(&a.stub)) return usage();
    } else if (s == "--kvap") {
      if (!value(&a.kvap)) return usage();
    } else if (s == "--depfile") {
      if (!value(&a.depfile)) return usage();
    } else {
      fprintf(stderr, "mkinstaller: unknown option %s\n", shownName(s).c_str());
      return usage();
    }
  }
  if (args.size() - i != 2) return usage();
  a.tree = args[i];
  a.out = args[i + 1];
  if (a.tree.empty() || a.out.empty()) {
    fputs("mkinstaller: TREE and OUT must not be empty\n", stderr);
    return usage();
  }
  while (a.tree.size() > 1 && a.tree.back() == '/') a.tree.pop_back();

  // A signal that ends the run removes the temporary output first; one
  // the caller ignores (nohup, a background job) stays ignored. Past the
  // file-size limit a write fails instead, and the failure is reported.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
  }
  signal(SIGXFSZ, SIG_IGN);
  return pack(a);
}
