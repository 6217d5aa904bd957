// Building installer images for tests and reading the installer's first line.
#include "tests/support/image.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "installer/image.h"

namespace zvtest {

std::string mkinstaller() { return binPath("mkinstaller"); }

RunResult mk(const std::vector<std::string> &args, const RunOptions &o) {
  std::vector<std::string> argv{mkinstaller()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, o);
}

void makeImage(const std::string &tree, const std::string &out) {
  RunResult r = run({mkinstaller(), "-q", tree, out});
  ASSERT_EQ(r.exitCode(), 0) << r.err;
}

namespace {

// Goes from the highest byte down, so bytes 01 02 followed by six zeros give 2 << 8 | 1 = 513. The
// caller must make sure that eight bytes are there. The cast keeps bytes above 0x7f from being
// sign-extended.
uint64_t getLe64(const std::string &s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

size_t recordOffset(const std::string &image) {
  // Through the section table, as mkinstaller finds it: the mark's text
  // also stands in the program's read-only data, wherever its readers
  // compare it.
  Elf64_Ehdr eh;
  if (image.size() < sizeof eh) return std::string::npos;
  memcpy(&eh, image.data(), sizeof eh);
  // The whole section table has to lie inside the image before section() reads from it. e_shoff is
  // compared first, so the subtraction after it cannot wrap.
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
      eh.e_shstrndx >= eh.e_shnum || eh.e_shoff > image.size() ||
      eh.e_shnum * sizeof(Elf64_Shdr) > image.size() - eh.e_shoff)
    return std::string::npos;
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    memcpy(&sh, image.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  const Elf64_Shdr names = section(eh.e_shstrndx);
  for (size_t i = 0; i < eh.e_shnum; i++) {
    const Elf64_Shdr sh = section(i);
    const size_t name = names.sh_offset + sh.sh_name;
    // The compared length counts the closing NUL, so a longer name that merely begins with the
    // same text does not match. The size test comes before the subtraction that relies on it.
    if (name < image.size() &&
        image.compare(name, sizeof ZV_IMAGE_SECTION, ZV_IMAGE_SECTION, sizeof ZV_IMAGE_SECTION) == 0 &&
        image.size() >= sizeof(zv_image_record) && sh.sh_offset <= image.size() - sizeof(zv_image_record))
      return sh.sh_offset;
  }
  return std::string::npos;
}

std::string deflateRaw(const std::string &in, int flush, int level, const std::string &dict) {
  z_stream z{};
  // Negative window bits ask zlib for a raw stream without header or checksum; 15 stands for a 32
  // KiB window.
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  if (!dict.empty()) {
    EXPECT_EQ(deflateSetDictionary(&z, reinterpret_cast<const Bytef *>(dict.data()),
                                   static_cast<uInt>(dict.size())),
              Z_OK);
  }
  // deflateBound allows for a stream ended by Z_FINISH; the extra 64 bytes leave room for what
  // another flush appends. The single deflate call below depends on the output fitting.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
  out.resize(out.size() - z.avail_out);
  // The result is not checked, because zlib returns an error for a stream freed before it was
  // finished, as happens after a flush other than Z_FINISH.
  deflateEnd(&z);
  return out;
}

std::string gzip(const std::string &data) {
  z_stream zs{};
  // Adding 16 to the window bits selects the gzip wrapper, and deflateBound then counts that
  // wrapper too.
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string gz(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef *>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  gz.resize(zs.total_out);
  deflateEnd(&zs);
  return gz;
}

zv_image_record readRecord(const std::string &path) {
  std::string image = readFile(path);
  size_t at = recordOffset(image);
  zv_image_record rec{};
  EXPECT_NE(at, std::string::npos) << path << " has no installer record";
  if (at != std::string::npos && at + sizeof rec <= image.size()) memcpy(&rec, image.data() + at, sizeof rec);
  // An installer's: completed from its end record, as its readers do.
  if (rec.fileLength != 0) {
    const size_t tail = std::min<size_t>(image.size(), ZV_IMAGE_END_SEARCH);
    uint64_t want = 0;
    EXPECT_EQ(zv_image_complete(&rec, reinterpret_cast<const unsigned char *>(image.data()) + image.size() - tail,
                                tail, image.size(), &want),
              ZV_IMAGE_WHOLE)
        << path << " is not a whole installer";
  }
  return rec;
}

void putEnd(std::string &image, uint64_t offset, uint64_t size, uint64_t length, uint64_t indexOffset,
            uint64_t indexSize) {
  zv_image_end e{};
  memcpy(e.magic, ZV_IMAGE_END_MAGIC, sizeof ZV_IMAGE_END_MAGIC);
  // The length includes the end record itself and is computed before the append: a 1000-byte image
  // records 1000 + sizeof e. Bytes added afterwards would make it wrong.
  e.fileLength = image.size() + sizeof e;
  e.kvapballOffset = offset;
  e.kvapballSize = size;
  e.kvapballLength = length;
  e.indexOffset = indexOffset;
  e.indexSize = indexSize;
  image.append(reinterpret_cast<const char *>(&e), sizeof e);
}

void makeImageWithBall(const TempDir &scratch, const std::string &tree, const std::string &out,
                       const std::string &ballGz) {
  // UINT64_MAX marks that no length was given, so the one in the gzip trailer is used.
  makeImageWithBallLength(scratch, tree, out, ballGz, UINT64_MAX);
}

void makeImageWithBallLength(const TempDir &, const std::string &tree, const std::string &out,
                             const std::string &ballGz, uint64_t recorded) {
  makeImage(tree, out);
  std::string image = readFile(out);
  std::string ball = readFile(ballGz);
  size_t rec = recordOffset(image);
  ASSERT_NE(rec, std::string::npos) << out << " has no installer record";
  const size_t ballAt = rec + offsetof(zv_image_record, kvapball);
  const uint64_t offset = getLe64(image, ballAt + offsetof(zv_image_object, offset));
  // The resize below cuts the image only when this holds; a larger offset would pad it with zero
  // bytes instead.
  ASSERT_LE(offset, image.size());
  // The unpacked length as the replacement's gzip trailer states it.
  uint64_t length = 0;
  // The last four bytes of a gzip member hold the length, low byte first: 00 04 00 00 gives 4 << 8
  // = 1024.
  if (ball.size() >= 4)
    for (size_t i = 0; i < 4; i++)
      length |= uint64_t{static_cast<unsigned char>(ball[ball.size() - 4 + i])} << (8 * i);
  if (recorded != UINT64_MAX) length = recorded;
  // The payload and its block index after it give way to the one stream
  // of `ballGz`, read as an installer without an index reads it.
  image.resize(offset);
  image += ball;
  // putEnd comes after the new payload because it derives the file length from the image's size at
  // that moment. The index fields keep their default of zero.
  putEnd(image, offset, ball.size(), length);
  writeFile(out, image, 0755);
}

void makeImageUnchecked(const TempDir &scratch, const std::string &tree, const std::string &out) {
  const std::string kvap = scratch / "unchecked.kvap";
  RunResult r = run({binPath("mkkvap"), "-m", "-p", "zorvane/", "-F", "-o", kvap, tree});
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  writeFile(scratch / "unchecked.gz", gzip(readFile(kvap)));
  // mkinstaller is given this small tree in place of the real one; its payload is then swapped for
  // the packed `tree`.
  const std::string clean = scratch / "unchecked-clean";
  std::filesystem::create_directories(clean);
  writeFile(clean + "/zv", "#!/bin/sh\n", 0755);
  makeImageWithBall(scratch, clean, out, scratch / "unchecked.gz");
}

std::string firstLine(const std::string &err) { return err.substr(0, err.find('\n') + 1); }

std::string unpackDir(const std::string &err) {
  const std::string lead = "Please wait while we unpack in ";
  const std::string tail = " ...\n";
  size_t nl = err.find('\n');
  if (err.compare(0, lead.size(), lead) != 0 || nl == std::string::npos) return "";
  // For the directory "/tmp/x" the line feed is at 41, and 41 + 1 - 31 - 5 leaves the 6 characters
  // of the name.
  return err.substr(lead.size(), nl + 1 - lead.size() - tail.size());
}

std::string leftLine(const std::string &tmpdir) {
  // N stands where maskKiB puts it, so the line can be compared with masked output.
  return "installer: " + tmpdir + " is left for inspection (N KiB); remove it when done.\n";
}

std::string maskKiB(const std::string &err) {
  std::string out;
  size_t i = 0;
  while (i < err.size()) {
    // j moves past digits only when i is at a '(', so j > i + 1 means at least one digit. In "(12
    // KiB)" j stops at 3, the five characters from there match and i jumps to 8; anything else is
    // copied one character at a time.
    size_t j = i + 1;
    while (err[i] == '(' && j < err.size() && isdigit(static_cast<unsigned char>(err[j]))) j++;
    if (j > i + 1 && err.compare(j, 5, " KiB)") == 0) {
      out += "(N KiB)";
      i = j + 5;
    } else {
      out += err[i++];
    }
  }
  return out;
}

}  // namespace zvtest
