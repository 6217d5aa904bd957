// The payload's block index judged alike by the installer and by
// mkinstaller's --check, --list and --extract: one table of images whose
// index disagrees with the payload (flipped index bytes, wrong counts,
// entries out of order or beyond the object, an index the record puts
// elsewhere, a block crafted by hand to reach back into the block before)
// runs through both, and each refuses with the same reason, the installer
// alike with ZV_SAVE_INSTALL and without. A sound image
// and one without an index (as an older mkinstaller made it) install and
// pass the check; one whose payload exceeds the address space the
// installer may take installs, the payload being read and never mapped.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "installer/image.h"
#include "tests/support/image.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using zvtest::RunResult;
using zvtest::TempDir;

namespace {

constexpr size_t kB = ZV_IMAGE_BLOCK;

uint32_t getLe32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; i++) v |= uint32_t{static_cast<unsigned char>(s[at + i])} << (8 * i);
  return v;
}

void putLe32(std::string &s, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; i++) s[at + i] = static_cast<char>(v >> (8 * i));
}

void putLe64(std::string &s, size_t at, uint64_t v) {
  for (size_t i = 0; i < 8; i++) s[at + i] = static_cast<char>(v >> (8 * i));
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  putLe32(s, 0, v);
  return s;
}

// A whole gzip member inflated by zlib, which reads across blocks.
bool zlibInflates(const std::string &gz, uint64_t length) {
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) return false;
  std::string out(length + 1, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  bool ok = rc == Z_STREAM_END && z.total_out == length && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

class InstallerIndex : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new TempDir();
    const std::string tree = *suite_ / "tree";
    fs::create_directories(tree + "/lib");
    zvtest::writeFile(tree + "/zv", zvtest::readFile(zvtest::sourceDir() + "/product/zv"), 0755);
    // Lines that repeat across every block edge, so that a block deflated
    // with the one before as its window refers back into it.
    std::string text;
    for (int i = 0; text.size() < 5 * kB; i++) text += "line " + std::to_string(i % 500) + " of the text\n";
    zvtest::writeFile(tree + "/lib/text", text);
    zvtest::makeImage(tree, *suite_ / "good");
    image_ = new std::string(zvtest::readFile(*suite_ / "good"));
    recAt_ = zvtest::recordOffset(*image_);
    rec_ = zvtest::readRecord(*suite_ / "good");
  }
  static void TearDownTestSuite() {
    delete image_;
    delete suite_;
  }

  // The payload's index entries start here in the image.
  static size_t entry(size_t k) { return rec_.indexOffset + ZV_IMAGE_INDEX_HEADER + 4 * k; }
  static uint32_t blocks() { return getLe32(*image_, rec_.indexOffset + 12); }
  static size_t field(size_t offset) { return recAt_ + offset; }

  // The image with its payload and index replaced, the record to match.
  static std::string withPayload(const std::string &gz, const std::string &index) {
    std::string img = image_->substr(0, rec_.kvapball.offset) + gz + index;
    zvtest::putEnd(img, rec_.kvapball.offset, gz.size(), rec_.kvapball.length,
                   index.empty() ? 0 : rec_.kvapball.offset + gz.size(), index.size());
    return img;
  }

  // The payload re-deflated by hand in the block form, except that block
  // `k` gets the 32 KiB before it as its window.
  static std::string withBackReference(size_t k) {
    const std::string gz = image_->substr(rec_.kvapball.offset, rec_.kvapball.size);
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
    std::string data(rec_.kvapball.length, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = reinterpret_cast<Bytef *>(data.data());
    z.avail_out = static_cast<uInt>(data.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    inflateEnd(&z);
    std::string out = gz.substr(0, 10), index;
    std::vector<uint32_t> lengths;
    for (size_t at = 0, b = 0; at < data.size(); at += kB, b++) {
      const size_t n = std::min(kB, data.size() - at);
      const bool last = at + n == data.size();
      std::string block = zvtest::deflateRaw(data.substr(at, n), last ? Z_FINISH : Z_FULL_FLUSH, 9,
                                             b == k ? data.substr(at - 32768, 32768) : "");
      lengths.push_back(static_cast<uint32_t>(block.size()));
      out += block;
    }
    out += gz.substr(gz.size() - 8);
    index = std::string(ZV_IMAGE_INDEX_MAGIC, 8) + le32(kB) + le32(static_cast<uint32_t>(lengths.size()));
    for (uint32_t n : lengths) index += le32(n);
    EXPECT_TRUE(zlibInflates(out, data.size())) << "the crafted payload must be sound as one stream";
    return withPayload(out, index);
  }

  // `save`: with ZV_SAVE_INSTALL, which writes the payload beside.
  RunResult install(const std::string &prog, bool save = false) {
    fs::remove_all(tmp_ / "t");
    fs::remove_all(tmp_ / "dest");
    fs::create_directories(tmp_ / "t");
    zvtest::RunOptions o;
    o.setEnv = {{"TMPDIR", tmp_ / "t"}, {"ZV_NOLINKS", "1"}, {"PATH", zvtest::kSysPath}};
    o.unsetEnv = {"DISPLAY", "ZV_TIMINGS"};
    if (save)
      o.setEnv["ZV_SAVE_INSTALL"] = "1";
    else
      o.unsetEnv.push_back("ZV_SAVE_INSTALL");
    return zvtest::run({prog, tmp_ / "dest"}, o);
  }

  static TempDir *suite_;
  static std::string *image_;
  static size_t recAt_;
  static zv_image_record rec_;
  TempDir tmp_;
};

TempDir *InstallerIndex::suite_ = nullptr;
std::string *InstallerIndex::image_ = nullptr;
size_t InstallerIndex::recAt_ = 0;
zv_image_record InstallerIndex::rec_{};

struct Row {
  const char *what;
  std::function<std::string()> make;  // the image's bytes
  // Why the payload does not unpack, in the words both programs use; ""
  // for a record whose index cannot lie where it says.
  std::string why;
};

TEST_F(InstallerIndex, InstallerAndCheckRefuseTheSameDamage) {
  ASSERT_NE(recAt_, std::string::npos);
  ASSERT_GE(blocks(), 5u);
  ASSERT_NE(getLe32(*image_, entry(1)), getLe32(*image_, entry(2)));
  const std::string n = std::to_string(blocks());
  const uint64_t payloadEnd = rec_.kvapball.offset + rec_.kvapball.size;
  auto edit = [&](const std::function<void(std::string &)> &f) {
    return [f] {
      std::string img = *image_;
      f(img);
      return img;
    };
  };
  auto recordField = [&](size_t offset, uint64_t v) {
    return edit([=](std::string &img) { putLe64(img, field(offset), v); });
  };
  // Where the index lies is written in the end record, the file's last
  // bytes.
  auto endField = [&](size_t offset, uint64_t v) {
    return edit([=](std::string &img) { putLe64(img, img.size() - sizeof(zv_image_end) + offset, v); });
  };
  const Row rows[] = {
      {"a flipped byte of the index's magic",
       edit([](std::string &img) { img[rec_.indexOffset + 2] ^= 0x01; }), "its block index is wrong"},
      {"a flipped bit of the block size",
       edit([](std::string &img) { img[rec_.indexOffset + 10] ^= 0x01; }), "its block index is wrong"},
      {"one block more counted",
       edit([](std::string &img) { putLe32(img, rec_.indexOffset + 12, blocks() + 1); }),
       "its block index is wrong"},
      {"two entries swapped", edit([](std::string &img) {
         const uint32_t a = getLe32(img, entry(1)), b = getLe32(img, entry(2));
         putLe32(img, entry(1), b);
         putLe32(img, entry(2), a);
       }), "block 2 of " + n + " does not end where its index says"},
      {"a byte moved from one entry to the next", edit([](std::string &img) {
         putLe32(img, entry(2), getLe32(img, entry(2)) + 1);
         putLe32(img, entry(3), getLe32(img, entry(3)) - 1);
       }), "block 3 of " + n + " does not end where its index says"},
      {"the last entry reaching beyond the object", edit([](std::string &img) {
         putLe32(img, entry(blocks() - 1), getLe32(img, entry(blocks() - 1)) + 1);
       }), "its block index does not match its blocks"},
      {"an entry longer than any block", edit([](std::string &img) {
         putLe32(img, entry(0), ZV_IMAGE_BLOCK_PACKED_MAX + 1);
       }), "its block index does not match its blocks (block 1 of " + n + ")"},
      {"block 2 crafted to refer back into block 1", [] { return withBackReference(1); },
       "block 2 of " + n + " does not decode alone"},
      {"the trailer's CRC", edit([=](std::string &img) { img[payloadEnd - 8] ^= 0x01; }),
       "incorrect data check"},
      {"the index one byte after the payload's end",
       endField(offsetof(zv_image_end, indexOffset), payloadEnd + 1), ""},
      {"the index inside the payload",
       endField(offsetof(zv_image_end, indexOffset), rec_.kvapball.offset + 10), ""},
      {"the index past the file's end",
       endField(offsetof(zv_image_end, indexOffset), image_->size() + 4096), ""},
      {"an index size one entry more",
       endField(offsetof(zv_image_end, indexSize), rec_.indexSize + 4), ""},
      {"an index size that is not whole entries",
       endField(offsetof(zv_image_end, indexSize), rec_.indexSize - 1), ""},
      {"an index at offset 0", endField(offsetof(zv_image_end, indexOffset), 0), ""},
      {"an index of no size", endField(offsetof(zv_image_end, indexSize), 0), ""},
      // The stub's record leaves it to the end record.
      {"the stub's record naming an index too",
       recordField(offsetof(zv_image_record, indexOffset), payloadEnd), ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const std::string prog = tmp_ / "inst";
    zvtest::writeFile(prog, r.make(), 0755);
    const std::string toc = " is damaged (its table of contents is wrong): fetch it again\n";

    // Whether the payload is written beside changes nothing of the verdict.
    for (bool save : {false, true}) {
      SCOPED_TRACE(save ? "with ZV_SAVE_INSTALL" : "without ZV_SAVE_INSTALL");
      RunResult in = install(prog, save);
      EXPECT_EQ(in.exitCode(), 1) << in.err;
      if (r.why.empty()) {
        EXPECT_EQ(in.err, "installer: " + prog + toc);
        EXPECT_TRUE(fs::is_empty(tmp_ / "t"));
      } else {
        const std::string t = zvtest::unpackDir(in.err);
        ASSERT_FALSE(t.empty()) << in.err;
        EXPECT_EQ(zvtest::maskKiB(in.err.substr(zvtest::firstLine(in.err).size())),
                  "installer: this installer file is damaged: its embedded kvapball does not unpack (" +
                      r.why + ").\nFetch the installer again; nothing was installed.\n" +
                      zvtest::leftLine(t));
        // The compressed copy is the payload as it lies in the file, its
        // size what the end record says.
        if (save) {
          const std::string img = zvtest::readFile(prog);
          zv_image_end e;
          memcpy(&e, img.data() + img.size() - sizeof e, sizeof e);
          EXPECT_TRUE(zvtest::readFile(t + "/kvapball.zz") == img.substr(e.kvapballOffset, e.kvapballSize));
        }
      }
      EXPECT_FALSE(fs::exists(tmp_ / "dest"));
    }

    for (const char *cmd : {"--check", "--list", "--extract"}) {
      SCOPED_TRACE(cmd);
      std::vector<std::string> argv{zvtest::mkinstaller(), cmd, prog};
      const std::string dir = tmp_ / "x";
      fs::remove_all(dir);
      if (std::string(cmd) == "--extract") argv.push_back(dir);
      RunResult m = zvtest::run(argv);
      EXPECT_EQ(m.exitCode(), 1);
      std::string want = "mkinstaller: " + prog + toc;
      if (!r.why.empty()) {
        want = "mkinstaller: " + prog + " is damaged: its payload does not unpack (" + r.why +
               "): fetch it again" +
               (std::string(cmd) == "--extract" ? "; what was unpacked before is left in " + dir : "") + "\n";
      }
      EXPECT_EQ(m.err, want);
    }
  }
}

// The sound image, and the same payload without its index as an older
// mkinstaller wrote it, read as one stream: both install and pass.
TEST_F(InstallerIndex, WithAndWithoutAnIndexItInstalls) {
  const std::string gz = image_->substr(rec_.kvapball.offset, rec_.kvapball.size);
  struct {
    const char *what;
    std::string bytes;
    bool indexed;
  } rows[] = {{"with its index", *image_, true}, {"without an index", withPayload(gz, ""), false}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.what);
    const std::string prog = tmp_ / "inst";
    zvtest::writeFile(prog, r.bytes, 0755);
    RunResult in = install(prog);
    EXPECT_EQ(in.exitCode(), 0) << in.err;
    EXPECT_EQ(zvtest::readFile(tmp_ / "dest/lib/text"), zvtest::readFile(*suite_ / "tree/lib/text"));
    RunResult m = zvtest::run({zvtest::mkinstaller(), "--check", prog});
    EXPECT_EQ(m.exitCode(), 0) << m.err;
    RunResult l = zvtest::run({zvtest::mkinstaller(), "--list", prog});
    EXPECT_EQ(l.exitCode(), 0) << l.err;
    EXPECT_EQ(l.out.find("\nindex of kvapball: " + std::to_string(blocks()) + " blocks, " +
                         std::to_string(rec_.indexSize) + " bytes\n") != std::string::npos,
              r.indexed)
        << l.out;
  }
}

}  // namespace

