// mkinstaller from the command line: a tree it refuses is named whole in
// one run and nothing is written; -L carries a tree's links to the
// installed tree; --list, --check and --extract on good, cut, damaged and
// foreign files; where OUT and TREE may be; the options; the installed
// tools packing without a compiler; OUT replaced only by a whole new
// installer. Every run gets a fresh directory, and every status and
// message is compared whole.
#include <elf.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/image.h"
#include "tests/support/child.h"
#include "tests/support/image.h"
#include "tests/support/regex_util.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using zvtest::NodeInfo;
using zvtest::readFile;
using zvtest::mk;
using zvtest::RunOptions;
using zvtest::RunResult;
using zvtest::TempDir;
using zvtest::writeFile;

namespace {

using Tree = std::map<std::string, NodeInfo>;

// UsageErrors expects this text whole after the line that names the mistake, while
// HelpNamesEveryOption compares all but its last 42 bytes with the start of the help.
const std::string kUsage = zvtest::kMkinstallerUsage;

// A file below `root`, its directories made on the way.
void put(const std::string &root, const std::string &rel, const std::string &data, mode_t mode) {
  fs::path p = fs::path(root) / rel;
  // Directories made here get 0777 less the umask. mkinstaller warns about a directory whose mode
  // an install would not give back, so tests that compare stderr set 0755 on their directories
  // after the last put.
  fs::create_directories(p.parent_path());
  writeFile(p.string(), data, mode);
}

// The target is stored as text and not resolved, so it may be relative, as in "../lib/deep/x", or
// lead nowhere. A name that already exists throws and fails the test.
void link(const std::string &root, const std::string &rel, const std::string &target) {
  fs::path p = fs::path(root) / rel;
  fs::create_directories(p.parent_path());
  fs::create_symlink(target, p);
}

// The names in a directory, sorted, one a line: what a run left there.
std::string names(const std::string &dir) {
  std::vector<std::string> v;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives no entries instead of throwing.
  // An expected "" therefore means empty or absent; a test that needs the difference must look for
  // the directory itself.
  for (const auto &e : fs::directory_iterator(dir, ec)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  std::string s;
  for (const std::string &n : v) s += n + "\n";
  return s;
}

// A tree snapshot as text, so a difference shows as lines.
std::string text(const Tree &t) {
  std::string s;
  for (const auto &[path, n] : t) {
    char mode[8];
    // Four octal digits, so 0644 shows as "0644" and a set-user-ID file as "4755". Even six digits
    // and the closing NUL fit the 8 bytes.
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(n.mode));
    s += std::string(1, n.type) + " " + mode + " " + path;
    if (n.type == 'l') s += " -> " + n.data;
    // Content of up to 64 bytes is shown itself. From 65 on the line has the size and a hash, so a
    // changed program file still makes two snapshots differ without filling the report. The hash
    // is compared just within this process, so its value need not be the same from run to run.
    if (n.type == 'f' && n.data.size() <= 64) {
      s += " \"";
      // A newline is written as the two characters \n, which keeps each entry on one line and lets
      // a failed comparison be read line by line.
      for (char c : n.data) s += c == '\n' ? std::string("\\n") : std::string(1, c);
      s += "\"";
    } else if (n.type == 'f') {
      s += " (" + std::to_string(n.data.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>{}(n.data)) + ")";
    }
    s += "\n";
  }
  return s;
}

// Every entry below `root` by type, mode and size, contents unread (the
// tree may hold a sparse file of 4 GiB).
std::string shape(const std::string &root) {
  std::vector<std::string> lines;
  std::error_code ec;
  // The root itself is not listed, and links to directories are listed but not entered. An error
  // ends the walk, because the error code is tested before each step; what was collected until
  // then is still returned.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st;
    // lstat describes a link and not its target, so a link swapped for the file it names would
    // show as a change.
    if (lstat(it->path().c_str(), &st) != 0) continue;
    char head[64];
    // The mode is printed with its type bits: a regular file of mode 0644 gives 100644, a
    // directory of mode 0755 gives 040755. Sizes count for regular files alone, since a
    // directory's size is the file system's own affair; other types show 0.
    snprintf(head, sizeof head, "%06o %llu ", static_cast<unsigned>(st.st_mode),
             static_cast<unsigned long long>(S_ISREG(st.st_mode) ? st.st_size : 0));
    // Cutting off the root leaves a path that starts with "/", as in "/lib/f".
    lines.push_back(head + it->path().string().substr(root.size()));
  }
  std::sort(lines.begin(), lines.end());
  std::string s;
  for (const std::string &l : lines) s += l + "\n";
  return s;
}

// The umask can be read only by setting it, so it is 022 for a moment and then put back. It
// belongs to the whole process: a thread that made a file between the two calls would get the
// wrong mode.
mode_t currentUmask() {
  mode_t m = umask(022);
  umask(m);
  return m;
}

// What kvap makes of a directory: 0777 less the umask.
mode_t madeDirMode() { return 0777 & ~currentUmask(); }

// The product's own zv: it copies its tree into the destination.
std::string productZv() { return readFile(zvtest::sourceDir() + "/product/zv"); }

// Runs `installer DEST` as a batch install with a TMPDIR of its own, which
// must be empty again afterwards.
RunResult installInto(const TempDir &tmp, const std::string &installer, const std::string &dest,
                      RunOptions o = {}) {
  // The counter runs on through the whole process, so two installs from one test get separate
  // directories and the check for leftovers at the end sees the files of one run.
  static int n = 0;
  std::string tmpdir = tmp / ("tmpdir" + std::to_string(n++));
  fs::create_directories(tmpdir);
  o.setEnv["TMPDIR"] = tmpdir;
  o.setEnv["ZV_NOLINKS"] = "1";
  // A PATH given by the caller stays. PacksAndInstallsWithoutACompiler depends on this: its
  // directory of five programs must be all the installer can reach.
  if (!o.setEnv.count("PATH")) o.setEnv["PATH"] = zvtest::kSysPath;
  // This assigns the list, so names a caller put into unsetEnv do not survive.
  o.unsetEnv = {"DISPLAY", "ZV_SAVE_INSTALL"};
  RunResult r = zvtest::run({installer, dest}, o);
  // A plain expectation, so the result is still returned and the caller can report its own
  // failures as well.
  EXPECT_EQ(names(tmpdir), "") << "the installer left files in TMPDIR";
  return r;
}

using zvtest::gzip;

// The payload archive of `tree` as mkkvap packs it the way mkinstaller
// does, made by the other tool: its length is what --list must report.
std::string archiveOf(const TempDir &tmp, const std::string &tree) {
  // Every call uses the same name in tmp. Callers work with the returned bytes, so a later call
  // does not disturb an earlier result.
  std::string out = tmp / "archive.kvap";
  RunResult r = zvtest::run({zvtest::binPath("mkkvap"), "-m", "-p", "zorvane/", "-F", "-o", out, tree});
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  return readFile(out);
}

// The low byte comes first whatever the host's order: 0x0102 becomes the bytes 02 01 and six
// zeros. The length is 8 for every value, which lets patched overwrite a field without moving what
// follows.
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; i++) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

// `image` with the 64-bit record field at `field` set to `value`.
std::string patched(const std::string &image, size_t field, uint64_t value) {
  std::string s = image;
  // `field` counts from the start of the record and may reach past it. The rows that edit the end
  // record pass its absolute position less the record's offset, and the addition below turns that
  // back into the absolute position.
  size_t rec = zvtest::recordOffset(image);
  EXPECT_NE(rec, std::string::npos);
  // Without a record the image is returned unchanged; the expectation above has already marked the
  // test as failed.
  if (rec != std::string::npos) s.replace(rec + field, 8, le64(value));
  return s;
}

// XOR changes just the bits of the mask and is certain to change the byte, which writing a fixed
// value is not: 0x17 with mask 0x01 becomes 0x16. `at` must lie inside the image, as the index is
// not checked.
std::string flipped(const std::string &image, uint64_t at, unsigned char mask = 0x01) {
  std::string s = image;
  s[at] = static_cast<char>(s[at] ^ mask);
  return s;
}

using zvtest::makeSocket;

// The small known tree most tests pack: a zv that leaves `marker` if it is
// ever run, a file in a subdirectory, one two levels down, and a link
// list of one line.
void smallTree(const std::string &root, const std::string &marker) {
  // The script's one command creates the marker as an empty file, so the marker's existence proves
  // that zv ran. The path stands in single quotes and must not contain one itself.
  put(root, "zv", "#!/bin/sh\n: >'" + marker + "'\n", 0755);
  put(root, "bin/tool", "hello\n", 0750);
  put(root, "lib/deep/x", "abc", 0600);
  // The line reads target|path: an installed tree gets bin/zv pointing to ../zv. It is 13 bytes
  // long with its newline (5 + 1 + 6 + 1), the size the listing test expects.
  put(root, "symlinks", "../zv|bin/zv\n", 0644);
  // The modes are set last and by name, so a umask such as 077 on the building machine cannot
  // bring mode warnings into the expected output.
  for (const char *d : {"", "/bin", "/lib", "/lib/deep"}) fs::permissions(root + d, fs::perms(0755));
}

