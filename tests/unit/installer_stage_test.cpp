// The installer's stages without the whole program: the plan from command
// lines and environments, the PATH zv is given, the trust walk over parent
// chains, the room rule, the damage classification, the progress line and
// the link list's reading and judging.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "installer/linklist.h"
#include "installer/plan.h"
#include "installer/tempdir.h"
#include "installer/unpack.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using namespace zv::installer;

namespace {

// One row of the plan table: the fields down to cwdError are what choosePlan is given, the rest is
// what it must answer. In a row that expects a refusal, mode, dest and handover are not compared,
// because the loop leaves such rows after judging the outcome and stderr.
struct PlanRow {
  const char *name;
  std::vector<std::string> args;  // after argv[0]
  bool display, nolinks;
  const char *installed;  // what "zv pwd" printed, or null
  // An errno value, 0 when the working directory could be read. It matters only to a relative
  // destination: with ENOENT "rel/x" is refused, while "/opt/zv" is planned as usual.
  int cwdError;
  Outcome outcome;
  Mode mode;
  std::string dest;       // "=CWD/x" is made absolute against the test's directory
  std::string handover;
  std::string errPrefix;  // what stderr starts with ("" for nothing)
};

TEST(InstallerPlan, CommandLinesAndEnvironments) {
  // The expected text for a relative destination is built from the directory the test runs in, so
  // no row depends on where that is.
  const std::string cwd = fs::current_path().string();
  const PlanRow rows[] = {
      {"no argument", {}, false, false, nullptr, 0, Outcome::kDone, Mode::kGraphical, "",
       "zv installtool", ""},
      {"graphical with arguments", {"-x", "a b"}, true, false, nullptr, 0, Outcome::kDone,
       Mode::kGraphical, "", "zv installtool -x \"a b\"", ""},
      {"dash without DISPLAY", {"-x"}, false, false, nullptr, 0, Outcome::kRefused,
       Mode::kGraphical, "", "", "usage: installer [-u || <directory>]\n"},
      {"absolute", {"/opt/zv"}, false, false, nullptr, 0, Outcome::kDone, Mode::kInstall,
       "/opt/zv", "zv install -S  /opt/zv", ""},
      {"no links", {"/opt/zv"}, false, true, nullptr, 0, Outcome::kDone, Mode::kInstall,
       "/opt/zv", "zv install   /opt/zv", ""},
      {"relative", {"rel/x"}, false, true, nullptr, 0, Outcome::kDone, Mode::kInstall,
       cwd + "/rel/x", "zv install   " + cwd + "/rel/x", ""},
      {"relative, directory removed", {"rel/x"}, false, true, nullptr, ENOENT, Outcome::kRefused,
       Mode::kInstall, "", "",
       "installer: cannot make the destination \"rel/x\" absolute: the working directory was "
       "removed.\n"},
      {"relative, directory too long", {"rel/x"}, false, true, nullptr, ERANGE, Outcome::kRefused,
       Mode::kInstall, "", "",
       "installer: cannot make the destination \"rel/x\" absolute: the working directory's name "
       "is longer than 1023 bytes.\n"},
      {"absolute, directory removed", {"/opt/zv"}, false, true, nullptr, ENOENT, Outcome::kDone,
       Mode::kInstall, "/opt/zv", "zv install   /opt/zv", ""},
      {"empty destination", {""}, false, false, nullptr, 0, Outcome::kRefused, Mode::kInstall, "",
       "", "installer: the destination directory is an empty argument\n"},
      {"upgrade", {"-u"}, false, false, "/usr/local/zv", 0, Outcome::kDone, Mode::kUpgrade,
       "/usr/local/zv", "zv install  -u /usr/local/zv", ""},
      {"upgrade, nothing installed", {"--upgrade"}, false, false, nullptr, 0, Outcome::kRefused,
       Mode::kUpgrade, "", "", "You requested an automatic upgrade"},
      {"upgrade, relative installation", {"-u"}, false, false, "rel", 0, Outcome::kRefused,
       Mode::kUpgrade, "", "",
       "installer: the installation found on PATH reports its directory as \"rel\""},
      {"a destination with a blank and a quote", {"/a b'c"}, false, true, nullptr, 0,
       Outcome::kDone, Mode::kInstall, "/a b'c", "zv install   \"/a b'c\"", ""},
  };
  for (const PlanRow &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> store{"installer"};
    // The strings must all be in place before their addresses are taken below, since a growing
    // vector moves them. The arguments {"-x", "a b"} give argc 3 and an argv of four pointers, the
    // last one null.
    store.insert(store.end(), r.args.begin(), r.args.end());
    std::vector<char *> argv;
    for (std::string &a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    PlanInput in;
    in.argc = static_cast<int>(store.size());
    in.argv = argv.data();
    in.display = r.display;
    in.nolinks = r.nolinks;
    in.installed = r.installed;
    in.cwdError = r.cwdError;
    Plan plan;
    testing::internal::CaptureStderr();
    Outcome o = choosePlan(in, &plan);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(o, r.outcome) << err;
    // Only the start is compared, so a row may give the first words of a long message. substr
    // clamps to the text's length, so a message that is too short compares unequal instead of
    // throwing.
    EXPECT_EQ(err.substr(0, r.errPrefix.size()), r.errPrefix);
    // An empty prefix matches whatever was printed, so silence needs a check of its own.
    if (r.errPrefix.empty()) {
      EXPECT_EQ(err, "");
    }
    if (o != Outcome::kDone) continue;
    EXPECT_EQ(plan.mode, r.mode);
    EXPECT_EQ(plan.dest, r.dest);
    EXPECT_EQ(plan.handover, r.handover);
    // The graphical plan has no destination; one that is set must be absolute, whichever way it
    // was given.
    EXPECT_TRUE(plan.dest.empty() || plan.dest[0] == '/');
  }
}

TEST(InstallerPlan, HandoverPath) {
  size_t n = confstr(_CS_PATH, nullptr, 0);
  // confstr counts the terminating NUL and returns 0 when there is no value. This check keeps n -
  // 1 below from wrapping around and from giving an empty default.
  ASSERT_GT(n, 1u);
  std::string def(n - 1, '\0');
  confstr(_CS_PATH, def.data(), n);
  // An unset and an empty PATH both expect the system's default after the two setup directories.
  // ":" is not empty and is kept as it stands, which is why that result ends in two colons.
  struct Row {
    const char *old;
    std::string want;
  } rows[] = {
      {"/usr/bin:/bin", "/t/zvsetup7:/t/zvsetup7/zorvane:/usr/bin:/bin"},
      {nullptr, "/t/zvsetup7:/t/zvsetup7/zorvane:" + def},
      {"", "/t/zvsetup7:/t/zvsetup7/zorvane:" + def},
      {":", "/t/zvsetup7:/t/zvsetup7/zorvane::"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.old ? r.old : "(unset)");
    std::string path;
    ASSERT_TRUE(handoverPath("/t/zvsetup7", r.old, &path));
    EXPECT_EQ(path, r.want);
  }
}

TEST(InstallerTempdir, TrustRuleForOneDirectory) {
  // The user is passed in as a plain number, so the rule is tested without real directories and
  // whoever runs the test. 0 is root, and 2000 stands for a stranger, whose directory is refused
  // even with the sticky bit.
  const uid_t me = 1000;
  struct Row {
    uid_t owner;
    mode_t mode;
    const char *why;  // null: trusted
  } rows[] = {
      {0, S_IFDIR | 0755, nullptr},
      {me, S_IFDIR | 0700, nullptr},
      {0, S_IFDIR | 01777, nullptr},
      {me, S_IFDIR | 01770, nullptr},
      {0, S_IFDIR | 0777, "group or others may write to it and it has no sticky bit"},
      {me, S_IFDIR | 0775, "group or others may write to it and it has no sticky bit"},
      {me, S_IFDIR | 0757, "group or others may write to it and it has no sticky bit"},
      {2000, S_IFDIR | 0755, "it belongs to user 2000, neither you nor root"},
      {2000, S_IFDIR | 01777, "it belongs to user 2000, neither you nor root"},
  };
  for (const Row &r : rows) {
    // The mode is shown in decimal here: 0755 appears as 493.
    SCOPED_TRACE(std::to_string(r.owner) + " " + std::to_string(r.mode & 07777));
    PathBuf why;
    const char *got = untrusted(r.owner, r.mode, me, why);
    if (!r.why) {
      EXPECT_EQ(got, nullptr) << got;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, r.why);
    }
  }
}

// Chains of real directories below the test's own: the first directory
// that fails is named, and the walk never follows a link.
TEST(InstallerTempdir, TrustWalkOverParentChains) {
  zvtest::TempDir tmp;
  // The walk refuses links, so any on the way to the temporary directory are resolved first. The
  // paths it reports are also compared as text with this one.
  const std::string root = fs::canonical(tmp.path()).string();
  PathBuf bad, why;
  // A trial run on the root alone: if a directory above it fails the rule, every chain below would
  // fail there too and say nothing about its own modes. Success returns an open descriptor, which
  // the caller closes.
  int fd = trustWalk(root.c_str(), geteuid(), bad, why);
  if (fd < 0) GTEST_SKIP() << "the test's own directory is not trusted: " << bad.data() << " " << why.data();
  close(fd);
  struct Row {
    const char *name;
    std::vector<std::pair<std::string, mode_t>> chain;  // made below root in order
    std::string bad;   // relative to root; "" when the chain is trusted
    std::string why;
  } rows[] = {
      {"closed", {{"a", 0755}, {"b", 0700}}, "", ""},
      {"sticky and open", {{"s", 01777}, {"t", 0755}}, "", ""},
      {"open without sticky", {{"o", 0755}, {"p", 0777}, {"q", 0700}}, "o/p",
       "group or others may write to it and it has no sticky bit"},
      {"group-writable at the end", {{"g", 0755}, {"h", 0770}}, "g/h",
       "group or others may write to it and it has no sticky bit"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = root;
    for (const auto &[name, mode] : r.chain) {
      path += "/" + name;
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      // mkdir's mode is cut by the umask: 0777 under umask 022 would become 0755, and the open
      // directory would wrongly pass. chmod sets the exact bits, the sticky one included.
      ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    fd = trustWalk(path.c_str(), geteuid(), bad, why);
    if (r.bad.empty()) {
      EXPECT_GE(fd, 0) << bad.data() << ": " << why.data();
      struct stat a, b;
      ASSERT_EQ(fstat(fd, &a), 0);
      ASSERT_EQ(stat(path.c_str(), &b), 0);
      // The same inode shows that the descriptor is the chain's last directory and not one of its
      // parents.
      EXPECT_EQ(a.st_ino, b.st_ino);
      close(fd);
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(std::string(bad.data()), root + "/" + r.bad);
      EXPECT_EQ(std::string(why.data()), r.why);
    }
  }
  // A link on the way is not followed: the walk fails there, naming it.
  ASSERT_EQ(symlink((root + "/a").c_str(), (root + "/link").c_str()), 0);
  // "a/b" is still there from the first row and was trusted, so only the link can make this walk
  // fail.
  fd = trustWalk((root + "/link/b").c_str(), geteuid(), bad, why);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(std::string(bad.data()), root + "/link");
  // The last row left a reason in why, so an empty one shows that the walk clears it. A link is
  // thus told apart from a directory that breaks the trust rule.
  EXPECT_EQ(why[0], 0);
}

TEST(InstallerTempdir, RoomForTheChosenForm) {
  const uint64_t MiB = 1 << 20;
  // kvap 1 MiB, payload 40 MiB compressed and 100 MiB unpacked, tree 110 MiB.
  RoomNeed plain = roomNeeded(MiB, 40 * MiB, 100 * MiB, 110 * MiB, 50, 4096, false);
  RoomNeed saved = roomNeeded(MiB, 40 * MiB, 100 * MiB, 110 * MiB, 50, 4096, true);
  // One block for the directory, kvap and the tree: 4096 + 111 MiB = 116,396,032 bytes. The
  // payload's own sizes do not count in this form.
  EXPECT_EQ(plain.bytes, 4096 + MiB + 110 * MiB);
  // Saving adds the payload in both sizes, 40 MiB compressed and 100 MiB unpacked.
  EXPECT_EQ(saved.bytes, plain.bytes + 140 * MiB);
  // The directory, kvap.exe, the tree's 50, the carried config, gnu/tmp.
  EXPECT_EQ(plain.inodes, 54u);
  EXPECT_EQ(saved.inodes, 56u);
  // Figures beyond reason (a flipped high bit in the record) need all
  // there is, never a sum that wrapped to little.
  for (bool save : {false, true}) {
    SCOPED_TRACE(save ? "saved" : "plain");
    // Plain 64-bit sums would wrap here: the tree's UINT64_MAX - 100 plus kvap's 1 MiB comes to 1
    // MiB - 101, and UINT64_MAX - 2 inodes plus the four extra ones come to 1. Either would look
    // like almost nothing.
    RoomNeed huge = roomNeeded(MiB, 40 * MiB, 100 * MiB, UINT64_MAX - 100, UINT64_MAX - 2, 65536, save);
    EXPECT_EQ(huge.bytes, UINT64_MAX);
    EXPECT_EQ(huge.inodes, UINT64_MAX);
    // Now the other sizes are the huge ones. In the plain form kvap's alone must reach the limit,
    // as adding one block of 4096 already passes it.
    huge = roomNeeded(UINT64_MAX - 10, UINT64_MAX, UINT64_MAX, MiB, 50, 4096, save);
    EXPECT_EQ(huge.bytes, UINT64_MAX);
  }
  // True rounds up and false rounds down. Rounding up by adding 1023 first would wrap at this
  // value and give 0.
  EXPECT_EQ(kib(UINT64_MAX, true), UINT64_MAX / 1024 + 1);
  EXPECT_EQ(kib(1025, true), 2u);
  EXPECT_EQ(kib(1024, true), 1u);
  EXPECT_EQ(kib(1025, false), 1u);

  // The plain need is 28,417 blocks of 4096 bytes and 54 inodes. A user is held to bavail, so
  // 20,000 blocks are too few, while root may use bfree and passes with 30,000. A total of 0 in
  // blocks or files means the file system does not count them, so its zero free figure is no
  // shortage.
  struct Row {
    const char *name;
    unsigned long blocks, bfree, bavail, files, ffree, favail;
    bool root, enough;
  } rows[] = {
      {"room", 100000, 50000, 40000, 1000, 900, 900, false, true},
      {"bytes short for a user", 100000, 30000, 20000, 1000, 900, 900, false, false},
      {"the reserve is root's", 100000, 30000, 20000, 1000, 900, 900, true, true},
      {"inodes short", 100000, 50000, 40000, 1000, 10, 10, false, false},
      {"no block accounting (ramfs)", 0, 0, 0, 0, 0, 0, false, true},
      {"no inode accounting", 100000, 50000, 40000, 0, 0, 0, false, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    struct statvfs v {};
    v.f_bsize = v.f_frsize = 4096;
    v.f_blocks = r.blocks;
    v.f_bfree = r.bfree;
    v.f_bavail = r.bavail;
    v.f_files = r.files;
    v.f_ffree = r.ffree;
    v.f_favail = r.favail;
    uint64_t fb = 0, fi = 0;
    EXPECT_EQ(roomEnough(v, plain, r.root, &fb, &fi), r.enough);
  }
}

TEST(InstallerUnpack, DamageClassification) {
  // Of these rows only a finished stream of exactly the recorded length is whole. A data error
  // counts even at 100 of 100 bytes, since zlib compares its check value after the last byte; its
  // own message is passed on when there is one. Z_OK and Z_BUF_ERROR without an overrun both mean
  // that the input ran out before the stream's end.
  struct Row {
    int zerr;
    const char *msg;
    bool overrun;
    uint64_t total, length;
    const char *why;  // null: whole
  } rows[] = {
      {Z_STREAM_END, nullptr, false, 100, 100, nullptr},
      {Z_STREAM_END, nullptr, false, 99, 100, "it unpacks to less than was recorded"},
      {Z_OK, nullptr, true, 101, 100, "it unpacks to more than was recorded"},
      {Z_OK, nullptr, false, 50, 100, "it ends early"},
      {Z_BUF_ERROR, nullptr, false, 50, 100, "it ends early"},
      {Z_DATA_ERROR, "incorrect data check", false, 100, 100, "incorrect data check"},
      {Z_DATA_ERROR, "invalid block type", false, 10, 100, "invalid block type"},
      {Z_DATA_ERROR, nullptr, false, 10, 100, "invalid data"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.why ? r.why : "whole"));
    const char *got = damageOf(r.zerr, r.msg, r.overrun, r.total, r.length);
    if (!r.why) {
      EXPECT_EQ(got, nullptr) << got;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, r.why);
    }
  }
}

// The payload's unpacked bytes against its unpacked length; whatever the
// width, the line never reaches the last column (which would scroll).
TEST(InstallerUnpack, ProgressLineFitsAnyWidth) {
  // 80.5 of 166.6 million bytes is 48.3%, shown as 48%. The full line has 33 characters and so
  // needs 34 columns; the shorter forms have 13 and 3 and need 14 and 4.
  const uint64_t total = 166600000, done = 80500000;
  struct Row {
    int columns;
    std::string want;
  } rows[] = {
      {80, "Unpacking: 80.5 of 166.6 MB (48%)"},
      {34, "Unpacking: 80.5 of 166.6 MB (48%)"},
      {33, "Unpacking 48%"},
      {14, "Unpacking 48%"},
      {13, "48%"},
      {4, "48%"},
      {3, ""},
      {0, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.columns);
    char buf[128];
    size_t n = zv::progressText(buf, sizeof buf, "Unpacking", done, total, r.columns);
    EXPECT_EQ(std::string(buf, n), r.want);
    // With 0 columns no length could be smaller, so that row rests on the empty text alone.
    if (r.columns > 0) {
      EXPECT_LT(n, static_cast<size_t>(r.columns));
    }
  }
}

// The link list as the installer reads it, judged against a payload.
class FakeNames : public zv::linklist::Names {
 public:
  std::map<std::string, Kind> kinds;
  Kind kind(std::string_view path) override {
    auto it = kinds.find(std::string(path));
    // find is used because operator[] would add each path asked about. A path not in the map is
    // one the payload does not have.
    return it == kinds.end() ? Kind::kNone : it->second;
  }
  // A link that was made counts for the lines after it: "bin/a" from t1 makes t2 find its name
  // taken and t4 lead through a link.
  void made(std::string_view path) override { kinds[std::string(path)] = Kind::kLink; }
};

TEST(InstallerLinklist, ReadAndJudgedInOrder) {
  using zv::linklist::Verdict;
  // Each line meets one rule. t1 ends in CRLF, t3 goes below "a", which is no directory, and t8
  // has a second bar, which belongs to the path. t9's name is 256 bytes long.
  const std::string list =
      "t1|bin/a\r\n"
      "t2|bin/a\n"
      "t3|a/b\n"
      "t4|bin/a/c\n"
      "t5|../x\n"
      "t6|/abs\n"
      "|bin/e\n"
      "t7|nodir/f\n"
      "t8|bin/p|q\n"
      "t9|bin/" + std::string(256, 'n') + "\n"
      "no bar ends the list\n"
      "t10|bin/late\n";
  FakeNames names;
  names.kinds = {{"bin", FakeNames::Kind::kDirectory}, {"a", FakeNames::Kind::kOther}};
  zv::linklist::Reader reader;
  // Fed in small pieces: the reading does not depend on where reads end.
  for (size_t at = 0; at < list.size(); at += 7) reader.feed(std::string_view(list).substr(at, 7));
  reader.finish();
  const std::vector<std::pair<std::string, Verdict>> want = {
      {"t1", Verdict::kMade},        {"t2", Verdict::kTaken},      {"t3", Verdict::kNoDirectory},
      {"t4", Verdict::kThroughLink}, {"t5", Verdict::kDotDot},     {"t6", Verdict::kAbsolute},
      {"", Verdict::kEmptyTarget},   {"t7", Verdict::kNoDirectory}, {"t8", Verdict::kMade},
      {"t9", Verdict::kNameTooLong},
  };
  std::vector<std::pair<std::string, Verdict>> got;
  zv::linklist::Line line;
  while (reader.next(&line)) {
    // The reader hands out the line without a bar like the others; stopping there is left to the
    // caller. t10 is therefore never judged.
    if (!line.hasBar) break;
    zv::linklist::Path path;
    // The target is copied, because line is filled anew on the next round. The order of judging
    // matters, as each verdict depends on the links made before it.
    got.emplace_back(std::string(line.target), zv::linklist::judge(names, line, &path));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(names.kind("bin/p|q"), FakeNames::Kind::kLink);
  EXPECT_EQ(names.kind("bin/late"), FakeNames::Kind::kNone);
}

}  // namespace
