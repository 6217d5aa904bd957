// The stand-in product command (product/zv) on its own, and the installer
// of the stand-in product end to end: an installed tree is an installation
// that a later "installer -u" finds on PATH.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/image.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using zvtest::kSysPath;
using zvtest::readFile;
using zvtest::RunOptions;
using zvtest::RunResult;
using zvtest::TempDir;
using zvtest::writeFile;

namespace {

// A copy of the stand-in tree with the modes git does not keep set again.
std::string copyProduct(const TempDir &tmp, const std::string &name = "product") {
  // The copy sits in the test's own temporary directory, so a test can rewrite its config or
  // linkdir file without touching the source tree that other tests run from.
  std::string dst = tmp / name;
  fs::copy(zvtest::sourceDir() + "/product", dst, fs::copy_options::recursive);
  fs::permissions(dst + "/doc/private-notes", fs::perms(0600));
  fs::permissions(dst + "/lib/table.txt", fs::perms(0444));
  return dst;
}

// The tree passed in decides which copy of the command runs, since argv[0] is its full path. The
// options come by value, so setting PATH here replaces a caller's PATH without changing the
// caller's object.
RunResult zv(const std::string &tree, const std::vector<std::string> &args, RunOptions o = {}) {
  std::vector<std::string> argv{tree + "/zv"};
  argv.insert(argv.end(), args.begin(), args.end());
  o.setEnv["PATH"] = kSysPath;
  return zvtest::run(argv, o);
}

TEST(StandInProduct, HelpForKvapCoversEveryOption) {
  TempDir tmp;
  RunResult r = zv(zvtest::sourceDir() + "/product", {"help", "-s", "kvap"});
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  // rfind with position 0 can match nowhere but at the start, so a result of 0 means the output
  // begins with the usage line.
  EXPECT_EQ(r.out.rfind("usage: kvap ", 0), 0u) << r.out;
  // The semicolons merely separate groups of letters and are skipped. Case counts: 'a' and 'A'
  // need an entry apiece, found as a line break, two spaces, a dash and the letter.
  for (char c : std::string("a;A;b;BefHiKlmopP;qr")) {
    if (c == ';') continue;
    SCOPED_TRACE(c);
    EXPECT_NE(r.out.find(std::string("\n  -") + c), std::string::npos);
  }
  // The exit statuses are searched with their line break and indent, so a digit elsewhere in the
  // text does not pass for an entry.
  for (const char *v : {"ZV_NO_KVAP_PREFIX", "_ZV_VIA_REMOTE", "_ZV_ALLOW_BAD_CRC",
                        "Exit status:", "\n  0 ", "\n  2 to 6 ", "\n  1 "}) {
    SCOPED_TRACE(v);
    EXPECT_NE(r.out.find(v), std::string::npos);
  }
  RunResult bad = zv(zvtest::sourceDir() + "/product", {"help", "-s", "other"});
  EXPECT_EQ(bad.exitCode(), 1);
  EXPECT_EQ(bad.err, "zv: help: only 'help -s kvap' is known\n");
}

TEST(StandInProduct, BinAndPwdAreCanonical) {
  TempDir tmp;
  std::string tree = copyProduct(tmp);
  // Starting the command through a link gives it a path that differs from the real one; the answer
  // must be the real tree, not via-link.
  fs::create_directory_symlink(tree, tmp / "via-link");
  RunResult bin = zv(tmp / "via-link", {"bin"});
  EXPECT_EQ(bin.exitCode(), 0);
  EXPECT_EQ(bin.out, tree + "\n");
  // In the first row the link resolves to the tree, "." drops out and "lib/.." cancels, which
  // leaves the tree itself. A path that does not exist prints nothing.
  struct Row {
    std::string arg, out;
  } rows[] = {
      {tmp / "via-link/./lib/..", tree + "\n"},
      {tmp / "missing", ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.arg);
    EXPECT_EQ(zv(tree, {"pwd", r.arg}).out, r.out);
  }
}

TEST(StandInProduct, InstallCopiesTheTreeWithModes) {
  TempDir tmp;
  std::string tree = copyProduct(tmp);
  // Neither "new" nor "inst" exists yet, so the install has to make the parent directory as well.
  std::string dest = tmp / "new/inst";
  RunResult r = zv(tree, {"install", dest});
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(zvtest::snapshot(dest), zvtest::snapshot(tree));
  // Equal snapshots would also result if source and copy had both lost the private mode, so 0600
  // is checked by value too.
  EXPECT_EQ(zvtest::snapshot(dest).at("doc/private-notes").mode, 0600u);

  struct Row {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string err;
  } rows[] = {
      {"relative", {"install", "rel"}, 1, "zv: install: destination must be an absolute path: rel\n"},
      {"no dest", {"install", "-S"}, 1, "zv: usage: zv install [-S] [-u] DIR\n"},
      {"bad flag", {"install", "-x", dest}, 1, "zv: install: unknown option -x\n"},
      {"onto itself", {"install", tree}, 1, "zv: install: " + tree + " is the running installation\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    RunResult e = zv(tree, row.args);
    EXPECT_EQ(e.exitCode(), row.status);
    EXPECT_EQ(e.err, row.err);
  }
}

TEST(StandInProduct, UpgradeKeepsTheDestinationsConfig) {
  TempDir tmp;
  std::string tree = copyProduct(tmp);
  // Source and destination hold different config texts, so the text found after the install tells
  // which one won.
  writeFile(tree + "/config", "from the new tree\n", 0666);
  struct Row {
    std::vector<std::string> flags;
    std::string config;
  } rows[] = {
      {{"-u"}, "the user's settings\n"},
      {{}, "from the new tree\n"},
  };
  int i = 0;
  for (const Row &r : rows) {
    // A directory per row (d0, then d1) keeps the first row's installed files out of the second
    // row's result.
    std::string dest = tmp / ("d" + std::to_string(i++));
    fs::create_directories(dest);
    writeFile(dest + "/config", "the user's settings\n", 0640);
    std::vector<std::string> args{"install"};
    args.insert(args.end(), r.flags.begin(), r.flags.end());
    args.push_back(dest);
    RunResult res = zv(tree, args);
    ASSERT_EQ(res.exitCode(), 0) << res.err;
    EXPECT_EQ(readFile(dest + "/config"), r.config);
    // A config that was kept proves little if nothing was installed, so the command itself must
    // have arrived too.
    EXPECT_TRUE(fs::exists(dest + "/zv"));
  }
}

TEST(StandInProduct, LinksGoToTheConfiguredDirectory) {
  TempDir tmp;
  std::string tree = copyProduct(tmp);
  std::string links = tmp / "links";
  fs::create_directories(links);
  // The order of the rows matters: both install into the same dest, and the link made by the first
  // must survive the second, as the check after the loop shows.
  struct Row {
    std::string linkdir;  // written to the tree's linkdir file
    std::string err;
    bool linked;
  } rows[] = {
      {links, "Linked " + links + "/zv to " + (tmp / "dest") + "/zv\n", true},
      {tmp / "nowhere", "zv: " + (tmp / "nowhere") + " is not writable, no links made\n", false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.linkdir);
    writeFile(tree + "/linkdir", r.linkdir + "\n");
    RunResult res = zv(tree, {"install", "-S", tmp / "dest"});
    // A link directory that cannot be used costs a message, not the install: the status is 0 in
    // both rows.
    EXPECT_EQ(res.exitCode(), 0);
    EXPECT_EQ(res.err, r.err);
    EXPECT_EQ(fs::is_symlink(r.linkdir + "/zv"), r.linked);
  }
  // read_symlink returns the stored target unresolved, so this proves the link names the installed
  // copy by its absolute path, not the tree it was installed from.
  EXPECT_EQ(fs::read_symlink(links + "/zv"), tmp / "dest/zv");
}

TEST(StandInProduct, InstalltoolNeedsATerminal) {
  TempDir tmp;
  RunOptions o;
  // The newline belongs to the answer, as if the path had been typed and entered. It is there to
  // be read, yet the command must refuse because its input is no terminal.
  o.stdinData = tmp / "dest\n";
  RunResult r = zv(copyProduct(tmp), {"installtool"}, o);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "zv: installtool: needs a terminal to ask for the destination (run the "
                   "installer with a directory argument instead)\n");
  EXPECT_FALSE(fs::exists(tmp / "dest"));
}

// On a terminal (script(1) provides one) it asks for the destination and
// installs there.
TEST(StandInProduct, InstalltoolAsksOnATerminal) {
  TempDir tmp;
  std::string tree = copyProduct(tmp);
  RunOptions o;
  o.stdinData = tmp / "dest\n";
  o.setEnv["PATH"] = kSysPath;
  // With -e, script returns the command's own status; without it a failed install could pass the
  // check below. The command is one shell string, and the typescript goes to /dev/null.
  RunResult r = zvtest::run({"script", "-qec", tree + "/zv installtool -x", "/dev/null"}, o);
  ASSERT_EQ(r.exitCode(), 0) << r.out << r.err;
  // The terminal merges both output streams and turns line ends into CR LF, so pieces of lines are
  // searched in r.out instead of comparing whole text.
  EXPECT_NE(r.out.find("installtool: arguments: -x"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Install Zorvane into which directory? "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Zorvane is installed in " + (tmp / "dest")), std::string::npos) << r.out;
  EXPECT_EQ(zvtest::snapshot(tmp / "dest"), zvtest::snapshot(tree));
}

// The build's own installer of the stand-in product: install, then upgrade
// the installation found on PATH, keeping its config.
TEST(StandInInstaller, InstallThenUpgradeFromPath) {
  TempDir tmp;
  std::string dest = tmp / "zorvane";
  RunOptions o;
  o.cwd = tmp.path();
  // TMPDIR is the directory that also receives the installation, so a leftover temporary directory
  // shows up in the listing at the end. ZV_SAVE_INSTALL is unset below because it would keep that
  // directory.
  o.setEnv = {{"PATH", kSysPath}, {"TMPDIR", tmp.path()}, {"ZV_NOLINKS", "1"}};
  o.unsetEnv = {"DISPLAY", "ZV_SAVE_INSTALL"};
  // The destination is relative and must be taken from the working directory set above, which
  // makes it equal to dest.
  RunResult first = zvtest::run({zvtest::binPath("installer"), "zorvane"}, o);
  ASSERT_EQ(first.exitCode(), 0) << first.err;
  auto snap = zvtest::snapshot(dest);
  struct Want {
    const char *path;
    char type;
    const char *data;  // null: not compared
  } want[] = {
      {"zv", 'f', nullptr},       {"bin/zvtool", 'f', nullptr}, {"bin/zv", 'l', "../zv"},
      {"bin/zvt", 'l', "zvtool"}, {"gnu/tmp", 'd', nullptr},    {"lib/empty", 'f', ""},
  };
  for (const Want &w : want) {
    SCOPED_TRACE(w.path);
    // This has to stop the test, because at() on a missing path would throw. An empty string in
    // the table is still compared, unlike null: lib/empty must exist and hold nothing.
    ASSERT_EQ(snap.count(w.path), 1u);
    EXPECT_EQ(snap.at(w.path).type, w.type);
    if (w.data) {
      EXPECT_EQ(snap.at(w.path).data, w.data);
    }
  }
  // The clone's modes are those its umask gave (0700 under 0077).
  struct stat src {};
  ASSERT_EQ(stat((zvtest::sourceDir() + "/product/zv").c_str(), &src), 0);
  // The mask drops the file type bits from st_mode: 0100755 becomes 0755, the form the snapshot
  // holds.
  EXPECT_EQ(snap.at("zv").mode, src.st_mode & 07777);
  EXPECT_EQ(snap.at("zv").data, readFile(zvtest::sourceDir() + "/product/zv"));
  EXPECT_NE(first.out.find("Zorvane version"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find(dest + "\n"), std::string::npos) << first.out;

  writeFile(dest + "/config", "user settings\n", 0600);
  // No directory is given to -u, so the installation must be found through PATH, where it now
  // comes first. Working from "/" rules out finding it relative to the current directory.
  o.setEnv["PATH"] = dest + ":" + kSysPath;
  o.cwd = "/";
  RunResult up = zvtest::run({zvtest::binPath("installer"), "-u"}, o);
  ASSERT_EQ(up.exitCode(), 0) << up.err;
  EXPECT_NE(up.err.find("Installing Zorvane in " + dest + "\n"), std::string::npos) << up.err;
  EXPECT_EQ(readFile(dest + "/config"), "user settings\n");
  std::vector<std::string> left;
  for (const auto &e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename());
  // One name is left after both runs, so the order in which the directory is read does not matter.
  EXPECT_EQ(left, std::vector<std::string>{"zorvane"}) << "the temporary directory is gone";
}

}  // namespace
