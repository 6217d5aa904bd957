// The archive writer: exact bytes of every piece, and the tree packer's
// order, links, modes, link list, sink and refusals; a tree changed after
// its check is refused, and memory does not grow with the entries.
#include "tools/kvapwrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/cli/kvap_cli.h"
#include "tests/support/support.h"
#include "tools/treecheck.h"

namespace {

namespace w = kvapwrite;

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
    std::string appendText = "";  // to "symlinks"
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
       "symlinks: not a regular file: text cannot be appended to it", "t|p\n"},
      {"list a link, with lines to append",
       [](const std::string &s) { ASSERT_EQ(symlink("a", (s + "/symlinks").c_str()), 0); }, false, "",
       "symlinks: not a regular file: text cannot be appended to it", "t|p\n"},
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
    opt.appendTo = "symlinks";
    opt.appendText = r.appendText;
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
                     .appendTo = "symlinks", .appendText = "f|lib/l\n"};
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
                     .appendTo = "symlinks", .appendText = "f|lib/l\n"};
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
  opt.appendText.clear();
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
  w::PackOptions opt{.modes = true, .skipLinks = true, .appendTo = "symlinks", .appendText = "f|lib/l\n"};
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
  w::PackOptions opt{.skipLinks = true, .appendTo = "symlinks", .appendText = lines};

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

// The check of `src` as mkinstaller makes it.
struct Checked {
  payload::TreeReport report;
  bool carry = false;
  // The payload's options: against the check, or with the packer's own
  // walk first (the payload's rechecks apply in both).
  w::PackOptions opt(bool againstCheck) const {
    w::PackOptions o = payload::packOptions("zorvane/", carry, report);
    if (!againstCheck) {
      o.expect = nullptr;
      o.appendToHolds = nullptr;
    }
    return o;
  }
};
Checked checkedPayload(const std::string &src, bool carry) {
  Checked c;
  c.carry = carry;
  std::string err;
  EXPECT_TRUE(payload::checkPayloadTree(src, "zorvane/", carry, nullptr, &c.report, &err)) << err;
  EXPECT_FALSE(payload::refused(c.report)) << (c.report.problems.empty() ? "" : c.report.problems[0].reason);
  return c;
}

// Packed against its check, an unchanged tree gives the bytes the packer's
// own check gives.
TEST(KvapWrite, PackAgainstTheCheck) {
  for (bool carry : {false, true}) {
    zvtest::TempDir tmp;
    std::string src = payloadTree(tmp, "f|lib/m\n");
    if (!carry) {
      ASSERT_EQ(unlink((src + "/lib/l").c_str()), 0);
    }
    Checked c = checkedPayload(src, carry);
    std::string own, against, err;
    ASSERT_TRUE(packToString(src, c.opt(false), &own, &err)) << err;
    ASSERT_TRUE(packToString(src, c.opt(true), &against, &err)) << err;
    EXPECT_EQ(against, own) << carry;
    EXPECT_EQ(against, w::header(true) + w::file("zorvane/lib/f", "data", true, 0644) +
                           w::file("zorvane/symlinks", "f|lib/m\n" + c.report.linkLines, true, 0600) +
                           w::file("zorvane/zv", "#!/bin/sh\n", true, 0755) + w::end())
        << carry;
  }
}

