// The tree is checked whole before anything is written and every entry
// the payload cannot carry is named in one list. The payload streams from
// the tree through the compressor into OUT's temporary file beside it,
// renamed into place when complete: memory stays flat whatever the tree.
// The same stub, unpacker, tree and level give the same bytes, however
// many threads compress.
#include "tools/mkinstaller/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "installer/blocks.h"
#include "installer/image.h"
#include "installer/linklist.h"
#include "tools/kvapwrite.h"
#include "tools/minisig.h"
#include "tools/mkinstaller/common.h"
#include "tools/mkinstaller/program.h"
#include "tools/mkinstaller/sign.h"
#include "tools/outfile.h"
#include "tools/pgzip.h"
#include "tools/treecheck.h"
#include "utils/internal/io.h"
#include "utils/internal/progress.h"
#include "utils/internal/unique_fd.h"

namespace mki {

namespace {

using zv::preadAll;
using zv::writeAll;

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

// One kind of finding, for the line that sums up many of it: its reason up
// to the first ":" (the part every entry of the kind shares).
struct FindingKind {
  std::string key, fix;
  bool warning = false;
  size_t count = 0;
};

// "N symbolic links: pack with -L to carry them", or for another kind
// "N entries: <reason>: <fix>".
std::string summaryLine(const FindingKind &k) {
  if (k.key == "symbolic link")
    return std::to_string(k.count) + " symbolic links: pack with -L to carry them in the symlinks "
                                     "list, or replace them with the files";
  return std::to_string(k.count) + " entries: " + k.key + ": " + k.fix;
}

// Prints the check's findings, each kind found more than once summed up
// in one line after them; true when nothing was refused.
bool report(const PackArgs &a, const payload::TreeReport &r) {
  size_t refusals = 0;
  std::vector<FindingKind> kinds;
  for (const payload::Problem &pr : r.problems) {
    // The check has shown the path already; the tree's own name is shown here.
    std::string where = shownName(a.tree) + (pr.path.empty() ? "" : "/" + pr.path);
    fprintf(stderr, "mkinstaller: %s%s: %s: %s\n", pr.warning ? "warning: " : "", where.c_str(),
            pr.reason.c_str(), pr.fix.c_str());
    if (!pr.warning) refusals++;
    std::string key = pr.reason.substr(0, pr.reason.find(':'));
    auto k = std::find_if(kinds.begin(), kinds.end(), [&](const FindingKind &f) {
      return f.key == key && f.warning == pr.warning;
    });
    if (k == kinds.end()) k = kinds.insert(kinds.end(), FindingKind{key, pr.fix, pr.warning, 0});
    k->count++;
  }
  for (const FindingKind &k : kinds)
    if (k.count > 1)
      fprintf(stderr, "mkinstaller: %s%s\n", k.warning ? "warning: " : "", summaryLine(k).c_str());
  if (refusals == 0) return true;
  fprintf(stderr, "mkinstaller: %zu %s of %s cannot be carried by an installer; nothing was written\n",
          refusals, refusals == 1 ? "entry" : "entries", shownName(a.tree).c_str());
  return false;
}

// A depfile written as the names come, beside its final name and renamed
// once whole; removed unless committed.
struct DepFile {
  zv::OutFile file;
  std::string buf;
  int error = 0;       // the first failed write's errno
  std::string broken;  // the first name make cannot read: nothing is renamed
  bool open(const std::string &path, std::string *err) {
    if (!file.open(path)) {
      *err = sysText(shownName(path), errno);
      return false;
    }
    return true;
  }
  void flush() {
    if (!error && !writeAll(file.fd(), buf.data(), buf.size())) error = errno;
    buf.clear();
  }
  void put(const std::string &s) {
    buf += s;
    if (buf.size() >= (64u << 10)) flush();
  }
  void name(std::string_view p) {
    if (broken.empty() && p.find_first_of("\n\r") != std::string_view::npos) broken = p;
    put(" \\\n  " + depEscape(p));
  }
  bool commit(const std::string &path, std::string *err) {
    put("\n");
    flush();
    if (error) {
      file.discard();
      *err = sysText(shownName(path), error);
      return false;
    }
    if (!file.commit(0666)) {
      *err = sysText(shownName(path), errno);
      return false;
    }
    return true;
  }
};

// A name's directory with its links resolved, and its last component.
std::string canonical(const std::string &path) {
  size_t slash = path.rfind('/');
  char *d = realpath(zv::dirOf(path).c_str(), nullptr);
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

// The stub and kvap a pack is made from, open.
struct Sources {
  Program stub;
  zv::UniqueFd kvapFd;
  struct stat kvapSt {}, stubSt {};
};

// Finds and opens the stub and kvap, and makes sure each is what it is
// named as. 0 when they are, else the exit status, the failure reported.
int openSources(PackArgs &a, Sources *s) {
  findCompanions(a);
  if ((a.stub.empty() || a.kvap.empty()) && selfDir().empty())
    return fail(sysText("cannot find this program's directory (/proc/self/exe", errno) +
                "): name the stub with --stub FILE and kvap with --kvap FILE");
  if (a.stub.empty())
    return fail("no installer stub beside this program: name one with --stub FILE");
  if (a.kvap.empty()) return fail("no kvap beside this program: name one with --kvap FILE");

  std::string err;
  // Not a download: a stub that is not whole comes from a broken build
  // or install.
  if (!openProgram(a.stub, &s->stub, &err, false))
    return fail(err + " (as the installer stub: rebuild or reinstall the tools, or name another "
                      "with --stub FILE)");
  if (s->stub.rec.fileLength != 0)
    return fail(shownName(a.stub) + " is an installer, not an installer stub");
  s->kvapFd.reset(open(a.kvap.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!s->kvapFd || fstat(s->kvapFd.get(), &s->kvapSt) != 0)
    return fail(sysText(shownName(a.kvap), errno));
  if (!S_ISREG(s->kvapSt.st_mode)) return fail(shownName(a.kvap) + ": not a regular file");
  if (fstat(s->stub.fd.get(), &s->stubSt) != 0) return fail(sysText(shownName(a.stub), errno));
  // kvap is carried as it is: it must be kvap, which bears its mark.
  if (!isKvap(fileReader(s->kvapFd.get()), static_cast<uint64_t>(s->kvapSt.st_size)))
    return fail(shownName(a.kvap) + " is not kvap (it has no kvap mark): name the built kvap with "
                                    "--kvap FILE");
  return 0;
}

// Whether `out`, written where it is named, would lie inside the tree;
// 0 when not, else the exit status, the refusal reported.
int refuseInsideTree(const PackArgs &a, const std::string &out, const char *what) {
  bool inside = false;
  if (!zv::outInside(a.tree, out, &inside))
    return fail(sysText(shownName(zv::dirOf(out)), errno) + " (the directory of " + shownName(out) + ")");
  if (inside)
    return fail(shownName(out) + " lies inside the tree " + shownName(a.tree) +
                ", which would then carry it: write the " + what + " elsewhere");
  return 0;
}

// OUT and the depfile are replaced by a rename: only a regular file (or a
// link, which is replaced itself) may stand there, never the files packed
// from, and never inside the tree. 0 when they may be written.
int checkOutputs(const PackArgs &a, const Sources &s) {
  int e;
  if (std::string kind = zv::outKind(a.out, &e); !kind.empty()) {
    if (kind == "a directory") return fail(shownName(a.out) + " is a directory: name the installer file to write");
    return fail(shownName(a.out) + " is not a regular file: mkinstaller replaces only regular files");
  }
  if (e) return fail(sysText(shownName(a.out), e));
  struct stat ost;
  if (lstat(a.out.c_str(), &ost) == 0 &&
      ((ost.st_dev == s.stubSt.st_dev && ost.st_ino == s.stubSt.st_ino) ||
       (ost.st_dev == s.kvapSt.st_dev && ost.st_ino == s.kvapSt.st_ino)))
    return fail(shownName(a.out) + " is the stub or the kvap this installer is made from");
  {
    const std::string dir = zv::dirOf(a.out);
    struct stat dst;
    if (stat(dir.c_str(), &dst) != 0) return fail(sysText(shownName(dir), errno) + " (the directory of " + shownName(a.out) + ")");
    if (!S_ISDIR(dst.st_mode)) return fail(shownName(dir) + " is not a directory (the directory of " + shownName(a.out) + ")");
  }
  struct stat tst;
  if (stat(a.tree.c_str(), &tst) != 0) return fail(sysText(shownName(a.tree), errno));
  if (!S_ISDIR(tst.st_mode)) return fail(shownName(a.tree) + ": not a directory");
  if (int rc = refuseInsideTree(a, a.out, "installer")) return rc;
  if (a.key && !zv::outKind(a.out + ".minisig", &e).empty())
    return fail(shownName(a.out) + ".minisig is not a regular file: mkinstaller replaces only "
                                   "regular files");
  if (a.depfile.empty()) return 0;
  if (std::string kind = zv::outKind(a.depfile, &e); !kind.empty())
    return fail(shownName(a.depfile) + " is not a regular file: mkinstaller replaces only regular files");
  for (const std::string *name : {&a.out, &a.stub, &a.kvap})
    if (name->find_first_of("\n\r") != std::string::npos)
      return fail(shownName(*name) + ": a name with a line break cannot be written to a depfile");
  if (int rc = refuseInsideTree(a, a.depfile, "depfile")) return rc;
  for (const std::string *other : {&a.out, &a.stub, &a.kvap})
    if (sameFile(a.depfile, *other))
      return fail(shownName(a.depfile) + " is " +
                  (other == &a.out ? "the installer to write" : "the stub or the kvap packed from") +
                  ": name a depfile of its own");
  return 0;
}

// A directory of the tree that OUT's directory is, by device and inode,
// although no route up from OUT leads to the tree (a bind mount of one of
// its directories elsewhere): the check has met every one of them.
bool outInCheckedTree(const std::string &out, const payload::TreeReport &tr) {
  struct stat st;
  if (stat(zv::dirOf(out).c_str(), &st) != 0) return false;
  for (size_t i = 0; i < tr.entries.size(); i++)
    if (tr.entries.same(i, st)) return true;
  return false;
}

// Copies the stub whole into OUT: its record is filled in once the
// objects are written.
bool copyStub(const Program &stub, int out, uint64_t *at, std::string *err, const std::string &outName) {
  std::vector<char> buf(kReadChunk);
  while (*at < stub.size) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), stub.size - *at));
    if (!preadAll(stub.fd.get(), buf.data(), n, *at)) {
      *err = sysText(shownName(stub.name), errno);
      return false;
    }
    if (!writeAll(out, buf.data(), n)) {
      *err = sysText(outName, errno);
      return false;
    }
    *at += n;
  }
  return true;
}

