// The archive writer: exact bytes of every piece, and the tree packer's
// order, links, modes and refusals.
#include "tools/kvapwrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

namespace w = kvw;

TEST(KvapWrite, ChecksumStartsBothSumsAtZero) {
  EXPECT_EQ(w::checksum("abc"), 38404390u);
  EXPECT_EQ(w::checksum(""), 0u);
  // Pieces chain through the running value.
  EXPECT_EQ(w::checksum("c", w::checksum("ab")), 38404390u);
}

struct Bytes {
  const char *name;
  std::string got;
  std::string want;
};

TEST(KvapWrite, PiecesByteForByte) {
  const std::vector<Bytes> rows = {
      {"plain header", w::header(false), "KVAP v 1.4"},
      {"mode header", w::header(true), "KVAP vm1.4"},
      {"end marker", w::end(), std::string("\x20\x20\x20\x30", 4)},
      {"section", w::section(false), "  -7KVAP v 1.4"},
      {"error marker", w::marker(-5), "  -5"},
      {"file plain", w::file("d/a", "abc", false), "0003d/a0000000003abc0038404390"},
      {"file modes", w::file("a", "abc", true, 0755), "0001a0000000003abc0038404390755"},
      {"empty file", w::file("e", "", true, 0600), "0001e00000000000000000000600"},
      {"symlink keeps mode in plain", w::symlink("l", "abc"), "0001lSLNK000003abc0038404390777"},
      {"hard link plain", w::hardlink("h", "abc", false), "0001hHLNK000003abc0038404390"},
      {"hard link modes", w::hardlink("h", "abc", true, 0644), "0001hHLNK000003abc0038404390644"},
      {"raw fields", w::file("a", "abc", true, 0644, {.pathLen = "   1", .kind = "-000000001", .sum = "x", .mode = ""}),
       "   1a-000000001abcx"},
      {"raw path and body", w::file("a", "abc", false, 0, {.path = "zz", .body = "q"}),
       "0001zz0000000003q0038404390"},
  };
  for (const Bytes &r : rows) EXPECT_EQ(r.got, r.want) << r.name;
}

// Packs `dir` into a string through a pipe-less temporary file.
bool pack(const zvtest::TempDir &tmp, const std::string &dir, const w::PackOptions &opt,
          std::string *out, std::string *err) {
  std::string file = tmp / "packed";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  bool ok = w::packTree(dir, opt, fd, err);
  close(fd);
  *out = zvtest::readFile(file);
  return ok;
}

TEST(KvapWrite, TreeInSortedOrderWithLinks) {
  zvtest::TempDir tmp;
  std::string src = tmp / "src";
  mkdir(src.c_str(), 0755);
  mkdir((src + "/b").c_str(), 0755);
  zvtest::writeFile(src + "/b/z", "z", 0600);
  zvtest::writeFile(src + "/a", "A", 0755);
  zvtest::writeFile(src + "/B", "upper", 0644);
  ASSERT_EQ(link((src + "/a").c_str(), (src + "/c").c_str()), 0);
  ASSERT_EQ(symlink("a", (src + "/b/l").c_str()), 0);
  chmod((src + "/a").c_str(), 0755);
  chmod((src + "/b/z").c_str(), 0600);

  std::string got, err;
  ASSERT_TRUE(pack(tmp, src, {.modes = true, .prefix = "p/"}, &got, &err)) << err;
  std::string want = w::header(true) + w::file("p/B", "upper", true, 0644) +
                     w::file("p/a", "A", true, 0755) + w::symlink("p/b/l", "a", 0777) +
                     w::file("p/b/z", "z", true, 0600) + w::hardlink("p/c", "p/a", true, 0755) +
                     w::end();
  EXPECT_EQ(got, want);

  // The same tree gives the same bytes; plain variant has no file modes.
  std::string again;
  ASSERT_TRUE(pack(tmp, src, {.modes = true, .prefix = "p/"}, &again, &err));
  EXPECT_EQ(again, got);
  ASSERT_TRUE(pack(tmp, src, {}, &got, &err));
  EXPECT_EQ(got, w::header(false) + w::file("B", "upper", false) + w::file("a", "A", false) +
                     w::symlink("b/l", "a", 0777) + w::file("b/z", "z", false) +
                     w::hardlink("c", "a", false) + w::end());
}