// Whatever changed between the check and the pack is refused where the
// pack meets it: an entry the check would have refused, one that is not
// the entry the check noted in its place (added, gone, grown), a list
// whose bytes differ; entries gone at the end of the walk show there.
TEST(KvapWrite, ChangedSinceTheCheck) {
  struct Row {
    const char *name;
    bool carry;
    void (*change)(const zvtest::TempDir &tmp, const std::string &src);
    std::string where;  // after src, before ": changed since the check: pack again"
    bool marked = true;  // the stream ends in the packer's marker -5 (else it is cut inside a body)
    std::string why = "";  // the payload's recheck: said in brackets after "the check"
  };
  const std::string bits = "a set-user-ID, set-group-ID or sticky bit";
  const std::vector<Row> rows = {
      {"set-user-ID file added", true,
       [](const zvtest::TempDir &, const std::string &s) {
         zvtest::writeFile(s + "/lib/s", "x", 0755);
         ASSERT_EQ(chmod((s + "/lib/s").c_str(), 04755), 0);
       },
       "/lib/s"},
      {"set-group-ID bit on a checked file", true,
       [](const zvtest::TempDir &, const std::string &s) { ASSERT_EQ(chmod((s + "/lib/f").c_str(), 02644), 0); },
       "/lib/f", true, bits},
      {"sticky bit on a checked file", false,
       [](const zvtest::TempDir &, const std::string &s) { ASSERT_EQ(chmod((s + "/zv").c_str(), 01755), 0); },
       "/zv", true, bits},
      // What the installer runs: its kind and its owner's execute bit.
      {"zv no longer executable by its owner", false,
       [](const zvtest::TempDir &, const std::string &s) { ASSERT_EQ(chmod((s + "/zv").c_str(), 0655), 0); },
       "/zv", true, "not executable by its owner"},
      {"file added", true, [](const zvtest::TempDir &, const std::string &s) { zvtest::writeFile(s + "/lib/g", ""); },
       "/lib/g"},
      // The link met where the check noted the file.
      {"file removed", true, [](const zvtest::TempDir &, const std::string &s) { ASSERT_EQ(unlink((s + "/lib/f").c_str()), 0); },
       "/lib/l"},
      {"file grown", false,
       [](const zvtest::TempDir &, const std::string &s) { zvtest::writeFile(s + "/lib/f", "data+", 0644); }, "/lib/f"},
      {"file shrunk to the same total", false,
       [](const zvtest::TempDir &, const std::string &s) {
         zvtest::writeFile(s + "/lib/f", "dat", 0644);
         zvtest::writeFile(s + "/zv", "#!/bin/sh\n\n", 0755);
       },
       "/lib/f"},
      {"empty directory added", false,
       [](const zvtest::TempDir &, const std::string &s) { ASSERT_EQ(mkdir((s + "/e").c_str(), 0755), 0); }, "/e"},
      {"link added, carried", true,
       [](const zvtest::TempDir &, const std::string &s) { ASSERT_EQ(symlink("f", (s + "/lib/m").c_str()), 0); },
       "/lib/m"},
      {"link removed, carried", true,
       [](const zvtest::TempDir &, const std::string &s) { ASSERT_EQ(unlink((s + "/lib/l").c_str()), 0); },
       "/symlinks"},
      {"last file removed", false,
       [](const zvtest::TempDir &, const std::string &s) { ASSERT_EQ(unlink((s + "/zv").c_str()), 0); }, ""},
      {"link added, not carried", false,
       [](const zvtest::TempDir &, const std::string &s) { ASSERT_EQ(symlink("f", (s + "/lib/m").c_str()), 0); },
       "/lib/m"},
      {"FIFO added", true,
       [](const zvtest::TempDir &, const std::string &s) { ASSERT_EQ(mkfifo((s + "/lib/p").c_str(), 0644), 0); },
       "/lib/p"},
      {"file now a link", false,
       [](const zvtest::TempDir &, const std::string &s) {
         ASSERT_EQ(unlink((s + "/lib/f").c_str()), 0);
         ASSERT_EQ(symlink("../zv", (s + "/lib/f").c_str()), 0);
       },
       "/lib/f"},
      {"directory now a link out of the tree", false,
       [](const zvtest::TempDir &tmp, const std::string &s) {
         ASSERT_EQ(mkdir((tmp / "out").c_str(), 0755), 0);
         zvtest::writeFile(tmp / "out/f", "DATA", 0644);
         ASSERT_EQ(rename((s + "/lib").c_str(), (tmp / "lib.old").c_str()), 0);
         ASSERT_EQ(symlink((tmp / "out").c_str(), (s + "/lib").c_str()), 0);
       },
       "/lib"},
      {"link list rewritten in place, same size", false,
       [](const zvtest::TempDir &, const std::string &s) { zvtest::writeFile(s + "/symlinks", "/|/abs\n", 0600); },
       "/symlinks"},
      {"top replaced by a copy", false,
       [](const zvtest::TempDir &tmp, const std::string &s) {
         ASSERT_EQ(rename(s.c_str(), (tmp / "src.old").c_str()), 0);
         payloadTree(tmp, "f|lib/m\n");
         ASSERT_EQ(unlink((s + "/lib/l").c_str()), 0);
       },
       "", false},
  };
  for (const Row &r : rows) {
    zvtest::TempDir tmp;
    std::string src = payloadTree(tmp, "f|lib/m\n");
    if (!r.carry) {
      ASSERT_EQ(unlink((src + "/lib/l").c_str()), 0);
    }
    Checked c = checkedPayload(src, r.carry);
    r.change(tmp, src);
    if (HasFatalFailure()) return;
    std::string got, err;
    EXPECT_FALSE(packToString(src, c.opt(true), &got, &err)) << r.name;
    EXPECT_EQ(err, src + r.where + ": changed since the check" + (r.why.empty() ? "" : " (" + r.why + ")") +
                       ": pack again")
        << r.name;
    // Never a complete stream; a reader stops at the marker.
    EXPECT_FALSE(got.ends_with(w::end())) << r.name;
    EXPECT_EQ(got.ends_with(w::marker(-5)), r.marked) << r.name;
    EXPECT_EQ(got.find("DATA"), std::string::npos) << r.name;
  }
}