// Appends kvap, byte for byte, as a gzip object at the next alignment.
bool writeKvap(const PackArgs &a, const Sources &s, const pgz::Options &zo, int out, uint64_t *at,
               zv_image_object *obj, zv::ProgressLine *progress, std::string *err, const std::string &outName) {
  if (!padTo(out, at, ZV_IMAGE_ALIGN)) {
    *err = sysText(outName, errno);
    return false;
  }
  obj->offset = *at;
  pgz::Writer gz(out, zo);
  std::vector<char> buf(kReadChunk);
  uint64_t len = 0;
  for (;;) {
    ssize_t n = zv::readSome(s.kvapFd.get(), buf.data(), buf.size());
    if (n < 0) {
      *err = sysText(shownName(a.kvap), errno);
      return false;
    }
    if (n == 0) break;
    len += static_cast<uint64_t>(n);
    progress->advance(static_cast<uint64_t>(n));
    if (!gz.write(buf.data(), static_cast<size_t>(n))) {
      *err = outName + ": " + gz.message();
      return false;
    }
  }
  if (!gz.finish()) {
    *err = outName + ": " + gz.message();
    return false;
  }
  obj->size = gz.outBytes();
  obj->length = len;
  *at += gz.outBytes();
  return true;
}

// Appends the payload, streamed from the tree through the compressor;
// the tree must still be what the check approved.
// The names of files packed as copies of a file packed before under
// another name, and their bytes.
struct Copies {
  uint64_t names = 0, bytes = 0;
};