// A size as --list shows it: right-aligned in 10 columns.
std::string col10(uint64_t n) {
  // 13 becomes eight spaces and "13". A number of more than 10 digits is kept whole; without the
  // test the unsigned subtraction would wrap to a huge count of spaces.
  std::string s = std::to_string(n);
  return std::string(s.size() < 10 ? 10 - s.size() : 0, ' ') + s;
}


// --- One run names everything a tree cannot carry ---

TEST(MkinstallerRefusal, OneRunNamesEveryProblemOfTheTree) {
  TempDir tmp;
  const std::string t = tmp / "tree";
  const std::string outDir = tmp / "out";
  fs::create_directories(outDir);
  fs::create_directories(t);

  // The deep directory's path with the prefix is 1017 bytes: a name of 6
  // makes an entry path of 1023 (carried), one of 7 makes 1024.
  std::string deep = "long";
  // Each step adds a slash and 250 characters, below the usual limit of 255 for one name. Four
  // steps give 4 + 4 * 251 = 1008 bytes; "zorvane/" and the last slash add 9, which is the 1017
  // asserted below.
  for (char c : {'a', 'b', 'c', 'd'}) deep += "/" + std::string(250, c);
  ASSERT_EQ(std::string("zorvane/").size() + deep.size() + 1, 1017u);
  const std::string longOk = deep + "/xxxxxx", longBad = deep + "/yyyyyyy";

  // Devices need root (and a system that lets root make them).
  bool devices = geteuid() == 0 && mknod((t + "/bdev").c_str(), S_IFBLK | 0644, makedev(7, 0)) == 0 &&
                 mknod((t + "/cdev").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
  if (!devices) {
    // The second mknod may be refused after the first has worked. A node left over would bring a
    // refusal whose row is skipped below, so both names are cleared.
    fs::remove(t + "/bdev");
    std::printf("devices are left out: not root, or mknod is refused\n");
  }

  const std::string kindFix =
      "remove it: the payload carries only files, directories and symbolic links; have zv install "
      "make it if the product needs it";
  const std::string bitsFix = "clear it (chmod u-s,g-s,o-t); if the product needs it, have zv install set it";
  // The rows build the tree and the expected text together. Their order is the order in which
  // mkinstaller reports: entries sorted by name, then the lines of the symlinks list. A new row
  // has to go where its name sorts, or the comparison of the whole text fails.
  struct Row {
    const char *name;
    std::function<void(const std::string &path)> make;  // nullptr: made above
    std::string line;  // the line after "mkinstaller: ", without the tree; "" when carried
    // Such a row counts only if both device nodes could be made.
    bool device = false;
  } rows[] = {
      {"allbits", [](const std::string &p) { writeFile(p, "x", 07755); },
       "/allbits: set-user-ID, set-group-ID and sticky bits (mode 7755): only the permission bits "
       "0777 are carried: " + bitsFix},
      {"bdev", nullptr, "/bdev: block device: " + kindFix, true},
      {"cdev", nullptr, "/cdev: character device: " + kindFix, true},
      {"empty", [](const std::string &p) { fs::create_directory(p); fs::permissions(p, fs::perms(0755)); },
       "/empty: empty directory: the payload has directories only as the parents of files: put a "
       "file in it (for example .keep) or remove it"},
      {"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "/fifo: FIFO: " + kindFix},
      {"ln", [](const std::string &p) { fs::create_symlink("zv", p); },
       "/ln: symbolic link: pack with -L to carry it in the symlinks list, or replace it with the file"},
      {"long-ok", [&](const std::string &) {
         // The argument is ignored here: the file goes to its long path below "long", and
         // "long-ok" is just the row's label.
         put(t, longOk, "1023", 0644);
         // Walks up from the deepest directory and stops before the tree itself, giving all five
         // directories 0755. Under another umask each of them could add a warning. The long-bad
         // file goes into the same directory and needs no second walk.
         for (fs::path d = fs::path(t) / deep; d != fs::path(t); d = d.parent_path()) fs::permissions(d, fs::perms(0755));
       }, ""},
      {"long-bad", [&](const std::string &) { put(t, longBad, "1024", 0644); },
       "/" + longBad + ": entry path of 1024 bytes with the prefix: kvap takes at most 1023: shorten "
       "its name or the names of the directories above it"},
      {"priv", [](const std::string &p) { put(p, "f", "x", 0644); fs::permissions(p, fs::perms(0700)); },
       "warning: /priv: mode 0700 will be 0777 less the installing user's umask (0755 under umask "
       "022) after the install: chmod 755 it, or have zv install set the mode it needs"},
      {"sgid", [](const std::string &p) { writeFile(p, "x", 02755); },
       "/sgid: set-group-ID bit (mode 2755): only the permission bits 0777 are carried: " + bitsFix},
      {"sock", makeSocket, "/sock: socket: " + kindFix},
      {"sparse", [](const std::string &p) { writeFile(p, ""); fs::resize_file(p, uint64_t{1} << 32); },
       "/sparse: file of 4 GiB or more (4294967296 bytes): the format's sizes are 32-bit: split it, "
       "or ship it outside the installer"},
      {"sparse-max", [](const std::string &p) { writeFile(p, ""); fs::resize_file(p, (uint64_t{1} << 32) - 1); },
       ""},
      {"sticky", [](const std::string &p) { writeFile(p, "x", 01644); },
       "/sticky: sticky bit (mode 1644): only the permission bits 0777 are carried: " + bitsFix},
      {"suid", [](const std::string &p) { writeFile(p, "x", 04755); },
       "/suid: set-user-ID bit (mode 4755): only the permission bits 0777 are carried: " + bitsFix},
      {"symlinks", [](const std::string &p) { writeFile(p, "zv|nodir/link\nno bar here\nzv|zv-link\n"); }, ""},
      {"zv", [](const std::string &p) { writeFile(p, "#!/bin/sh\n", 0644); },
       "/zv: not executable by its owner (mode 0644): the installer runs zv install: chmod u+x zv"},
      {"symlinks:1", nullptr,
       "/symlinks:1: line \"zv|nodir/link\": \"nodir\" is not a directory in the payload: the link "
       "would not be made: make the link in a directory of the payload"},
      {"symlinks:2", nullptr,
       "/symlinks:2: line \"no bar here\": no \"|\": the installer stops reading here, and the lines "
       "after it are lost: write it as target|path, or remove it"},
  };
  std::string want;
  int refusals = 0;
  for (const Row &row : rows) {
    // Rows without a maker are the devices, made above, and the two symlinks:N rows, which stand
    // for lines of a file that an earlier row writes.
    if (row.make) {
      row.make(t + "/" + row.name);
      // An ASSERT inside a maker leaves just that lambda, so the failure has to be asked for here
      // before the loop goes on with half a tree.
      if (HasFatalFailure()) return;
    }
    // An entry that can be carried must give no line at all, so long-ok, sparse-max and the
    // symlinks file itself add nothing to the expected text. They test the accepted side of each
    // limit.
    if (row.line.empty() || (row.device && !devices)) continue;
    bool warning = row.line.rfind("warning: ", 0) == 0;
    // The tree's path belongs after the word "warning: ", so its 9 characters are cut off and
    // written again in front: "warning: /priv: mode 0700" becomes "warning: TREE/priv: mode 0700".
    want += "mkinstaller: " + (warning ? "warning: " + t + row.line.substr(9) : t + row.line) + "\n";
    // A warning does not stop the packing and is left out of the total. With devices the total is
    // 15, without them 13.
    if (!warning) refusals++;
  }
  want += "mkinstaller: " + std::to_string(refusals) + " entries of " + t +
          " cannot be carried by an installer; nothing was written\n";
  // Set before the snapshot below, so this change is not taken for one made by mkinstaller.
  fs::permissions(t, fs::perms(0755));
  const std::string before = shape(t);

  RunResult r = mk({"-q", t, outDir + "/inst"});
  // A run ended by a signal has no exit code, so this stops the test with the raw status before
  // the code is read.
  ASSERT_TRUE(r.exited()) << "status " << r.status;
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, want);
  EXPECT_EQ(r.out, "");
  // The directory was empty before the run, so any name in it was left by mkinstaller.
  EXPECT_EQ(names(outDir), "") << "OUT or its temporary file was left";
  EXPECT_EQ(shape(t), before) << "the tree was changed";
}

// zv must be an executable regular file: each other thing in its place is
// named once, as what it is, with or without -L.
TEST(MkinstallerRefusal, ZvThatIsNotAProgram) {
  const std::string notRegular = ", not a regular file: the installer runs zv install: put the product's zv command itself there";
  struct Row {
    const char *what;
    std::vector<std::string> opts;
    std::function<void(const std::string &zv)> make;
    std::string line;  // after "mkinstaller: TREE/zv: "
  } rows[] = {
      {"missing", {}, [](const std::string &) {},
       "missing: the installer runs zv install: put the product's zv command at the top of the tree"},
      {"a directory", {}, [](const std::string &p) { put(p, "f", "x", 0755); fs::permissions(p, fs::perms(0755)); },
       "directory" + notRegular},
      {"a link", {}, [](const std::string &p) { fs::create_symlink("lib/f", p); }, "symbolic link" + notRegular},
      {"a link, with -L", {"-L"}, [](const std::string &p) { fs::create_symlink("lib/f", p); },
       "symbolic link" + notRegular},
      {"a FIFO", {}, [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0755), 0); }, "FIFO" + notRegular},
      {"executable by others only", {}, [](const std::string &p) { writeFile(p, "#!/bin/sh\n", 0655); },
       "not executable by its owner (mode 0655): the installer runs zv install: chmod u+x zv"},
  };
  // In the last row, mode 0655 gives execute permission to group and others but not to the owner.
  // To root the kernel grants execution if any of the three bits is set, so a refusal that also
  // holds for a test run as root has to come from the owner's bit itself.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    TempDir tmp;
    const std::string t = tmp / "tree";
    // The links in the rows point to this file. It exists and is executable, so they are refused
    // for being links and not for leading nowhere.
    put(t, "lib/f", "data", 0755);
    fs::permissions(t, fs::perms(0755));
    fs::permissions(t + "/lib", fs::perms(0755));
    row.make(t + "/zv");
    if (HasFatalFailure()) return;
    fs::create_directories(tmp / "out");
    std::vector<std::string> args = row.opts;
    // The options of the row stay in front, because mkinstaller refuses options that follow TREE
    // and OUT.
    args.insert(args.end(), {"-q", t, tmp / "out/inst"});
    RunResult r = mk(args);
    EXPECT_EQ(r.exitCode(), 1);
    // The total of 1 shows that a zv which is a link or a FIFO is reported once, as zv, and not a
    // second time by the general rule for its type. It also tests the singular "entry".
    EXPECT_EQ(r.err, "mkinstaller: " + t + "/zv: " + row.line + "\nmkinstaller: 1 entry of " + t +
                         " cannot be carried by an installer; nothing was written\n");
    EXPECT_EQ(names(tmp / "out"), "");
  }
}