// What a pack with a swap in its sink came to.
struct SwapOutcome {
  bool skipped = false;  // no mount namespace to be had
  bool swapped = false;
  bool ok = true;
  std::string err;
  bool leaked = true;  // outside content, or the list line the check never saw, reached the sink
  bool marked = false;
};

// Packs `src` with the swap made when the first piece reaches the sink,
// in a child with a mount namespace of its own when `ns` (the mount dies
// with it).
SwapOutcome packWithSwap(const std::string &src, const w::PackOptions &opt, const std::function<bool()> &swap,
                         bool ns) {
  auto run = [&] {
    SwapOutcome o;
    std::string got;
    o.ok = w::packTree(src, opt, [&](std::string_view s) {
      if (!o.swapped) o.swapped = swap();
      got.append(s);
      return true;
    }, &o.err);
    o.leaked = got.find("ROOT-ONLY") != std::string::npos || got.find("zzx/y") != std::string::npos;
    o.marked = got.ends_with(w::marker(-5));
    return o;
  };
  if (!ns) return run();
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out = "s";
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      SwapOutcome o = run();
      out = std::string(1, "01"[o.swapped]) + "01"[o.ok] + "01"[o.leaked] + "01"[o.marked] + o.err;
    }
    _exit(write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  SwapOutcome o;
  if (got == "s") {
    o.skipped = true;
  } else if (got.size() >= 4) {
    o.swapped = got[0] == '1';
    o.ok = got[1] == '1';
    o.leaked = got[2] == '1';
    o.marked = got[3] == '1';
    o.err = got.substr(4);
  }
  return o;
}