static_assert(pgz::kBlock == ZV_IMAGE_BLOCK, "the payload's blocks are the index's");

// Appends the payload's block index right after it, from the lengths the
// compressor gives. Their count fits 32 bits: the payload is below 4 GiB,
// and every block takes at least 5 bytes of it.
bool writeIndex(const std::vector<uint32_t> &lengths, int out, uint64_t *at, zv_image_record *rec,
                std::string *err, const std::string &outName) {
  for (uint32_t len : lengths)
    if (len > ZV_IMAGE_BLOCK_PACKED_MAX) {
      *err = outName + ": a block of the payload compressed to " + std::to_string(len) +
             " bytes, more than the installer reads";
      return false;
    }
  std::vector<unsigned char> buf(ZV_IMAGE_INDEX_HEADER);
  zv::blocks::indexHeader(buf.data(), static_cast<uint32_t>(lengths.size()));
  rec->indexOffset = *at;
  rec->indexSize = ZV_IMAGE_INDEX_HEADER + 4 * uint64_t{lengths.size()};
  for (size_t i = 0; i <= lengths.size(); i++) {
    if (buf.size() >= kReadChunk || i == lengths.size()) {
      if (!writeAll(out, buf.data(), buf.size())) {
        *err = sysText(outName, errno);
        return false;
      }
      buf.clear();
    }
    if (i == lengths.size()) break;
    unsigned char le[4];
    zv::blocks::putLength(le, lengths[i]);
    buf.insert(buf.end(), le, le + 4);
  }
  *at += rec->indexSize;
  return true;
}