// --- -L: links carried to the installed tree ---

// Links to a file, to a directory, relative with "..", in
// subdirectories, and a line of the tree's own list.
void linkedTree(const std::string &t) {
  // This tree is really installed by WithLTheInstallMakesThem, so it needs a zv that does the
  // copying; the marker script of smallTree would install nothing.
  put(t, "zv", productZv(), 0755);
  put(t, "bin/tool", "hello\n", 0750);
  put(t, "lib/deep/x", "abc", 0600);
  // The list has a line of its own, so that packing with -L must add to the file and cannot simply
  // write a new one.
  put(t, "symlinks", "../lib/deep/x|bin/x\n", 0644);
  link(t, "bin/rel", "../lib/deep/x");
  link(t, "lib/dl", "deep/x");
  // A link to a directory is carried as one link. Were it followed, the files below lib would
  // appear a second time under libl.
  link(t, "libl", "lib");
  link(t, "tooll", "bin/tool");
  for (const char *d : {"", "/bin", "/lib", "/lib/deep"}) fs::permissions(t + d, fs::perms(0755));
}

TEST(MkinstallerLinks, WithoutLEveryLinkIsNamed) {
  TempDir tmp;
  const std::string t = tmp / "tree";
  linkedTree(t);
  fs::create_directories(tmp / "out");
  RunResult r = mk({"-q", t, tmp / "out/inst"});
  EXPECT_EQ(r.exitCode(), 1);
  std::string want;
  // The links in the order of the walk, where "lib" and all below it come before "libl".
  for (const char *l : {"bin/rel", "lib/dl", "libl", "tooll"})
    want += "mkinstaller: " + t + "/" + l +
            ": symbolic link: pack with -L to carry it in the symlinks list, or replace it with the file\n";
  // This extra line sums up several links. With a single link, as in the refusal tests above, it
  // does not appear.
  want += "mkinstaller: 4 symbolic links: pack with -L to carry them in the symlinks list, or replace "
          "them with the files\n";
  want += "mkinstaller: 4 entries of " + t + " cannot be carried by an installer; nothing was written\n";
  EXPECT_EQ(r.err, want);
  EXPECT_EQ(names(tmp / "out"), "");
}

TEST(MkinstallerLinks, WithLTheInstallMakesThem) {
  TempDir tmp;
  const std::string t = tmp / "tree";
  linkedTree(t);
  const std::string inst = tmp / "inst";
  RunResult r = mk({"-q", "-L", t, inst});
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.err, "");

  // The list: the tree's own line first, then the carried ones in walk order.
  const std::string list = "../lib/deep/x|bin/x\n../lib/deep/x|bin/rel\ndeep/x|lib/dl\nlib|libl\nbin/tool|tooll\n";
  RunResult l = mk({"--list", inst});
  EXPECT_EQ(l.exitCode(), 0) << l.err;
  // The lines before the first "file " give the sizes of the packed objects, which change with the
  // build, so the exact comparison starts here.
  size_t files = l.out.find("file ");
  ASSERT_NE(files, std::string::npos) << l.out;
  EXPECT_EQ(l.out.substr(files),
            "file 0750          6 zorvane/bin/tool\n"
            "file 0600          3 zorvane/lib/deep/x\n"
            "file 0644 " + col10(list.size()) + " zorvane/symlinks\n"
            "file 0755 " + col10(productZv().size()) + " zorvane/zv\n"
            "symlink zorvane/bin/x -> ../lib/deep/x\n"
            "symlink zorvane/bin/rel -> ../lib/deep/x\n"
            "symlink zorvane/lib/dl -> deep/x\n"
            "symlink zorvane/libl -> lib\n"
            "symlink zorvane/tooll -> bin/tool\n");

  const std::string dest = tmp / "dest";
  RunResult in = installInto(tmp, inst, dest);
  ASSERT_EQ(in.exitCode(), 0) << in.err;
  const mode_t dm = madeDirMode();
  // The installed symlinks file is the extended list: the tree's own 20 bytes have grown to 80
  // with the four carried lines. Directories have the mode the umask gives, since the payload does
  // not carry theirs, and on Linux a link's own mode is 0777.
  Tree want = {
      {"bin", {'d', dm, ""}},
      {"bin/rel", {'l', 0777, "../lib/deep/x"}},
      {"bin/tool", {'f', 0750, "hello\n"}},
      {"bin/x", {'l', 0777, "../lib/deep/x"}},
      {"lib", {'d', dm, ""}},
      {"lib/deep", {'d', dm, ""}},
      {"lib/deep/x", {'f', 0600, "abc"}},
      {"lib/dl", {'l', 0777, "deep/x"}},
      {"libl", {'l', 0777, "lib"}},
      {"symlinks", {'f', 0644, list}},
      {"tooll", {'l', 0777, "bin/tool"}},
      {"zv", {'f', 0755, productZv()}},
  };
  EXPECT_EQ(text(zvtest::snapshot(dest)), text(want));
}

// --- --list, --check and --extract ---

class MkinstallerInspect : public ::testing::Test {
 protected:
  // Each test packs its own installer. A failed ASSERT here keeps the test body from running, so
  // the bodies may rely on image_ and rec_ belonging to a whole installer.
  void SetUp() override {
    tree_ = tmp_ / "tree";
    marker_ = tmp_ / "zv-was-run";
    smallTree(tree_, marker_);
    inst_ = tmp_ / "inst";
    RunResult r = mk({"-q", tree_, inst_});
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    image_ = readFile(inst_);
    rec_ = zvtest::readRecord(inst_);
  }

  // Writes `bytes` as the installer under test.
  std::string installerOf(const std::string &bytes, const char *name = "bad") {
    // With the default name each call replaces the file of the call before, so just one damaged
    // installer exists at a time.
    std::string p = tmp_ / name;
    writeFile(p, bytes, 0755);
    return p;
  }

  TempDir tmp_;
  std::string tree_, marker_, inst_, image_;
  zv_image_record rec_{};
};

