// The installer's own file: cut short, grown, or with its table of
// contents damaged, it is refused by the length and table mkinstaller
// recorded, before anything is written, and never crashes; the stub alone
// refuses to run. Each run gets a TMPDIR of its own that must stay empty.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "installer/image.h"
#include "tests/support/image.h"
#include "tests/support/regex_util.h"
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

  // Runs `bytes` as an installer for a batch install; TMPDIR must stay
  // empty unless `mayLeave` (a run that found damage in the payload leaves
  // its directory for inspection), and is emptied after.
  RunResult runImage(const std::string &bytes, bool mayLeave = false) {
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
    if (!mayLeave) {
      EXPECT_TRUE(fs::is_empty(tmpdir)) << "the installer wrote into TMPDIR";
    }
    fs::remove_all(tmpdir);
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
  EXPECT_EQ(rec->indexOffset + rec->indexSize + sizeof(zv_image_end), image_->size());
  EXPECT_EQ(rec->kvap.length, fs::file_size(zvtest::binPath("kvap")));
  // In the file, the stub's record leaves the payload's lengths and the
  // file's to the end record, the file's last bytes.
  zv_image_record head;
  memcpy(&head, image_->data() + zvtest::recordOffset(*image_), sizeof head);
  EXPECT_EQ(head.fileLength, ZV_IMAGE_AT_END);
  EXPECT_EQ(head.kvapball.size, 0u);
  EXPECT_EQ(head.kvapball.length, 0u);
  EXPECT_EQ(head.indexOffset, 0u);
  EXPECT_EQ(head.indexSize, 0u);
  zv_image_end end;
  memcpy(&end, image_->data() + image_->size() - sizeof end, sizeof end);
  EXPECT_STREQ(end.magic, ZV_IMAGE_END_MAGIC);
  EXPECT_EQ(end.fileLength, image_->size());
  EXPECT_EQ(end.kvapballOffset, head.kvapball.offset);
  EXPECT_EQ(end.kvapballSize, rec->kvapball.size);
  EXPECT_GT(end.kvapballLength, 0u);
  EXPECT_EQ(end.indexOffset, rec->indexOffset);
  EXPECT_EQ(end.indexSize, rec->indexSize);
  // The block index lies from the payload's end to the end record's
  // start: its header, then one compressed length a block, which add up
  // to the payload's deflate data.
  EXPECT_EQ(rec->kvapball.offset + rec->kvapball.size, rec->indexOffset);
  EXPECT_EQ(rec->reserved[0], 0u);
  EXPECT_EQ(rec->reserved[1], 0u);
  ASSERT_LE(rec->indexOffset + ZV_IMAGE_INDEX_HEADER, image_->size());
  const std::string index = image_->substr(rec->indexOffset, rec->indexSize);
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
      // What the installer reads from its own memory is held to what
      // mkinstaller wrote as well.
      {"its record's mark damaged", patched(8, 0),
       "installer: " + prog + " is damaged (its table of contents is wrong): fetch it again\n"},
      {"a payload size in the stub's record", patched(ball + offsetof(zv_image_object, size), 1),
       "installer: " + prog + " is damaged (its table of contents is wrong): fetch it again\n"},
      {"its record's reserved words not zero", patched(offsetof(zv_image_record, reserved) + 8, 1),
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

// The installer and mkinstaller judge one table of damaged files alike:
// cut at each of the last 200 bytes, each byte of the end record with a
// bit flipped (two bits a byte), grown up to and across the edge of the
// end record's search, a second installer appended. None is ever ok or
// ends in a signal. A file its records refuse gets the same reason from
// the installer (before it writes anything) and from --check, --list and
// --extract (which makes nothing); one whose damage only the unpacking
// shows (a payload's unpacked length recorded a little wrong) is damage
// to both.
TEST_F(InstallerImage, OneVerdictFromTheInstallerAndMkinstaller) {
  const std::string &img = *image_;
  const size_t end = img.size() - sizeof(zv_image_end);
  const size_t lengthAt = end + offsetof(zv_image_end, kvapballLength);
  struct Row {
    std::string what;
    std::string bytes;
    bool unpackMayShow;
  };
  std::vector<Row> rows;
  for (size_t cut = img.size() - 200; cut < img.size(); cut++)
    rows.push_back({"cut at " + std::to_string(cut), img.substr(0, cut), false});
  for (size_t at = end; at < img.size(); at++)
    for (unsigned bit : {static_cast<unsigned>(at % 8), 7 - static_cast<unsigned>(at % 8)}) {
      std::string f = img;
      f[at] = static_cast<char>(f[at] ^ (1u << bit));
      rows.push_back({"end record byte " + std::to_string(at - end) + " bit " + std::to_string(bit), f,
                      at >= lengthAt && at < lengthAt + 8});
    }
  for (size_t n : {size_t{1}, sizeof(zv_image_end), ZV_IMAGE_END_SEARCH - sizeof(zv_image_end),
                   ZV_IMAGE_END_SEARCH - sizeof(zv_image_end) + 1, size_t{ZV_IMAGE_END_SEARCH}})
    rows.push_back({"grown by " + std::to_string(n), img + std::string(n, '\0'), false});
  rows.push_back({"a second installer appended", img + img, false});

  const std::string prog = tmp_ / "cut-installer";
  const std::string lead = "installer: " + prog + " is ", cure = ": fetch it again\n";
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    RunResult inst = runImage(row.bytes, row.unpackMayShow);
    ASSERT_TRUE(inst.exited()) << "status " << inst.status << "\n" << inst.err;
    ASSERT_EQ(inst.exitCode(), 1) << inst.err;
    const bool byRecord = inst.err.compare(0, lead.size(), lead) == 0 && inst.err.size() > lead.size() + cure.size() &&
                          inst.err.compare(inst.err.size() - cure.size(), cure.size(), cure) == 0 &&
                          inst.err.find('\n') == inst.err.size() - 1;
    std::string why;
    if (byRecord) {
      why = inst.err.substr(lead.size(), inst.err.size() - lead.size() - cure.size());
    } else {
      ASSERT_TRUE(row.unpackMayShow) << inst.err;
      EXPECT_NE(inst.err.find("\ninstaller: this installer file is damaged: its embedded kvapball does not "
                              "unpack ("),
                std::string::npos)
          << inst.err;
    }
    const std::string dir = tmp_ / "x";
    for (const char *cmd : {"--check", "--list", "--extract"}) {
      SCOPED_TRACE(cmd);
      std::vector<std::string> args{zvtest::mkinstaller(), cmd, prog};
      if (std::string(cmd) == "--extract") args.push_back(dir);
      RunResult mk = zvtest::run(args);
      ASSERT_TRUE(mk.exited()) << "status " << mk.status << "\n" << mk.err;
      EXPECT_EQ(mk.exitCode(), 1) << mk.err;
      if (byRecord) {
        EXPECT_EQ(mk.err, "mkinstaller: " + prog + " is " + why + cure);
        EXPECT_EQ(mk.out, "");
        EXPECT_FALSE(fs::exists(dir));
      } else {
        const std::string damaged = "mkinstaller: " + prog + " is damaged: its payload does not unpack (";
        EXPECT_EQ(mk.err.compare(0, damaged.size(), damaged), 0) << mk.err;
      }
      fs::remove_all(dir);
    }
  }
}

// The tree's figures cannot be checked against the file, but one beyond
// reason (a flipped high bit) asks for all the room there is: the sums
// stop at the largest value instead of wrapping to a little.
TEST_F(InstallerImage, TreeFiguresBeyondReasonAskForAllTheRoom) {
  const size_t rec = zvtest::recordOffset(*image_);
  ASSERT_NE(rec, std::string::npos);
  // A file system that counts no blocks or inodes sets no limit for them.
  struct statvfs vfs;
  ASSERT_EQ(statvfs(tmp_.path().c_str(), &vfs), 0);
  if (vfs.f_blocks == 0 || vfs.f_files == 0)
    GTEST_SKIP() << tmp_.path() << " is on a file system that counts no blocks or no inodes";
  struct Row {
    const char *what;
    size_t field;
    uint64_t value;
    std::string need;
  } rows[] = {
      {"blocks that wrap to none", offsetof(zv_image_record, treeBlocks), uint64_t{1} << 52,
       std::to_string(UINT64_MAX / 1024 + 1) + " KiB and [0-9]+ inodes"},
      {"inodes that wrap to a few", offsetof(zv_image_record, treeInodes), UINT64_MAX - 2,
       "[0-9]+ KiB and " + std::to_string(UINT64_MAX) + " inodes"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::string bytes = *image_;
    memcpy(&bytes[rec + row.field], &row.value, sizeof row.value);
    RunResult r = runImage(bytes);
    ASSERT_TRUE(r.exited()) << "status " << r.status;
    EXPECT_EQ(r.exitCode(), 1);
    const std::string t = zvtest::regexLiteral(tmp_ / "t");
    EXPECT_TRUE(zvtest::matchesWhole(
        r.err, "Please wait while we unpack in " + t + "/zvsetup[0-9]+ \\.\\.\\.\n"
               "installer: not enough room in " + t + ": [0-9]+ KiB and [0-9]+ inodes free, the unpack needs " +
               row.need + "\\.\nSet TMPDIR to a directory on a file system with more room\\.\n"))
        << r.err;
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
