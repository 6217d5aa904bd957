// Archives built to attack the machine that unpacks them: link chains that
// escape only once resolved, hard links onto links and directories, fields
// at and past their limits, names the file system refuses, and streams of
// endless sections. Whatever kvap does with them, nothing outside its
// working directory changes, and -p lists what -i creates.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/kvap_cli.h"

namespace {

using kvt::lnk;
using kvt::reg;
using Tree = std::map<std::string, zvtest::NodeInfo>;
namespace w = kvapwrite;

// Everything under the test's directory except the two working
// directories of kvap: the directory beside them, with a file that an
// escaping entry would reach, and the fake product command.
Tree outside(const zvtest::TempDir &tmp) {
  Tree t;
  for (auto &[path, node] : zvtest::snapshot(tmp.path())) {
    bool mine = false;
    for (const char *d : {"out", "list"}) {
      std::string dd = d;
      if (path == dd || path.rfind(dd + "/", 0) == 0) mine = true;
    }
    if (!mine) t[path] = node;
  }
  return t;
}

// A tree beside the extraction directory that the entries aim at:
// side/secret, side/sub/, and a link to side from the test's directory.
void makeSide(const zvtest::TempDir &tmp) {
  kvt::freshDir(tmp, "side");
  kvt::freshDir(tmp, "side/sub");
  zvtest::writeFile(tmp / "side/secret", "keep", 0600);
  ASSERT_EQ(symlink("side", (tmp / "aside").c_str()), 0);
  kvt::fakeZvPath(tmp);
}

std::string unhex(const char *hex) {
  std::string s;
  for (; hex[0] != '\0' && hex[1] != '\0'; hex += 2) s += static_cast<char>(std::stoi(std::string(hex, 2), nullptr, 16));
  return s;
}
const std::string kTwinA = unhex("dac5d8e8f2fafeffbf81c1c1c1c1c1c1b8d4fbdaafee1773");
const std::string kTwinB = unhex("d5dec3c4ce99c3fb9380c1c1c1c1c1c114aa4198bbabc76d");
// As kvap shows them: control bytes (0x17, 0x14) and the C1 bytes that
// stand alone, outside a UTF-8 character (0x81 after 0xff 0xbf; 0x93 0x80
// after 0xfb; 0x98 after 'A'), as \xhh; 0xce 0x99 (U+0399) as it is.
const std::string kTwinAShown =
    unhex("dac5d8e8f2fafeffbf") + "\\x81" + unhex("c1c1c1c1c1c1b8d4fbdaafee") + "\\x17s";
const std::string kTwinBShown = unhex("d5dec3c4ce99c3fb") + "\\x93\\x80" + unhex("c1c1c1c1c1c1") +
                                "\\x14" + unhex("aa41") + "\\x98" + unhex("bbabc76d");

struct Case {
  const char *name;
  std::string entries;  // after the header, before the end marker
  std::string err;
  Tree after;
  int status = 1;
  bool modes = false;
  bool force = false;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

std::string repeat(char c, size_t n) { return std::string(n, c); }

// A relative path of exactly `len` bytes in components of at most 200.
std::string longPath(size_t len) {
  std::string p;
  while (p.size() < len) {
    size_t left = len - p.size();
    if (left <= 200) {
      p += repeat('f', left);
    } else {
      p += repeat('d', 199) + "/";
    }
  }
  return p;
}

Tree parentsOf(const std::string &path, Tree t) {
  for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
    t[path.substr(0, at)] = kvt::dir();
  return t;
}

Tree manyTree(int n) {
  Tree t{{"links", kvt::dir()}};
  for (int i = 0; i < n; i++) t["links/l" + std::to_string(i)] = lnk("../../side");
  return t;
}

std::vector<Case> cases() {
  const std::string p1023 = longPath(1023);
  const std::string p1024 = longPath(1024);
  const std::string c255 = repeat('n', 255);
  const std::string c256 = repeat('n', 256);
  std::string deep40 = "n0";
  for (int i = 1; i < 40; i++) deep40 += "/n" + std::to_string(i);
  // Thousands of links, more than listing keeps in its first table, then
  // an entry through one of the first, one in the middle and the last.
  std::string manyLinks, manyNames;
  for (int i = 0; i < 5000; i++) {
    std::string n = "links/l" + std::to_string(i);
    manyLinks += w::symlink(n, "../../side");
    manyNames += n + "\n";
  }
  return {
      {"ThroughOneOfManyLinks", manyLinks + w::file("links/l3/x", "evil", false),
       manyNames + "links/l3/x: symbolic link in path refused\n", manyTree(5000)},
      {"ThroughTheLastOfManyLinks", manyLinks + w::symlink("links/l4999/s", "x"),
       manyNames + "links/l4999/s: symbolic link in path refused\n", manyTree(5000)},
      {"BesideManyLinks", manyLinks + w::file("links/l5000/x", "1", false), manyNames + "links/l5000/x\n",
       [] {
         Tree t = manyTree(5000);
         t["links/l5000"] = kvt::dir();
         t["links/l5000/x"] = reg("1");
         return t;
       }(),
       0},
      // Chains: no single link leads out, their resolution does.
      {"ChainOfLinksThenFile",
       w::symlink("a", "b") + w::symlink("b", "c/..") + w::symlink("c", "../side") +
           w::file("a/x", "evil", false),
       "a\nb\nc\na/x: symbolic link in path refused\n",
       {{"a", lnk("b")}, {"b", lnk("c/..")}, {"c", lnk("../side")}}},
      {"ChainThroughDirectoryLink",
       w::file("d/e/f", "1", false) + w::symlink("d/up", "../..") +
           w::file("d/up/side/x", "evil", false),
       "d/e/f\nd/up\nd/up/side/x: symbolic link in path refused\n",
       {{"d", kvt::dir()}, {"d/e", kvt::dir()}, {"d/e/f", reg("1")}, {"d/up", lnk("../..")}}},
      {"LinkToTheLinkBesideUs", w::symlink("l", "../aside") + w::file("l/secret", "evil", false),
       "l\nl/secret: symbolic link in path refused\n", {{"l", lnk("../aside")}}},
      {"HardlinkSourceThroughChain",
       w::symlink("a", "b") + w::symlink("b", "../side") + w::hardlink("h", "a/secret", false),
       "a\nb\nh: link source a/secret: symbolic link in path refused\n",
       {{"a", lnk("b")}, {"b", lnk("../side")}}},
      {"HardlinkPathThroughChain",
       w::symlink("a", "b") + w::symlink("b", "../side") + w::hardlink("a/h", "ok", false),
       "a\nb\na/h: symbolic link in path refused\n", {{"a", lnk("b")}, {"b", lnk("../side")}}},
      // A hard link to a link is a second name of the link, never of what
      // it points at: the file outside keeps its single name.
      {"HardlinkToOutwardLink",
       w::symlink("l", "../side/secret") + w::hardlink("h", "l", false),
       "l\nh\n", {{"l", lnk("../side/secret")}, {"h", lnk("../side/secret")}}, 0},
      // ... and so a link itself: what lies below it is refused, by -p too.
      {"BelowHardlinkToLink",
       w::symlink("l", "../side") + w::hardlink("h", "l", false) + w::file("h/x", "evil", false),
       "l\nh\nh/x: symbolic link in path refused\n", {{"l", lnk("../side")}, {"h", lnk("../side")}}},
      {"BelowHardlinkToHardlinkToLink",
       w::symlink("l", "../side") + w::hardlink("h", "l", false) + w::hardlink("./g", "h", false) +
           w::symlink("g/s", "x"),
       "l\nh\n./g\ng/s: symbolic link in path refused\n",
       {{"l", lnk("../side")}, {"h", lnk("../side")}, {"g", lnk("../side")}}},
      {"HardlinkSourceBelowHardlinkToLink",
       w::symlink("l", "../side") + w::hardlink("h", "l", false) + w::hardlink("g", "h//secret", false),
       "l\nh\ng: link source h//secret: symbolic link in path refused\n",
       {{"l", lnk("../side")}, {"h", lnk("../side")}}},
      // -f puts a file's second name over a link: below it is no link any
      // more, and -p goes on as -i does (which then meets a file there).
      {"ForcedHardlinkReplacesLink",
       w::symlink("l", "../side") + w::hardlink("l", "ok", false) + w::file("l/x", "1", false),
       "l\nl\n../kvap:802: l/x: Not a directory\n", {{"l", reg("fine")}}, 1, false, true},
      {"HardlinkToDirectory", w::file("d/f", "1", false) + w::hardlink("h", "d", false),
       "d/f\n../kvap:755: h: Operation not permitted\n", {{"d", kvt::dir()}, {"d/f", reg("1")}}},
      // Two names crafted to one digest under a fixed, unkeyed function:
      // -p must not take the directory for the link, as -i does not.
      {"DirectoryNamedAsTheTwinOfALink", w::symlink(kTwinA, "x") + w::file(kTwinB + "/f", "1", false),
       kTwinAShown + "\n" + kTwinBShown + "/f\n",
       {{kTwinA, lnk("x")}, {kTwinB, kvt::dir()}, {kTwinB + "/f", reg("1")}}, 0},
      {"HardlinkToMissing", w::hardlink("h", "nothing", false),
       "../kvap:755: h: No such file or directory\n", {}},
      {"HardlinkToDot", w::hardlink("h", ".", false), "../kvap:755: h: Operation not permitted\n",
       {}},
      // -f clears only the entry's own path, inside the tree.
      // -f never costs a file that was there when the new link cannot be
      // made: a missing source, a directory, the name itself.
      {"ForcedHardlinkToMissingKeepsFile", w::hardlink("ok", "nosuch", false),
       "../kvap:755: ok: No such file or directory\n", {}, 1, false, true},
      {"ForcedHardlinkToDirectoryKeepsFile", w::file("d/f", "1", false) + w::hardlink("ok", "d", false),
       "d/f\n../kvap:755: ok: Operation not permitted\n", {{"d", kvt::dir()}, {"d/f", reg("1")}}, 1,
       false, true},
      {"ForcedHardlinkToItself", w::hardlink("ok", "ok", false), "ok\n", {}, 0, false, true},
      {"ForcedSymlinkOverFile", w::symlink("ok", "elsewhere"), "ok\n", {{"ok", lnk("elsewhere")}}, 0,
       false, true},
      {"ForcedLinkOverOutwardLink",
       w::symlink("l", "../side/secret") + w::symlink("l", "x"),
       "l\nl\n", {{"l", lnk("x")}}, 0, false, true},
      {"ForcedHardlinkOverOutwardLink",
       w::symlink("l", "../side/secret") + w::hardlink("l", "ok", false),
       "l\nl\n", {{"l", reg("fine")}}, 0, false, true},
      {"ForcedLinkOverDirectoryWithFiles",
       w::file("d/f", "1", false) + w::symlink("d", "../side"),
       "d/f\n../kvap:701: d: File exists\n", {{"d", kvt::dir()}, {"d/f", reg("1")}}, 1, false,
       true},
      // A file whose name is taken by a link is never written through it.
      {"FileOverOutwardLink", w::symlink("l", "../side/secret") + w::file("l", "evil", false),
       "l\nl already exists.\n", {{"l", lnk("../side/secret")}}},
      // Fields at the edge of what they can hold.
      {"FileLengthMaxShortBody", w::file("big", "", false, 0, {.kind = "4294967295"}),
       "Premature EOF on big\n", {}},
      {"LinkLength1023", w::symlink("l", repeat('t', 1023)), "l\n", {{"l", lnk(repeat('t', 1023))}},
       0},
      {"Path1023", w::file(p1023, "deep", false), p1023 + "\n",
       parentsOf(p1023, {{p1023, reg("deep")}}), 0},
      {"PathLength1024", w::file(p1024, "deep", false), "Bad length in kvap\n", {}},
      // A length field without digits is damage, not the end: read as the
      // end marker it would make a cut archive pass for a whole one.
      {"PathLengthLetters", "zzzz" + w::file("after", "x", false), "Bad length in kvap\n", {}},
      {"PathLengthDigitAfterLetter", "x123" + w::file("after", "x", false), "Bad length in kvap\n", {}},
      {"PathLengthSignOnly", "   -" + w::file("after", "x", false), "Bad length in kvap\n", {}},
      {"PathLengthSignThenBlanks", "-  5" + w::file("after", "x", false), "Bad length in kvap\n", {}},
      {"PathLengthBlanks", "    " + w::file("after", "x", false), "Bad length in kvap\n", {}},
      {"PathLength9999", w::file("x", "", false, 0, {.pathLen = "9999"}), "Bad length in kvap\n",
       {}},
      // A negative length is the packer's in-band failure report, passed on
      // as the exit status.
      {"PathLengthNegative", w::file("x", "", false, 0, {.pathLen = "-003"}),
       "Incomplete archive: readlink failed\n", {}, 3},
      {"Component255", w::file("d/" + c255, "x", false), "d/" + c255 + "\n",
       {{"d", kvt::dir()}, {"d/" + c255, reg("x")}}, 0},
      {"Component256", w::file(c256, "x", false),
       "../kvap:802: " + c256 + ": File name too long\n", {}},
      {"ParentComponent256", w::file(c256 + "/f", "x", false),
       "../kvap:957: " + c256 + "/f: File name too long\n",
       {}},
      // Odd spellings of names inside the tree.
      {"DotPath", w::file(".", "x", false), ". already exists.\n", {}},
      {"DotPathBelow", w::file("d/f", "1", false) + w::file("d/.", "", false),
       "d/f\nd/. already exists.\n", {{"d", kvt::dir()}, {"d/f", reg("1")}}},
      // A failed entry takes the directories it made with it.
      {"TrailingSlash", w::file("d/", "x", false), "../kvap:802: d/: No such file or directory\n",
       {}},
      {"SymlinkNamedDot", w::symlink("d/.", "x"), "../kvap:701: d/.: File exists\n", {}},
      {"DotNameBelowNewDirectories", w::file("d/f", "1", false) + w::file("d/new/a/.", "x", false),
       "d/f\nd/new/a/. already exists.\n", {{"d", kvt::dir()}, {"d/f", reg("1")}}},
      // Deeper than the directories kvap keeps open: all of them go too.
      {"FailureFortyNewDirectoriesDown", w::file(deep40 + "/f", "y", false, 0, {.sum = "0000000005"}),
       "Checksum mismatch " + std::to_string(w::checksum("y")) + ":5 for " + deep40 + "/f\n", {}},
      {"HardlinkDeepTrailingSlash", w::file("f", "1", false) + w::hardlink("y/z/", "f", false),
       "f\n../kvap:755: y/z/: No such file or directory\n", {{"f", reg("1")}}},
      {"SymlinkNamedDotBesideEarlier", w::file("d/f", "1", false) + w::symlink("d/e/.", "x"),
       "d/f\n../kvap:701: d/e/.: File exists\n", {{"d", kvt::dir()}, {"d/f", reg("1")}}},
  };
}

class Hostile : public ::testing::TestWithParam<Case> {};

TEST_P(Hostile, NothingOutsideChanges) {
  const Case &c = GetParam();
  zvtest::TempDir tmp;
  makeSide(tmp);
  std::string out = kvt::freshDir(tmp, "out");
  std::string list = kvt::freshDir(tmp, "list");
  const Tree before = outside(tmp);
  std::string archive =
      w::header(c.modes) + w::file("ok", "fine", c.modes, 0644) + c.entries + w::end();
  std::string opt = std::string(c.modes ? "m" : "") + (c.force ? "f" : "");

  auto r = kvt::kvap(tmp, out, {{"-i" + opt}}, archive);
  EXPECT_EQ(r.exitCode(), c.status);
  EXPECT_EQ(r.err, "ok\n" + c.err);
  Tree want = c.after;
  if (!want.count("ok")) want["ok"] = reg("fine", c.modes ? 0644 : 0444);
  EXPECT_EQ(kvt::tree(out), want);
  EXPECT_EQ(outside(tmp), before);
  struct stat st;
  ASSERT_EQ(stat((tmp / "side/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u) << "a name inside the tree was linked to the file outside";

  // The listing prints the names extraction created and stops where it
  // stopped; failures of the file system only extraction can meet.
  auto l = kvt::kvap(tmp, list, {{"-p" + opt}}, archive);
  EXPECT_EQ(kvt::tree(list), Tree{});
  EXPECT_EQ(outside(tmp), before);
  if (c.err.find("../kvap:") == std::string::npos) {
    EXPECT_EQ(l.exitCode(), r.exitCode());
    EXPECT_EQ(l.err, r.err);
  } else {
    EXPECT_EQ(l.exitCode(), 0) << l.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Hostile, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A million section markers, each with its fresh header, cost no memory
// and little time: the reader starts over without nesting.
TEST(HostileSections, AMillionSections) {
  zvtest::TempDir tmp;
  makeSide(tmp);
  std::string out = kvt::freshDir(tmp, "out");
  std::string archive = w::header(true) + w::file("first", "1", true, 0644);
  const std::string sec = w::section(true);
  archive.reserve(archive.size() + sec.size() * 1000000 + 64);
  for (int i = 0; i < 1000000; i++) archive += sec;
  archive += w::file("last", "2", true, 0600) + w::end();
  zvtest::writeFile(tmp / "sections.kvap", archive);
  archive.clear();
  const Tree before = outside(tmp);

  for (const char *mode : {"-im", "-pm"}) {
    SCOPED_TRACE(mode);
    zvtest::RunOptions o;
    o.cwd = out;
    o.stdinFile = tmp / "sections.kvap";
    o.timeoutSeconds = 20;
    auto start = std::chrono::steady_clock::now();
    auto r = zvtest::run({zvtest::binPath("kvap"), mode}, o);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exitCode(), 0) << r.err.substr(0, 200);
    EXPECT_EQ(r.err, "first\nlast\n");
    EXPECT_LT(secs, 10.0);
  }
  EXPECT_EQ(kvt::tree(out), (Tree{{"first", reg("1", 0644)}, {"last", reg("2", 0600)}}));
  EXPECT_EQ(outside(tmp), before);
}

}  // namespace