TEST_F(MkinstallerInspect, ListShowsTheObjectsEntriesAndLinks) {
  // The same tree packed by mkkvap gives the unpacked length independently, so a wrong number from
  // mkinstaller is not compared with itself.
  const std::string archive = archiveOf(tmp_, tree_);
  const uint64_t kvapSize = fs::file_size(zvtest::binPath("kvap"));
  RunResult r = mk({"--list", inst_});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "object kvap.exe: " + std::to_string(rec_.kvap.size) + " bytes, " +
                       std::to_string(kvapSize) + " unpacked\n"
                       "object kvapball: " + std::to_string(rec_.kvapball.size) + " bytes, " +
                       std::to_string(archive.size()) + " unpacked\n"
                       "index of kvapball: 1 block, " + std::to_string(rec_.indexSize) + " bytes\n"
                       "file 0750          6 zorvane/bin/tool\n"
                       "file 0600          3 zorvane/lib/deep/x\n"
                       "file 0644         13 zorvane/symlinks\n"
                       "file 0755 " + col10(readFile(tree_ + "/zv").size()) + " zorvane/zv\n"
                       "symlink zorvane/bin/zv -> ../zv\n");
  // The objects lie where the record says, the payload's index and then
  // the end record ending the file.
  EXPECT_EQ(rec_.kvapball.offset + rec_.kvapball.size, rec_.indexOffset);
  // Nothing may follow the end record: it is found from the end of the file, and with one byte
  // appended the installer is refused as damaged.
  EXPECT_EQ(rec_.indexOffset + rec_.indexSize + sizeof(zv_image_end), image_.size());
  // One block is listed above, so the index is its header and 4 bytes more.
  EXPECT_EQ(rec_.indexSize, ZV_IMAGE_INDEX_HEADER + 4);
  // Not an equality: the payload has to start on a page boundary, so there may be padding after
  // the unpacker.
  EXPECT_LE(rec_.kvap.offset + rec_.kvap.size, rec_.kvapball.offset);
}

TEST_F(MkinstallerInspect, CheckSaysOk) {
  // Both objects count: the unpacker program and the payload archive. The 4 entries are the files
  // bin/tool, lib/deep/x, symlinks and zv; the link named in the list is not an entry of the
  // archive.
  const uint64_t unpacked = fs::file_size(zvtest::binPath("kvap")) + archiveOf(tmp_, tree_).size();
  RunResult r = mk({"--check", inst_});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "mkinstaller: " + inst_ + ": ok (" + std::to_string(image_.size()) +
                       " bytes, 4 entries, " + std::to_string(unpacked) + " bytes unpacked)\n");
}

TEST_F(MkinstallerInspect, ExtractGivesTheTreeAndRunsNothing) {
  const mode_t dm = madeDirMode();
  Tree want = {{"zorvane", {'d', dm, ""}}};
  // What must appear is the source tree below zorvane/, files with their own modes and directories
  // with those of the umask. The source has no bin/zv, so the comparison also proves that
  // extracting does not make the links of the symlinks list.
  for (const auto &[path, n] : zvtest::snapshot(tree_))
    want["zorvane/" + path] = n.type == 'd' ? NodeInfo{'d', dm, ""} : n;
  struct Row {
    const char *what;
    std::function<void(const std::string &dir)> before;
    Tree kept;  // what was there and stays
  } rows[] = {
      {"DIR missing", nullptr, {}},
      {"DIR empty", [](const std::string &d) { fs::create_directory(d); }, {}},
      {"DIR holding another file",
       [](const std::string &d) { put(d, "other", "kept\n", 0640); }, {{"other", {'f', 0640, "kept\n"}}}},
  };
  int i = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // A directory of its own for each row, as extracted files left by one would be found by the
    // next.
    std::string dir = tmp_ / ("x" + std::to_string(i++));
    if (row.before) row.before(dir);
    RunResult r = mk({"--extract", inst_, dir});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    Tree all = want;
    // insert does not replace an entry that is already there, so a kept file must not bear the
    // name of an extracted one.
    all.insert(row.kept.begin(), row.kept.end());
    EXPECT_EQ(text(zvtest::snapshot(dir)), text(all));
    EXPECT_FALSE(fs::exists(marker_)) << "--extract ran zv";
  }
}

// Cut in the program's header, in its section table, between the program
// and the objects, and in each object: named as incomplete, by the
// program's own end or by the recorded length, and nothing is made.
TEST_F(MkinstallerInspect, CutInstallersAreIncomplete) {
  Elf64_Ehdr eh;
  ASSERT_GE(image_.size(), sizeof eh);
  // Copied and not cast, because a string's bytes need not be aligned for the header's 64-bit
  // fields.
  memcpy(&eh, image_.data(), sizeof eh);
  // The end of the program by its own header. Each section header takes 64 bytes, so 30 of them
  // starting at 10000 end at 11920. The count is widened first so that the product is computed in
  // 64 bits.
  const uint64_t tableEnd = eh.e_shoff + uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr);
  // The last cut of the program and the first cut of the objects must be different places, or the
  // two messages could not be told apart.
  ASSERT_LT(tableEnd, rec_.kvap.offset);
  const size_t recAt = zvtest::recordOffset(image_);
  const uint64_t size = image_.size();
  const uint64_t end = size - sizeof(zv_image_end);
  // One of two messages, divided exactly at tableEnd: a file of tableEnd - 1 bytes ends inside the
  // program, one of tableEnd bytes holds the whole program and lacks its end.
  auto inProgram = [](uint64_t n) { return " is incomplete (" + std::to_string(n) + " bytes: it ends inside the program): fetch it again"; };
  // This message gives just the length found. The full length is written in the end record, which
  // is what the cut has taken away.
  auto ofLength = [&](uint64_t n) {
    return " is incomplete (" + std::to_string(n) + " bytes; its end is missing): fetch it again";
  };
  struct Row {
    const char *what;
    uint64_t cut;
    std::string msg;
  } rows[] = {
      {"inside the ELF header", 10, inProgram(10)},
      {"after the ELF header", sizeof eh, inProgram(sizeof eh)},
      {"inside the record", recAt + 20, inProgram(recAt + 20)},
      {"one byte short of the section table's end", tableEnd - 1, inProgram(tableEnd - 1)},
      {"after the section table", tableEnd, ofLength(tableEnd)},
      {"at the unpacker's start", rec_.kvap.offset, ofLength(rec_.kvap.offset)},
      {"inside the unpacker", rec_.kvap.offset + rec_.kvap.size / 2, ofLength(rec_.kvap.offset + rec_.kvap.size / 2)},
      {"inside the payload", rec_.kvapball.offset + 10, ofLength(rec_.kvapball.offset + 10)},
      {"at the end record", end, ofLength(end)},
      {"one byte short", size - 1, ofLength(size - 1)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.what) + ", cut at " + std::to_string(row.cut));
    // The first row.cut bytes are kept. All three commands then read the same file, so they must
    // agree on the message.
    const std::string p = installerOf(image_.substr(0, row.cut), "cut");
    const std::string dir = tmp_ / "x";
    for (const char *cmd : {"--list", "--check", "--extract"}) {
      SCOPED_TRACE(cmd);
      std::vector<std::string> args{cmd, p};
      if (std::string(cmd) == "--extract") args.push_back(dir);
      RunResult r = mk(args);
      ASSERT_TRUE(r.exited()) << "status " << r.status;
      EXPECT_EQ(r.exitCode(), 1);
      EXPECT_EQ(r.err, "mkinstaller: " + p + row.msg + "\n");
      EXPECT_EQ(r.out, "");
      // A damaged file has to be recognised before the target is made. The rows share one
      // directory name, so a directory made by any of them would also fail those after it.
      EXPECT_FALSE(fs::exists(dir));
    }
  }
}