TEST(KvapWrite, FilesOnlyCopiesSecondNames) {
  zvtest::TempDir tmp;
  std::string src = tmp / "src";
  mkdir(src.c_str(), 0755);
  zvtest::writeFile(src + "/a", "A", 0644);
  chmod((src + "/a").c_str(), 0644);
  ASSERT_EQ(link((src + "/a").c_str(), (src + "/b").c_str()), 0);
  std::string got, err;
  ASSERT_TRUE(pack(tmp, src, {.modes = true, .filesOnly = true}, &got, &err)) << err;
  EXPECT_EQ(got, w::header(true) + w::file("a", "A", true, 0644) + w::file("b", "A", true, 0644) +
                     w::end());
}

// What the format cannot carry is refused, naming the file, before
// anything is written.
TEST(KvapWrite, Refusals) {
  // The options are plain fields, made into PackOptions per row: a nested
  // PackOptions here makes GCC 12 at -O3 warn, falsely, that its prefix may
  // be destroyed uninitialised.
  struct Row {
    const char *name;
    void (*make)(const std::string &src);
    bool filesOnly;
    std::string prefix;
    std::string reason;  // after "<src>/"
  };
  const std::vector<Row> rows = {
      {"fifo", [](const std::string &s) { mkfifo((s + "/f").c_str(), 0644); }, false, "", "f: device, fifo or socket: not carried by the format"},
      {"symlink with files only",
       [](const std::string &s) { ASSERT_EQ(symlink("x", (s + "/l").c_str()), 0); },
       true, "", "l: symbolic link refused: regular files only"},
      {"fifo with files only", [](const std::string &s) { mkfifo((s + "/f").c_str(), 0644); },
       true, "", "f: not a regular file: regular files only"},
      {"path over 1023 bytes",
       [](const std::string &s) { zvtest::writeFile(s + "/" + std::string(200, 'n'), "x"); },
       false, std::string(824, 'p'), std::string(200, 'n') + ": path longer than 1023 bytes"},
      {"4 GiB file",
       [](const std::string &s) {
         int fd = open((s + "/big").c_str(), O_WRONLY | O_CREAT, 0644);
         ASSERT_EQ(ftruncate(fd, 4294967296LL), 0);
         close(fd);
       },
       false, "", "big: file of 4 GiB or more"},
  };
  for (const Row &r : rows) {
    zvtest::TempDir tmp;
    std::string src = tmp / "src";
    mkdir(src.c_str(), 0755);
    zvtest::writeFile(src + "/a", "first");
    r.make(src);
    std::string got, err;
    w::PackOptions opt;
    opt.filesOnly = r.filesOnly;
    opt.prefix = r.prefix;
    EXPECT_FALSE(pack(tmp, src, opt, &got, &err)) << r.name;
    EXPECT_EQ(err, src + "/" + r.reason) << r.name;
    EXPECT_EQ(got, "") << r.name;
  }
}

TEST(KvapWrite, LongestPathAccepted) {
  zvtest::TempDir tmp;
  std::string src = tmp / "src";
  mkdir(src.c_str(), 0755);
  zvtest::writeFile(src + "/" + std::string(200, 'n'), "x");
  std::string got, err;
  std::string prefix(823, 'p');
  ASSERT_TRUE(pack(tmp, src, {.prefix = prefix}, &got, &err)) << err;
  EXPECT_EQ(got, w::header(false) + w::file(prefix + std::string(200, 'n'), "x", false) + w::end());
}

}  // namespace
