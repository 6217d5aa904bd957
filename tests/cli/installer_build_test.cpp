// The installers the build and mkinstaller make: the objects they carry,
// bytes that do not depend on where, when or with how many threads they
// were made, the depfile, and the installer's memory at run time.
#include <zlib.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "installer/image.h"
#include "tests/support/image.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using zvtest::readFile;
using zvtest::RunResult;
using zvtest::TempDir;
using zvtest::writeFile;

extern char **environ;

namespace {

// Decompresses a whole gzip file; fails the test on any zlib error.
std::string gunzip(const std::string &gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef *>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the first member";
  inflateEnd(&zs);
  return out;
}

// One object of an installer, as the record (completed from the end
// record) places it.
std::string object(const std::string &path, size_t field) {
  const std::string image = readFile(path);
  zv_image_record rec = zvtest::readRecord(path);
  zv_image_object o;
  memcpy(&o, reinterpret_cast<const char *>(&rec) + field, sizeof o);
  EXPECT_LE(o.offset + o.size, image.size());
  return image.substr(o.offset, o.size);
}

TEST(InstallerBuild, BuildEmbedsKvapAndTheProductTree) {
  std::string image = readFile(zvtest::binPath("installer"));
  std::string kvapGz = object(zvtest::binPath("installer"), offsetof(zv_image_record, kvap));
  // deflate, no flags (no name), mtime 0, XFL 0, OS 3
  EXPECT_EQ(kvapGz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
  EXPECT_EQ(gunzip(kvapGz), readFile(zvtest::binPath("kvap")));
  std::string ball = gunzip(object(zvtest::binPath("installer"), offsetof(zv_image_record, kvapball)));
  EXPECT_EQ(ball.substr(0, 10), "KVAP vm1.4");
  EXPECT_NE(ball.find("zorvane/zv"), std::string::npos);
  // The program in front of the objects is the stub, but for its record.
  std::string stub = readFile(zvtest::binPath("installer-stub"));
  size_t rec = zvtest::recordOffset(stub);
  ASSERT_NE(rec, std::string::npos);
  EXPECT_EQ(image.substr(0, rec), stub.substr(0, rec));
  EXPECT_EQ(image.substr(rec + sizeof(zv_image_record), stub.size() - rec - sizeof(zv_image_record)),
            stub.substr(rec + sizeof(zv_image_record)));
}

// Installers of one tree are the same bytes whatever the working
// directory, the time, the files' times and the number of threads that
// compress.
TEST(InstallerBuild, ImageIsReproducible) {
  TempDir tmp;
  std::string tree = tmp / "tree";
  fs::create_directories(tree + "/lib");
  writeFile(tree + "/zv", "#!/bin/sh\necho zv\n", 0755);
  std::string data;
  std::mt19937 gen(3);
  for (int i = 0; i < (3 << 20); i++) data += static_cast<char>(i % 5 ? 'a' + i % 11 : gen());
  writeFile(tree + "/lib/data", data, 0600);
  fs::create_directories(tmp / "ta");
  fs::create_directories(tmp / "tb/deeper");
  struct Run {
    std::string cwd, threads;
  } runs[] = {{tmp / "ta", "1"}, {tmp / "tb/deeper", "7"}, {tmp / "ta", "16"}};
  std::string first;
  int i = 0;
  for (const Run &r : runs) {
    zvtest::RunOptions o;
    o.cwd = r.cwd;
    std::string out = "inst" + std::to_string(i++);
    ASSERT_EQ(zvtest::run({zvtest::mkinstaller(), "-q", "-j", r.threads, tree, out}, o).exitCode(), 0);
    std::string img = readFile(r.cwd + "/" + out);
    EXPECT_GT(img.size(), 1000u);
    EXPECT_EQ(img.find(tmp.path()), std::string::npos) << "a path reached the image";
    if (first.empty())
      first = img;
    else
      EXPECT_TRUE(img == first) << "installers differ with -j " << r.threads;
    ASSERT_EQ(zvtest::run({"touch", "-d", "2001-01-01", tree + "/zv", tree + "/lib/data"}).exitCode(), 0);
  }
}

TEST(InstallerBuild, DepfileNamesEveryFileAndDirectory) {
  TempDir tmp;
  std::string tree = tmp / "t #1";
  fs::create_directories(tree + "/sub dir");
  writeFile(tree + "/zv", "#!/bin/sh\n", 0755);
  writeFile(tree + "/sub dir/$x", "");
  const std::string stub = zvtest::binPath("installer-stub"), kvap = zvtest::binPath("kvap");
  RunResult res = zvtest::run({zvtest::mkinstaller(), "-q", "--stub", stub, "--kvap", kvap,
                               "--depfile", tmp / "out.d", tree, tmp / "inst"});
  ASSERT_EQ(res.exitCode(), 0) << res.err;
  auto esc = [](std::string s) {
    std::string o;
    for (char c : s) {
      if (c == ' ' || c == '#' || c == '\\') o += '\\';
      if (c == '$') o += '$';
      o += c;
    }
    return o;
  };
  std::string t = esc(tree);
  EXPECT_EQ(readFile(tmp / "out.d"), esc(tmp / "inst") + ": \\\n  " + esc(stub) + " \\\n  " +
                                         esc(kvap) + " \\\n  " + t + " \\\n  " + t +
                                         "/sub\\ dir \\\n  " + t + "/sub\\ dir/$$x \\\n  " + t +
                                         "/zv\n");
}

// The payload is written out of the image in slices whose pages are given
// back: a 64 MB payload must not make the installer 64 MB big. The figure
// is the installer's own high-water mark, which it writes to ZV_TIMINGS
// (a wait status's figure would include this test's memory at the fork).
TEST(InstallerMemory, PeakResidentStaysUnder8MiB) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's shadow memory makes resident sizes meaningless";
#endif
  TempDir tmp;
  std::string tree = tmp / "tree";
  fs::create_directories(tree);
  writeFile(tree + "/zv", "#!/bin/sh\nexit 0\n", 0755);
  {
    std::ofstream big(tree + "/big", std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB, incompressible
    for (int mb = 0; mb < 64; mb++) {
      for (auto &w : block) w = rng();
      big.write(reinterpret_cast<const char *>(block.data()), block.size() * 8);
    }
  }
  std::string img = tmp / "big.inst";
  zvtest::makeImage(tree, img);
  ASSERT_GT(fs::file_size(img), 64u << 20);
  fs::create_directories(tmp / "t");
  zvtest::RunOptions o;
  o.setEnv = {{"ZV_NOLINKS", "1"}, {"TMPDIR", tmp / "t"}, {"PATH", zvtest::kSysPath},
              {"ZV_TIMINGS", tmp / "timings"}};
  o.unsetEnv = {"DISPLAY", "ZV_SAVE_INSTALL"};
  RunResult r = zvtest::run({img, tmp / "dest"}, o);
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  std::string t = readFile(tmp / "timings");
  size_t at = t.find("peak-kib ");
  ASSERT_NE(at, std::string::npos) << t;
  EXPECT_LT(std::stoul(t.substr(at + 9)), 8u * 1024) << "KiB";
}

}  // namespace