// Damaged objects, an edited record, and files that are no installer:
// each named in one line, status 1. A reason zlib words is matched as any
// text in its place.
TEST_F(MkinstallerInspect, DamagedAndForeignFilesAreRefused) {
  const uint64_t size = image_.size();
  const std::string S = std::to_string(size);
  const auto &k = rec_.kvap;
  const auto &b = rec_.kvapball;
  // One bit for each command, joined in a row to say which commands must refuse the file: kList |
  // kCheck is 3, and kAll is 1 + 2 + 4. Damage to the unpacker is tried with --check alone, damage
  // to the payload with all three.
  constexpr int kList = 1, kCheck = 2, kExtract = 4, kAll = 7;
  const std::string anyReason = "\\([^\n]+\\)";
  auto lit = zvtest::regexLiteral;

  // A payload that is whole as gzip but not an archive, and one with bytes
  // after the archive's end.
  const std::string notArchive = tmp_ / "not-archive";
  // Valid gzip with the wrong content gets past the decompression and its checksum, so the refusal
  // has to come from the archive reader.
  writeFile(tmp_ / "junk.gz", gzip("this is not an archive\n"));
  zvtest::makeImageWithBall(tmp_, tree_, notArchive, tmp_ / "junk.gz");
  const std::string trailing = tmp_ / "trailing";
  // Exactly 4 bytes are added before compressing, the number the message must give.
  writeFile(tmp_ / "trailing.gz", gzip(archiveOf(tmp_, tree_) + "junk"));
  zvtest::makeImageWithBall(tmp_, tree_, trailing, tmp_ / "trailing.gz");
  // The helpers above may fail inside themselves; without this the rows would test installers that
  // were not made.
  if (HasFatalFailure()) return;

  // In the rows on the payload's trailer, size - 8 and size - 4 are the two 32-bit fields that end
  // a gzip stream: first the CRC, then the unpacked length. The flip hits the lowest byte of each,
  // hence "incorrect data check" for one and "incorrect length check" for the other.
  struct Row {
    const char *what;
    std::function<std::string()> make;  // returns the path to inspect
    int cmds;
    std::string msg;     // regex of what follows "mkinstaller: PATH"
    // True when the damage shows only while the payload is being unpacked. --extract has then
    // written to the directory already and must say that it leaves what it wrote.
    bool payload;        // --extract has begun: it adds where the rest is
    std::string whole = "";  // instead: the whole of stderr, a regex, DIR as "@D"
  } rows[] = {
      {"a byte of the unpacker's deflate data", [&] { return installerOf(flipped(image_, k.offset + k.size / 2)); },
       kCheck, lit(" is damaged: its unpacker does not unpack ") + anyReason + lit(": fetch it again"), false},
      {"the unpacker's CRC", [&] { return installerOf(flipped(image_, k.offset + k.size - 8)); }, kCheck,
       lit(" is damaged: its unpacker does not unpack (incorrect data check): fetch it again"), false},
      {"a byte of the payload's deflate data", [&] { return installerOf(flipped(image_, b.offset + b.size / 2, 0x10)); },
       kAll, lit(" is damaged: its payload does not unpack ") + anyReason + lit(": fetch it again"), true},
      {"the payload's CRC", [&] { return installerOf(flipped(image_, b.offset + b.size - 8)); }, kAll,
       lit(" is damaged: its payload does not unpack (incorrect data check): fetch it again"), true},
      {"the payload's length in its trailer", [&] { return installerOf(flipped(image_, b.offset + b.size - 4)); }, kAll,
       lit(" is damaged: its payload does not unpack (incorrect length check): fetch it again"), true},
      {"a payload that is not an archive", [&] { return notArchive; }, kList | kCheck,
       lit(" is damaged: its payload archive is refused (Version mismatch [this is no]<>[KVAP vm1.4]): fetch it again"),
       false},
      // Not damage to --extract: the reader's own refusal, then where.
      {"a payload that is not an archive", [&] { return notArchive; }, kExtract, "", true,
       lit("Version mismatch [this is no]<>[KVAP vm1.4]\nmkinstaller: the payload was not unpacked whole into @D\n")},
      {"bytes after the payload archive", [&] { return trailing; }, kList | kCheck,
       lit(" is damaged: 4 bytes follow its payload archive: fetch it again"), false},
      // The record of a layout that holds the file's length itself.
      {"fileLength one more", [&] { return installerOf(patched(image_, offsetof(zv_image_record, fileLength), size + 1)); },
       kAll, lit(" is incomplete (" + S + " of " + std::to_string(size + 1) + " bytes): fetch it again"), false},
      {"fileLength one less", [&] { return installerOf(patched(image_, offsetof(zv_image_record, fileLength), size - 1)); },
       kAll, lit(" is damaged (" + S + " bytes where " + std::to_string(size - 1) + " were written): fetch it again"), false},
      {"the end record's length one more",
       [&] { return installerOf(patched(image_, size - sizeof(zv_image_end) + offsetof(zv_image_end, fileLength) - zvtest::recordOffset(image_), size + 1)); },
       kAll, lit(" is incomplete (" + S + " bytes; its end is missing): fetch it again"), false},
      {"the end record's payload size beyond it",
       [&] { return installerOf(patched(image_, size - sizeof(zv_image_end) + offsetof(zv_image_end, kvapballSize) - zvtest::recordOffset(image_), b.size + 1)); },
       kAll, lit(" is damaged (its table of contents is wrong): fetch it again"), false},
      {"one byte appended", [&] { return installerOf(image_ + "x"); }, kAll,
       lit(" is damaged (" + std::to_string(size + 1) + " bytes where " + S + " were written): fetch it again"), false},
      {"fileLength 0", [&] { return installerOf(patched(image_, offsetof(zv_image_record, fileLength), 0)); }, kAll,
       lit(" is an installer stub, not an installer: it carries no product"), false},
      {"payload off its page",
       [&] { return installerOf(patched(image_, offsetof(zv_image_record, kvapball) + offsetof(zv_image_object, offset), b.offset + 1)); },
       kAll, lit(" is damaged (its table of contents is wrong): fetch it again"), false},
      {"another record version", [&] { return installerOf(flipped(image_, zvtest::recordOffset(image_) + 14)); }, kAll,
       lit(" is not an installer made by this mkinstaller (its record is of another version)"), false},
      {"a copy of /bin/true", [&] { return installerOf(readFile("/bin/true")); }, kAll,
       lit(" is not an installer made by mkinstaller (no record of its objects)"), false},
      {"an empty file", [&] { return installerOf(""); }, kAll, lit(" is not an installer (no program header)"), false},
      {"a shell script", [&] { return installerOf("#!/bin/sh\necho hello\n"); }, kAll,
       lit(" is not an installer (no program header)"), false},
      {"a directory", [&] { fs::create_directories(tmp_ / "adir"); return tmp_ / "adir"; }, kAll,
       lit(": not a regular file"), false},
      {"the stub itself", [&] { return zvtest::binPath("installer-stub"); }, kAll,
       lit(" is an installer stub, not an installer: it carries no product"), false},
      {"a missing file", [&] { return tmp_ / "nothing"; }, kAll, lit(": No such file or directory"), false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // Called once for each row, so the commands see the same file. The maker runs here and not in
    // the table, because installerOf reuses one name and later rows would have overwritten earlier
    // ones.
    const std::string p = row.make();
    for (int c : {kList, kCheck, kExtract}) {
      if (!(row.cmds & c)) continue;
      const std::string cmd = c == kList ? "--list" : c == kCheck ? "--check" : "--extract";
      SCOPED_TRACE(cmd);
      const std::string dir = tmp_ / "x";
      // An earlier --extract may have left files here, and the check below that nothing was made
      // would find them.
      fs::remove_all(dir);
      std::vector<std::string> args{cmd, p};
      if (c == kExtract) args.push_back(dir);
      RunResult r = mk(args);
      ASSERT_TRUE(r.exited()) << "status " << r.status;
      EXPECT_EQ(r.exitCode(), 1);
      // The path and the directory are quoted as literals, since a dot in a temporary name would
      // otherwise match any character. The row's message is a regex already and goes in as it is.
      std::string re = "mkinstaller: " + lit(p) + row.msg +
                       (c == kExtract && row.payload ? lit("; what was unpacked before is left in " + dir) : "") + "\n";
      if (!row.whole.empty()) {
        re = row.whole;
        // The pattern holds the placeholder once, so a single replacement is enough.
        re.replace(re.find("@D"), 2, lit(dir));
      }
      EXPECT_TRUE(zvtest::matchesWhole(r.err, re))
          << "stderr: " << r.err << "pattern: " << re;
      // When the file is refused before unpacking begins, the directory must not exist at all.
      if (c == kExtract && !row.payload) {
        EXPECT_FALSE(fs::exists(dir));
      }
    }
    EXPECT_FALSE(fs::exists(marker_));
  }
}

// A name the payload would write is taken: kvap's rules decide, its
// message comes first, and what was there is left as it was.
TEST_F(MkinstallerInspect, ExtractOverWhatIsThere) {
  const std::string tool = "zorvane/bin/tool";
  // The first two rows differ in size: "HELLO\n" has the 6 bytes of the packed file and "good
  // bye\n" has 9, and each case has its own message. The link to an outside file of 6 bytes must
  // end like the first. Content equal to the packed file is no conflict, so the last row succeeds.
  struct Row {
    const char *what;
    std::function<void(const std::string &dir)> before;
    int status;
    std::string err;  // with DIR for "@"
  } rows[] = {
      {"same size, other bytes", [&](const std::string &d) { put(d, tool, "HELLO\n", 0644); }, 1,
       "zorvane/bin/tool already exists.\nmkinstaller: the payload was not unpacked whole into @\n"},
      {"another size", [&](const std::string &d) { put(d, tool, "good bye\n", 0644); }, 1,
       "../kvap:802: zorvane/bin/tool: File exists\nmkinstaller: the payload was not unpacked whole into @\n"},
      {"a link to a file outside", [&](const std::string &d) {
         put(tmp_.path(), "outside/file", "HELLO\n", 0644);
         link(d, tool, tmp_ / "outside/file");
       }, 1, "zorvane/bin/tool already exists.\nmkinstaller: the payload was not unpacked whole into @\n"},
      {"a link in place of a directory", [&](const std::string &d) {
         fs::create_directories(tmp_ / "outside");
         // The link stands for a directory on the way to the file. Following it would put tool
         // into the outside directory, so the extraction must refuse the path.
         link(d, "zorvane/bin", tmp_ / "outside");
       }, 1, "zorvane/bin/tool: symbolic link in path refused\nmkinstaller: the payload was not unpacked whole into @\n"},
      {"the same bytes", [&](const std::string &d) { put(d, tool, "hello\n", 0750); }, 0, ""},
  };
  int i = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir = tmp_ / ("x" + std::to_string(i++));
    // Two rows make this directory, and the later one must not find the earlier one's file in it.
    fs::remove_all(tmp_ / "outside");
    row.before(dir);
    const Tree was = zvtest::snapshot(dir);
    const Tree outside = zvtest::snapshot(tmp_ / "outside");
    RunResult r = mk({"--extract", inst_, dir});
    EXPECT_EQ(r.exitCode(), row.status);
    std::string err = row.err;
    if (size_t at = err.find('@'); at != std::string::npos) err.replace(at, 1, dir);
    EXPECT_EQ(r.err, err);
    Tree now = zvtest::snapshot(dir);
    // Just the entries from before are compared, one by one, because a failed run may have added
    // others. An entry that has vanished is created empty by now[path] and shows as a difference
    // instead of ending the test.
    for (const auto &[path, n] : was) EXPECT_EQ(text(Tree{{path, now[path]}}), text(Tree{{path, n}}));
    // Compared apart from the tree, because a file written through the link would leave the link
    // itself unchanged.
    EXPECT_EQ(text(zvtest::snapshot(tmp_ / "outside")), text(outside));
    if (row.status == 0) {
      EXPECT_EQ(now["zorvane/zv"].data, readFile(tree_ + "/zv"));
    }
    EXPECT_FALSE(fs::exists(marker_));
  }
}

