// The archive writer: exact bytes of every piece, and the tree packer's
// order, links, modes, link list, sink and refusals.
#include "tools/kvapwrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "tests/cli/kvap_cli.h"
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
    std::string linksExtra = "";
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
      {"list not a regular file, with lines to append",
       [](const std::string &s) { ASSERT_EQ(mkdir((s + "/symlinks").c_str(), 0755), 0); }, true, "",
       "symlinks: not a regular file: the link list cannot be appended to it", "t|p\n"},
      {"list a link, with lines to append",
       [](const std::string &s) { ASSERT_EQ(symlink("a", (s + "/symlinks").c_str()), 0); }, false, "",
       "symlinks: not a regular file: the link list cannot be appended to it", "t|p\n"},
      {"list over 4 GiB with the lines",
       [](const std::string &s) {
         int fd = open((s + "/symlinks").c_str(), O_WRONLY | O_CREAT, 0644);
         ASSERT_EQ(ftruncate(fd, 4294967292LL), 0);
         close(fd);
       },
       false, "", "symlinks: file of 4 GiB or more", "t|p\n"},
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
    opt.linksExtra = r.linksExtra;
    EXPECT_FALSE(pack(tmp, src, opt, &got, &err)) << r.name;
    EXPECT_EQ(err, src + "/" + r.reason) << r.name;
    EXPECT_EQ(got, "") << r.name;
  }
}

// Packs `dir` through the sink interface into a string.
bool packToString(const std::string &dir, const w::PackOptions &opt, std::string *out, std::string *err) {
  out->clear();
  return w::packTree(dir, opt, [out](std::string_view s) {
    out->append(s);
    return true;
  }, err);
}

// A payload tree: zv, lib/f, a link lib/l, and `list` as "symlinks" unless
// null.
std::string payloadTree(const zvtest::TempDir &tmp, const char *list) {
  std::string src = tmp / "src";
  EXPECT_EQ(mkdir(src.c_str(), 0755), 0);
  EXPECT_EQ(mkdir((src + "/lib").c_str(), 0755), 0);
  zvtest::writeFile(src + "/zv", "#!/bin/sh\n", 0755);
  zvtest::writeFile(src + "/lib/f", "data", 0644);
  EXPECT_EQ(symlink("f", (src + "/lib/l").c_str()), 0);
  if (list) zvtest::writeFile(src + "/symlinks", list, 0600);
  for (auto [f, m] : {std::pair{"/zv", 0755}, {"/lib/f", 0644}, {"/symlinks", 0600}})
    chmod((src + f).c_str(), static_cast<mode_t>(m));
  return src;
}

// Unpacks `archive` with the built kvap (mode-carrying) and returns the
// tree it made.
std::map<std::string, zvtest::NodeInfo> unpacked(const zvtest::TempDir &tmp, const std::string &archive) {
  std::string out = kvt::freshDir(tmp, "out");
  auto r = kvt::kvap(tmp, out, {{"-iqm"}}, archive);
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  return kvt::tree(out);
}

// The carried link lines go after the tree's own list; its size and
// checksum cover both, and kvap unpacks the whole.
TEST(KvapWrite, LinksExtraAppendedToTheList) {
  zvtest::TempDir tmp;
  std::string src = payloadTree(tmp, "a|b\n");
  w::PackOptions opt{.modes = true, .prefix = "zorvane/", .filesOnly = true, .skipLinks = true,
                     .linksExtra = "f|lib/l\n"};
  std::string got, err;
  ASSERT_TRUE(packToString(src, opt, &got, &err)) << err;
  EXPECT_EQ(got, w::header(true) + w::file("zorvane/lib/f", "data", true, 0644) +
                     w::file("zorvane/symlinks", "a|b\nf|lib/l\n", true, 0600) +
                     w::file("zorvane/zv", "#!/bin/sh\n", true, 0755) + w::end());
  EXPECT_EQ(unpacked(tmp, got),
            (std::map<std::string, zvtest::NodeInfo>{{"zorvane", kvt::dir()},
                                                     {"zorvane/lib", kvt::dir()},
                                                     {"zorvane/lib/f", kvt::reg("data", 0644)},
                                                     {"zorvane/symlinks", kvt::reg("a|b\nf|lib/l\n", 0600)},
                                                     {"zorvane/zv", kvt::reg("#!/bin/sh\n", 0755)}}));
}

