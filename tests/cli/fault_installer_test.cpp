// The installer when its temporary directory cannot hold what it unpacks,
// cannot run programs, is a leftover it must not trust, or when its own
// payload is damaged. Each run ends with status 1 and a message naming
// the file, and the product command never starts.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <cstdio>
#include <random>
#include <algorithm>
#include <string>
#include <vector>

#include "tests/cli/fault_support.h"
#include "tests/support/child.h"
#include "tests/cli/kvap_cli.h"

namespace fs = std::filesystem;
namespace w = kvapwrite;
using zvtest::RunOptions;
using zvtest::RunResult;
using zvtest::TempDir;

namespace {

// Leaves a mark in $ZV_FAULT_REC for every command it is started with.
constexpr const char *kZv = "#!/bin/sh\n: >\"$ZV_FAULT_REC/started-$1\"\n";

// A gzip file of the concatenated pieces, fully flushed after each, so
// that cutting it at offsets[i] leaves a stream that inflates to exactly
// the first i+1 pieces and then ends without its trailer.
struct Gz {
  std::string bytes;
  std::vector<size_t> offsets;
};

Gz gzipPieces(const std::vector<std::string> &pieces, int level = 6) {
  Gz gz;
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(64 * 1024, '\0');
  auto pump = [&](const std::string &in, int flush) {
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    do {
      zs.next_out = reinterpret_cast<Bytef *>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, flush);
      gz.bytes.append(out.data(), out.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  for (const std::string &p : pieces) {
    pump(p, Z_FULL_FLUSH);
    gz.offsets.push_back(gz.bytes.size());
  }
  pump("", Z_FINISH);
  deflateEnd(&zs);
  return gz;
}

// A tree that passes the image step's check; the payload comes from the test.
std::string checkTree(const TempDir &tmp) {
  std::string tree = tmp / "tree";
  fs::create_directories(tree);
  zvtest::writeFile(tree + "/zv", kZv, 0755);
  return tree;
}

class InstallerFault : public ::testing::Test {
 protected:
  void SetUp() override {
    rec_ = tmp_ / "rec";
    work_ = tmp_ / "work";
    fs::create_directories(rec_);
    fs::create_directories(work_);
    opt_.cwd = work_;
    opt_.setEnv = {{"ZV_FAULT_REC", rec_}, {"PATH", "/usr/bin:/bin"}, {"ZV_NOLINKS", "1"}};
    opt_.unsetEnv = {"DISPLAY", "ZV_SAVE_INSTALL"};
  }
  // The product command was never started.
  void expectNoZv() { EXPECT_TRUE(fs::is_empty(rec_)) << "zv was started"; }

  TempDir tmp_;
  std::string rec_, work_;
  RunOptions opt_;
};

// --- A TMPDIR too small, for each object and for the tree ---

size_t pages(size_t bytes) { return (bytes + 4095) / 4096; }

// The payload's incompressible file.
constexpr off_t kNoise = 16 << 20;

struct Sizes {
  size_t kvapGz, kvap, ballGz, ball, tree;  // in pages
};

// noise does not compress and zeros do, so the unpacked tree needs more
// room than the compressed payload, which needs more than the unpacker.
class SmallTmpdir : public InstallerFault {
 protected:
  static void SetUpTestSuite() {
    suite_ = new TempDir();
    std::mt19937 gen(7);
    // Larger than kvap, even a sanitizer build's: kvap.exe is written
    // before the payload and must not be the file that meets a limit first.
    std::string noise(kNoise, '\0');
    for (char &c : noise) c = static_cast<char>(gen());
    const std::string zeros(1 << 20, '\0');
    std::vector<std::string> pieces = {w::header(true), w::file("zorvane/noise", noise, true, 0644),
                                       w::file("zorvane/zeros", zeros, true, 0644),
                                       w::file("zorvane/zv", kZv, true, 0755), w::end()};
    std::string ball;
    for (const auto &p : pieces) ball += p;
    Gz gz = gzipPieces(pieces);
    zvtest::writeFile(*suite_ / "ball.gz", gz.bytes);
    zvtest::makeImageWithBall(*suite_, checkTree(*suite_), *suite_ / "big.inst", *suite_ / "ball.gz");
    // The same files as a tree, so that the image's own figures describe them.
    std::string real = *suite_ / "real";
    fs::create_directories(real);
    zvtest::writeFile(real + "/noise", noise);
    zvtest::writeFile(real + "/zeros", zeros);
    zvtest::writeFile(real + "/zv", kZv, 0755);
    zvtest::makeImage(real, *suite_ / "real.inst");
    sizes_.kvapGz = pages(zvtest::readRecord(*suite_ / "real.inst").kvap.size);
    sizes_.kvap = pages(static_cast<size_t>(flt::fileSize(zvtest::binPath("kvap"))));
    sizes_.ballGz = pages(gz.bytes.size());
    sizes_.ball = pages(ball.size());
    sizes_.tree = pages(noise.size()) + pages(zeros.size()) + pages(strlen(kZv));
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }
  static TempDir *suite_;
  static Sizes sizes_;
};
TempDir *SmallTmpdir::suite_ = nullptr;
Sizes SmallTmpdir::sizes_;

// The room the unpack needs at its peak, as the refusal states it.
struct Room {
  unsigned long long freeKiB = 0, freeInodes = 0, needKiB = 0, needInodes = 0;
};

// Parses the refusal that follows the first line; false when `rest` is not
// exactly that refusal for `dir`.
bool parseRoom(const std::string &rest, const std::string &dir, Room &room) {
  const std::string lead = "installer: not enough room in " + dir + ": ";
  if (rest.compare(0, lead.size(), lead) != 0) return false;
  if (sscanf(rest.c_str() + lead.size(), "%llu KiB and %llu inodes free, the unpack needs %llu KiB and %llu",
             &room.freeKiB, &room.freeInodes, &room.needKiB, &room.needInodes) != 4)
    return false;
  // The numbers read back into the whole message: nothing else in it.
  return rest == lead + std::to_string(room.freeKiB) + " KiB and " + std::to_string(room.freeInodes) +
                     " inodes free, the unpack needs " + std::to_string(room.needKiB) + " KiB and " +
                     std::to_string(room.needInodes) +
                     " inodes.\nSet TMPDIR to a directory on a file system with more room.\n";
}

// Before anything is written the installer compares the room of TMPDIR's
// file system with what the unpack needs at its peak, and refuses with both
// figures: the stages below would each run out of room midway. Without
// ZV_SAVE_INSTALL the payload streams into kvap, so the peak is kvap and
// the tree; with it the payload and its compressed copy lie beside them.
TEST_F(SmallTmpdir, RoomIsCheckedBeforeAnythingIsWritten) {
  if (std::string why = flt::cannotMount(); !why.empty()) GTEST_SKIP() << why;
  const Sizes s = sizes_;
  ASSERT_GT(s.kvapGz, 0u);
  ASSERT_GT(s.ballGz, s.kvapGz + 4) << "the stages below would not be told apart";
  struct Row {
    const char *stage;
    std::string opts;
    bool save;
  } rows[] = {
      {"kvap.exe", "size=" + std::to_string(s.kvap / 2 * 4096), false},
      {"tree", "size=" + std::to_string((s.kvap + s.tree / 2) * 4096), false},
      {"inodes", "size=16m,nr_inodes=4", false},
      {"saved copy", "size=" + std::to_string((s.kvap + s.tree + s.ballGz / 2) * 4096), true},
      {"saved payload", "size=" + std::to_string((s.kvap + s.tree + s.ballGz + s.ball / 2) * 4096), true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.stage);
    std::string m = tmp_ / (std::string("m-") + r.stage);
    fs::create_directories(m);
    RunOptions o = opt_;
    o.setEnv["INST"] = *suite_ / "real.inst";
    o.setEnv["DEST"] = tmp_ / "dest";
    if (r.save) o.setEnv["ZV_SAVE_INSTALL"] = "";
    RunResult res = flt::onTmpfs(m, r.opts + ",mode=0700", "TMPDIR=$M \"$INST\" \"$DEST\"", o);
    EXPECT_EQ(res.exitCode(), 1);
    std::string first = zvtest::firstLine(res.err);
    std::string t = zvtest::unpackDir(res.err);
    ASSERT_EQ(t.substr(0, m.size() + 8), m + "/zvsetup") << res.err;
    Room room;
    ASSERT_TRUE(parseRoom(res.err.substr(first.size()), m, room)) << res.err;
    EXPECT_TRUE(room.freeKiB < room.needKiB || room.freeInodes < room.needInodes) << res.err;
    const size_t form = s.kvap + s.tree + (r.save ? s.ballGz + s.ball : 0);
    EXPECT_GE(room.needKiB * 1024, form * 4096);
    // What the chosen form needs, not more: a tenth of slack at most.
    EXPECT_LE(room.needKiB * 1024, form * 4096 * 11 / 10 + 16384);
    EXPECT_TRUE(fs::is_empty(m + ".after")) << "something was written";
    expectNoZv();
    EXPECT_FALSE(fs::exists(tmp_ / "dest"));
  }
}

// The figure the refusal names is enough: a file system of exactly that
// size takes the whole unpack, in either form.
TEST_F(SmallTmpdir, TheRoomNamedIsEnough) {
  if (std::string why = flt::cannotMount(); !why.empty()) GTEST_SKIP() << why;
  for (const char *save : {"", "ZV_SAVE_INSTALL=1 "}) {
    SCOPED_TRACE(save);
    fs::remove_all(rec_);
    fs::create_directories(rec_);
    RunOptions o = opt_;
    o.setEnv["INST"] = *suite_ / "real.inst";
    o.setEnv["DEST"] = tmp_ / "dest";
    const std::string tag = save[0] ? "saved" : "plain";
    std::string small = tmp_ / ("small-" + tag);
    fs::create_directories(small);
    RunResult res = flt::onTmpfs(small, "size=64k,mode=0700",
                                 std::string(save) + "TMPDIR=$M \"$INST\" \"$DEST\"", o);
    Room room;
    ASSERT_TRUE(parseRoom(res.err.substr(zvtest::firstLine(res.err).size()), small, room)) << res.err;
    std::string m = tmp_ / ("m-" + tag);
    fs::create_directories(m);
    res = flt::onTmpfs(m, "size=" + std::to_string(room.needKiB) + "k,mode=0700",
                       std::string(save) + "TMPDIR=$M \"$INST\" \"$DEST\"", o);
    EXPECT_EQ(res.exitCode(), 0) << res.err;
    EXPECT_TRUE(fs::exists(rec_ + "/started-install")) << res.err;
    if (save[0]) {
      std::string t = zvtest::unpackDir(res.err);
      EXPECT_EQ(flt::fileSize(m + ".after/" + t.substr(m.size() + 1) + "/zorvane/noise"), kNoise);
    }
  }
}

// The inodes the refusal names are enough for the whole tree as zv gets
// it: the links its list makes and gnu/tmp take one each. Short of them a
// link or gnu/tmp would be left out without a word.
TEST_F(SmallTmpdir, TheInodesNamedAreEnoughForTheLinksAndGnuTmp) {
  if (std::string why = flt::cannotMount(); !why.empty()) GTEST_SKIP() << why;
  std::string tree = tmp_ / "linked";
  fs::create_directories(tree + "/gnu");
  zvtest::writeFile(tree + "/gnu/f", "g\n");
  std::string list;
  for (int i = 1; i <= 20; i++) list += "zv|l" + std::to_string(i) + "\n";
  zvtest::writeFile(tree + "/symlinks", list);
  zvtest::writeFile(tree + "/zv",
                    "#!/bin/sh\n[ \"$1\" = install ] || exit 0\nd=$(dirname \"$0\")\n"
                    "find \"$d\" -type l | wc -l | tr -d ' ' >\"$ZV_FAULT_REC/links\"\n"
                    "[ -d \"$d/gnu/tmp\" ] && : >\"$ZV_FAULT_REC/gnutmp\"\nexit 0\n",
                    0755);
  zvtest::makeImage(tree, tmp_ / "linked.inst");
  RunOptions o = opt_;
  o.setEnv["INST"] = tmp_ / "linked.inst";
  o.setEnv["DEST"] = tmp_ / "dest";
  std::string small = tmp_ / "few";
  fs::create_directories(small);
  RunResult res = flt::onTmpfs(small, "size=16m,nr_inodes=4,mode=0700",
                               "TMPDIR=$M \"$INST\" \"$DEST\"", o);
  Room room;
  ASSERT_TRUE(parseRoom(res.err.substr(zvtest::firstLine(res.err).size()), small, room)) << res.err;
  // The root of the tmpfs takes one inode of its own.
  std::string m = tmp_ / "enough";
  fs::create_directories(m);
  res = flt::onTmpfs(m, "size=16m,mode=0700,nr_inodes=" + std::to_string(room.needInodes + 1),
                     "TMPDIR=$M \"$INST\" \"$DEST\"", o);
  EXPECT_EQ(res.exitCode(), 0) << res.err;
  ASSERT_TRUE(fs::exists(rec_ + "/links")) << res.err;
  EXPECT_EQ(zvtest::readFile(rec_ + "/links"), "20\n");
  EXPECT_TRUE(fs::exists(rec_ + "/gnutmp"));
}

// A RAM-backed TMPDIR of 1.2 times the tree takes the install: only kvap
// and the tree are written there. The tree is made at least eight times
// kvap (a sanitizer build's kvap is large), as a product is.
TEST_F(SmallTmpdir, TmpfsOfATreeAndAFifthIsEnough) {
  if (std::string why = flt::cannotMount(); !why.empty()) GTEST_SKIP() << why;
  const size_t kvapBytes = static_cast<size_t>(flt::fileSize(zvtest::binPath("kvap")));
  std::string tree = tmp_ / "tree";
  fs::create_directories(tree);
  std::mt19937 gen(13);
  std::string noise(std::max<size_t>(size_t{8} << 20, 8 * kvapBytes), '\0');
  for (char &c : noise) c = static_cast<char>(gen());
  zvtest::writeFile(tree + "/noise", noise);
  zvtest::writeFile(tree + "/zv", kZv, 0755);
  zvtest::makeImage(tree, tmp_ / "tree.inst");
  const size_t treePages = pages(noise.size()) + pages(strlen(kZv)) + 1;
  std::string m = tmp_ / "m";
  fs::create_directories(m);
  RunOptions o = opt_;
  o.setEnv["INST"] = tmp_ / "tree.inst";
  o.setEnv["DEST"] = tmp_ / "dest";
  RunResult res = flt::onTmpfs(m, "size=" + std::to_string(treePages * 4096 * 12 / 10) + ",mode=0700",
                               "TMPDIR=$M \"$INST\" \"$DEST\"", o);
  EXPECT_EQ(res.exitCode(), 0) << res.err;
  EXPECT_TRUE(fs::exists(rec_ + "/started-install")) << res.err;
  EXPECT_TRUE(fs::is_empty(m + ".after"));
}

// The upgrade carries the old installation's configuration; when that
// copy runs out of room, the cut copy is removed and said to be left out,
// and the upgrade goes on without it.
TEST_F(SmallTmpdir, ACutConfigurationIsNotCarried) {
  if (std::string why = flt::cannotMount(); !why.empty()) GTEST_SKIP() << why;
  std::string old = tmp_ / "old", bin = tmp_ / "fakebin";
  fs::create_directories(old);
  fs::create_directories(bin);
  zvtest::writeFile(old + "/config", std::string(4 << 20, 'c'), 0600);
  zvtest::writeFile(bin + "/zv", "#!/bin/sh\ncase $1 in bin) echo " + old +
                                     ";; pwd) cd \"$2\" && pwd -P;; esac\n", 0755);
  RunOptions o = opt_;
  o.setEnv["INST"] = *suite_ / "real.inst";
  o.setEnv["PATH"] = bin + ":/usr/bin:/bin";
  // The room the unpack needs, from the refusal of a file system too small.
  std::string small = tmp_ / "small";
  fs::create_directories(small);
  RunResult res = flt::onTmpfs(small, "size=64k,mode=0700", "ZV_SAVE_INSTALL=1 TMPDIR=$M \"$INST\" -u", o);
  Room room;
  ASSERT_TRUE(parseRoom(res.err.substr(zvtest::firstLine(res.err).size()), small, room)) << res.err;
  std::string m = tmp_ / "m";
  fs::create_directories(m);
  res = flt::onTmpfs(m, "size=" + std::to_string(room.needKiB) + "k,mode=0700",
                     "ZV_SAVE_INSTALL=1 TMPDIR=$M \"$INST\" -u", o);
  EXPECT_EQ(res.exitCode(), 0) << res.err;
  std::string t = zvtest::unpackDir(res.err);
  EXPECT_NE(res.err.find("extractor:329: " + t + "/zorvane/config: No space left on device\n"
                         "installer: the configuration is not carried into the new installation\n"),
            std::string::npos)
      << res.err;
  EXPECT_TRUE(fs::exists(rec_ + "/started-install")) << res.err;
  std::string after = m + ".after/" + t.substr(m.size() + 1);
  EXPECT_TRUE(fs::exists(after + "/zorvane/zv"));
  EXPECT_FALSE(fs::exists(after + "/zorvane/config")) << "a cut configuration was left";
}

// An image whose payload is larger than the tree it was built from gets
// past the check, so the unpack meets the full disk: one report of it,
// then the directory left.
TEST_F(SmallTmpdir, TreeLargerThanItsFigureStopsInTheUnpacker) {
  if (std::string why = flt::cannotMount(); !why.empty()) GTEST_SKIP() << why;
  const Sizes s = sizes_;
  ASSERT_GT(s.tree, s.ballGz + 4);
  std::string m = tmp_ / "m";
  fs::create_directories(m);
  RunOptions o = opt_;
  o.setEnv["INST"] = *suite_ / "big.inst";
  o.setEnv["DEST"] = tmp_ / "dest";
  size_t pages = s.kvap + s.tree / 2;
  RunResult res = flt::onTmpfs(m, "size=" + std::to_string(pages * 4096) + ",mode=0700",
                               "TMPDIR=$M \"$INST\" \"$DEST\"", o);
  EXPECT_EQ(res.exitCode(), 1);
  std::string t = zvtest::unpackDir(res.err);
  ASSERT_EQ(t.substr(0, m.size() + 8), m + "/zvsetup") << res.err;
  // The payload streams into kvap, which meets the full disk on one of the
  // tree's files and says so; the installer adds one line.
  const std::string first = zvtest::firstLine(res.err), left = zvtest::leftLine(t);
  const std::string kvapFailed = "installer: unpacking the payload failed: kvap exited with status 1\n";
  const std::vector<std::string> ways = {
      first + "../kvap:822: zorvane/zeros: No space left on device\n" + kvapFailed + left,
      first + "../kvap:822: zorvane/noise: No space left on device\n" + kvapFailed + left,
  };
  std::string got = zvtest::maskKiB(res.err);
  EXPECT_NE(std::find(ways.begin(), ways.end(), got), ways.end()) << got;
  expectNoZv();
  EXPECT_FALSE(fs::exists(tmp_ / "dest"));
}

// A write that fails midway (here a file-size limit, which the room check
// cannot see) names the file being written, and the directory is left.
TEST_F(SmallTmpdir, AFailedWriteNamesItsFile) {
  const Sizes s = sizes_;
  ASSERT_LT(s.kvap, s.ballGz) << "the stages below would not be told apart";
  // The payload's files are written only with ZV_SAVE_INSTALL; the
  // payload file comes before kvap in the stream, so it meets the limit
  // first.
  struct Row {
    const char *stage;
    size_t limit;  // bytes per file
    std::string err;
    bool save;
  } rows[] = {
      {"kvap.exe", s.kvap * 4096 / 2, "extractor:426: $T/kvap.exe: File too large\n", false},
      {"kvapball.zz", s.ballGz * 4096 / 2, "extractor:432: $T/kvapball.zz: File too large\n", true},
      {"kvapball", (s.ballGz + s.ball) * 4096 / 2, "extractor:441: $T/kvapball: File too large\n", true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.stage);
    std::string tmpdir = tmp_ / (std::string("t-") + r.stage);
    fs::create_directories(tmpdir);
    RunOptions o = opt_;
    o.setEnv["TMPDIR"] = tmpdir;
    if (r.save) o.setEnv["ZV_SAVE_INSTALL"] = "";
    // SIGXFSZ ignored: the write then fails with EFBIG instead of ending the run.
    RunResult res = zvtest::run({"sh", "-c", "trap '' XFSZ; exec prlimit --fsize=$0 -- \"$@\"",
                                 std::to_string(r.limit), *suite_ / "big.inst", tmp_ / "dest"},
                                o);
    EXPECT_EQ(res.exitCode(), 1);
    std::string t = zvtest::unpackDir(res.err);
    ASSERT_EQ(t.substr(0, tmpdir.size() + 8), tmpdir + "/zvsetup") << res.err;
    std::string want = r.err;
    for (size_t p; (p = want.find("$T")) != std::string::npos;) want.replace(p, 2, t);
    EXPECT_EQ(zvtest::maskKiB(res.err), zvtest::firstLine(res.err) + want + zvtest::leftLine(t));
    EXPECT_TRUE(fs::exists(t + "/" + r.stage)) << "the partial file is left for inspection";
    expectNoZv();
  }
}

// A noexec TMPDIR: the unpacker written there cannot run, and the hint
// says what to do.
TEST_F(SmallTmpdir, NoexecGivesTheHint) {
  if (std::string why = flt::cannotMount(); !why.empty()) GTEST_SKIP() << why;
  std::string m = tmp_ / "m";
  fs::create_directories(m);
  RunOptions o = opt_;
  o.setEnv["INST"] = *suite_ / "big.inst";
  o.setEnv["DEST"] = tmp_ / "dest";
  RunResult res = flt::onTmpfs(m, "size=16m,noexec,mode=0700", "TMPDIR=$M \"$INST\" \"$DEST\"", o);
  EXPECT_EQ(res.exitCode(), 1);
  std::string t = zvtest::unpackDir(res.err);
  ASSERT_EQ(t.substr(0, m.size() + 8), m + "/zvsetup") << res.err;
  EXPECT_EQ(zvtest::maskKiB(res.err), zvtest::firstLine(res.err) +
                         "zv install failed because it was unabled to execute kvap in " + t +
                         ".\nOn some systems this might be /tmp does not have execute "
                         "permissions.\nIn that case try rerunning with TMPDIR set to a new "
                         "directory.\n" + zvtest::leftLine(t));
  expectNoZv();
  // Nothing was unpacked: the unpacker never ran.
  EXPECT_FALSE(fs::exists(m + ".after/" + t.substr(m.size() + 1) + "/zorvane"));
}

// --- A leftover zvsetup<pid> ---

// In a new pid namespace the installer is pid 1, so zvsetup1 can be made
// ready for it in advance, by this user or another.
TEST_F(InstallerFault, LeftoverTemporaryDirectoryIsRefused) {
  if (std::string why = flt::cannotUnsharePid(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = flt::cannotSwitchUser(); !why.empty()) GTEST_SKIP() << why;
  std::string tree = tmp_ / "product";
  fs::create_directories(tree);
  zvtest::writeFile(tree + "/zv", kZv, 0755);
  zvtest::makeImage(tree, tmp_ / "plain.inst");
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  if (std::string why = zvtest::whyNotAsNobody(tmp_.path()); !why.empty()) GTEST_SKIP() << why;

  const std::string setpriv = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  struct Row {
    const char *name;
    std::string prepare;  // sh; $T is zvsetup1 under TMPDIR
    std::string looked;   // directory whose contents must stay empty
    int status;
    const char *why;      // the reason the refusal gives
  } rows[] = {
      {"ours, closed", "mkdir -m 0700 \"$T\"", "", 0, ""},
      {"another user's", setpriv + " mkdir -m 0700 \"$T\"", "zvsetup1", 1,
       "it belongs to user 65534"},
      {"group-writable", "mkdir \"$T\" && chmod 0770 \"$T\"", "zvsetup1", 1,
       "its mode 0770 lets group or others in"},
      {"link to our directory", "mkdir -m 0700 \"$T.real\" && ln -s zvsetup1.real \"$T\"",
       "zvsetup1.real", 1, "it is a symbolic link"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string tmpdir = tmp_ / "tmp";
    fs::remove_all(tmpdir);
    fs::create_directories(tmpdir);
    ASSERT_EQ(chmod(tmpdir.c_str(), 01777), 0);
    RunOptions o = opt_;
    o.setEnv["TMPDIR"] = tmpdir;
    RunResult res = zvtest::run(
        {"unshare", "--pid", "--fork", "sh", "-c",
         "T=\"$TMPDIR/zvsetup1\"; " + r.prepare + " || exit 99; exec \"$0\" \"$1\"",
         tmp_ / "plain.inst", tmp_ / "dest"},
        o);
    EXPECT_EQ(res.exitCode(), r.status) << res.err;
    std::string t = tmpdir + "/zvsetup1";
    std::string first = "Please wait while we unpack in " + t + " ...\n";
    if (r.status == 0) {
      EXPECT_EQ(zvtest::firstLine(res.err), first);
      EXPECT_TRUE(fs::exists(rec_ + "/started-install"));
      fs::remove(rec_ + "/started-install");
      continue;
    }
    EXPECT_EQ(res.err, first + "installer: " + t + " is left from an earlier run and is not safe "
                               "to use: " + r.why + ".\nRemove it, or set TMPDIR to another "
                               "directory.\n");
    expectNoZv();
    EXPECT_TRUE(fs::is_empty(tmpdir + "/" + r.looked)) << "the installer wrote into it";
  }
}

// --- A low limit on processes ---

// The block decoder's threads count against the limit on processes (ulimit
// -u) like kvap does; at a limit that leaves room for the installer and
// kvap alone, the threads must not take kvap's place: the payload still
// unpacks (the installer inflates it itself) and zv is started. Run as a
// user of its own, so that no other process counts against the limit.
TEST_F(InstallerFault, LimitOnProcessesLeavesRoomForKvap) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "LeakSanitizer checks kvap at its exit from a task of its own, which the limit refuses";
#endif
  if (std::string why = flt::cannotSwitchUser(); !why.empty()) GTEST_SKIP() << why;
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/prlimit";
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2)
    GTEST_SKIP() << "needs two CPUs, where the payload's blocks are inflated by threads";
  std::string tree = checkTree(tmp_);
  // Blocks enough for every thread.
  std::mt19937 gen(11);
  std::string noise(2 << 20, '\0');
  for (char &c : noise) c = static_cast<char>(gen());
  zvtest::writeFile(tree + "/noise", noise);
  zvtest::makeImage(tree, tmp_ / "plain.inst");
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  if (std::string why = zvtest::whyNotAsNobody(tmp_.path()); !why.empty()) GTEST_SKIP() << why;
  const uid_t uid = 1500000000u + static_cast<uid_t>(getpid() % 100000);
  const std::string tmpdir = tmp_ / "tmp", dests = tmp_ / "dests";
  for (const std::string &d : {tmpdir, dests}) ASSERT_TRUE(fs::create_directory(d)) << d;
  for (const std::string &d : {tmpdir, dests, rec_, work_}) ASSERT_EQ(chown(d.c_str(), uid, uid), 0) << d;
  RunOptions o = opt_;
  o.setEnv["TMPDIR"] = tmpdir;
  const std::string id = std::to_string(uid);
  RunResult res = zvtest::run({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "prlimit",
                               "--nproc=2:2", tmp_ / "plain.inst", dests + "/dest"},
                              o);
  EXPECT_EQ(res.err.find("the process for kvap"), std::string::npos) << res.err;
  EXPECT_TRUE(fs::exists(rec_ + "/started-install")) << res.err;
}

// --- A damaged payload ---

struct PayloadCase {
  const char *name;
  // Turns the payload's pieces (and their gzip) into the embedded object.
  std::function<std::string(const std::vector<std::string> &pieces, const Gz &gz)> make;
  std::string err;  // after the first line; $T is the temporary directory
  bool prefixOnly = false;
};

void PrintTo(const PayloadCase &c, std::ostream *os) { *os << c.name; }

std::string flip(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x01);
  return s;
}

std::string joined(const std::vector<std::string> &pieces, size_t n) {
  std::string s;
  for (size_t i = 0; i < n && i < pieces.size(); i++) s += pieces[i];
  return s;
}

std::string gzipped(const std::string &s) { return gzipPieces({s}).bytes; }

const std::string kData = "product data\n";

std::vector<PayloadCase> payloadCases() {
  const std::string damaged = "installer: this installer file is damaged: its embedded kvapball "
                              "does not unpack (";
  const std::string cure = ").\nFetch the installer again; nothing was installed.\n";
  return {
      // The object is cut where its contents end at an entry boundary: the
      // archive so far would read as complete, the missing trailer tells.
      {"CutAfterFirstEntry",
       [](const auto &, const Gz &gz) { return gz.bytes.substr(0, gz.offsets[1]); },
       damaged + "it ends early" + cure},
      {"CutBeforeEndMarker",
       [](const auto &, const Gz &gz) { return gz.bytes.substr(0, gz.offsets[2]); },
       damaged + "it ends early" + cure},
      {"CutAfterEndMarker",
       [](const auto &, const Gz &gz) { return gz.bytes.substr(0, gz.offsets[3]); },
       damaged + "it ends early" + cure},
      // Every byte inflates as packed; only the check value disagrees.
      {"FlippedCrc",
       [](const auto &, const Gz &gz) { return flip(gz.bytes, gz.bytes.size() - 8); },
       damaged + "incorrect data check" + cure},
      {"FlippedLength",
       [](const auto &, const Gz &gz) { return flip(gz.bytes, gz.bytes.size() - 4); },
       damaged + "incorrect length check" + cure},
      // A byte flipped inside the deflate data.
      {"FlippedInData",
       [](const auto &, const Gz &gz) { return flip(gz.bytes, gz.bytes.size() / 2); },
       damaged, true},
      // Stored blocks (data that does not compress) inflate as they are:
      // the damage reaches the unpacker long before the check value at the
      // end says what it is. One report, the installer's: the unpacker's
      // own complaint about the bytes it was fed is not shown.
      {"FlippedInStoredData",
       [](const auto &pieces, const Gz &) {
         std::string gz = gzipPieces(pieces, 0).bytes;
         return flip(gz, 10 + 5 + pieces[0].size() + 4 + 12 + 10 + 3);
       },
       damaged + "incorrect data check" + cure},
      // A byte flipped before compression: the object is sound, the
      // archive's own checksum catches it.
      {"FlippedInZv",
       [](const auto &pieces, const Gz &) {
         std::string s = joined(pieces, pieces.size());
         return gzipped(flip(s, pieces[0].size() + pieces[1].size() + 4 + 10 + 10 + 3));
       },
       "Checksum mismatch ", true},
      {"FlippedInHeader",
       [](const auto &pieces, const Gz &) {
         return gzipped(flip(joined(pieces, pieces.size()), 5));
       },
       "Version mismatch [KVAP wm1.4]<>[KVAP vm1.4]\ninstaller: unpacking the payload failed: "
       "kvap exited with status 1\n"},
  };
}

class DamagedPayload : public InstallerFault,
                       public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(DamagedPayload, StopsBeforeZv) {
  const PayloadCase &c = GetParam();
  // data first, then zv, then the end marker.
  const std::vector<std::string> pieces = {
      w::header(true), w::file("zorvane/data", kData, true, 0644),
      w::file("zorvane/zv", kZv, true, 0755), w::end()};
  Gz gz = gzipPieces(pieces);
  zvtest::writeFile(tmp_ / "ball.gz", c.make(pieces, gz));
  // The record keeps the length mkinstaller wrote for the sound payload.
  zvtest::makeImageWithBallLength(tmp_, checkTree(tmp_), tmp_ / "bad.inst", tmp_ / "ball.gz",
                                  joined(pieces, pieces.size()).size());
  std::string tmpdir = tmp_ / "tmp";
  fs::create_directories(tmpdir);
  opt_.setEnv["TMPDIR"] = tmpdir;
  RunResult res = zvtest::run({tmp_ / "bad.inst", tmp_ / "dest"}, opt_);
  EXPECT_EQ(res.exitCode(), 1);
  std::string t = zvtest::unpackDir(res.err);
  ASSERT_FALSE(t.empty()) << res.err;
  std::string want = c.err;
  for (size_t p; (p = want.find("$T")) != std::string::npos;) want.replace(p, 2, t);
  std::string rest = zvtest::maskKiB(res.err.substr(zvtest::firstLine(res.err).size()));
  // Every row ends with the directory left for inspection.
  std::string left = zvtest::leftLine(t);
  ASSERT_GE(rest.size(), left.size()) << rest;
  EXPECT_EQ(rest.substr(rest.size() - left.size()), left) << rest;
  if (c.prefixOnly) {
    EXPECT_EQ(rest.substr(0, want.size()), want);
  } else {
    EXPECT_EQ(rest, want + left);
  }
  expectNoZv();
  EXPECT_FALSE(fs::exists(tmp_ / "dest"));
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedPayload, ::testing::ValuesIn(payloadCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A recorded unpacked length that no gzip object of its size can inflate
// to (a flipped high bit) is damage, said before the room check and before
// anything is made; the same length with its bit back installs.
TEST_F(InstallerFault, ImpossibleRecordedLengthIsDamage) {
  const std::vector<std::string> pieces = {
      w::header(true), w::file("zorvane/data", kData, true, 0644),
      w::file("zorvane/zv", kZv, true, 0755), w::end()};
  zvtest::writeFile(tmp_ / "ball.gz", gzipPieces(pieces).bytes);
  const uint64_t length = joined(pieces, pieces.size()).size();
  std::string tmpdir = tmp_ / "tmp";
  fs::create_directories(tmpdir);
  opt_.setEnv["TMPDIR"] = tmpdir;
  for (int bit : {30, 40, 63}) {
    SCOPED_TRACE(bit);
    zvtest::makeImageWithBallLength(tmp_, checkTree(tmp_), tmp_ / "bad.inst", tmp_ / "ball.gz",
                                    length ^ (uint64_t{1} << bit));
    RunResult res = zvtest::run({tmp_ / "bad.inst", tmp_ / "dest"}, opt_);
    EXPECT_EQ(res.exitCode(), 1);
    EXPECT_EQ(res.err, "installer: " + (tmp_ / "bad.inst") +
                           " is damaged (its table of contents is wrong): fetch it again\n");
    EXPECT_TRUE(fs::is_empty(tmpdir));
    expectNoZv();
  }
  zvtest::makeImageWithBallLength(tmp_, checkTree(tmp_), tmp_ / "good.inst", tmp_ / "ball.gz", length);
  RunResult res = zvtest::run({tmp_ / "good.inst", tmp_ / "dest"}, opt_);
  EXPECT_EQ(res.exitCode(), 0) << res.err;
}

}  // namespace

// --- Someone swaps the temporary directory ---

namespace swap {

// The product's zv marks that it started, and whether the swap had already
// happened by then; the swapper's zv marks that it ran.
constexpr const char *kRealZv =
    "#!/bin/sh\n"
    ": >\"$ZV_FAULT_REC/started-$1\"\n"
    "[ -e \"$ZV_FAULT_REC/swapped\" ] && : >\"$ZV_FAULT_REC/swapped-before-$1\"\n"
    "exit 0\n";
constexpr const char *kEvilZv = "#!/bin/sh\n: >\"$ZV_FAULT_REC/evil-$1\"\n";
// Waits until the unpack has made zorvane/ (another user, who cannot look
// inside, until the directory exists), then renames the directory away and
// puts its own, with a zv, in its place.
constexpr const char *kSwapper =
    "T=$TMPDIR/zvsetup1\n"
    "until [ -d \"$T/zorvane\" ] || { [ -d \"$T\" ] && [ ! -x \"$T\" ]; }; do :; done\n"
    "if mv \"$T\" \"$T.away\" 2>/dev/null; then\n"
    "  mkdir -p \"$T/zorvane\" && cp \"$EVIL\" \"$T/zorvane/zv\" && : >\"$ZV_FAULT_REC/swapped\"\n"
    "else\n"
    "  : >\"$ZV_FAULT_REC/mv-failed\"\n"
    "fi\n";

}  // namespace swap

// The attack of a shared machine: while the installer, run as root,
// unpacks, the swapper renames zvsetup<pid> away and puts a directory with
// its own zv in its place. As the same user in a directory only it can
// change, only the descriptor stops it; as another user a sticky TMPDIR
// stops the rename, and a TMPDIR without the sticky bit is refused before
// anything is made.
TEST_F(InstallerFault, SwappedTemporaryDirectoryIsNotRun) {
  if (std::string why = flt::cannotUnsharePid(); !why.empty()) GTEST_SKIP() << why;
  if (std::string why = flt::cannotSwitchUser(); !why.empty()) GTEST_SKIP() << why;
  std::string tree = tmp_ / "product";
  fs::create_directories(tree);
  zvtest::writeFile(tree + "/zv", swap::kRealZv, 0755);
  // Unpacked after zorvane/ appears and before zv: time for the swap.
  zvtest::writeFile(tree + "/big", std::string(64 << 20, '\0'));
  zvtest::makeImage(tree, tmp_ / "swap.inst");
  zvtest::writeFile(tmp_ / "evil", swap::kEvilZv, 0755);
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(rec_.c_str(), 0777), 0);
  if (std::string why = zvtest::whyNotAsNobody(tmp_.path()); !why.empty()) GTEST_SKIP() << why;

  const std::string setpriv = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  struct Row {
    const char *name;
    mode_t tmpMode;
    std::string swapper;  // prefix that runs the swapper as its user
    int status;
    std::string outcome;  // marker the swapper leaves: "swapped", "mv-failed" or ""
  } rows[] = {
      {"same user, closed TMPDIR", 0755, "", 1, "swapped"},
      {"another user, sticky TMPDIR", 01777, setpriv, 0, "mv-failed"},
      {"another user, TMPDIR without the sticky bit", 0777, setpriv, 1, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string tmpdir = tmp_ / "tmp";
    std::string t = tmpdir + "/zvsetup1";
    // The swap must land between the unpack and the hand-over; a run where
    // it came too late proves nothing, so it is tried again.
    RunResult res;
    for (int attempt = 0; attempt < 3; attempt++) {
      fs::remove_all(rec_);
      fs::create_directories(rec_);
      ASSERT_EQ(chmod(rec_.c_str(), 0777), 0);
      fs::remove_all(tmpdir);
      fs::create_directories(tmpdir);
      ASSERT_EQ(chmod(tmpdir.c_str(), r.tmpMode), 0);
      RunOptions o = opt_;
      o.setEnv["TMPDIR"] = tmpdir;
      o.setEnv["EVIL"] = tmp_ / "evil";
      res = zvtest::run({"unshare", "--pid", "--fork", "sh", "-c",
                         r.swapper + "sh -c '" + swap::kSwapper + "' & exec \"$0\" \"$1\"",
                         tmp_ / "swap.inst", tmp_ / "dest"},
                        o);
      if (r.outcome != "swapped" || !fs::exists(rec_ + "/started-install")) break;
    }
    EXPECT_EQ(res.exitCode(), r.status) << res.err;
    EXPECT_FALSE(fs::exists(rec_ + "/evil-install")) << "the swapper's zv ran";
    if (r.outcome == "swapped") {
      ASSERT_TRUE(fs::exists(rec_ + "/swapped")) << "in 3 runs the swap never landed before the "
                                                    "hand-over: " << res.err;
      // zv is started by the directory's name, checked right before: the
      // swapped name starts nothing, and the clean-up empties the
      // installer's own directory where it went and leaves the swapper's.
      EXPECT_FALSE(fs::exists(rec_ + "/started-install")) << res.err;
      EXPECT_NE(res.err.find("installer: " + t + " no longer leads to the directory the installer "
                             "unpacked; nothing more is started from it.\n"),
                std::string::npos)
          << res.err;
      EXPECT_NE(res.err.find("installer: " + t + " was moved while the installer ran; its "
                             "contents are removed, the empty directory is left at " + t +
                             ".away\n"),
                std::string::npos)
          << res.err;
      EXPECT_TRUE(fs::is_empty(t + ".away"));
      EXPECT_TRUE(fs::exists(t + "/zorvane/zv"));
      continue;
    }
    if (r.status != 0) {
      EXPECT_EQ(res.err, "installer: TMPDIR " + tmpdir + " is not safe for the temporary "
                         "directory: " + tmpdir + " group or others may write to it and it has no "
                         "sticky bit.\nAnother user could swap the installer's files there. Set "
                         "TMPDIR to a directory that only you or root can change.\n");
      EXPECT_TRUE(fs::is_empty(tmpdir)) << "something was made";
      expectNoZv();
      continue;
    }
    EXPECT_TRUE(fs::exists(rec_ + "/started-install")) << res.err;
    EXPECT_TRUE(fs::exists(rec_ + "/" + r.outcome)) << res.err;
    EXPECT_FALSE(fs::exists(t)) << "the temporary directory was not removed";
  }
}

// A depfile or stamp that cannot be written on a full disk, after the
// installer was: the message says the installer was written, so a build
// does not take the failure for an installer left as it was.
TEST(MkinstallerFault, AFullDiskForTheDepfileOrStampSaysTheInstallerWasWritten) {
  if (std::string why = flt::cannotMount(); !why.empty()) GTEST_SKIP() << why;
  zvtest::TempDir tmp;
  const std::string tree = tmp / "tree", m = tmp / "m";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
  zvtest::writeFile(tree + "/zv", "#!/bin/sh\n", 0755);
  zvtest::writeFile(tree + "/data", "d\n", 0644);
  zvtest::RunOptions o;
  o.setEnv["MKI"] = zvtest::mkinstaller();
  o.setEnv["T"] = tree;
  o.setEnv["OUT"] = tmp / "inst";
  auto r = flt::onTmpfs(m, "size=64k",
                        "head -c 1000000 /dev/zero >\"$M/fill\" 2>/dev/null;"
                        "\"$MKI\" -q --depfile \"$M/dep\" \"$T\" \"$OUT.1\"; echo \"status $?\";"
                        "\"$MKI\" -q --stamp \"$M/st\" \"$T\" \"$OUT.2\"; echo \"status $?\"",
                        o);
  EXPECT_EQ(r.out, "status 1\nstatus 1\n");
  EXPECT_EQ(r.err, "mkinstaller: " + m + "/dep: No space left on device (the installer was written, the depfile not)\n"
                   "mkinstaller: " + m + "/st: No space left on device (the installer was written, the stamp not)\n");
  for (const char *n : {"/inst.1", "/inst.2"}) {
    zvtest::RunResult c = zvtest::run({zvtest::mkinstaller(), "--check", tmp / "" + n});
    EXPECT_EQ(c.exitCode(), 0) << n << ": " << c.err;
  }
  std::vector<std::string> left;
  for (const auto &e : std::filesystem::directory_iterator(m + ".after")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"fill"});
}
