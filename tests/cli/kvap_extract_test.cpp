// kvap -i / -p over archives built with kvapwrite: what is created, what
// is printed, and the exit status, for good archives and for every way
// an archive can fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/kvap_cli.h"

namespace {

using kvt::dir;
using kvt::lnk;
using kvt::reg;
using Tree = std::map<std::string, zvtest::NodeInfo>;
namespace w = kvapwrite;

// Builds a whole archive without mode fields: header, entries in the order given, then the end
// marker. The entries must be encoded without modes too, and the run must leave out -m, or kvap
// stops on a version mismatch. With endMarker false the input just stops after the last entry,
// which kvap accepts as a normal end, as HeaderOnlyEndsCleanly shows.
std::string plain(const std::string &entries, bool endMarker = true) {
  return w::header(false) + entries + (endMarker ? w::end() : "");
}
// The counterpart for archives whose entries carry permission bits. Entries passed here are built
// with their modes flag true, and kvap needs -m to read the result.
std::string modes(const std::string &entries) { return w::header(true) + entries + w::end(); }

// Gives a checksum as kvap prints it in a mismatch report: plain decimal without padding. The
// archive field is ten digits wide, so a stored 0000000007 shows up in the message as 7. Sixteen
// bytes are enough, since a 32-bit unsigned value takes at most ten digits and a terminator.
std::string sumText(const std::string &body) {
  char buf[16];
  snprintf(buf, sizeof buf, "%u", w::checksum(body));
  return buf;
}

// One table row: the input bytes, how kvap is called, and everything the run must leave behind.
// Rows are filled by position, so a new field belongs after the existing ones and needs a default,
// or every row has to change.
struct Case {
  const char *name;
  std::string archive;
  // The inner braces hold the arguments; a second brace pair, where a row has one, sets
  // environment variables for that run only.
  kvt::KvapCall run;
  int status;
  // Compared with the whole of standard error, so the names kvap prints for extracted entries
  // stand here as well, ahead of any failure message.
  std::string err;
  // The complete tree expected below the output directory, parent directories included. After a
  // failure it lists just the entries finished before the stop.
  Tree after;
  // Last and defaulted because nearly every row expects nothing on standard output;
  // EchoLinksOnStdout is the row that fills it, with the link names -e sends there.
  std::string out = "";
};

// Rows that cut an archive short write the raw fields by hand. An entry starts with a four-digit
// path length and the path, then a ten-character field: a decimal size for a file, or SLNK or HLNK
// and a six-digit target length for a link. In PrematureEof, "0001a0000000010short" announces path
// a with 10 bytes of data but supplies 5. In KindCut, "0003abc00000" gives path abc and then half
// of the ten-character field. The expected messages include kvap's own position numbers, so they
// change whenever those do.
std::vector<Case> cases() {
  // Some rows make sense only in pairs. ThirdFileBadChecksum and BadChecksumAllowed feed the same
  // archive; the first stops at c and never reaches d, the second extracts all four files because
  // _ZV_ALLOW_BAD_CRC is set. SymlinkBadChecksumNotAllowed shows that the variable does not cover
  // links. With -r the file name a is absent from the expected text, while a link name is followed
  // by a carriage return, and a newline closes the line at the end or before an error. Markers -2
  // to -6 become exit statuses 2 to 6.
  return {
      {"EmptyArchive", plain(""), {{"-i"}}, 0, "", {}},
      {"HeaderOnlyEndsCleanly", plain("", false), {{"-i"}}, 0, "", {}},
      {"FilesAreReadOnlyWithoutModes",
       plain(w::file("a", "hello", false) + w::file("d/e/f", "", false)), {{"-i"}}, 0,
       "a\nd/e/f\n",
       {{"a", reg("hello")}, {"d", dir()}, {"d/e", dir()}, {"d/e/f", reg("")}}},
      {"ModesApplied",
       modes(w::file("x", "#!/bin/sh\n", true, 0755) + w::file("y", "s", true, 0600)),
       {{"-im"}}, 0, "x\ny\n", {{"x", reg("#!/bin/sh\n", 0755)}, {"y", reg("s", 0600)}}},
      {"PlainSymlinkCarriesModeField",
       plain(w::symlink("l", "some/where") + w::file("b", "after", false)), {{"-i"}}, 0,
       "l\nb\n", {{"l", lnk("some/where")}, {"b", reg("after")}}},
      {"HardLinkSharesFile",
       modes(w::file("a", "one", true, 0640) + w::hardlink("b", "a", true, 0640)), {{"-im"}}, 0,
       "a\nb\n", {{"a", reg("one", 0640)}, {"b", reg("one", 0640)}}},
      {"AlternatingDirectories",
       plain(w::file("x/1", "a", false) + w::file("y/1", "b", false) + w::file("x/2", "c", false) +
             w::file("x/y/3", "d", false) + w::file("top", "e", false) + w::file("x/4", "f", false)),
       {{"-iq"}}, 0, "",
       {{"x", dir()}, {"x/1", reg("a")}, {"x/2", reg("c")}, {"x/4", reg("f")}, {"x/y", dir()},
        {"x/y/3", reg("d")}, {"y", dir()}, {"y/1", reg("b")}, {"top", reg("e")}}},
      {"SectionsContinue",
       plain(w::file("a", "1", false) + w::section(false) + w::file("b", "2", false) +
             w::section(false) + w::file("c", "3", false)),
       {{"-i"}}, 0, "a\nb\nc\n", {{"a", reg("1")}, {"b", reg("2")}, {"c", reg("3")}}},
      {"Prefix", plain(w::file("a", "1", false) + w::symlink("l", "a")), {{"-iPpre/"}}, 0,
       "pre/a\npre/l\n", {{"a", reg("1")}, {"l", lnk("a")}}},
      {"NoPrefixVariableWins", plain(w::file("a", "1", false)),
       {{"-iPpre/"}, {{"ZV_NO_KVAP_PREFIX", ""}}}, 0, "a\n", {{"a", reg("1")}}},
      {"Quiet", plain(w::file("a", "1", false) + w::symlink("l", "a")), {{"-iq"}}, 0, "",
       {{"a", reg("1")}, {"l", lnk("a")}}},
      {"ProgressForm", plain(w::file("a", "1", false) + w::symlink("l", "a")), {{"-ir"}}, 0,
       "l\r\n", {{"a", reg("1")}, {"l", lnk("a")}}},
      {"ProgressFormQuiet", plain(w::file("a", "1", false) + w::symlink("l", "a")), {{"-irq"}},
       0, "", {{"a", reg("1")}, {"l", lnk("a")}}},
      {"EchoLinksOnStdout",
       plain(w::file("a", "1", false) + w::symlink("l", "a") + w::hardlink("h", "a", false)),
       {{"-ieq"}}, 0, "", {{"a", reg("1")}, {"h", reg("1")}, {"l", lnk("a")}}, "l\nh\n"},
      {"TrailingDash", plain(w::file("a", "1", false)), {{"-i", "-"}}, 0, "a\n",
       {{"a", reg("1")}}},
      {"DoubleDashEndsOptions", plain(w::file("a", "1", false)), {{"-i", "--"}}, 0, "a\n",
       {{"a", reg("1")}}},
      {"ListCreatesNothing",
       plain(w::file("a", "1", false) + w::symlink("l", "a") + w::file("d/b", "2", false)),
       {{"-p"}}, 0, "a\nl\nd/b\n", {}},
      {"ListStillVerifies",
       plain(w::file("a", "1", false) + w::file("b", "2", false, 0, {.sum = "0000000007"})),
       {{"-p"}}, 1, "a\nChecksum mismatch " + sumText("2") + ":7 for b\n", {}},

      // Failures: the run stops, earlier entries stay.
      {"EmptyInput", "", {{"-i"}}, 1, "../kvap:521: read: unexpected end of input\n", {}},
      {"ShortHeader", "KVAP v", {{"-i"}}, 1, "../kvap:521: read: unexpected end of input\n", {}},
      {"VariantMismatch", plain(w::file("a", "1", false)), {{"-im"}}, 1,
       "Version mismatch [KVAP v 1.4]<>[KVAP vm1.4]\n", {}},
      {"VariantMismatchReverse", modes(w::file("a", "1", true)), {{"-i"}}, 1,
       "Version mismatch [KVAP vm1.4]<>[KVAP v 1.4]\n", {}},
      {"MismatchShowsTenBytes", std::string("KVAP v 1.5") + "0001a" + std::string(40, 'Z'),
       {{"-i"}}, 1, "Version mismatch [KVAP v 1.5]<>[KVAP v 1.4]\n", {}},
      {"SectionOtherVariant", plain(w::file("a", "1", false) + w::section(true)), {{"-i"}}, 1,
       "a\nVersion mismatch [KVAP vm1.4]<>[KVAP v 1.4]\n", {{"a", reg("1")}}},
      {"SectionMarkerLast", w::header(false) + w::file("a", "1", false) + w::marker(-7),
       {{"-i"}}, 1, "a\n../kvap:521: read: unexpected end of input\n", {{"a", reg("1")}}},
      {"LengthFieldCut", w::header(false) + w::file("a", "1", false) + "00", {{"-i"}}, 1,
       "a\n../kvap:533: read: unexpected end of input\n", {{"a", reg("1")}}},
      {"PathCut", w::header(false) + "0005abc", {{"-i"}}, 1, "../kvap:577: read: unexpected end of input\n",
       {}},
      {"KindCut", w::header(false) + "0003abc00000", {{"-i"}}, 1,
       "../kvap:583: read: unexpected end of input\n", {}},
      {"PathLength1024", w::header(false) + "1024" + std::string(1024, 'a'), {{"-i"}}, 1,
       "Bad length in kvap\n", {}},
      {"PrematureEof", w::header(false) + "0001a0000000010short", {{"-i"}}, 1,
       "Premature EOF on a\n", {}},
      {"FileChecksumCut", w::header(false) + "0001a0000000002hi00000", {{"-i"}}, 1,
       "../kvap:831: chksum read: unexpected end of input\n", {}},
      {"FileModeCut", w::header(true) + w::file("a", "hi", true, 0644, {.mode = "6"}), {{"-im"}},
       1, "../kvap:843: mode read: unexpected end of input\n", {}},
      {"SymlinkChecksumCut", w::header(false) + "0001lSLNK000001t00", {{"-i"}}, 1,
       "../kvap:707: chksum read: unexpected end of input\n", {}},
      {"SymlinkModeCut", w::header(false) + w::symlink("l", "t", 0777, {.mode = "7"}), {{"-i"}},
       1, "../kvap:717: mode read: unexpected end of input\n", {}},
      {"HardlinkChecksumCut", w::header(false) + w::file("a", "1", false) + "0001hHLNK000001a00",
       {{"-i"}}, 1, "a\n../kvap:761: chksum read: unexpected end of input\n", {{"a", reg("1")}}},
      {"HardlinkModeCut",
       w::header(true) + w::file("a", "1", true, 0644) + w::hardlink("h", "a", true, 0, {.mode = "6"}),
       {{"-im"}}, 1, "a\n../kvap:772: mode read: unexpected end of input\n", {{"a", reg("1", 0644)}}},
      {"SymlinkTargetCut", w::header(false) + "0001lSLNK000009abc", {{"-i"}}, 1,
       "Premature EOF on l\n", {}},
      {"SymlinkZeroLength", plain("0001lSLNK000000" + std::string("0000000000") + "777"),
       {{"-i"}}, 1, "symlink with 0 length?\n", {}},
      {"ThirdFileBadChecksum",
       plain(w::file("a", "1", false) + w::file("b", "2", false) +
             w::file("c", "3", false, 0, {.sum = "0000000001"}) + w::file("d", "4", false)),
       {{"-i"}}, 1, "a\nb\nChecksum mismatch " + sumText("3") + ":1 for c\n",
       {{"a", reg("1")}, {"b", reg("2")}}},
      {"BadChecksumAllowed",
       plain(w::file("a", "1", false) + w::file("b", "2", false) +
             w::file("c", "3", false, 0, {.sum = "0000000001"}) + w::file("d", "4", false)),
       {{"-i"}, {{"_ZV_ALLOW_BAD_CRC", ""}}}, 0, "a\nb\nc\nd\n",
       {{"a", reg("1")}, {"b", reg("2")}, {"c", reg("3")}, {"d", reg("4")}}},
      {"SymlinkBadChecksumNotAllowed",
       plain(w::symlink("l", "t", 0777, {.sum = "0000000001"})),
       {{"-i"}, {{"_ZV_ALLOW_BAD_CRC", ""}}}, 1,
       "Checksum mismatch " + sumText("t") + ":1 for l\n", {}},
      {"HardlinkBadChecksum",
       plain(w::file("a", "1", false) + w::hardlink("h", "a", false, 0, {.sum = "0000000001"})),
       {{"-i"}}, 1, "a\nChecksum mismatch " + sumText("a") + ":1 for h\n", {{"a", reg("1")}}},
      {"HardlinkSourceMissing", plain(w::hardlink("h", "nothere", false)), {{"-i"}}, 1,
       "../kvap:755: h: No such file or directory\n", {}},
      {"KeyTupleEntry", plain(w::file("a", "1", false)), {{"-iB"}}, 1, "Unsupported.\n", {}},
      {"KeyTupleEmpty", plain(""), {{"-iB"}}, 0, "", {}},
      {"MarkerChangedSize", w::header(false) + w::file("a", "1", false) + w::marker(-5), {{"-i"}},
       5, "a\nIncomplete archive: file changed size\n", {{"a", reg("1")}}},
      {"MarkerChangedSizeProgress", w::header(false) + w::file("a", "1", false) + w::marker(-5),
       {{"-ir"}}, 5, "\nIncomplete archive: file changed size\n", {{"a", reg("1")}}},
      {"MarkerLstat", w::header(false) + w::marker(-2), {{"-i"}}, 2,
       "Incomplete archive: lstat failed\n", {}},
      {"MarkerReadlink", w::header(false) + w::marker(-3), {{"-i"}}, 3,
       "Incomplete archive: readlink failed\n", {}},
      {"MarkerOpen", w::header(false) + w::marker(-4), {{"-i"}}, 4,
       "Incomplete archive: open failed\n", {}},
      {"MarkerLookup", w::header(false) + w::marker(-6), {{"-p"}}, 6,
       "Incomplete archive: QEL lookup failed\n", {}},
      {"MarkerUnknown", w::header(false) + w::marker(-1), {{"-i"}}, 1,
       "Incomplete archive: unknown error 1\n", {}},
      // A code above 255 would wrap in the 8 bits of an exit status, and
      // -256 would read as success: every such code exits 1.
      {"Marker255", w::header(false) + w::marker(-255), {{"-i"}}, 255,
       "Incomplete archive: unknown error 255\n", {}},
      {"Marker256", w::header(false) + w::marker(-256), {{"-i"}}, 1,
       "Incomplete archive: unknown error 256\n", {}},
      {"Marker300", w::header(false) + w::marker(-300), {{"-p"}}, 1,
       "Incomplete archive: unknown error 300\n", {}},
      {"Marker512", w::header(false) + w::marker(-512), {{"-i"}}, 1,
       "Incomplete archive: unknown error 512\n", {}},
      {"Marker999", w::header(false) + w::marker(-999), {{"-i"}}, 1,
       "Incomplete archive: unknown error 999\n", {}},
      {"LengthTextsLikeScanf",
       plain(w::file("a", "1", false, 0, {.pathLen = "   1"}) +
             w::file("b", "2", false, 0, {.pathLen = "1xyz"}) +
             w::file("c", "3", false, 0, {.pathLen = "+001"})),
       {{"-i"}}, 0, "a\nb\nc\n", {{"a", reg("1")}, {"b", reg("2")}, {"c", reg("3")}}},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Failure output then shows the row name instead of a dump of the object's bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class Extract : public ::testing::TestWithParam<Case> {};

// Runs one row in a temporary directory of its own, so no row sees files from another. The four
// EXPECT checks are independent: a wrong status still lets the messages and the tree be reported
// in the same run.
TEST_P(Extract, StatusMessagesAndTree) {
  const Case &c = GetParam();
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  zvtest::RunResult r = kvt::kvap(tmp, out, c.run, c.archive);
  ASSERT_TRUE(r.exited()) << r.status;
  EXPECT_EQ(r.exitCode(), c.status);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.out, c.out);
  // Equality of the whole map catches leftovers as well as missing entries. In PrematureEof, for
  // example, the half-written a must be gone again.
  EXPECT_EQ(kvt::tree(out), c.after);
}

// The row name becomes the last part of the test name, as in
// Rows/Extract.StatusMessagesAndTree/Quiet. GoogleTest wants such names unique and made of
// letters, digits and underscores, so row names cannot contain spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Rows, Extract, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ExtractDetail, HardLinkIsSameInode) {
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  // The link sits in a different directory from its source, and the target is given as d/a. It is
  // therefore resolved from the extraction root, not from e, and e has to be created on the way.
  auto r = kvt::kvap(tmp, out, {{"-iq"}},
                     plain(w::file("d/a", "x", false) + w::hardlink("e/b", "d/a", false)));
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  struct stat a, b;
  // lstat rather than stat: a symbolic link at e/b pointing to d/a would give the same inode
  // through stat and pass.
  ASSERT_EQ(lstat((out + "/d/a").c_str(), &a), 0);
  ASSERT_EQ(lstat((out + "/e/b").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Exactly the two names from the archive refer to the file, so no temporary name is left linked
  // to it.
  EXPECT_EQ(a.st_nlink, 2u);
}

TEST(ExtractDetail, LongestPathAccepted) {
  // 1023 bytes: four 250-byte components and a 19-byte name.
  std::string path;
  // Each round adds 251 bytes, the slash included, which makes 1004 after four. Components of 250
  // bytes stay under the usual 255-byte limit for a single name, so only the total length is being
  // tested.
  for (int i = 0; i < 4; i++) path += std::string(250, static_cast<char>('a' + i)) + "/";
  // 1023 - 1004 leaves 19 bytes for the file name. One byte more is the PathLength1024 row, which
  // kvap rejects with "Bad length in kvap".
  path += std::string(1023 - path.size(), 'z');
  ASSERT_EQ(path.size(), 1023u);
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  auto r = kvt::kvap(tmp, out, {{"-iq"}}, plain(w::file(path, "deep", false)));
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(zvtest::readFile(out + "/" + path), "deep");
}

// Modes come out exact whatever the umask: a shell sets one, then execs.
TEST(ExtractDetail, ModesIgnoreUmask) {
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  std::string in = tmp / "a.kvap";
  // Both modes have group and other bits that umask 077 would clear: 0755 would come out as 0700
  // and 0666 as 0600 if kvap relied on the mode given at creation.
  zvtest::writeFile(in, modes(w::file("x", "1", true, 0755) + w::file("y", "2", true, 0666)));
  std::string plainIn = tmp / "p.kvap";
  // An archive without mode fields is checked too, because its files get the fixed mode 0444,
  // which the same umask would cut to 0400.
  zvtest::writeFile(plainIn, plain(w::file("z", "3", false)));
  zvtest::RunOptions o;
  // kvap unpacks into its working directory. The archives themselves lie outside it, so the tree
  // compared at the end holds only extracted files.
  o.cwd = out;
  // The umask set in the shell is inherited by both kvap runs, and the && chain makes the exit
  // status 0 only if both succeed.
  auto r = zvtest::run({"/bin/sh", "-c", "umask 077 && '" + zvtest::binPath("kvap") +
                                             "' -iqm <'" + in + "' && '" +
                                             zvtest::binPath("kvap") + "' -iq <'" + plainIn + "'"},
                       o);
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(kvt::tree(out), (Tree{{"x", reg("1", 0755)}, {"y", reg("2", 0666)}, {"z", reg("3", 0444)}}));
}

// The existing-file rule, one row per state of what is already there.
struct Existing {
  const char *name;
  std::string data;  // contents of the file "a" before the run, mode 0640
  // Also tells the test whether the run went on: 0 means that b, the entry after a, was extracted.
  int status;
  std::string err;
};

void PrintTo(const Existing &c, std::ostream *os) { *os << c.name; }

class ExistingFile : public ::testing::TestWithParam<Existing> {};

// The archive offers a with mode 0755 while the file on disk has 0640. Even when the contents
// match and the entry is skipped, the old mode must survive, so a skip changes neither data nor
// permissions.
TEST_P(ExistingFile, LeftUntouched) {
  const Existing &c = GetParam();
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  zvtest::writeFile(out + "/a", c.data, 0640);
  // chmod is not subject to the umask, so the starting mode is exactly 0640 wherever the test
  // runs.
  chmod((out + "/a").c_str(), 0640);
  auto r = kvt::kvap(tmp, out, {{"-im"}},
                     modes(w::file("a", "same", true, 0755) + w::file("b", "next", true, 0644)));
  EXPECT_EQ(r.exitCode(), c.status);
  EXPECT_EQ(r.err, c.err);
  Tree want{{"a", reg(c.data, 0640)}};
  // b comes second in the archive and can exist only if kvap carried on past a.
  if (c.status == 0) want["b"] = reg("next", 0644);
  EXPECT_EQ(kvt::tree(out), want);
}

// The archived a is the four bytes "same". Equal bytes lead to a skip; "SAME" has equal length but
// differs when compared; "different" is 9 bytes long and is reported as an existing file with the
// system's error text.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExistingFile,
    ::testing::Values(
        Existing{"SameContents", "same", 0, "a existed but contents match, skipped.\nb\n"},
        Existing{"SameSizeOtherContents", "SAME", 1, "a already exists.\n"},
        Existing{"OtherSize", "different", 1, "../kvap:802: a: File exists\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// With -q both the skip notice and the usual entry name disappear, and skipping still counts as
// success.
TEST(ExtractDetail, SkipNoticeIsQuiet) {
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  zvtest::writeFile(out + "/a", "same", 0600);
  auto r = kvt::kvap(tmp, out, {{"-iq"}}, plain(w::file("a", "same", false)));
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.err, "");
}

// The two runs share one output directory on purpose. The first, without -f, must fail and leave
// the old file alone, which gives the second run something real to replace.
TEST(ExtractDetail, SymlinkOverExistingNeedsForce) {
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  zvtest::writeFile(out + "/l", "old", 0644);
  std::string in = plain(w::symlink("l", "new/target"));
  auto r = kvt::kvap(tmp, out, {{"-i"}}, in);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "../kvap:701: l: File exists\n");
  EXPECT_EQ(kvt::tree(out), (Tree{{"l", reg("old", 0644)}}));

  // The same archive with -f: the regular file gives way to the link, and the name is printed as
  // for any new entry.
  r = kvt::kvap(tmp, out, {{"-if"}}, in);
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.err, "l\n");
  EXPECT_EQ(kvt::tree(out), (Tree{{"l", lnk("new/target")}}));
}

TEST(ExtractDetail, ParentCreationFailure) {
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  // A regular file stands where the path f/y/x needs a directory, so creating the parents fails
  // with "Not a directory" before any data is written.
  zvtest::writeFile(out + "/f", "plain file", 0644);
  auto r = kvt::kvap(tmp, out, {{"-i"}}, plain(w::file("f/y/x", "1", false)));
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "../kvap:957: f/y/x: Not a directory\n");
  // In the progress form the report starts a line of its own.
  zvtest::TempDir tmp2;
  std::string out2 = kvt::freshDir(tmp2, "out");
  zvtest::writeFile(out2 + "/f", "plain file", 0644);
  // The symbolic link goes first so that a progress line is open, ending in a carriage return,
  // when the failure comes. The report has to break that line with a newline first, or it would
  // overwrite the l on a terminal.
  r = kvt::kvap(tmp2, out2, {{"-ir"}}, plain(w::symlink("l", "t") + w::file("f/y/x", "1", false)));
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "l\r\n../kvap:957: f/y/x: Not a directory\n");
}