namespace {

// A payload with a block index is read through the file, never mapped: an
// installer many times larger than the address space it may take
// (ulimit -v) still installs, with ZV_SAVE_INSTALL as well.
TEST(InstallerIndexAddressSpace, APayloadLargerThanTheLimitInstalls) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address space than the limit allows";
#endif
  TempDir tmp;
  const std::string tree = tmp / "tree";
  fs::create_directories(tree);
  zvtest::writeFile(tree + "/zv", zvtest::readFile(zvtest::sourceDir() + "/product/zv"), 0755);
  // Noise, so that the payload is as large compressed as unpacked.
  std::mt19937_64 rng(11);
  std::string noise(64u << 20, '\0');
  for (size_t i = 0; i < noise.size(); i += 8) {
    const uint64_t v = rng();
    memcpy(&noise[i], &v, 8);
  }
  zvtest::writeFile(tree + "/noise", noise);
  const std::string prog = tmp / "inst";
  RunResult mk = zvtest::run({zvtest::mkinstaller(), "-q", "-1", tree, prog});
  ASSERT_EQ(mk.exitCode(), 0) << mk.err;
  const zv_image_record rec = zvtest::readRecord(prog);
  const uint64_t limitKiB = 32 * 1024;
  ASSERT_NE(rec.indexSize, 0u);
  ASSERT_GT(rec.kvapball.size, limitKiB * 1024) << "the payload must not fit the limit";
  for (bool save : {false, true}) {
    SCOPED_TRACE(save ? "with ZV_SAVE_INSTALL" : "without ZV_SAVE_INSTALL");
    fs::remove_all(tmp / "t");
    fs::remove_all(tmp / "dest");
    fs::create_directories(tmp / "t");
    zvtest::RunOptions o;
    o.setEnv = {{"TMPDIR", tmp / "t"}, {"ZV_NOLINKS", "1"}, {"PATH", zvtest::kSysPath}};
    o.unsetEnv = {"DISPLAY", "ZV_TIMINGS"};
    if (save)
      o.setEnv["ZV_SAVE_INSTALL"] = "1";
    else
      o.unsetEnv.push_back("ZV_SAVE_INSTALL");
    RunResult in = zvtest::run({"/bin/sh", "-c", "ulimit -v " + std::to_string(limitKiB) + " && exec \"$0\" \"$1\"",
                                prog, tmp / "dest"},
                               o);
    EXPECT_EQ(in.exitCode(), 0) << in.err;
    EXPECT_TRUE(zvtest::readFile(tmp / "dest/noise") == noise);
    if (save) {
      const std::string t = zvtest::unpackDir(in.err);
      ASSERT_FALSE(t.empty()) << in.err;
      EXPECT_TRUE(zvtest::readFile(t + "/kvapball.zz") ==
                  zvtest::readFile(prog).substr(rec.kvapball.offset, rec.kvapball.size));
      fs::remove_all(t);
    }
  }
}

}  // namespace
