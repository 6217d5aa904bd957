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

  // The record as its readers complete it from the end record.
  static const zv_image_record *record() {
    static zv_image_record rec = zvtest::readRecord(*suite_ / "inst");
    return &rec;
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
           " bytes; its end is missing): fetch it again\n";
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
  EXPECT_EQ(rec->kvapball.offset + rec->kvapball.size + sizeof(zv_image_end), image_->size());
  EXPECT_EQ(rec->kvap.length, fs::file_size(zvtest::binPath("kvap")));
  // In the file, the stub's record leaves the payload's lengths and the
  // file's to the end record, the file's last bytes.
  zv_image_record head;
  memcpy(&head, image_->data() + zvtest::recordOffset(*image_), sizeof head);
  EXPECT_EQ(head.fileLength, ZV_IMAGE_AT_END);
  EXPECT_EQ(head.kvapball.size, 0u);
  EXPECT_EQ(head.kvapball.length, 0u);
  zv_image_end end;
  memcpy(&end, image_->data() + image_->size() - sizeof end, sizeof end);
  EXPECT_STREQ(end.magic, ZV_IMAGE_END_MAGIC);
  EXPECT_EQ(end.fileLength, image_->size());
  EXPECT_EQ(end.kvapballOffset, head.kvapball.offset);
  EXPECT_EQ(end.kvapballSize, rec->kvapball.size);
  EXPECT_GT(end.kvapballLength, 0u);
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
  auto patchedAt = [&](size_t at, uint64_t value) {
    std::string s = *image_;
    for (int i = 0; i < 8; i++) s[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    return s;
  };
  auto patched = [&](size_t field, uint64_t value) { return patchedAt(rec + field, value); };
  const size_t end = image_->size() - sizeof(zv_image_end);
  auto patchedEnd = [&](size_t field, uint64_t value) { return patchedAt(end + field, value); };
  std::string endFlipped = *image_;
  endFlipped[end + 3] ^= 0x20;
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
      {"a second end record after the first", *image_ + image_->substr(end),
       "installer: " + prog + " is damaged (" + std::to_string(size + sizeof(zv_image_end)) +
           " bytes where " + std::to_string(size) + " were written): fetch it again\n"},
      {"payload past the end", patchedEnd(offsetof(zv_image_end, kvapballSize), size),
       "installer: " + prog + " is damaged (its table of contents is wrong): fetch it again\n"},
      {"payload into the end record",
       patchedEnd(offsetof(zv_image_end, kvapballSize), size - sizeof(zv_image_end) - record()->kvapball.offset + 1),
       "installer: " + prog + " is damaged (its table of contents is wrong): fetch it again\n"},
      {"payload off its page", patched(ball + offsetof(zv_image_object, offset), 4097),
       "installer: " + prog + " is damaged (its table of contents is wrong): fetch it again\n"},
      {"end record of another payload", patchedEnd(offsetof(zv_image_end, kvapballOffset), 4096),
       "installer: " + prog + " is damaged (its table of contents is wrong): fetch it again\n"},
      {"unpacked length beyond what deflate makes",
       patchedEnd(offsetof(zv_image_end, kvapballLength), uint64_t{1} << 62),
       "installer: " + prog + " is damaged (its table of contents is wrong): fetch it again\n"},
      {"end record's mark damaged", endFlipped,
       "installer: " + prog + " is incomplete (" + std::to_string(size) +
           " bytes; its end is missing): fetch it again\n"},
      {"end record's length wrong", patchedEnd(offsetof(zv_image_end, fileLength), size - 1),
       "installer: " + prog + " is incomplete (" + std::to_string(size) +
           " bytes; its end is missing): fetch it again\n"},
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
