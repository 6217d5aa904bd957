// kvap keeps to its working directory: paths that leave it, links that
// lead out of it and numeric fields that would wrap are refused, the
// listing stops at the same entry as the extraction, and an archive cut
// at any byte never leaves a partial file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <type_traits>
#include <set>
#include <string>
#include <vector>

#include "tests/cli/kvap_cli.h"

namespace {

using kvt::lnk;
using kvt::reg;
using Tree = std::map<std::string, zvtest::NodeInfo>;
namespace w = kvapwrite;

// Every row's archive starts with the file "ok"; the faulty entries
// follow, made from the absolute path of a directory beside the
// extraction directory, which must stay empty. "@OUT@" in `err` stands
// for that path.
struct Entries {
  std::function<std::string(const std::string &side)> make;
  Entries(std::string e) : make([e](const std::string &) { return e; }) {}
  template <typename Fn>
    requires std::is_invocable_r_v<std::string, Fn, const std::string &>
  Entries(Fn fn) : make(fn) {}
};
struct Case {
  const char *name;
  Entries entries;
  std::string err;  // after the "ok" line
  Tree after;       // besides "ok"
  int status = 1;
  bool modes = false;
};

std::vector<Case> cases() {
  const std::string outside = "@OUT@";
  return {
      {"AbsolutePath", [](const std::string &side) { return w::file(side + "/x", "evil", false); },
       outside + "/x: absolute path refused\n", {}},
      {"DoubleSlashAbsolute",
       [](const std::string &side) { return w::file("/" + side + "/x", "evil", false); },
       "/" + outside + "/x: absolute path refused\n", {}},
      {"DotDot", w::file("../side/x", "evil", false), "../side/x: \"..\" in path refused\n", {}},
      {"DotDotInside", w::file("a/../../side/x", "evil", false),
       "a/../../side/x: \"..\" in path refused\n", {}},
      {"DotDotLast", w::symlink("a/..", "x"), "a/..: \"..\" in path refused\n", {}},
      {"NulInPath", w::file(std::string("a\0b", 3), "x", false), "a\\x00b: NUL byte in path refused\n", {}},
      {"NulOnlyPath", w::file(std::string("\0", 1), "x", false), "\\x00: NUL byte in path refused\n", {}},
      {"ThroughArchiveLink", w::symlink("l", "../side") + w::file("l/x", "evil", false),
       "l\nl/x: symbolic link in path refused\n", {{"l", lnk("../side")}}},
      {"ThroughArchiveLinkDotted", w::symlink("d/l", "../../side") + w::file("./d//l/x", "evil", false),
       "d/l\n./d//l/x: symbolic link in path refused\n", {{"d", kvt::dir()}, {"d/l", lnk("../../side")}}},
      {"LinkBesideEarlierFile",
       w::file("d/a", "1", false) + w::symlink("d/l", "../../side") + w::file("d/l/x", "evil", false),
       "d/a\nd/l\nd/l/x: symbolic link in path refused\n",
       {{"d", kvt::dir()}, {"d/a", reg("1")}, {"d/l", lnk("../../side")}}},
      {"LinkThroughArchiveLink", w::symlink("l", "../side") + w::symlink("l/s", "x"),
       "l\nl/s: symbolic link in path refused\n", {{"l", lnk("../side")}}},
      {"HardlinkThroughArchiveLink",
       w::symlink("l", "../side") + w::hardlink("l/h", "ok", false),
       "l\nl/h: symbolic link in path refused\n", {{"l", lnk("../side")}}},
      {"HardlinkSourceThroughLink", w::symlink("l", "../side") + w::hardlink("h", "l/secret", false),
       "l\nh: link source l/secret: symbolic link in path refused\n", {{"l", lnk("../side")}}},
      {"HardlinkSourceAbsolute",
       [](const std::string &side) { return w::hardlink("h", side + "/secret", false); },
       "h: link source " + outside + "/secret: absolute path refused\n", {}},
      {"HardlinkSourceDotDot", w::hardlink("h", "../side/secret", false),
       "h: link source ../side/secret: \"..\" in path refused\n", {}},
      {"HardlinkSourceNul", w::hardlink("h", std::string("ok\0x", 4), false),
       "h: link source ok\\x00x: NUL byte in path refused\n", {}},
      {"SymlinkTargetNul", w::symlink("l", std::string("t\0x", 3)),
       "l: NUL byte in link target refused\n", {}},
      // A link may point anywhere; only going through one is refused.
      {"LinkTargetIsFree", w::symlink("l", "/etc/passwd") + w::symlink("m", "../../x"),
       "l\nm\n", {{"l", lnk("/etc/passwd")}, {"m", lnk("../../x")}}, 0},
      // Numeric fields: no wrapping, no sign, digits required.
      {"FileLengthOver32Bits", w::file("f", "", false, 0, {.kind = "9999999999"}),
       "f: bad file length in kvap\n", {}},
      {"FileLengthSigned", w::file("f", "", false, 0, {.kind = "-000000001"}),
       "f: bad file length in kvap\n", {}},
      {"FileLengthPlus", w::file("f", "", false, 0, {.kind = "+000000001"}),
       "f: bad file length in kvap\n", {}},
      {"FileLengthNoDigits", w::file("f", "", false, 0, {.kind = "          "}),
       "f: bad file length in kvap\n", {}},
      // Read as scanf "%u" reads it: blanks, digits, and the rest ignored.
      {"FileLengthDigitsThenText", w::file("f", "abc", false, 0, {.kind = "3zzzzzzzzz"}),
       "f\n", {{"f", reg("abc")}}, 0},
      {"FileLengthBlanksDigitsText", w::file("f", "abcdefghijkl", false, 0, {.kind = "  12 x9999"}),
       "f\n", {{"f", reg("abcdefghijkl")}}, 0},
      {"LinkLengthDigitsThenText", w::symlink("l", "t", 0777, {.kind = "SLNK001zzz"}),
       "l\n", {{"l", lnk("t")}}, 0},
      {"FileLengthOverflowAfterDigits", w::file("f", "", false, 0, {.kind = "4294967296"}),
       "f: bad file length in kvap\n", {}},
      {"ChecksumOver32Bits", w::file("f", "", false, 0, {.sum = "4294967296"}),
       "f: bad checksum field in kvap\n", {}},
      {"ChecksumSigned", w::file("f", "", false, 0, {.sum = "-000000001"}),
       "f: bad checksum field in kvap\n", {}},
      {"ChecksumNoDigits", w::file("f", "", false, 0, {.sum = "abcdefghij"}),
       "f: bad checksum field in kvap\n", {}},
      {"LinkLength1024", w::symlink("l", "t", 0777, {.kind = "SLNK001024"}),
       "l: bad link length in kvap\n", {}},
      {"LinkLength9999", w::symlink("l", "t", 0777, {.kind = "SLNK009999"}),
       "l: bad link length in kvap\n", {}},
      {"LinkLengthSigned", w::symlink("l", "t", 0777, {.kind = "SLNK00-001"}),
       "l: bad link length in kvap\n", {}},
      {"LinkLengthNoDigits", w::symlink("l", "t", 0777, {.kind = "SLNK00    "}),
       "l: bad link length in kvap\n", {}},
      {"HardlinkLengthZero", w::hardlink("h", "ok", false, 0, {.kind = "HLNK000000"}),
       "h: bad link length in kvap\n", {}},
      {"HardlinkLengthNegative", w::hardlink("h", "ok", false, 0, {.kind = "HLNK00-002"}),
       "h: bad link length in kvap\n", {}},
      {"SymlinkModeNotOctal", w::symlink("l", "t", 0777, {.mode = "789"}),
       "l: bad mode field in kvap\n", {}},
      {"FileModeNoDigits", w::file("f", "x", true, 0, {.mode = "   "}),
       "f: bad mode field in kvap\n", {}, 1, true},
      {"HardlinkModeSigned", w::hardlink("h", "ok", true, 0, {.mode = "-64"}),
       "h: bad mode field in kvap\n", {}, 1, true},
  };
}

std::string expand(std::string s, const std::string &outside) {
  for (size_t at; (at = s.find("@OUT@")) != std::string::npos;) s.replace(at, 5, outside);
  return s;
}

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Refusal : public ::testing::TestWithParam<Case> {};

// -i refuses the entry, creates nothing for it and keeps what came
// before; -p prints the same lines and stops at the same entry.
TEST_P(Refusal, ExtractAndListAgree) {
  const Case &c = GetParam();
  zvtest::TempDir tmp;
  std::string side = kvt::freshDir(tmp, "side");
  std::string out = kvt::freshDir(tmp, "out");
  std::string archive = w::header(c.modes) + w::file("ok", "fine", c.modes, 0644) +
                        c.entries.make(side) + w::end();
  std::string err = "ok\n" + expand(c.err, side);
  std::string opt = c.modes ? "m" : "";

  auto r = kvt::kvap(tmp, out, {{"-i" + opt}}, archive);
  EXPECT_EQ(r.exitCode(), c.status);
  EXPECT_EQ(r.err, err);
  Tree want = c.after;
  want["ok"] = reg("fine", c.modes ? 0644 : 0444);
  EXPECT_EQ(kvt::tree(out), want);
  EXPECT_EQ(kvt::tree(side), Tree{});

  std::string listDir = kvt::freshDir(tmp, "list");
  auto l = kvt::kvap(tmp, listDir, {{"-p" + opt}}, archive);
  EXPECT_EQ(l.exitCode(), r.exitCode());
  EXPECT_EQ(l.err, r.err);
  EXPECT_EQ(kvt::tree(listDir), Tree{});
}

INSTANTIATE_TEST_SUITE_P(Rows, Refusal, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Links that were there before the run count as much as the archive's.
struct DiskCase {
  const char *name;
  std::string entry;
  std::string err;
  bool force = false;
};

void PrintTo(const DiskCase &c, std::ostream *os) { *os << c.name; }

class DiskLink : public ::testing::TestWithParam<DiskCase> {};

bool haveStrace() { return access("/usr/bin/strace", X_OK) == 0; }

// Checked once with openat2 and once with the lstat walk that stands in
// for it on kernels without it.
TEST_P(DiskLink, NothingHappensOutside) {
  const DiskCase &c = GetParam();
  for (const char *refusal : {"", "ENOSYS", "EPERM"}) {
    bool fallback = *refusal != '\0';
    if (fallback && !haveStrace()) {
      GTEST_SKIP() << "no /usr/bin/strace to hide openat2 with";
    }
    SCOPED_TRACE(fallback ? std::string("openat2 fails with ") + refusal : "with openat2");
    zvtest::TempDir tmp;
    std::string side = kvt::freshDir(tmp, "side");
    zvtest::writeFile(side + "/secret", "keep", 0600);
    std::string out = kvt::freshDir(tmp, "out");
    ASSERT_EQ(symlink("../side", (out + "/pre").c_str()), 0);
    auto before = kvt::tree(side);

    kvt::KvapCall run{{c.force ? "-if" : "-i"}};
    std::string log = tmp / "strace.log";
    if (fallback) run.wrapper = kvt::withoutOpenat2(log, refusal);
    auto r = kvt::kvap(tmp, out, run, w::header(false) + c.entry + w::end());
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(kvt::tree(side), before);
    EXPECT_EQ(kvt::tree(out), (Tree{{"pre", lnk("../side")}}));
    if (fallback) {
      EXPECT_NE(zvtest::readFile(log).find("INJECTED"), std::string::npos);
    }
  }
}

// The fallback still extracts everything a good archive holds.
TEST(DiskLinkDetail, FallbackExtracts) {
  if (!haveStrace()) GTEST_SKIP() << "no /usr/bin/strace to hide openat2 with";
  for (const char *refusal : {"ENOSYS", "EPERM"}) {
    SCOPED_TRACE(refusal);
    zvtest::TempDir tmp;
    std::string out = kvt::freshDir(tmp, "out");
    kvt::KvapCall run{{"-iqm"}};
    run.wrapper = kvt::withoutOpenat2(tmp / "strace.log", refusal);
    // Existing directories deep down, new ones below them, and a hard link
    // whose source is looked up through them.
    ASSERT_EQ(mkdir((out + "/x").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((out + "/x/y").c_str(), 0755), 0);
    auto r = kvt::kvap(tmp, out, run,
                       w::header(true) + w::file("a/b/c", "1", true, 0640) +
                           w::symlink("a/l", "b/c") + w::hardlink("a/b/h", "a/b/c", true, 0640) +
                           w::file("x/y/z/f", "3", true, 0600) +
                           w::hardlink("x/y/h", "./x//y/z/f", true, 0600) +
                           w::file("top", "2", true, 0700) + w::end());
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(kvt::tree(out), (Tree{{"a", kvt::dir()},
                                    {"a/b", kvt::dir()},
                                    {"a/b/c", reg("1", 0640)},
                                    {"a/b/h", reg("1", 0640)},
                                    {"a/l", lnk("b/c")},
                                    {"top", reg("2", 0700)},
                                    {"x", kvt::dir()},
                                    {"x/y", kvt::dir()},
                                    {"x/y/h", reg("3", 0600)},
                                    {"x/y/z", kvt::dir()},
                                    {"x/y/z/f", reg("3", 0600)}}));
    EXPECT_NE(zvtest::readFile(tmp / "strace.log").find("INJECTED"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DiskLink,
    ::testing::Values(
        DiskCase{"File", w::file("pre/new", "evil", false), "pre/new: symbolic link in path refused\n"},
        DiskCase{"FileOverExisting", w::file("pre/secret", "evil", false),
                 "pre/secret: symbolic link in path refused\n"},
        DiskCase{"FileDeeper", w::file("pre/d/new", "evil", false),
                 "pre/d/new: symbolic link in path refused\n"},
        DiskCase{"Symlink", w::symlink("pre/l", "x"), "pre/l: symbolic link in path refused\n"},
        DiskCase{"ForcedSymlinkRemovesNothing", w::symlink("pre/secret", "x"),
                 "pre/secret: symbolic link in path refused\n", true},
        DiskCase{"HardlinkSource", w::hardlink("h", "pre/secret", false),
                 "h: link source pre/secret: symbolic link in path refused\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A hard link made through the link: the file before it stays.
TEST(DiskLinkDetail, HardlinkTargetAfterFile) {
  zvtest::TempDir tmp;
  kvt::freshDir(tmp, "side");
  std::string out = kvt::freshDir(tmp, "out");
  ASSERT_EQ(symlink("../side", (out + "/pre").c_str()), 0);
  auto r = kvt::kvap(tmp, out, {{"-i"}},
                     w::header(false) + w::file("f", "1", false) + w::hardlink("pre/h", "f", false));
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "f\npre/h: symbolic link in path refused\n");
  EXPECT_EQ(kvt::tree(out), (Tree{{"f", reg("1")}, {"pre", lnk("../side")}}));
  EXPECT_EQ(kvt::tree(tmp / "side"), Tree{});
}

// Cut a valid archive at every byte: kvap never crashes, exits 0 exactly
// at entry boundaries, and every file it leaves is complete.
TEST(Truncation, EveryOffset) {
  struct Piece {
    std::string bytes;
    std::string path;  // file created by this entry, or empty
    std::string data;
  };
  const std::vector<Piece> pieces = {
      {w::header(true), "", ""},
      {w::file("a", "alpha", true, 0644), "a", "alpha"},
      {w::file("d/empty", "", true, 0600), "d/empty", ""},
      {w::symlink("d/l", "../a"), "", ""},
      {w::hardlink("h", "a", true, 0644), "h", "alpha"},
      {w::section(true), "", ""},
      {w::file("d/b", std::string(300, 'b'), true, 0755), "d/b", std::string(300, 'b')},
      {w::end(), "", ""},
  };
  std::string archive;
  std::set<size_t> boundaries;
  std::map<std::string, std::string> full;
  for (const Piece &p : pieces) {
    archive += p.bytes;
    boundaries.insert(archive.size());
    if (!p.path.empty()) full[p.path] = p.data;
  }
  zvtest::TempDir tmp;
  for (size_t cut = 0; cut <= archive.size(); cut++) {
    std::string out = kvt::freshDir(tmp, "cut" + std::to_string(cut));
    auto r = kvt::kvap(tmp, out, {{"-iqm"}}, archive.substr(0, cut));
    ASSERT_TRUE(r.exited()) << "cut " << cut << " status " << r.status;
    EXPECT_EQ(r.exitCode() == 0, boundaries.count(cut) == 1) << "cut " << cut << ": " << r.err;
    EXPECT_TRUE(r.exitCode() == 0 || r.exitCode() == 1) << "cut " << cut;
    for (const auto &[path, node] : zvtest::snapshot(out)) {
      if (node.type != 'f') continue;
      ASSERT_TRUE(full.count(path)) << "cut " << cut << ": " << path;
      EXPECT_EQ(node.data, full[path]) << "cut " << cut << ": partial " << path;
    }
  }
}

// -pf over an archive that makes many symbolic links and then replaces
// each by a hard link to a regular file: the listing forgets a link
// without moving the others. Eight times the pairs may take about eight
// times as long, never the square of it.
TEST(ListForce, ManyReplacedLinksStayLinear) {
  auto archive = [](int pairs) {
    std::string a = w::header(false) + w::file("r", "regular", false);
    auto name = [](int i) { return "dir" + std::to_string(i % 97) + "/link" + std::to_string(i); };
    // All the links first, so that the listing holds them all when they
    // are replaced.
    for (int i = 0; i < pairs; i++) a += w::symlink(name(i), "r");
    for (int i = 0; i < pairs; i++) a += w::hardlink(name(i), "r", false);
    return a + w::end();
  };
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  auto best = [&](int pairs) {
    zvtest::writeFile(tmp / "in.kvap", archive(pairs));
    zvtest::RunOptions o;
    o.cwd = out;
    o.stdinFile = tmp / "in.kvap";
    double fastest = 1e9;
    for (int run = 0; run < 3; run++) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = zvtest::run({zvtest::binPath("kvap"), "-pqf"}, o);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
      EXPECT_EQ(r.exitCode(), 0) << r.err;
      fastest = std::min(fastest, took.count());
    }
    return fastest;
  };
  double small = best(40000), large = best(320000);
  EXPECT_LT(large, 20 * small) << "40,000 pairs " << small << " s, 320,000 pairs " << large << " s";
  EXPECT_EQ(kvt::tree(out), Tree{});
  RecordProperty("seconds_40000", std::to_string(small));
  RecordProperty("seconds_320000", std::to_string(large));
}

}  // namespace
