/*
 * Finds the record inside an installer or stub by walking its ELF section table, and unpacks the
 * compressed objects the record points to. openProgram opens the file or duplicates a descriptor,
 * has findRecord locate the record and reads it into the Program; openInstaller builds on that and
 * also judges the file's length and tail. inflateBlocks takes its offsets from that filled
 * Program, so an opener must have succeeded first, while inflateObject needs only a descriptor and
 * one object. A truncated file is told apart from a foreign one, so that the message can advise
 * fetching it again.
 */
#include "tools/mkinstaller/program.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "installer/blocks.h"
#include "kvap/format.h"
#include "tools/mkinstaller/common.h"
#include "utils/internal/io.h"

static_assert(std::endian::native == std::endian::little,
              "the installer's record is written as the host stores it");

namespace mki {

using zv::preadAll;

namespace {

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
    // An empty file gives n = 0 and counts as foreign, not cut. A file of two bytes is compared on
    // those two alone, so 0x7f 'E' is taken for the start of a program.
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
  // The entry size must match because the table is read straight into an array of Elf64_Shdr, and
  // the index test is what makes sh[eh.e_shstrndx] valid below.
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) {
    *why = "not an installer made by mkinstaller (an unexpected program format)";
    return false;
  }
  // The product cannot overflow, as e_shnum has 16 bits, but the sum can wrap: an e_shoff of 2^64
  // - 64 with two entries gives tableEnd = 64. That is why e_shoff is also compared with the file
  // size by itself.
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
  // The offset is tested first so that the subtraction cannot wrap. The 1 MiB limit bounds the
  // string allocated next, whatever size the file claims.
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
    // An offset inside strtab is enough for strcmp: the string's own terminator stops it even when
    // the last name in the file has none.
    if (s.sh_name >= strtab.size()) continue;
    if (strcmp(strtab.c_str() + s.sh_name, name) != 0) continue;
    // The first section of that name decides; a later one is not tried. fileSize < minSize is
    // tested before the subtraction that relies on it. Only the first minSize bytes are known to
    // lie in the file, not all of sh_size.
    if (s.sh_type != SHT_PROGBITS || s.sh_size < minSize || fileSize < minSize ||
        s.sh_offset > fileSize - minSize)
      break;
    *at = s.sh_offset;
    return true;
  }
  *why = "not an installer made by mkinstaller (no record of its objects)";
  return false;
}

}  // namespace

// The reader holds the descriptor's number and does not own it, so the descriptor must stay open
// for as long as the reader is used.
ReadAt fileReader(int fd) {
  return [fd](void *buf, size_t len, uint64_t at) { return preadAll(fd, buf, len, at); };
}

// Where an installer or a stub keeps its record: its section ".zvimage".
static bool findRecord(int fd, uint64_t fileSize, uint64_t *at, std::string *why, bool *cut) {
  return findSection(fileReader(fd), fileSize, ZV_IMAGE_SECTION, sizeof(zv_image_record), at, why,
                     cut);
}

// Any failure, be it a foreign format, a cut file or a read error, simply means no; the reason is
// dropped.
bool isKvap(const ReadAt &readAt, uint64_t size) {
  using kvap::kMark;
  uint64_t at;
  std::string why;
  bool cut;
  char got[sizeof kMark];
  return findSection(readAt, size, kvap::kMarkSection, sizeof kMark, &at, &why, &cut) &&
         readAt(got, sizeof got, at) && memcmp(got, kMark, sizeof kMark) == 0;
}

bool openProgram(const std::string &path, Program *p, std::string *err, bool download, int fd) {
  p->name = path;
  // The copy is numbered 3 or higher, clear of the standard streams, and belongs to p while the
  // caller keeps its own. O_NONBLOCK keeps the open from waiting on a FIFO, which the regular file
  // test then refuses.
  p->fd.reset(fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 3)
                      : open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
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
    if (cut && download) *err += ": fetch it again";
    return false;
  }
  if (!preadAll(p->fd.get(), &p->rec, sizeof p->rec, p->recordAt)) {
    *err = sysText(shownName(path), errno);
    return false;
  }
  // The other fields have a known layout only once the magic matches, so nothing in the record is
  // used before this test.
  if (memcmp(p->rec.magic, ZV_IMAGE_MAGIC, sizeof ZV_IMAGE_MAGIC) != 0) {
    *err = shownName(path) + " is not an installer made by this mkinstaller (its record is of "
                             "another version)";
    return false;
  }
  return true;
}

bool openInstaller(const std::string &path, Program *p, std::string *err, int fd) {
  if (!openProgram(path, p, err, true, fd)) return false;
  const std::string name = shownName(path);
  if (p->rec.fileLength == 0) {
    *err = name + " is an installer stub, not an installer: it carries no product";
    return false;
  }
  // Judged as the installer judges its own file.
  std::vector<unsigned char> tail(static_cast<size_t>(std::min<uint64_t>(p->size, ZV_IMAGE_END_SEARCH)));
  // The tail is never longer than the file, so the offset cannot go below zero; a file shorter
  // than ZV_IMAGE_END_SEARCH is read from its start.
  if (!preadAll(p->fd.get(), tail.data(), tail.size(), p->size - tail.size())) {
    *err = sysText(name, errno);
    return false;
  }
  uint64_t want = 0;
  const zv_image_state state = zv_image_complete(&p->rec, tail.data(), tail.size(), p->size, &want);
  if (state == ZV_IMAGE_WHOLE) return true;
  char what[96];
  zv_image_state_text(state, p->size, want, what, sizeof what);
  *err = name + " is " + what + ": fetch it again";
  return false;
}

bool inflateObject(int fd, const zv_image_object &o,
                   const std::function<bool(const char *, size_t)> &out, std::string *why,
                   uint64_t *length) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept only a gzip wrapper and check its CRC-32 and
  // length trailer.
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
      // The recorded bytes are used up without a stream end, which is reported below as ending
      // early. An object of size 0 takes this way at once.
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
    // The bytes are handed over before the trailer has been checked, so what `out` received is
    // confirmed only by a true result. Once it declines, the loop goes on without calling it
    // again.
    if (have > 0 && taking) taking = out(reinterpret_cast<const char *>(buf.data()), have);
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      *why = zs.msg ? zs.msg : zError(rc);
      inflateEnd(&zs);
      return false;
    }
  }
  // Leftovers are either in the input buffer or still unread in the file. With a recorded size of
  // 100 and a stream of 90 bytes, avail_in is 10. A second gzip member counts as trailing too.
  const bool trailing = zs.avail_in != 0 || at != o.size;
  inflateEnd(&zs);
  // Also set when one of the checks below fails, but not on the earlier returns for a read error,
  // damaged data or too much output.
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

bool inflateBlocks(const Program &p, const std::function<bool(const char *, size_t)> &out,
                   std::string *why) {
  const zv_image_record &r = p.rec;
  zv::blocks::Inflater inf({p.fd.get(), r.kvapball.offset, r.kvapball.size, r.kvapball.length,
                            r.indexOffset, r.indexSize},
                           zv::blocks::threadsForCpus());
  bool taking = true;
  const unsigned char *d;
  size_t n;
  // The loop drains every block even after `out` has declined, so damage in a later block is still
  // found. The verdict comes from why() afterwards, which covers a failed start as well as a
  // failed block.
  if (inf.start())
    while (inf.next(&d, &n))
      if (taking) taking = out(reinterpret_cast<const char *>(d), n);
  if (const char *w = inf.why()) {
    *why = w;
    return false;
  }
  return true;
}

}  // namespace mki
