// A second process races kvap: while kvap fills the directories it has
// just made, the other side renames each one away and puts a symbolic
// link to a directory outside in its place. Whatever the timing, nothing
// may appear outside: kvap either refuses the entry or keeps writing into
// the directory it opened, wherever that now is inside its tree. Run with
// openat2 and with the walk that stands in for it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/cli/kvap_cli.h"

namespace {

namespace w = kvapwrite;

constexpr int kDirs = 150;
constexpr int kFilesPerDir = 20;

std::string archive() {
  std::string a = w::header(false);
  for (int d = 0; d < kDirs; d++)
    for (int f = 0; f < kFilesPerDir; f++) {
      std::string name = "d";
      name.append(std::to_string(d)).append("/s/f").append(std::to_string(f));
      a += w::file(name, "data", false);
    }
  return a + w::end();
}

// Renames every directory d<N> and d<N>/s it finds to a name of its own and
// links the old name to `outside`, over and over, until told to stop.
// Returns how many swaps it made.
long attack(const std::string &out, const std::string &outside, const std::atomic<bool> &stop) {
  long swaps = 0;
  int round = 0;
  while (!stop.load()) {
    round++;
    for (int d = 0; d < kDirs && !stop.load(); d++) {
      std::string dir = out + "/d" + std::to_string(d);
      for (const std::string &name : {dir + "/s", dir}) {
        struct stat st;
        if (lstat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::string moved = out + "/moved" + std::to_string(d) + "." + std::to_string(round) +
                            (name == dir ? "" : "s");
        if (rename(name.c_str(), moved.c_str()) == 0) {
          if (symlink(outside.c_str(), name.c_str()) == 0) swaps++;
        }
      }
    }
  }
  return swaps;
}

TEST(Race, SwappedDirectoryNeverLeadsOutside) {
  const bool strace = access("/usr/bin/strace", X_OK) == 0;
  const std::string input = archive();
  for (const char *refusal : {"", "ENOSYS"}) {
    if (*refusal != '\0' && !strace) GTEST_SKIP() << "no /usr/bin/strace to hide openat2 with";
    SCOPED_TRACE(*refusal ? std::string("openat2 fails with ") + refusal : "with openat2");
    long swaps = 0;
    int refused = 0;
    for (int run = 0; run < 8; run++) {
      zvtest::TempDir tmp;
      std::string out = kvt::freshDir(tmp, "out");
      std::string outside = kvt::freshDir(tmp, "outside");
      kvt::KvapCall r{{"-iq"}};
      if (*refusal != '\0') r.wrapper = kvt::withoutOpenat2(tmp / "strace.log", refusal);
      std::atomic<bool> stop{false};
      long made = 0;
      std::thread other([&] { made = attack(out, outside, stop); });
      auto res = kvt::kvap(tmp, out, r, input);
      stop = true;
      other.join();
      swaps += made;
      EXPECT_TRUE(res.exitCode() == 0 || res.exitCode() == 1) << res.status;
      // Either the run got through or it stopped at an entry, saying why
      // (a link in the path, or a directory gone from under it).
      if (res.exitCode() == 1) {
        EXPECT_NE(res.err, "");
      }
      refused += res.err.find("symbolic link in path refused") != std::string::npos;
      EXPECT_EQ(kvt::tree(outside), (std::map<std::string, zvtest::NodeInfo>{}))
          << "an entry was made outside; kvap said: " << res.err;
    }
    // The race was real: the other side did get its links in.
    EXPECT_GT(swaps, 0);
    RecordProperty(std::string("refused") + refusal, refused);
  }
}

// Regular files below `dir`, never following a link.
int filesBelow(const std::string &dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) n++;
  return n;
}

// The live form of the race: the other side moves each directory kvap
// made out of the tree altogether, with what is in it, and plants a link
// to a directory outside in its place. kvap may finish the entry it had
// begun in the moved directory, never another: each moved directory
// gains at most one file after its move, the link's target none. Each
// run ends within its time limit.
TEST(Race, DirectoryMovedOutOfTheTree) {
  const bool strace = access("/usr/bin/strace", X_OK) == 0;
  const std::string input = archive();
  for (const char *refusal : {"", "ENOSYS"}) {
    if (*refusal != '\0' && !strace) GTEST_SKIP() << "no /usr/bin/strace to hide openat2 with";
    SCOPED_TRACE(*refusal ? std::string("openat2 fails with ") + refusal : "with openat2");
    long swaps = 0;
    for (int run = 0; run < 5; run++) {
      zvtest::TempDir tmp;
      std::string out = kvt::freshDir(tmp, "out");
      std::string away = kvt::freshDir(tmp, "away");
      std::string outside = kvt::freshDir(tmp, "outside");
      kvt::KvapCall r{{"-iq"}};
      if (*refusal != '\0') r.wrapper = kvt::withoutOpenat2(tmp / "strace.log", refusal);
      std::atomic<bool> stop{false};
      std::vector<std::pair<std::string, int>> moved;  // and its files then
      std::thread other([&] {
        for (int round = 0; !stop.load(); round++)
          for (int d = 0; d < kDirs && !stop.load(); d++) {
            std::string dir = out + "/d" + std::to_string(d);
            struct stat st;
            if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            std::string to = away + "/" + std::to_string(d) + "." + std::to_string(round);
            if (rename(dir.c_str(), to.c_str()) != 0) continue;
            moved.emplace_back(to, filesBelow(to));
            if (symlink(outside.c_str(), dir.c_str()) == 0) swaps++;
          }
      });
      auto t0 = std::chrono::steady_clock::now();
      auto res = kvt::kvap(tmp, out, r, input);
      stop = true;
      other.join();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
      EXPECT_TRUE(res.exitCode() == 0 || res.exitCode() == 1) << res.status;
      if (res.exitCode() == 1) {
        EXPECT_NE(res.err, "");
      }
      for (const auto &[dir, then] : moved) EXPECT_LE(filesBelow(dir), then + 1) << dir << "; kvap said: " << res.err;
      EXPECT_EQ(kvt::tree(outside), (std::map<std::string, zvtest::NodeInfo>{}))
          << "an entry was made outside; kvap said: " << res.err;
    }
    EXPECT_GT(swaps, 0);
  }
}

// The archive arrives through a pipe in two pieces; between them, once
// kvap has said it finished the first piece's last entry, a shell acts on
// the tree. Returns kvap's result; `wrapper` runs kvap (strace to hide
// openat2). `waitFor` is the line kvap prints for that entry.
zvtest::RunResult betweenPieces(const zvtest::TempDir &tmp, const std::string &out,
                                const std::string &first, const std::string &waitFor,
                                const std::string &action, const std::string &second,
                                const std::vector<std::string> &wrapper = {},
                                const std::string &kvapArgs = "-i") {
  zvtest::writeFile(tmp / "piece1", first);
  zvtest::writeFile(tmp / "piece2", second);
  std::string cmd;
  for (const std::string &w : wrapper) cmd += "'" + w + "' ";
  cmd += "'" + zvtest::binPath("kvap") + "' " + kvapArgs;
  // kvap's standard error goes to a file the feeder watches; the status
  // and that file are handed back as the result's.
  const std::string script =
      "P1=$1 P2=$2 E=$3 W=$4 A=$5 K=$6\n"
      "{ cat \"$P1\"\n"
      "  n=0; until grep -qxF -- \"$W\" \"$E\" 2>/dev/null; do\n"
      "    n=$((n + 1)); [ $n -gt 2000 ] && { echo 'never got there' >&2; exit 99; }\n"
      "    sleep 0.005; done\n"
      "  (eval \"$A\") || echo \"the action failed\" >\"$E.action\"\n"
      "  cat \"$P2\"; } | (eval \"$K\") 2>\"$E\"\n"
      "rc=$?\n"
      "cat \"$E\" >&2; [ -e \"$E.action\" ] && cat \"$E.action\" >&2\n"
      "exit $rc\n";
  zvtest::RunOptions o;
  o.cwd = out;
  o.setEnv["PATH"] = "/usr/bin:/bin";
  o.setEnv["ASAN_OPTIONS"] = "detect_leaks=0";
  o.unsetEnv = {"ZV_NO_KVAP_PREFIX", "_ZV_VIA_REMOTE", "_ZV_ALLOW_BAD_CRC"};
  o.timeoutSeconds = 30;
  return zvtest::run({"sh", "-c", script, "sh", tmp / "piece1", tmp / "piece2", tmp / "err", waitFor,
                      action, cmd},
                     o);
}

// What the other process does between the two entries, with O the
// directory outside the tree (where O/t is what a planted link leads to).
struct Action {
  const char *name;
  const char *sh;
  bool refusesAll;  // every next entry is refused
  std::map<std::string, zvtest::NodeInfo> inside, outside;  // the tree after it
};

// The next entry, in the directory d that the first piece made.
struct Next {
  const char *name;
  std::string entry;
  std::map<std::string, zvtest::NodeInfo> adds;  // to the tree, when made
};

TEST(BetweenEntries, AMovedOrReplacedDirectoryIsWalkedAgain) {
  using kvt::dir;
  using kvt::lnk;
  using kvt::reg;
  const bool strace = access("/usr/bin/strace", X_OK) == 0;
  const std::map<std::string, zvtest::NodeInfo> movedOut = {
      {"moved", dir()}, {"moved/f1", reg("one")}, {"t", dir()}};
  const std::vector<Action> actions = {
      {"MovedOutAndLinkPlanted", "mv d \"$O/moved\" && ln -s \"$O/t\" d", true,
       {{"f0", reg("zero")}}, movedOut},
      {"Removed", "rm -r d", false, {{"f0", reg("zero")}}, {{"t", dir()}}},
      {"RemovedAndMadeAgain", "rm -r d && mkdir d", false, {{"f0", reg("zero")}, {"d", dir()}},
       {{"t", dir()}}},
      {"MovedOutAndMadeAgain", "mv d \"$O/moved\" && mkdir d", false,
       {{"f0", reg("zero")}, {"d", dir()}}, movedOut},
  };
  const std::vector<Next> nexts = {
      {"File", w::file("d/f2", "two", false), {{"d", dir()}, {"d/f2", reg("two")}}},
      {"DeeperFile", w::file("d/e/f2", "two", false),
       {{"d", dir()}, {"d/e", dir()}, {"d/e/f2", reg("two")}}},
      {"Symlink", w::symlink("d/l2", "f1"), {{"d", dir()}, {"d/l2", lnk("f1")}}},
      {"Hardlink", w::hardlink("d/h2", "f0", false), {{"d", dir()}, {"d/h2", reg("zero")}}},
      // Its source was in the directory that went: never a name of it.
      {"HardlinkToTheGone", w::hardlink("d/h2", "d/f1", false), {}},
  };
  const std::string first = w::header(false) + w::file("f0", "zero", false) + w::file("d/f1", "one", false);
  for (const char *refusal : {"", "ENOSYS"}) {
    if (*refusal != '\0' && !strace) GTEST_SKIP() << "no /usr/bin/strace to hide openat2 with";
    for (const Action &a : actions)
      for (const Next &n : nexts) {
        SCOPED_TRACE(std::string(a.name) + " then " + n.name +
                     (*refusal ? ", openat2 hidden" : ", with openat2"));
        zvtest::TempDir tmp;
        std::string out = kvt::freshDir(tmp, "out");
        std::string outside = kvt::freshDir(tmp, "outside");
        kvt::freshDir(tmp, "outside/t");
        std::vector<std::string> wrapper;
        if (*refusal) wrapper = kvt::withoutOpenat2(tmp / "strace.log", refusal);
        std::string action = std::string("O='") + outside + "'; " + a.sh;
        auto r = betweenPieces(tmp, out, first, "d/f1", action, n.entry + w::end(), wrapper);
        bool made = !a.refusesAll && !n.adds.empty();
        EXPECT_EQ(r.exitCode(), made ? 0 : 1) << r.err;
        auto inside = a.inside;
        if (made) inside.insert(n.adds.begin(), n.adds.end());
        if (a.refusesAll) inside["d"] = lnk(outside + "/t");
        EXPECT_EQ(kvt::tree(out), inside) << r.err;
        EXPECT_EQ(kvt::tree(outside), a.outside) << "written outside; kvap said: " << r.err;
        if (a.refusesAll) {
          EXPECT_NE(r.err.find("symbolic link in path refused"), std::string::npos) << r.err;
        }
        // A second name is of the file inside: f0 has two names, and the
        // moved f1 kept its one.
        struct stat st;
        if (made && n.entry.find("HLNK") != std::string::npos) {
          EXPECT_TRUE(stat((out + "/f0").c_str(), &st) == 0 && st.st_nlink == 2);
        }
        if (stat((outside + "/moved/f1").c_str(), &st) == 0) {
          EXPECT_EQ(st.st_nlink, 1u);
        }
      }
  }
}

// The file's directory, or the file itself, is acted on while the file is
// still arriving, and the file then fails its checksum: the unverified
// bytes never stay, under any name, in the tree or wherever the directory
// went. A name the entry can still reach from the tree is removed (only
// if it holds the file made); one it cannot reach stays, empty; a name
// another process gave the file (a hard link) stays, empty; another
// process's file at the name is left as it is.
TEST(BetweenEntries, AFileWhoseDirectoryWentIsNeverLeftUnverified) {
  using kvt::dir;
  using kvt::lnk;
  using kvt::reg;
  using Tree = std::map<std::string, zvtest::NodeInfo>;
  const bool strace = access("/usr/bin/strace", X_OK) == 0;
  const std::string body(4000, 'a');
  const std::string entry = w::file("d/f1", body, false);
  const size_t at = entry.find(body);
  ASSERT_NE(at, std::string::npos);
  std::string rest = entry.substr(at + 1000);
  rest[1500] = 'b';  // the checksum no longer matches
  // d exists before the entry begins (made for d/g), as it does for most
  // entries of a tree.
  const std::string first = w::header(false) + w::file("f0", "zero", false) +
                            w::file("d/g", "gee", false) + entry.substr(0, at + 1000);
  const Tree movedOut = {{"t", dir()}, {"moved", dir()}, {"moved/g", reg("gee")}};
  const struct {
    const char *name;
    const char *sh;
    Tree inside, outside;  // without the names below
    // Names (below the test's directory) that may hold the failed file:
    // absent or empty, and with `mustStay` present (nothing of kvap's
    // can reach them).
    std::map<std::string, bool> emptied;
  } actions[] = {
      {"MovedOutAndLinkPlanted", "mv d \"$O/moved\" && ln -s \"$O/t\" d",
       {{"f0", reg("zero")}, {"d", lnk("@O/t")}}, movedOut, {{"outside/moved/f1", false}}},
      {"MovedOutAndMadeAgain", "mv d \"$O/moved\" && mkdir d", {{"f0", reg("zero")}, {"d", dir()}},
       movedOut, {{"outside/moved/f1", false}}},
      {"MovedWithinTheTree", "mv d e", {{"f0", reg("zero")}, {"e", dir()}, {"e/g", reg("gee")}},
       {{"t", dir()}}, {{"out/e/f1", false}}},
      // Another process's file at the name once the file was moved aside.
      {"RenamedAndTheNameTaken", "mv d/f1 d/x && printf theirs >d/f1 && chmod 600 d/f1",
       {{"f0", reg("zero")}, {"d", dir()}, {"d/g", reg("gee")}, {"d/f1", reg("theirs", 0600)}},
       {{"t", dir()}}, {{"out/d/x", false}}},
      {"HardLinkPlantedOutside", "ln d/f1 \"$O/h\"", {{"f0", reg("zero")}, {"d", dir()}, {"d/g", reg("gee")}},
       {{"t", dir()}}, {{"outside/h", true}}},
  };
  for (const char *refusal : {"", "ENOSYS"}) {
    if (*refusal != '\0' && !strace) GTEST_SKIP() << "no /usr/bin/strace to hide openat2 with";
    for (const auto &a : actions) {
      SCOPED_TRACE(std::string(a.name) + (*refusal ? ", openat2 hidden" : ", with openat2"));
      zvtest::TempDir tmp;
      std::string out = kvt::freshDir(tmp, "out");
      std::string outside = kvt::freshDir(tmp, "outside");
      kvt::freshDir(tmp, "outside/t");
      std::vector<std::string> wrapper;
      if (*refusal) wrapper = kvt::withoutOpenat2(tmp / "strace.log", refusal);
      // kvap names d/g once it is made; d/f1 exists once its first bytes are.
      std::string action = std::string("O='") + outside +
                           "'; n=0; until [ -s d/f1 ]; do n=$((n + 1)); [ $n -gt 2000 ] && exit 1; "
                           "sleep 0.005; done; " + a.sh;
      auto r = betweenPieces(tmp, out, first, "d/g", action, rest + w::end(), wrapper);
      EXPECT_EQ(r.exitCode(), 1) << r.err;
      EXPECT_NE(r.err.find("Checksum mismatch "), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("the action failed"), std::string::npos) << r.err;
      Tree got[2] = {kvt::tree(out), kvt::tree(outside)};
      for (const auto &[name, mustStay] : a.emptied) {
        SCOPED_TRACE(name);
        bool in = name.rfind("out/", 0) == 0;
        std::string rel = name.substr(name.find('/') + 1);
        Tree &where = got[in ? 0 : 1];
        auto f = where.find(rel);
        if (f != where.end()) {
          EXPECT_EQ(f->second.data.size(), 0u) << "unverified bytes left; kvap said: " << r.err;
          where.erase(f);
        } else {
          EXPECT_FALSE(mustStay) << "the action did not run as meant";
        }
      }
      Tree inside = a.inside;
      for (auto &[name, node] : inside)
        if (node.type == 'l' && node.data.rfind("@O", 0) == 0) node.data = outside + node.data.substr(2);
      EXPECT_EQ(got[0], inside) << r.err;
      EXPECT_EQ(got[1], a.outside) << "written outside; kvap said: " << r.err;
    }
  }
}

}  // namespace