bool writePayload(const PackArgs &a, const payload::TreeReport &tr, const pgz::Options &zo, int out,
                  uint64_t *at, zv_image_record *rec, zv::ProgressLine *progress, Copies *copies,
                  msig::FileHasher *hasher, std::string *err, const std::string &outName) {
  zv_image_object *obj = &rec->kvapball;
  if (!padTo(out, at, ZV_IMAGE_ALIGN)) {
    *err = sysText(outName, errno);
    return false;
  }
  obj->offset = *at;
  pgz::Writer gz(out, zo);
  kvapwrite::PackOptions po = payload::packOptions(kPrefix, a.carryLinks, tr);
  po.hardLinks = a.hardLinks;
  po.copiedNames = &copies->names;
  po.copiedBytes = &copies->bytes;
  uint64_t len = 0;
  bool gzFailed = false;
  auto sink = [&](std::string_view piece) {
    len += piece.size();
    progress->advance(piece.size());
    if (gz.write(piece.data(), piece.size())) {
      // What is written stays as it is: the signature's hash may take it.
      if (hasher) hasher->advance(obj->offset + gz.outBytes());
      return true;
    }
    gzFailed = true;
    errno = gz.error() ? gz.error() : EIO;
    return false;
  };
  std::string why;
  if (!kvapwrite::packTree(a.tree, po, sink, &why)) {
    // The packer names paths as they are; one message line shows them.
    *err = gzFailed ? outName + ": " + gz.message() : shownName(why);
    return false;
  }
  if (!gz.finish()) {
    *err = outName + ": " + gz.message();
    return false;
  }
  if (gz.outBytes() > kObjectMax) {
    *err = "the payload of " + shownName(a.tree) + " compresses to " +
           std::to_string(gz.outBytes()) +
           " bytes: an installer carries at most 4 GiB (4294967295 bytes); nothing was written";
    return false;
  }
  obj->size = gz.outBytes();
  obj->length = len;
  *at += gz.outBytes();
  return writeIndex(gz.blockLengths(), out, at, rec, err, outName);
}