// Swaps while the pack runs, after the first piece of a_big has reached
// the sink, each of an entry the check noted for one of the same shape
// (a file of the same size and mode, a directory with the same names, a
// list of the same size and checksum): the pack stops where it meets the
// swap, and nothing of what came in reaches the sink.
TEST(KvapWrite, SwappedDuringThePack) {
  using Paths = const std::string &;
  struct Swap {
    const char *name;
    bool (*swap)(Paths tmp, Paths src);
    std::string where;      // after src
    bool ownWalk = true;    // refused by the packer's own walk too (it does not judge the list's lines)
    bool root = false;      // a mount: root, in a mount namespace of its own
  };
  const std::vector<Swap> swaps = {
      {"directory now a link out of the tree",
       [](Paths tmp, Paths src) {
         return rename((src + "/z").c_str(), (tmp + "/z.old").c_str()) == 0 &&
                symlink((tmp + "/outside/z").c_str(), (src + "/z").c_str()) == 0;
       },
       "/z"},
      {"file now a hard link to an outside file",
       [](Paths tmp, Paths src) {
         return unlink((src + "/z/secret").c_str()) == 0 &&
                link((tmp + "/outside/z/secret").c_str(), (src + "/z/secret").c_str()) == 0;
       },
       "/z/secret"},
      {"directory replaced by one moved in",
       [](Paths tmp, Paths src) {
         return rename((src + "/z").c_str(), (tmp + "/z.old").c_str()) == 0 &&
                rename((tmp + "/outside/z").c_str(), (src + "/z").c_str()) == 0;
       },
       "/z"},
      {"directory mounted over",
       [](Paths tmp, Paths src) {
         return mount((tmp + "/outside/z").c_str(), (src + "/z").c_str(), nullptr, MS_BIND, nullptr) == 0;
       },
       "/z", true, true},
      {"link list rewritten in place",
       [](Paths, Paths src) {
         int fd = open((src + "/symlinks").c_str(), O_WRONLY | O_TRUNC);
         bool ok = fd >= 0 && write(fd, "x|zzx/y\n", 8) == 8;
         return close(fd) == 0 && ok;
       },
       "/symlinks", false},
      {"link list replaced by rename",
       [](Paths, Paths src) {
         zvtest::writeFile(src + "/symlinks.new", "x|zzx/y\n", 0644);
         return rename((src + "/symlinks.new").c_str(), (src + "/symlinks").c_str()) == 0;
       },
       "/symlinks"},
  };
  // The list the check approves and the one swapped in ("zzx" is no
  // directory of the payload): +1, -2, +1 on three neighbouring bytes
  // keep both of Adler-32's sums.
  const std::string approved = "x|zzw1x\n", swappedIn = "x|zzx/y\n";
  ASSERT_EQ(approved.size(), swappedIn.size());
  ASSERT_EQ(w::checksum(approved), w::checksum(swappedIn));
  ASSERT_NE(approved, swappedIn);

  struct Mode {
    const char *name;
    bool againstCheck;  // with the tree check's report, else the packer's own walk first
    bool skipLinks;
  };
  const std::vector<Mode> modes = {{"checked, links refused", true, false},
                                   {"checked, links carried", true, true},
                                   {"own walk, links refused", false, false},
                                   {"own walk, links left out", false, true}};
  for (const Swap &sw : swaps) {
    if (sw.root && geteuid() != 0) {
      std::printf("skipped (needs root): %s\n", sw.name);
      continue;
    }
    for (const Mode &m : modes) {
      if (!m.againstCheck && !sw.ownWalk) continue;
      std::string what = std::string(sw.name) + ", " + m.name;
      zvtest::TempDir tmp;
      std::string src = tmp / "src";
      ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
      zvtest::writeFile(src + "/a_big", std::string(300000, 'b'), 0644);
      zvtest::writeFile(src + "/symlinks", approved, 0644);
      ASSERT_EQ(mkdir((src + "/z").c_str(), 0755), 0);
      zvtest::writeFile(src + "/z/secret", "public-content\n", 0644);
      zvtest::writeFile(src + "/zv", "#!/bin/sh\n", 0755);
      ASSERT_EQ(mkdir((tmp / "outside").c_str(), 0700), 0);
      ASSERT_EQ(mkdir((tmp / "outside/z").c_str(), 0755), 0);
      zvtest::writeFile(tmp / "outside/z/secret", "ROOT-ONLY-XYZ!\n", 0644);
      for (auto [f, mode] : {std::pair{"/a_big", 0644}, {"/symlinks", 0644}, {"/z", 0755}, {"/z/secret", 0644},
                             {"/zv", 0755}})
        ASSERT_EQ(chmod((src + f).c_str(), static_cast<mode_t>(mode)), 0);
      ASSERT_EQ(chmod((tmp / "outside/z").c_str(), 0755), 0);
      ASSERT_EQ(chmod((tmp / "outside/z/secret").c_str(), 0644), 0);

      Checked c = checkedPayload(src, m.skipLinks);
      const std::string t = tmp.path();
      SwapOutcome o = packWithSwap(src, c.opt(m.againstCheck), [&] { return sw.swap(t, src); }, sw.root);
      if (o.skipped) {
        std::printf("skipped (no mount namespace): %s\n", what.c_str());
        continue;
      }
      EXPECT_TRUE(o.swapped) << what;
      EXPECT_FALSE(o.ok) << what;
      EXPECT_EQ(o.err, src + sw.where + ": changed since the check: pack again") << what;
      EXPECT_FALSE(o.leaked) << what;
      EXPECT_TRUE(o.marked) << what;
    }
  }
}

