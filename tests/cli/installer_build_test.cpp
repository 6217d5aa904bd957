// The build step that makes an installer image: the product tree check,
// the fixed-header gzip writer, and images that do not depend on where or
// when they were built.
#include <zlib.h>

#include <cstdlib>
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

TEST(InstallerBuild, TreesThePayloadCannotCarry) {
  TempDir tmp;
  struct Row {
    const char *name;
    std::string setup;  // sh commands run in the tree
    std::string err;    // with $D for the tree
  } rows[] = {
      {"no zv", "mkdir sub && : >sub/zv",
       "zvembed: product tree $D has no 'zv' command ($D/zv: No such file or directory)\n"},
      {"zv not executable", ": >zv && chmod 644 zv",
       "zvembed: $D/zv: the product command must be an executable regular file\n"},
      {"zv a directory", "mkdir zv",
       "zvembed: $D/zv: the product command must be an executable regular file\n"},
      {"a symbolic link", "printf '#!/bin/sh\\n' >zv && chmod 755 zv && mkdir -p a/b && ln -s ../zv a/b/l",
       "zvembed: $D/a/b/l: is a symbolic link; the payload holds regular files only: list the "
       "link in the tree's 'symlinks' file (a line 'target|path') instead\n"},
      {"zv itself a link", "printf '#!/bin/sh\\n' >real && chmod 755 real && ln -s real zv",
       "zvembed: $D/zv: the product command must be an executable regular file\n"},
      {"a fifo", "printf '#!/bin/sh\\n' >zv && chmod 755 zv && mkfifo pipe",
       "zvembed: $D/pipe: not a regular file or directory; the payload cannot hold it\n"},
  };
  int i = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string d = tmp / ("tree" + std::to_string(i++));
    fs::create_directories(d);
    zvtest::RunOptions o;
    o.cwd = d;
    ASSERT_EQ(zvtest::run({"sh", "-c", r.setup}, o).exitCode(), 0);
    std::string out = tmp / "out";
    RunResult res = zvtest::run({"sh", zvtest::imageStep(), d, out});
    EXPECT_EQ(res.exitCode(), 1);
    std::string want = r.err;
    for (size_t p; (p = want.find("$D")) != std::string::npos;) want.replace(p, 2, d);
    EXPECT_EQ(res.err, want);
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST(InstallerBuild, GzipHasFixedHeaderAndOneMember) {
  TempDir tmp;
  const size_t sizes[] = {0, 1, 65535, 65536, 65537, 300001};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    std::string data;
    unsigned x = 12345;
    for (size_t i = 0; i < n; i++) {
      x = x * 1103515245 + 12345;
      data += static_cast<char>(i % 3 ? 'a' + i % 7 : x >> 24);  // half compressible
    }
    writeFile(tmp / "in", data);
    RunResult res = zvtest::run({zvtest::binPath("zvembed"), "gzip", tmp / "in", tmp / "in.gz"});
    ASSERT_EQ(res.exitCode(), 0) << res.err;
    std::string gz = readFile(tmp / "in.gz");
    ASSERT_GE(gz.size(), 18u);
    // deflate, no flags (no name), mtime 0, XFL 0, OS 3
    EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
    EXPECT_EQ(gunzip(gz), data);
    // Same input, same bytes.
    ASSERT_EQ(zvtest::run({zvtest::binPath("zvembed"), "gzip", tmp / "in", tmp / "again.gz"})
                  .exitCode(),
              0);
    EXPECT_EQ(readFile(tmp / "again.gz"), gz);
  }
}

TEST(InstallerBuild, BuildEmbedsKvapAndTheProductTree) {
  std::string dir = zvtest::buildDir() + "/installer";
  EXPECT_EQ(gunzip(readFile(dir + "/kvap.gz")), readFile(zvtest::binPath("kvap")));
  std::string ball = gunzip(readFile(dir + "/kvapball.gz"));
  EXPECT_EQ(ball.substr(0, 10), "KVAP vm1.4");
  EXPECT_NE(ball.find("zorvane/zv"), std::string::npos);
}

// Images of one tree are the same bytes whatever the work directory
// (.incbin paths must not reach the image) and whenever they are built.
TEST(InstallerBuild, ImageIsReproducible) {
  TempDir tmp;
  std::string tree = tmp / "tree";
  fs::create_directories(tree + "/lib");
  writeFile(tree + "/zv", "#!/bin/sh\necho zv\n", 0755);
  writeFile(tree + "/lib/data", std::string(100000, 'x'), 0600);
  zvtest::RunOptions a, b;
  fs::create_directories(tmp / "ta");
  fs::create_directories(tmp / "tb");
  a.setEnv["TMPDIR"] = tmp / "ta";
  b.setEnv["TMPDIR"] = tmp / "tb";
  ASSERT_EQ(zvtest::run({"sh", zvtest::imageStep(), tree, tmp / "one"}, a).exitCode(), 0);
  ASSERT_EQ(zvtest::run({"touch", "-d", "2001-01-01", tree + "/zv", tree + "/lib/data"}).exitCode(), 0);
  ASSERT_EQ(zvtest::run({"sh", zvtest::imageStep(), tree, tmp / "two"}, b).exitCode(), 0);
  std::string one = readFile(tmp / "one");
  EXPECT_GT(one.size(), 1000u);
  EXPECT_TRUE(one == readFile(tmp / "two")) << "images differ";
  EXPECT_EQ(one.find(tmp.path()), std::string::npos) << "a build path reached the image";
}

TEST(InstallerBuild, DepfileNamesEveryFileAndDirectory) {
  TempDir tmp;
  std::string tree = tmp / "t #1";
  fs::create_directories(tree + "/sub dir");
  writeFile(tree + "/zv", "#!/bin/sh\n", 0755);
  writeFile(tree + "/sub dir/$x", "");
  RunResult res = zvtest::run(
      {zvtest::binPath("zvembed"), "check", tree, tmp / "out.d", tmp / "embed.S"});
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
  EXPECT_EQ(readFile(tmp / "out.d"), esc(tmp / "embed.S") + ": \\\n  " + t + " \\\n  " + t +
                                         "/sub\\ dir \\\n  " + t + "/sub\\ dir/$$x \\\n  " + t +
                                         "/zv\n");
}

// The payload is written out of the image in slices whose pages are given
// back: a 64 MB payload must not make the installer 64 MB big. wait4's
// figure is the largest of the installer and the children it waited for.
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
  ASSERT_EQ(zvtest::run({"sh", zvtest::imageStep(), tree, img}).exitCode(), 0);
  ASSERT_GT(fs::file_size(img), 64u << 20);
  fs::create_directories(tmp / "t");

  std::vector<std::string> env{"ZV_NOLINKS=1", "TMPDIR=" + (tmp / "t"), "PATH=/usr/bin:/bin"};
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dest = tmp / "dest";
  char *argv[] = {img.data(), dest.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status;
  struct rusage ru;
  ASSERT_EQ(wait4(pid, &status, 0, &ru), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(ru.ru_maxrss, 8 * 1024) << "KiB";
}

}  // namespace