// --- Where TREE and OUT may be ---

TEST(MkinstallerPlaces, OutInsideTheTreeAndMissingPlaces) {
  TempDir tmp;
  const std::string t = tmp / "tree", d = tmp.path();
  smallTree(t, tmp / "marker");
  fs::create_symlink(t, tmp / "tlink");
  writeFile(tmp / "afile", "x");
  fs::create_directories(tmp / "odir");
  // Both names appear as given on the command line and not resolved, so the rows with links expect
  // tlink in the message although the check must have followed it. The one change is a trailing
  // slash of TREE, which is dropped.
  auto inside = [](const std::string &out, const std::string &tree) {
    return "mkinstaller: " + out + " lies inside the tree " + tree +
           ", which would then carry it: write the installer elsewhere\n";
  };
  struct Row {
    const char *what;
    std::string tree, out, err;
  } rows[] = {
      {"OUT at the tree's top", t, t + "/inst", inside(t + "/inst", t)},
      {"OUT below it", t, t + "/lib/deep/inst", inside(t + "/lib/deep/inst", t)},
      {"TREE with a trailing slash", t + "/", t + "/inst", inside(t + "/inst", t)},
      {"OUT through a link to the tree", t, d + "/tlink/inst", inside(d + "/tlink/inst", t)},
      {"TREE through a link", d + "/tlink", t + "/bin/inst", inside(t + "/bin/inst", d + "/tlink")},
      {"OUT in a missing directory", t, d + "/nodir/inst",
       "mkinstaller: " + d + "/nodir: No such file or directory (the directory of " + d + "/nodir/inst)\n"},
      {"OUT an existing directory", t, d + "/odir",
       "mkinstaller: " + d + "/odir is a directory: name the installer file to write\n"},
      {"TREE missing", d + "/nosuch", d + "/inst", "mkinstaller: " + d + "/nosuch: No such file or directory\n"},
      {"TREE a file", d + "/afile", d + "/inst", "mkinstaller: " + d + "/afile: not a directory\n"},
  };
  const Tree tree = zvtest::snapshot(t);
  // Taken after the helper files are made, so the list holds afile, odir, tlink and tree. An
  // installer written to d + "/inst", or a marker left by zv, would add a name.
  const std::string top = names(d);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    RunResult r = mk({"-q", row.tree, row.out});
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(text(zvtest::snapshot(t)), text(tree)) << "something was written into the tree";
    EXPECT_EQ(names(d), top);
    EXPECT_EQ(names(d + "/odir"), "");
  }
}

// --- Options ---

// --help names every option and form with its meaning, on standard
// output, status 0.
TEST(MkinstallerOptions, HelpNamesEveryOption) {
  for (const char *form : {"--help", "-h"}) {
    SCOPED_TRACE(form);
    RunResult r = mk({form});
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.err, "");
    // The help must open with the usage text less its last 42 bytes. The number is tied to that
    // text, so a change to the end of the usage has to be followed here.
    EXPECT_EQ(r.out.compare(0, kUsage.size() - 42, kUsage, 0, kUsage.size() - 42), 0) << r.out;
    for (const char *opt : {"-H", "-L", "-1 .. -9", "-j N", "-q", "--stub FILE", "--kvap FILE", "--depfile FILE",
                            "--", "--list INSTALLER", "--check INSTALLER", "--extract INSTALLER DIR",
                            "--help, -h", "--version"}) {
      SCOPED_TRACE(opt);
      // The newline and two spaces before and the space after make this the option's own entry:
      // "--" alone must not be found at the start of "--stub FILE".
      size_t at = r.out.find(std::string("\n  ") + opt + " ");
      ASSERT_NE(at, std::string::npos) << r.out;
      // The match starts at the newline, so the entry begins 3 characters later. With a match at
      // 100 and the next newline at 140, the line is the 37 characters from 103 on.
      std::string line = r.out.substr(at + 3, r.out.find('\n', at + 1) - at - 3);
      // More than 10 characters beyond the option itself must be there, so an option listed
      // without an explanation fails.
      EXPECT_GT(line.size(), strlen(opt) + 10) << "no meaning: " << line;
    }
  }
}

// --help and --version on a full disk say so with status 1; a reader that
// takes one byte and leaves ends them quietly with status 0, as a listing.
TEST(MkinstallerOptions, HelpAndVersionOnAFullDiskOrAShortReader) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full cannot be written";
  for (const char *form : {"--help", "--version"}) {
    SCOPED_TRACE(form);
    // The program and the option arrive as $0 and $1, so a path with spaces needs no quoting in
    // the script. exec puts mkinstaller in the shell's place, and the status is its own.
    RunResult full = zvtest::run({"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", zvtest::mkinstaller(), form});
    EXPECT_EQ(full.exitCode(), 1);
    EXPECT_EQ(full.err, "mkinstaller: standard output: No space left on device\n");
    // The reader is gone before the text is written.
    RunResult gone = zvtest::run({"/bin/sh", "-c", "exec 3>&1; (sleep 0.3; \"$0\" \"$1\"; echo \"status $?\" >&3) | true",
                                  zvtest::mkinstaller(), form});
    // The status comes through descriptor 3, a copy of the shell's first standard output, because
    // the pipe leads to true. A tool killed by SIGPIPE would give 141 here (128 + 13).
    EXPECT_EQ(gone.out, "status 0\n");
    EXPECT_EQ(gone.err, "");
  }
}