// With no list in the tree, the lines become one, in its byte-order place
// among the top-level names.
TEST(KvapWrite, LinksExtraMakesTheList) {
  zvtest::TempDir tmp;
  std::string src = payloadTree(tmp, nullptr);
  zvtest::writeFile(src + "/symlinkr", "r", 0644);
  ASSERT_EQ(mkdir((src + "/symlinks.d").c_str(), 0755), 0);
  zvtest::writeFile(src + "/symlinks.d/x", "x", 0644);
  chmod((src + "/symlinkr").c_str(), 0644);
  chmod((src + "/symlinks.d/x").c_str(), 0644);
  w::PackOptions opt{.modes = true, .prefix = "zorvane/", .filesOnly = true, .skipLinks = true,
                     .linksExtra = "f|lib/l\n"};
  std::string got, err;
  ASSERT_TRUE(packToString(src, opt, &got, &err)) << err;
  EXPECT_EQ(got, w::header(true) + w::file("zorvane/lib/f", "data", true, 0644) +
                     w::file("zorvane/symlinkr", "r", true, 0644) +
                     w::file("zorvane/symlinks", "f|lib/l\n", true, 0644) +
                     w::file("zorvane/symlinks.d/x", "x", true, 0644) +
                     w::file("zorvane/zv", "#!/bin/sh\n", true, 0755) + w::end());
  auto tree = unpacked(tmp, got);
  EXPECT_EQ(tree["zorvane/symlinks"], kvt::reg("f|lib/l\n", 0644));
  EXPECT_EQ(tree.size(), 8u);

  // No text, no list.
  opt.linksExtra.clear();
  ASSERT_TRUE(packToString(src, opt, &got, &err)) << err;
  EXPECT_EQ(got, w::header(true) + w::file("zorvane/lib/f", "data", true, 0644) +
                     w::file("zorvane/symlinkr", "r", true, 0644) +
                     w::file("zorvane/symlinks.d/x", "x", true, 0644) +
                     w::file("zorvane/zv", "#!/bin/sh\n", true, 0755) + w::end());
}

// The list with text appended is a body of its own: never the source or
// the copy of a hard link.
TEST(KvapWrite, LinksExtraListIsNoHardLink) {
  zvtest::TempDir tmp;
  std::string src = payloadTree(tmp, "a|b\n");
  ASSERT_EQ(link((src + "/symlinks").c_str(), (src + "/copy").c_str()), 0);
  ASSERT_EQ(link((src + "/symlinks").c_str(), (src + "/zz").c_str()), 0);
  w::PackOptions opt{.modes = true, .skipLinks = true, .linksExtra = "f|lib/l\n"};
  std::string got, err;
  ASSERT_TRUE(packToString(src, opt, &got, &err)) << err;
  EXPECT_EQ(got, w::header(true) + w::file("copy", "a|b\n", true, 0600) + w::file("lib/f", "data", true, 0644) +
                     w::file("symlinks", "a|b\nf|lib/l\n", true, 0600) +
                     w::file("zv", "#!/bin/sh\n", true, 0755) + w::hardlink("zz", "copy", true, 0600) + w::end());
}

// Links are left out, in either variant, with or without files only.
TEST(KvapWrite, SkipLinks) {
  zvtest::TempDir tmp;
  std::string src = payloadTree(tmp, nullptr);
  for (bool filesOnly : {false, true}) {
    std::string got, err;
    ASSERT_TRUE(packToString(src, {.filesOnly = filesOnly, .skipLinks = true}, &got, &err)) << err;
    EXPECT_EQ(got, w::header(false) + w::file("lib/f", "data", false) + w::file("zv", "#!/bin/sh\n", false) +
                       w::end())
        << filesOnly;
  }
}

