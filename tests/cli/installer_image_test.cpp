// The installer's own file: cut short, grown, or with its table of
// contents damaged, it is refused by the length and table mkinstaller
// recorded, before anything is written, and never crashes; the stub alone
// refuses to run. Each run gets a TMPDIR of its own that must stay empty.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "installer/image.h"
#include "tests/support/image.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using zvtest::RunResult;
using zvtest::TempDir;

namespace {

class InstallerImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_ = new TempDir();
    std::string tree = *suite_ / "tree";
    fs::create_directories(tree + "/lib");
    zvtest::writeFile(tree + "/zv", "#!/bin/sh\nexit 0\n", 0755);
    // Incompressible, so the payload spans many pages.
    std::mt19937 gen(7);
    std::string data(3 << 20, '\0');
    for (char &c : data) c = static_cast<char>(gen());
    zvtest::writeFile(tree + "/lib/data", data);
    zvtest::makeImage(tree, *suite_ / "inst");
    image_ = new std::string(zvtest::readFile(*suite_ / "inst"));
  }
  static void TearDownTestSuite() {
    delete image_;
    delete suite_;
  }

  static const zv_image_record *record() {
    size_t at = zvtest::recordOffset(*image_);
    return at == std::string::npos ? nullptr
                                   : reinterpret_cast<const zv_image_record *>(image_->data() + at);
  }

  // Runs `bytes` as an installer for a batch install; TMPDIR must stay empty.
  RunResult runImage(const std::string &bytes) {
    std::string prog = tmp_ / "cut-installer";
    zvtest::writeFile(prog, bytes, 0755);
    std::string tmpdir = tmp_ / "t";
    fs::remove_all(tmpdir);
    fs::create_directories(tmpdir);
    zvtest::RunOptions o;
    o.setEnv["TMPDIR"] = tmpdir;
    o.setEnv["PATH"] = zvtest::kSysPath;
    o.setEnv["ZV_NOLINKS"] = "1";
    o.unsetEnv = {"DISPLAY", "ZV_SAVE_INSTALL"};
    RunResult r = zvtest::run({prog, tmp_ / "dest"}, o);
    EXPECT_TRUE(fs::is_empty(tmpdir)) << "the installer wrote into TMPDIR";
    EXPECT_FALSE(fs::exists(tmp_ / "dest"));
    return r;
  }

  std::string incomplete(uint64_t have) const {
    return "installer: " + (tmp_ / "cut-installer") + " is incomplete (" + std::to_string(have) +
           " of " + std::to_string(image_->size()) + " bytes): fetch it again\n";
  }

  static TempDir *suite_;
  static std::string *image_;
  TempDir tmp_;
};

TempDir *InstallerImage::suite_ = nullptr;
std::string *InstallerImage::image_ = nullptr;

TEST_F(InstallerImage, RecordDescribesTheFile) {
  const zv_image_record *rec = record();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->fileLength, image_->size());
  EXPECT_EQ(rec->kvap.offset % ZV_IMAGE_ALIGN, 0u);
  EXPECT_EQ(rec->kvapball.offset % ZV_IMAGE_ALIGN, 0u);
  EXPECT_LT(rec->kvap.offset + rec->kvap.size, rec->kvapball.offset + 1);
  // The block index lies from the payload's end to the file's: its
  // header, then one compressed length a block, which add up to the
  // payload's deflate data.
  EXPECT_EQ(rec->kvapball.offset + rec->kvapball.size, rec->indexOffset);
  EXPECT_EQ(rec->indexOffset + rec->indexSize, image_->size());
  EXPECT_EQ(rec->kvap.length, fs::file_size(zvtest::binPath("kvap")));
  EXPECT_EQ(rec->reserved[0], 0u);
  EXPECT_EQ(rec->reserved[1], 0u);
  ASSERT_LE(rec->indexOffset + ZV_IMAGE_INDEX_HEADER, image_->size());
  const std::string index = image_->substr(rec->indexOffset);
  auto le32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) v |= uint32_t{static_cast<unsigned char>(index[at + i])} << (8 * i);
    return v;
  };
  EXPECT_EQ(index.substr(0, 8), ZV_IMAGE_INDEX_MAGIC);
  EXPECT_EQ(le32(8), ZV_IMAGE_BLOCK);
  const uint64_t blocks = (rec->kvapball.length + ZV_IMAGE_BLOCK - 1) / ZV_IMAGE_BLOCK;
  ASSERT_GT(blocks, 10u) << "the payload should span many blocks";
  EXPECT_EQ(le32(12), blocks);
  ASSERT_EQ(index.size(), ZV_IMAGE_INDEX_HEADER + 4 * blocks);
  uint64_t sum = 0;
  for (uint64_t k = 0; k < blocks; k++) sum += le32(ZV_IMAGE_INDEX_HEADER + 4 * k);
  EXPECT_EQ(sum + 18, rec->kvapball.size);
}