TEST(MkinstallerOptions, UsageErrors) {
  TempDir tmp;
  const std::string t = tmp / "tree", o = tmp / "inst";
  smallTree(t, tmp / "marker");
  // A missing value is reported like an empty one, with "" in the message. The whole word must be
  // a plain number: " 5", "+5" and "4x", which strtol would read as 5, 5 and 4, are each refused.
  auto jLine = [](const std::string &v) {
    return "mkinstaller: -j takes a number of threads from 1 to 256, not \"" + v + "\"\n";
  };
  // Every mistake names itself before the usage.
  auto says = [](const std::string &what) { return "mkinstaller: " + what + "\n" + kUsage; };
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string err;
  } rows[] = {
      {{"-j", "0", t, o}, 1, jLine("0") + kUsage},
      {{"-j", "x", t, o}, 1, jLine("x") + kUsage},
      {{"-j", "257", t, o}, 1, jLine("257") + kUsage},
      {{"-j", "-1", t, o}, 1, jLine("-1") + kUsage},
      {{"-j", "4x", t, o}, 1, jLine("4x") + kUsage},
      {{"-j", " 5", t, o}, 1, jLine(" 5") + kUsage},
      {{"-j", "+5", t, o}, 1, jLine("+5") + kUsage},
      {{"-j0", t, o}, 1, jLine("0") + kUsage},
      {{"-j", "", t, o}, 1, jLine("") + kUsage},
      {{t, o, "-j"}, 1, says("-j after the operands: options come before TREE and OUT")},
      {{t, o, "-L"}, 1, says("-L after the operands: options come before TREE and OUT")},
      {{"-q", t, "-9", o}, 1, says("-9 after the operands: options come before TREE and OUT")},
      {{"-j"}, 1, jLine("") + kUsage},
      {{"--version", "x"}, 1, says("--version takes no argument")},
      {{"-z", t, o}, 1, says("unknown option -z")},
      {{"-0", t, o}, 1, says("unknown option -0")},
      {{"--level=9", t, o}, 1, says("unknown option --level=9")},
      {{"--stub"}, 1, says("--stub needs a FILE")},
      {{"--stub", "", t, o}, 1, says("--stub needs a FILE, not an empty name")},
      {{"--kvap"}, 1, says("--kvap needs a FILE")},
      {{"--depfile"}, 1, says("--depfile needs a FILE")},
      {{"-L", "--check", o}, 1, says("--check comes alone, without the packing options")},
      {{}, 1, says("TREE and OUT missing: name the product tree and the installer to write")},
      {{t}, 1, says("only one operand (" + t + "): name the product tree, then the installer file to write")},
      {{t, o, o}, 1, says("3 operands: packing takes two, TREE and OUT")},
      {{"", o}, 1, says("TREE and OUT must not be empty")},
      {{t, ""}, 1, says("TREE and OUT must not be empty")},
      {{"--list"}, 1, says("--list takes an INSTALLER: none given")},
      {{"--list", o, o}, 1, says("--list takes one argument, not 2 (options come only with packing)")},
      {{"--check"}, 1, says("--check takes an INSTALLER: none given")},
      {{"--extract", o}, 1, says("--extract takes an INSTALLER and a DIR: DIR missing")},
      {{"--extract", o, o, o}, 1, says("--extract takes two arguments, not 3 (options come only with packing)")},
  };
  for (const Row &row : rows) {
    std::string shown;
    // Each argument is quoted in the trace, so that the rows with an empty operand can be
    // recognised.
    for (const std::string &a : row.args) shown += " '" + a + "'";
    SCOPED_TRACE("mkinstaller" + shown);
    RunOptions in;
    // A relative name taken for OUT by mistake would be written into the temporary directory and
    // not into the source or build tree.
    in.cwd = tmp.path();
    RunResult r = mk(row.args, in);
    EXPECT_EQ(r.exitCode(), row.status);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(o));
  }
  // The edges that are accepted.
  for (const char *j : {"1", "256", "-j7"}) {
    SCOPED_TRACE(std::string("-j ") + j);
    // "-j7" goes in as one word with its value attached, the plain numbers as two words.
    RunResult r = j[0] == '-' ? mk({"-q", j, t, o}) : mk({"-q", "-j", j, t, o});
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(mk({"--check", o}).exitCode(), 0);
    // Removed so that the next value has to write the installer itself and cannot pass on the one
    // before.
    fs::remove(o);
  }
}

TEST(MkinstallerOptions, VersionIsTheToolsVersion) {
  RunResult k = zvtest::run({zvtest::binPath("kvap"), "--version"});
  ASSERT_EQ(k.exitCode(), 0);
  ASSERT_EQ(k.out.rfind("kvap ", 0), 0u) << k.out;
  // What is left after "kvap " includes the newline, so it can be compared with the whole output
  // below. The size check then makes sure there is more than that newline.
  const std::string version = k.out.substr(5);
  ASSERT_GT(version.size(), 1u);
  RunResult r = mk({"--version"});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.out, "mkinstaller " + version);
  EXPECT_EQ(r.err, "");
}

TEST(MkinstallerOptions, LevelsOneAndNineBothInstall) {
  TempDir tmp;
  const std::string t = tmp / "tree";
  put(t, "zv", productZv(), 0755);
  // Words from a small vocabulary: level 1 and level 9 compress it
  // differently.
  std::mt19937 gen(5);
  // The fixed seed gives the same sequence with every standard library, so the data and the
  // comparison of sizes do not vary. The words have at most 8 bytes, so the text ends no more than
  // 7 bytes past 1 MiB.
  const char *words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta ", "theta\n"};
  std::string data;
  while (data.size() < (1u << 20)) data += words[gen() % 8];
  put(t, "share/words", data, 0644);
  fs::permissions(t, fs::perms(0755));
  fs::permissions(t + "/share", fs::perms(0755));
  uint64_t sizes[2];
  int i = 0;
  for (const char *level : {"-1", "-9"}) {
    SCOPED_TRACE(level);
    const std::string inst = tmp / (std::string("inst") + level);
    RunResult r = mk({"-q", level, t, inst});
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    // The array has one place for each of the two levels; a further level in the list needs a
    // larger array.
    sizes[i++] = fs::file_size(inst);
    const std::string dest = tmp / (std::string("dest") + level);
    RunResult in = installInto(tmp, inst, dest);
    ASSERT_EQ(in.exitCode(), 0) << in.err;
    EXPECT_EQ(readFile(dest + "/share/words"), data);
    EXPECT_EQ(readFile(dest + "/zv"), productZv());
  }
  // Strict, because equal sizes would mean that the level did not reach the compressor.
  EXPECT_GT(sizes[0], sizes[1]) << "-1 should make the larger installer";
}

// --- The installed tools, with no compiler anywhere on PATH ---

class MkinstallerInstalled : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cmake_ = which("cmake");
    // Without cmake the pointers stay null. That is harmless because SetUp then skips each test
    // before its body uses prefix_.
    if (cmake_.empty()) return;
    // Made once for all tests of the suite, as installing is slow, and held by pointer so that
    // TearDownTestSuite can remove the directory when the suite ends.
    suite_ = new TempDir();
    prefix_ = new std::string(*suite_ / "prefix");
    // The result is kept and checked in SetUp, so each test that depends on a failed installation
    // reports its output.
    installed_ = zvtest::run({cmake_, "--install", zvtest::buildDir(), "--prefix", *prefix_});
  }
  static void TearDownTestSuite() {
    delete prefix_;
    delete suite_;
    prefix_ = nullptr;
    suite_ = nullptr;
  }
  void SetUp() override {
    if (cmake_.empty()) GTEST_SKIP() << "cmake is not on PATH: the installed tools cannot be made";
    ASSERT_EQ(installed_.exitCode(), 0) << installed_.out << installed_.err;
  }

  // A program of the system's PATH, or "".
  static std::string which(const std::string &name) {
    // The directories are fixed and the caller's PATH is not read, so the answer does not depend
    // on the shell that started the tests.
    for (const char *d : {"/usr/local/bin", "/usr/bin", "/bin"}) {
      std::string p = std::string(d) + "/" + name;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
  }

  static std::string cmake_;
  static TempDir *suite_;
  static std::string *prefix_;
  static RunResult installed_;
};

std::string MkinstallerInstalled::cmake_;
TempDir *MkinstallerInstalled::suite_ = nullptr;
std::string *MkinstallerInstalled::prefix_ = nullptr;
RunResult MkinstallerInstalled::installed_;

TEST_F(MkinstallerInstalled, PacksAndInstallsWithoutACompiler) {
  TempDir tmp;
  // Only what the product's zv and the installer use.
  const std::string bin = tmp / "bin";
  fs::create_directories(bin);
  for (const char *p : {"sh", "cat", "ls", "mkdir", "cp"}) {
    std::string at = which(p);
    // A missing program stops the test here, with its name, and not later as an unclear failure of
    // the installer.
    ASSERT_NE(at, "") << p;
    fs::create_symlink(at, bin + "/" + p);
  }
  RunOptions env;
  // Nothing is inherited, so no compiler can be reached through a variable such as CC, and PATH
  // holds just the five links made above.
  env.clearEnv = true;
  env.setEnv["PATH"] = bin;
  // command -v fails for each name that is not found, so the closing ":" sets the status to 0 and
  // the output alone decides: one printed path means that a build tool is reachable.
  RunResult none = zvtest::run(
      {bin + "/sh", "-c", "for c in cc c++ gcc g++ clang ld as cmake make; do command -v $c; done; :"}, env);
  ASSERT_EQ(none.exitCode(), 0);
  ASSERT_EQ(none.out, "") << "a build tool is reachable";

  const std::string t = tmp / "tree";
  put(t, "zv", productZv(), 0755);
  put(t, "lib/data", "some data\n", 0640);
  put(t, "doc/README", "read me\n", 0644);
  for (const char *d : {"", "/lib", "/doc"}) fs::permissions(t + d, fs::perms(0755));
  const std::string inst = tmp / "inst";
  // Neither --stub nor --kvap is given, so the installed mkinstaller has to find both by itself.
  RunResult r = zvtest::run({*prefix_ + "/bin/mkinstaller", "-q", t, inst}, env);
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  RunResult c = zvtest::run({*prefix_ + "/bin/mkinstaller", "--check", inst}, env);
  EXPECT_EQ(c.exitCode(), 0) << c.err;

  const std::string dest = tmp / "dest";
  // env carries its own PATH, which installInto leaves alone, so the installation too runs with
  // just these programs.
  RunResult in = installInto(tmp, inst, dest, env);
  ASSERT_EQ(in.exitCode(), 0) << in.err;
  const mode_t dm = madeDirMode();
  Tree want = {
      {"doc", {'d', dm, ""}},
      {"doc/README", {'f', 0644, "read me\n"}},
      {"lib", {'d', dm, ""}},
      {"lib/data", {'f', 0640, "some data\n"}},
      {"zv", {'f', 0755, productZv()}},
  };
  EXPECT_EQ(text(zvtest::snapshot(dest)), text(want));
}