// The sink sees the same bytes as a descriptor, in pieces of at most
// 64 KiB, and its failure is the packing's, with its errno.
TEST(KvapWrite, SinkPiecesAndFailure) {
  zvtest::TempDir tmp;
  std::string src = payloadTree(tmp, nullptr);
  std::string big(1 << 20, 'b');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  zvtest::writeFile(src + "/lib/big", big, 0644);
  // A list text longer than a piece is cut into pieces too.
  std::string lines(150000, 'l');
  w::PackOptions opt{.skipLinks = true, .linksExtra = lines};

  std::string got, err;
  size_t pieces = 0, largest = 0;
  ASSERT_TRUE(w::packTree(src, opt, [&](std::string_view s) {
    got.append(s);
    pieces++;
    largest = std::max(largest, s.size());
    return true;
  }, &err)) << err;
  std::string viaFd;
  ASSERT_TRUE(pack(tmp, src, opt, &viaFd, &err)) << err;
  EXPECT_EQ(got, viaFd);
  EXPECT_EQ(got, w::header(false) + w::file("lib/big", big, false) + w::file("lib/f", "data", false) +
                     w::file("symlinks", lines, false) + w::file("zv", "#!/bin/sh\n", false) + w::end());
  EXPECT_LE(largest, 65536u);
  EXPECT_GE(pieces, (big.size() + lines.size()) / 65536);

  struct Row {
    const char *name;
    size_t failAt;  // the sink fails once this many bytes are in
    int err;
    std::string want;
  };
  for (const Row &r : std::vector<Row>{{"at once", 0, ENOSPC, "write: No space left on device"},
                                       {"inside the big body", 300000, EPIPE, "write: Broken pipe"},
                                       {"errno left 0", 0, 0, "write: Input/output error"}}) {
    size_t taken = 0, callsAfter = 0;
    bool failed = false;
    err.clear();
    bool ok = w::packTree(src, opt, [&](std::string_view s) {
      if (failed) {
        callsAfter++;
        return true;
      }
      if (taken + s.size() > r.failAt) {
        failed = true;
        errno = r.err;
        return false;
      }
      taken += s.size();
      return true;
    }, &err);
    EXPECT_FALSE(ok) << r.name;
    EXPECT_EQ(err, r.want) << r.name;
    EXPECT_EQ(callsAfter, 0u) << r.name;
  }
}

// The prefix is refused when kvap would refuse every path made with it,
// and only then.
TEST(KvapWrite, PrefixRules) {
  struct Row {
    std::string prefix;
    const char *why;  // null: accepted
  };
  const char *absolute = "absolute: kvap refuses absolute entry paths";
  const char *dotdot = "has a \"..\" component: kvap refuses entry paths with one";
  const std::vector<Row> rows = {
      {"", nullptr},
      {"zorvane/", nullptr},
      {"zorvane", nullptr},      // joins the names: "zorvanezv"
      {"./x/", nullptr},         // kvap skips "." components
      {"a//b/", nullptr},        // and empty ones
      {"..", nullptr},           // "..zv" is a name
      {"a/..", nullptr},         // "a/..zv"
      {"a/...b/", nullptr},
      {"/abs/", absolute},
      {"/", absolute},
      {"../escape/", dotdot},
      {"a/../b/", dotdot},
      {"a/b/../", dotdot},
      {std::string("a\0b/", 4), "holds a NUL byte: kvap refuses entry paths with one"},
  };
  zvtest::TempDir tmp;
  std::string src = payloadTree(tmp, nullptr);
  for (const Row &r : rows) {
    const char *why = w::prefixProblem(r.prefix);
    EXPECT_STREQ(why, r.why) << r.prefix;
    w::PackOptions opt{.prefix = r.prefix, .skipLinks = true};
    std::string got, err;
    bool written = false;
    bool ok = w::packTree(src, opt, [&](std::string_view) { return written = true; }, &err);
    EXPECT_EQ(ok, r.why == nullptr) << r.prefix;
    EXPECT_EQ(written, r.why == nullptr) << r.prefix;
    if (r.why) {
      EXPECT_EQ(err, "prefix " + r.prefix + ": " + r.why);
    }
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