// What the installer runs is checked again as it is packed: zv losing its
// owner's execute bit while an earlier file is being packed ends the
// pack at zv, with the packer's marker, whichever way the check ran.
TEST(KvapWrite, ZvMadeNotExecutableDuringThePack) {
  for (bool carry : {false, true}) {
    zvtest::TempDir tmp;
    std::string src = tmp / "src";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(chmod(src.c_str(), 0755), 0);
    zvtest::writeFile(src + "/a_big", std::string(300000, 'b'), 0644);
    zvtest::writeFile(src + "/zv", "#!/bin/sh\n", 0755);
    ASSERT_EQ(chmod((src + "/a_big").c_str(), 0644), 0);
    ASSERT_EQ(chmod((src + "/zv").c_str(), 0755), 0);
    Checked c = checkedPayload(src, carry);
    for (bool againstCheck : {true, false}) {
      ASSERT_EQ(chmod((src + "/zv").c_str(), 0755), 0);
      SwapOutcome o = packWithSwap(src, c.opt(againstCheck),
                                   [&] { return chmod((src + "/zv").c_str(), 0644) == 0; }, false);
      EXPECT_TRUE(o.swapped);
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.err, src + "/zv: changed since the check (not executable by its owner): pack again")
          << carry << againstCheck;
      EXPECT_TRUE(o.marked);
    }
  }
}

// Checking and packing 100,000 files leaves the peak resident size where
// it was, give or take what one directory's sorted names take. Measured
// in a child whose peak is reset first, so that neither this process's
// earlier peak nor anything it holds counts.
TEST(KvapWrite, MemoryDoesNotGrowWithTheEntries) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer's shadow memory makes resident sizes meaningless";
#endif
  zvtest::TempDir tmp;
  std::string src = tmp / "src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  zvtest::writeFile(src + "/zv", "#!/bin/sh\n", 0755);
  ASSERT_EQ(chmod((src + "/zv").c_str(), 0755), 0);
  const std::string pad(60, 'n');
  for (int d = 0; d < 100; d++) {
    std::string dir = src + "/d" + std::to_string(100 + d) + "-" + pad;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    for (int i = 0; i < 1000; i++) {
      std::string f = dir + "/f" + std::to_string(1000 + i) + "-" + pad;
      int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0) << f;
      close(fd);
    }
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (!zvtest::resetPeakMemory()) _exit(2);
    long before = zvtest::statusKiB("VmHWM");
    payload::TreeReport r;
    std::string err;
    if (!payload::checkPayloadTree(src, "zorvane/", false, nullptr, &r, &err) || payload::refused(r)) _exit(3);
    uint64_t bytes = 0;
    if (!payload::packPayload(src, "zorvane/", false, r,
                              [&bytes](std::string_view s) { return bytes += s.size(), true; }, &err))
      _exit(4);
    long after = zvtest::statusKiB("VmHWM");
    if (r.files != 100001 || before < 0 || after < 0) _exit(5);
    char out[64];
    int n = snprintf(out, sizeof out, "%ld %llu", after - before, static_cast<unsigned long long>(bytes));
    if (write(fds[1], out, static_cast<size_t>(n)) != n) _exit(6);
    _exit(0);
  }
  close(fds[1]);
  char buf[64] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_GT(n, 0);
  long grewKiB = 0;
  unsigned long long bytes = 0;
  ASSERT_EQ(sscanf(buf, "%ld %llu", &grewKiB, &bytes), 2) << buf;
  // Every entry reached the sink: 100,000 paths of about 150 bytes.
  EXPECT_GT(bytes, 100000ull * 150);
  EXPECT_LT(grewKiB, 16 * 1024) << "peak resident size grew by " << grewKiB << " KiB";
}

}  // namespace