TEST_F(MkinstallerInstalled, ManualPages) {
  const std::string man = which("man");
  for (const char *page : {"kvap", "mkkvap", "mkinstaller", "installer"}) {
    SCOPED_TRACE(page);
    const std::string p = *prefix_ + "/share/man/man1/" + page + ".1";
    ASSERT_TRUE(fs::is_regular_file(p));
    // Without man the loop still checks that every page was installed; the skip comes after the
    // loop, so a missing page fails first.
    if (man.empty()) continue;
    RunOptions o;
    o.clearEnv = true;
    // A cleared environment with a fixed width and cat as pager keeps the user's settings out of
    // the output and stops man from waiting for a key.
    o.setEnv = {{"PATH", zvtest::kSysPath}, {"MANPAGER", "cat"}, {"PAGER", "cat"}, {"MANWIDTH", "80"}};
    RunResult r = zvtest::run({man, "-l", p}, o);
    EXPECT_EQ(r.exitCode(), 0);
    EXPECT_EQ(r.err, "");
    std::string upper;
    for (const char *c = page; *c; c++) upper += static_cast<char>(toupper(*c));
    // The page must start with its title in capitals, for example "KVAP(1)".
    EXPECT_EQ(r.out.rfind(upper + "(1)", 0), 0u) << r.out.substr(0, 200);
    EXPECT_NE(r.out.find("\nNAME\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nSYNOPSIS\n"), std::string::npos);
  }
  if (man.empty()) GTEST_SKIP() << "man is not installed: the pages exist, their rendering is not checked";
}

// --- OUT replaced only by a whole installer ---

TEST(MkinstallerOutput, OldOutKeptUnlessTheNewOneIsWhole) {
  // Each row runs over an existing OUT. Success must put a whole installer in its place, and every
  // failure must leave the old 18 bytes and no temporary file.
  struct Row {
    const char *what;
    std::function<void(const std::string &tree)> spoil;  // nullptr: a good tree
    // With the trap the signal is ignored, which lasts across exec, so the write itself fails with
    // "File too large". Without it SIGXFSZ is delivered, and the tool must still end with the same
    // message and status.
    std::string shell;    // a shell prefix run before mkinstaller
    bool asNobody;        // the packing user cannot read root's 0000 file
    int status;
    std::string err;      // "@T" the tree, "@O" OUT
  } rows[] = {
      {"a good tree", nullptr, "", false, 0, ""},
      {"a refused tree", [](const std::string &t) { link(t, "lib/ln", "x"); }, "", false, 1,
       "mkinstaller: @T/lib/ln: symbolic link: pack with -L to carry it in the symlinks list, or "
       "replace it with the file\nmkinstaller: 1 entry of @T cannot be carried by an installer; "
       "nothing was written\n"},
      {"an unreadable file", [](const std::string &t) { put(t, "lib/secret", "s", 0000); }, "", true, 1,
       "mkinstaller: @T/lib/secret: not readable: Permission denied: make it readable by the user "
       "who packs the tree (chmod u+r)\nmkinstaller: 1 entry of @T cannot be carried by an "
       "installer; nothing was written\n"},
      {"a write refused by the file size limit", nullptr, "trap '' XFSZ; ulimit -f 64;", false, 1,
       "mkinstaller: @O: File too large\n"},
      // The limit's signal at its default, as a login shell leaves it: a
      // failure like any other, the temporary file removed.
      {"the file size limit's signal", nullptr, "ulimit -f 64;", false, 1, "mkinstaller: @O: File too large\n"},
  };
  // GTEST_SKIP leaves the test at once, so the reason is kept until the rows after this one have
  // run.
  std::string nobodySkipped;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    TempDir tmp;
    const std::string t = tmp / "tree", outDir = tmp / "out", out = outDir + "/inst";
    std::string prog = zvtest::mkinstaller();
    put(t, "zv", "#!/bin/sh\n", 0755);
    put(t, "lib/data", std::string(100000, 'd'), 0644);
    fs::permissions(t, fs::perms(0755));
    fs::permissions(t + "/lib", fs::perms(0755));
    if (row.spoil) row.spoil(t);
    fs::create_directories(outDir);
    writeFile(out, "the old installer\n", 0755);
    // Root can read a file of mode 0000, so the refusal would not happen. As an ordinary user the
    // row runs directly, without any of this.
    if (row.asNobody && geteuid() == 0) {
      // Nobody must reach the tree and write beside OUT.
      fs::permissions(tmp.path(), fs::perms(0755));
      // The directory must belong to nobody as well as the file. Otherwise OUT would survive just
      // because its directory cannot be written, and not because the tree was refused.
      ASSERT_EQ(chown(outDir.c_str(), 65534, 65534), 0);
      ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
      // and the program: the build's may lie below a private directory.
      fs::create_directories(tmp / "bin");
      // All three are copied side by side, because packing needs the stub and the unpacker besides
      // mkinstaller itself.
      for (const char *p : {"mkinstaller", "installer-stub", "kvap"})
        fs::copy_file(zvtest::binPath(p), tmp / (std::string("bin/") + p));
      prog = tmp / "bin/mkinstaller";
      nobodySkipped = zvtest::whyNotAsNobody(prog);
      if (!nobodySkipped.empty()) continue;
    }
    std::vector<std::string> argv{prog, "-q", t, out};
    // The word "sh" becomes $0, so "$@" is the program and its arguments unchanged. exec keeps the
    // limit and the signal setting and makes the status that of mkinstaller, not of a shell around
    // it.
    if (!row.shell.empty()) argv.insert(argv.begin(), {"/bin/sh", "-c", row.shell + " exec \"$@\"", "sh"});
    RunResult r;
    if (row.asNobody && geteuid() == 0) {
      // The change of user happens in a child, since it could not be undone here and the later
      // rows need the original user. The child can hand back one string, so it carries the status,
      // a newline and then stderr.
      zvtest::ChildResult c = zvtest::runInChild([&]() -> std::string {
        if (!zvtest::dropToNobody()) return "cannot become nobody";
        RunResult in = zvtest::run(argv);
        return std::to_string(in.status) + "\n" + in.err;
      });
      ASSERT_EQ(c.status, 0) << c.err;
      // The message "cannot become nobody" has no newline, so it stops here and does not reach
      // stoi.
      ASSERT_NE(c.report.find('\n'), std::string::npos) << c.report;
      // The number is the raw wait status and not the exit code: an exit with 1 comes as
      // "256\nmkinstaller: ..." and is taken apart by r like that of a direct run.
      r.status = std::stoi(c.report.substr(0, c.report.find('\n')));
      r.err = c.report.substr(c.report.find('\n') + 1);
    } else {
      r = zvtest::run(argv);
    }
    std::string err = row.err;
    // Replaces every occurrence, as the refusal messages name the tree twice. The loop ends
    // because the inserted path does not itself contain the placeholder.
    for (size_t at; (at = err.find("@T")) != std::string::npos;) err.replace(at, 2, t);
    for (size_t at; (at = err.find("@O")) != std::string::npos;) err.replace(at, 2, out);
    EXPECT_TRUE(r.exited()) << "mkinstaller was killed by signal " << WTERMSIG(r.status);
    EXPECT_EQ(r.exitCode(), row.status);
    EXPECT_EQ(r.err, err);
    // Holds for every row: OUT is there under its name, and nothing else is.
    EXPECT_EQ(names(outDir), "inst\n") << "a temporary file was left beside OUT";
    if (row.status == 0) {
      RunResult c = mk({"--check", out});
      EXPECT_EQ(c.exitCode(), 0) << c.err;
      struct stat st;
      ASSERT_EQ(stat(out.c_str(), &st), 0);
      // A new installer gets 0777 less the umask, whatever mode the replaced file had. The old OUT
      // was made with 0755, so under a umask other than 022 this shows that its mode was not taken
      // over.
      EXPECT_EQ(st.st_mode & 07777, 0777 & ~currentUmask());
    } else {
      EXPECT_EQ(readFile(out), "the old installer\n");
    }
  }
  if (!nobodySkipped.empty()) GTEST_SKIP() << "the row as nobody: " << nobodySkipped;
}

}  // namespace