// Cut at every page boundary near the end, at each object's first bytes,
// and at random places across both objects: refused by length, status 1,
// nothing written, never a signal.
TEST_F(InstallerImage, CutAnywhereInTheObjectsIsRefused) {
  const zv_image_record *rec = record();
  ASSERT_NE(rec, nullptr);
  const uint64_t size = image_->size();
  const uint64_t first = rec->kvap.offset;
  std::set<uint64_t> cuts;
  for (uint64_t p = size / ZV_IMAGE_ALIGN * ZV_IMAGE_ALIGN, n = 0; p > first && n < 48;
       p -= ZV_IMAGE_ALIGN, n++) {
    cuts.insert(p);
    cuts.insert(p - 1);
  }
  for (uint64_t o : {rec->kvap.offset, rec->kvap.offset + 1, rec->kvap.offset + 10,
                     rec->kvap.offset + rec->kvap.size - 1, rec->kvap.offset + rec->kvap.size,
                     rec->kvapball.offset, rec->kvapball.offset + 17, size - 8, size - 1})
    cuts.insert(o);
  std::mt19937_64 gen(11);
  for (int i = 0; i < 40; i++) cuts.insert(first + gen() % (size - first));
  for (uint64_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(size));
    RunResult r = runImage(image_->substr(0, cut));
    ASSERT_TRUE(r.exited()) << "status " << r.status << "\n" << r.err;
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.err, incomplete(cut));
  }
}

// Each way the file can differ from what was recorded, as a row.
TEST_F(InstallerImage, GrownOrInconsistentFilesAreRefused) {
  const size_t rec = zvtest::recordOffset(*image_);
  ASSERT_NE(rec, std::string::npos);
  auto patched = [&](size_t field, uint64_t value) {
    std::string s = *image_;
    for (int i = 0; i < 8; i++) s[rec + field + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    return s;
  };
  const std::string prog = tmp_ / "cut-installer";
  const uint64_t size = image_->size();
  const size_t ball = offsetof(zv_image_record, kvapball);
  struct Row {
    const char *what;
    std::string bytes;
    std::string err;
  } rows[] = {
      {"one byte more", *image_ + "x",
       "installer: " + prog + " is damaged (" + std::to_string(size + 1) + " bytes where " +
           std::to_string(size) + " were written): fetch it again\n"},
      {"payload past the end", patched(ball + offsetof(zv_image_object, size), size),
       "installer: " + prog + " is damaged (its table of contents is wrong): fetch it again\n"},
      {"payload off its page", patched(ball + offsetof(zv_image_object, offset), 4097),
       "installer: " + prog + " is damaged (its table of contents is wrong): fetch it again\n"},
      {"object too small for gzip",
       patched(offsetof(zv_image_record, kvap) + offsetof(zv_image_object, size), 3),
       "installer: " + prog + " is damaged (its table of contents is wrong): fetch it again\n"},
      {"a stub's record", patched(offsetof(zv_image_record, fileLength), 0),
       "installer: " + prog +
           " is an installer stub without a product: make an installer from it with mkinstaller\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    RunResult r = runImage(row.bytes);
    ASSERT_TRUE(r.exited()) << "status " << r.status;
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.err, row.err);
  }
}

// A file cut inside its record reads zeros where the record's figures
// were, as a stub does: it is called incomplete, never a stub.
TEST_F(InstallerImage, CutInsideTheRecordIsIncomplete) {
  const size_t rec = zvtest::recordOffset(*image_);
  ASSERT_NE(rec, std::string::npos);
  for (size_t cut : {rec + 16, rec + 20, rec + sizeof(zv_image_record) - 1}) {
    SCOPED_TRACE(cut);
    RunResult r = runImage(image_->substr(0, cut));
    ASSERT_TRUE(r.exited()) << "status " << r.status;
    EXPECT_EQ(r.exitCode(), 1);
    // Either figure the installer can read tells of a cut file.
    const std::string lead = "installer: " + (tmp_ / "cut-installer") + " is incomplete (";
    EXPECT_EQ(r.err.substr(0, lead.size()), lead) << r.err;
    EXPECT_EQ(r.err.find("stub"), std::string::npos) << r.err;
  }
}

TEST_F(InstallerImage, TheStubAloneRefusesToRun) {
  RunResult r = runImage(zvtest::readFile(zvtest::binPath("installer-stub")));
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "installer: " + (tmp_ / "cut-installer") +
                       " is an installer stub without a product: make an installer from it with "
                       "mkinstaller\n");
}

}  // namespace