// A write that fails (the file size limit, with its signal ignored)
// removes the partial file.
TEST(ExtractDetail, FailedWriteRemovesFile) {
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  std::string in = tmp / "a.kvap";
  // small fits under the limit and big does not. ulimit -f counts blocks of 512 or 1024 bytes
  // depending on the shell, so 8 means 4096 or 8192 bytes, both well below 20000.
  zvtest::writeFile(in, plain(w::file("small", "ok", false) +
                              w::file("big", std::string(20000, 'b'), false)));
  zvtest::RunOptions o;
  o.cwd = out;
  // An ignored signal stays ignored across exec, and so does the limit. The write then fails with
  // "File too large" instead of SIGXFSZ killing kvap, which gives it the chance to clean up and
  // report.
  auto r = zvtest::run({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 8 && exec '" +
                                             zvtest::binPath("kvap") + "' -i <'" + in + "'"},
                       o);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "small\n../kvap:822: big: File too large\n");
  // The file finished before the failure stays; the partial big is gone.
  EXPECT_EQ(kvt::tree(out), (Tree{{"small", reg("ok")}}));
}

// kvap reads no further than the end marker: what follows is left for
// the next reader of the same input, on a pipe and on a file.
TEST(ExtractDetail, LeavesRestOfInput) {
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  // The trailing text follows the end marker directly, so a single byte read too far would be
  // missing from what comes out at the end.
  std::string data = plain(w::file("a", std::string(5000, 'x'), false) + w::symlink("l", "a")) +
                     "REST OF INPUT";
  std::string file = tmp / "in";
  zvtest::writeFile(file, data);
  // kvap and cat inherit the same standard input and run one after the other, so cat prints
  // exactly what kvap did not consume.
  std::string cmd = "'" + zvtest::binPath("kvap") + "' -iq && cat";
  // The two kinds of input differ in what a reader can undo: a file offset can be moved back after
  // reading too much, but bytes taken from a pipe cannot be returned.
  for (bool pipe : {true, false}) {
    zvtest::RunOptions o;
    o.cwd = out;
    if (pipe)
      o.stdinData = data;
    else
      o.stdinFile = file;
    // Both passes use the same directory. Without the rm, the second would find l in place and
    // fail with "File exists"; -f keeps rm quiet on the first pass, when there is nothing to
    // delete.
    auto r = zvtest::run({"/bin/sh", "-c", "rm -f a l; " + cmd}, o);
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.out, "REST OF INPUT") << (pipe ? "pipe" : "file");
  }
}

}  // namespace
