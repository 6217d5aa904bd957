// Installers with random damage: bytes flipped in the objects or in the
// record, or the file cut at a random place. mkinstaller's --check, --list
// and --extract and the installer itself must each end by exit, never by a
// signal or a time-out, with status 0 or 1, and write nothing outside the
// places they were given.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "installer/image.h"
#include "tests/support/image.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using zvtest::RunResult;
using zvtest::TempDir;

namespace {

// Every name below `dir`, with its kind, one a line.
std::string listing(const std::string &dir) {
  std::string out;
  for (const auto &[path, n] : zvtest::snapshot(dir)) out += std::string(1, n.type) + " " + path + "\n";
  return out;
}

TEST(InstallerMutation, RandomDamageEndsCleanly) {
  TempDir tmp;
  const std::string tree = tmp / "tree";
  fs::create_directories(tree + "/lib");
  zvtest::writeFile(tree + "/zv", zvtest::readFile(zvtest::sourceDir() + "/product/zv"), 0755);
  std::string text;
  for (int i = 0; i < 20000; i++) text += "line " + std::to_string(i) + "\n";
  zvtest::writeFile(tree + "/lib/text", text);
  zvtest::writeFile(tree + "/symlinks", "../zv|lib/zv\n");
  const std::string good = tmp / "good";
  zvtest::makeImage(tree, good);
  const std::string image = zvtest::readFile(good);
  const zv_image_record rec = zvtest::readRecord(good);
  const size_t recAt = zvtest::recordOffset(image);
  ASSERT_NE(recAt, std::string::npos);
  ASSERT_GT(rec.kvapball.offset, rec.kvap.offset);

  const std::string box = tmp / "box";  // everything the runs may write is below it
  fs::create_directories(box);
  const std::string prog = box + "/inst";
  std::mt19937_64 gen(20261224);
  int checkRefused = 0, installRefused = 0;
  for (int round = 0; round < 150; round++) {
    std::string bytes = image;
    std::string what;
    switch (round % 3) {
      case 0: {  // a few bytes of the objects
        int n = 1 + static_cast<int>(gen() % 8);
        for (int i = 0; i < n; i++) {
          size_t at = rec.kvap.offset + gen() % (bytes.size() - rec.kvap.offset);
          bytes[at] = static_cast<char>(bytes[at] ^ (1 + gen() % 255));
        }
        what = "objects";
        break;
      }
      case 1: {  // a byte of the record past its magic
        size_t at = recAt + 16 + gen() % (sizeof(zv_image_record) - 16);
        bytes[at] = static_cast<char>(bytes[at] ^ (1 + gen() % 255));
        what = "record byte " + std::to_string(at - recAt);
        break;
      }
      default:  // cut inside the objects
        bytes.resize(rec.kvap.offset + gen() % (bytes.size() - rec.kvap.offset));
        what = "cut at " + std::to_string(bytes.size());
        break;
    }
    SCOPED_TRACE("round " + std::to_string(round) + ": " + what);
    fs::remove_all(box);
    fs::create_directories(box + "/tmp");
    zvtest::writeFile(prog, bytes, 0755);
    zvtest::RunOptions o;
    o.timeoutSeconds = 30;
    for (const char *cmd : {"--check", "--list", "--extract"}) {
      std::vector<std::string> argv{zvtest::mkinstaller(), cmd, prog};
      if (std::string(cmd) == "--extract") argv.push_back(box + "/ex");
      RunResult r = zvtest::run(argv, o);
      ASSERT_TRUE(r.exited()) << cmd << " ended by status " << r.status << "\n" << r.err;
      EXPECT_TRUE(r.exitCode() == 0 || r.exitCode() == 1) << cmd << ": " << r.exitCode();
      if (std::string(cmd) == "--check" && r.exitCode() == 1) checkRefused++;
    }
    for (const auto &[path, n] : zvtest::snapshot(box)) {
      bool allowed = path == "inst" || path == "tmp" || path == "ex" || path.rfind("ex/zorvane", 0) == 0;
      EXPECT_TRUE(allowed) << "written outside the extraction directory: " << path;
    }
    // The installer itself, for damage past its program.
    fs::remove_all(box + "/ex");
    o.setEnv = {{"TMPDIR", box + "/tmp"}, {"ZV_NOLINKS", "1"}, {"PATH", zvtest::kSysPath}};
    o.unsetEnv = {"DISPLAY", "ZV_SAVE_INSTALL"};
    RunResult r = zvtest::run({prog, box + "/dest"}, o);
    ASSERT_TRUE(r.exited()) << "the installer ended by status " << r.status << "\n" << r.err;
    EXPECT_TRUE(r.exitCode() == 0 || r.exitCode() == 1) << r.exitCode() << "\n" << r.err;
    if (r.exitCode() == 1) installRefused++;
    if (r.exitCode() == 0) {
      EXPECT_EQ(listing(box + "/tmp"), "") << "a successful run left its temporary directory";
    }
    for (const auto &[path, n] : zvtest::snapshot(box)) {
      bool allowed = path == "inst" || path.rfind("tmp", 0) == 0 || path.rfind("dest", 0) == 0;
      EXPECT_TRUE(allowed) << "the installer wrote outside TMPDIR and DEST: " << path;
    }
  }
  // Most damage is found: a flipped byte passes --check only in the gzip
  // headers' unchecked fields, the record's tree figures or its reserved
  // words (the installer refuses some of those by its room check).
  EXPECT_GT(checkRefused, 100);
  EXPECT_GT(installRefused, 100);
  std::printf("rounds refused: --check %d, installer %d of 150\n", checkRefused, installRefused);
}

}  // namespace