// The lines of a link list the installer reads as links (up to the line
// that ends the list): each can take an inode once made.
uint64_t listedLinks(const std::string &list) {
  zv::linklist::Reader reader;
  reader.feed(list);
  reader.finish();
  zv::linklist::Line line;
  uint64_t n = 0;
  while (reader.next(&line) && line.hasBar) n++;
  return n;
}

// Fills in the record of the stub copied at the start of OUT with what is
// known before the payload is written (where it will lie); its lengths and
// the file's follow it in the end record.
bool writeRecord(const Program &stub, zv_image_record rec, const payload::TreeReport &tr,
                 bool hardLinks, int out) {
  rec.fileLength = ZV_IMAGE_AT_END;
  rec.kvapball.size = 0;
  rec.kvapball.length = 0;
  rec.indexOffset = 0;
  rec.indexSize = 0;
  // A file's further names carried as hard links take no room of their
  // own (a hard link shares its file's inode).
  const uint64_t sharedBlocks = hardLinks ? tr.sharedBlocks : 0;
  const uint64_t sharedNames = hardLinks ? tr.sharedNames : 0;
  rec.treeBlocks = tr.blocks - sharedBlocks;
  // Each link the installer makes takes an inode of its own: the tree's
  // own list's and the carried ones.
  rec.treeInodes = tr.inodes - sharedNames + listedLinks(tr.list) +
                   static_cast<uint64_t>(std::count(tr.linkLines.begin(), tr.linkLines.end(), '\n'));
  if (pwrite(out, &rec, sizeof rec, static_cast<off_t>(stub.recordAt)) ==
      static_cast<ssize_t>(sizeof rec))
    return true;
  if (errno == 0) errno = EIO;
  return false;
}

// Appends the end record after the payload and its index: OUT is then
// whole.
bool writeEnd(int out, const zv_image_record &rec, uint64_t *at) {
  zv_image_end e{};
  memcpy(e.magic, ZV_IMAGE_END_MAGIC, sizeof ZV_IMAGE_END_MAGIC);
  e.fileLength = *at + sizeof e;
  e.kvapballOffset = rec.kvapball.offset;
  e.kvapballSize = rec.kvapball.size;
  e.kvapballLength = rec.kvapball.length;
  e.indexOffset = rec.indexOffset;
  e.indexSize = rec.indexSize;
  if (!writeAll(out, &e, sizeof e)) return false;
  *at += sizeof e;
  return true;
}

std::string megabytes(uint64_t n) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / 1048576.0);
  return buf;
}

}  // namespace

void locateCompanions(PackArgs &a) { findCompanions(a); }

bool isSameFile(const std::string &a, const std::string &b) { return sameFile(a, b); }

int pack(PackArgs &a) {
  Sources src;
  if (int rc = openSources(a, &src)) return rc;
  if (int rc = checkOutputs(a, src)) return rc;

  // The depfile's names go straight to its temporary file as the check
  // meets them: a tree of any size is named without holding the names.
  std::string err;
  DepFile dep;
  payload::PathFn onPath;
  if (!a.depfile.empty()) {
    if (!dep.open(a.depfile, &err)) return fail(err);
    dep.put(depEscape(a.out) + ": \\\n  " + depEscape(a.stub) + " \\\n  " + depEscape(a.kvap));
    onPath = [&dep](std::string_view p) { dep.name(p); };
  }
  payload::TreeReport tr;
  if (!payload::checkPayloadTree(a.tree, kPrefix, a.carryLinks, onPath, &tr, &err)) return fail(err);
  if (!report(a, tr)) return 1;
  if (outInCheckedTree(a.out, tr))
    return fail(shownName(a.out) + " lies inside the tree " + shownName(a.tree) +
                " (its directory is one of the tree's, mounted or linked elsewhere), which would "
                "then carry it: write the installer elsewhere");

  zv::OutFile out;
  const std::string outName = shownName(a.out);
  if (!out.open(a.out)) return fail(sysText(outName, errno));

  // On a terminal, once the packing has taken more than a moment.
  zv::ProgressLine progress("Packing");
  if (!a.quiet && isatty(2)) progress.start(tr.bytes + static_cast<uint64_t>(src.kvapSt.st_size), 0.5);
  pgz::Options zo;
  zo.level = a.level;
  zo.threads = a.threads;
  zv_image_record rec = src.stub.rec;
  uint64_t at = 0;
  Copies copies;
  bool ok = copyStub(src.stub, out.fd(), &at, &err, outName) &&
            writeKvap(a, src, zo, out.fd(), &at, &rec.kvap, &progress, &err, outName);
  // The record is complete but for the payload's lengths and its index
  // before the payload is written: OUT is written front to back from here
  // on, and a signature's hash taken as it is.
  rec.kvapball.offset = (at + ZV_IMAGE_ALIGN - 1) / ZV_IMAGE_ALIGN * ZV_IMAGE_ALIGN;
  if (ok && !writeRecord(src.stub, rec, tr, a.hardLinks, out.fd())) {
    err = sysText(outName, errno);
    ok = false;
  }
  std::unique_ptr<msig::FileHasher> hasher;
  if (ok && a.key) hasher = std::make_unique<msig::FileHasher>(out.fd());
  ok = ok && writePayload(a, tr, zo, out.fd(), &at, &rec, &progress, &copies, hasher.get(), &err, outName);
  if (ok && !writeEnd(out.fd(), rec, &at)) {
    err = sysText(outName, errno);
    ok = false;
  }
  if (!ok) {
    progress.interrupt();
    hasher.reset();
    out.discard();
    return fail(err);
  }
  progress.finish();
  // The signature is made before OUT is renamed and put in place after
  // it, the old one removed first: a new OUT never stands beside the
  // signature of an old one.
  const std::string sigPath = a.out + ".minisig";
  zv::OutFile sig;
  if (a.key) {
    uint8_t hash[msig::kHashBytes];
    if (!hasher->finish(at, hash)) return fail(sysText("cannot read the installer to sign it", errno));
    if (!writeSignature(hash, *a.key, trustedComment(a.out, rec.kvapball.length), sigPath, &sig, &err))
      return fail(err);
    if (unlink(sigPath.c_str()) != 0 && errno != ENOENT)
      return fail(sysText(shownName(sigPath), errno));
  }
  if (!out.commit(0777)) return fail(sysText(outName, errno));
  if (a.key && !sig.commit(0666)) return fail(sysText(shownName(sigPath), errno));

  // Hard links are carried as copies unless -H asks otherwise: say what
  // that cost.
  if (copies.names > 0)
    fprintf(stderr,
            "mkinstaller: warning: %llu extra %s of files packed as copies, adding %s: pack with -H "
            "to carry them as hard links\n",
            static_cast<unsigned long long>(copies.names), copies.names == 1 ? "name" : "names",
            megabytes(copies.bytes).c_str());
  if (!a.depfile.empty()) {
    if (!dep.broken.empty())
      return fail(shownName(dep.broken) + ": a name with a line break cannot be written to a "
                                          "depfile; the installer was written, the depfile not");
    if (!dep.commit(a.depfile, &err)) return fail(err + " (the installer was written, the depfile not)");
  }
  if (!a.quiet)
    fprintf(stderr, "mkinstaller: wrote %s: %llu files, %s packed into %s\n", outName.c_str(),
            static_cast<unsigned long long>(tr.files), megabytes(rec.kvapball.length).c_str(),
            megabytes(at).c_str());
  return 0;
}

}  // namespace mki
