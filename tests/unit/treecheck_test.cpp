// The payload tree check: every kind of problem with its exact texts, the
// carried link lines, the link list read the way the installer reads it,
// and the sizes of the unpacked tree.
#include "tools/treecheck.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/support.h"
#include "tools/kvapwrite.h"

namespace {

// The fix texts, as a user reads them.
const std::string kLinkFix = "pack with -L to carry it in the symlinks list, or replace it with the file";
const std::string kDirFix = "put a file in it (for example .keep) or remove it";
const std::string kModeFix = "chmod 755 it, or have zv install set the mode it needs";
// Shared by the three special mode bits on files. On directories those bits only lead to a mode
// warning.
const std::string kBitsFix = "clear it (chmod u-s,g-s,o-t); if the product needs it, have zv install set it";
const std::string kKindFix =
    "remove it: the payload carries only files, directories and symbolic links; have zv install make "
    "it if the product needs it";
const std::string kReadFix = "make it readable by the user who packs the tree (chmod u+r)";
const std::string kDirReadFix = "make it readable and searchable by the user who packs the tree (chmod u+rx)";
const std::string kLongFix = "shorten its name or the names of the directories above it";
const std::string kBigFix = "split it, or ship it outside the installer";
const std::string kLineFix = "write it as target|path, or remove it";
// Serves two different reasons: an absolute path and a path with ".." as one of its components.
const std::string kRelFix = "write the path relative to the top of the tree, without \"..\"";
const std::string kInPayloadFix = "make the link in a directory of the payload";
// For a directory with no entries at all. The next text is for one that has entries but no file
// anywhere below it; the row OnlyLinksAndEmptyDirs expects one of each, for d/sub and for d.
const std::string kEmpty = "empty directory: the payload has directories only as the parents of files";
const std::string kNoFiles =
    "no files below it, only symbolic links or empty directories: the payload has directories only "
    "as the parents of files";

// The mode is passed as the four octal digits that the message shows. The example in the text is
// 0777 with the bits of 022 removed, which is 0755.
std::string modeWarning(const char *mode) {
  return std::string("mode ") + mode + " will be 0777 less the installing user's umask (0755 under umask 022) after the install";
}

// Mirrors the fields of payload::Problem in the same order. A row that leaves out the last field
// expects a refusal, not a warning.
struct Want {
  std::string path, reason, fix;
  bool warning = false;
};

// One problem a line, so that a failure shows the lists side by side.
std::string listed(const std::vector<payload::Problem> &ps) {
  std::string s;
  for (const payload::Problem &p : ps)
    s += p.path + " | " + p.reason + " | " + p.fix + (p.warning ? " | warning" : "") + "\n";
  return s;
}
// Converts to Problem first, so that expected and found lists go through the same formatting and
// can differ only in content.
std::string listed(const std::vector<Want> &ws) {
  std::vector<payload::Problem> ps;
  for (const Want &w : ws) ps.push_back({w.path, w.reason, w.fix, w.warning});
  return listed(ps);
}

// A tree under the test's directory, every mode set explicitly so that the
// umask does not matter.
class Tree {
 public:
  explicit Tree(const zvtest::TempDir &tmp) : root_(tmp / "t") {
    // Searchable by the unprivileged user the check runs as under root.
    EXPECT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    // The empty name stands for the root itself, so this creates the top directory with mode 0755;
    // root_ is already set by then.
    dir("");
  }
  const std::string &root() const { return root_; }
  // The empty name gives the root without a trailing slash, which lets dir and chmodTo work on the
  // top as well.
  std::string at(const std::string &rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  // A failed ASSERT here leaves this method, not the test that called it. A caller that must stop
  // has to ask HasFatalFailure, as the parameterised test does.
  void dir(const std::string &rel, mode_t mode = 0755) const {
    ASSERT_EQ(mkdir(at(rel).c_str(), 0700), 0) << rel;
    ASSERT_EQ(chmod(at(rel).c_str(), mode), 0) << rel;
  }
  // The data is written while the mode is 0600 and the final mode is set afterwards, so a file
  // that ends up with mode 0000 can still be filled.
  void file(const std::string &rel, const std::string &data = "x", mode_t mode = 0644) const {
    zvtest::writeFile(at(rel), data, 0600);
    ASSERT_EQ(chmod(at(rel).c_str(), mode), 0) << rel;
  }
  // The target is stored as given and need not exist, so dangling links and odd target texts can
  // be made.
  void link(const std::string &target, const std::string &rel) const {
    ASSERT_EQ(symlink(target.c_str(), at(rel).c_str()), 0) << rel;
  }
  // Extending an empty file with ftruncate sets its size without writing data, so files around 4
  // GiB take next to no disk space. O_EXCL makes a name used twice fail.
  void sparse(const std::string &rel, off_t size) const {
    int fd = open(at(rel).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
  }
  // For modes that would get in the way of building the tree: a directory is filled first and
  // loses its permissions last.
  void chmodTo(const std::string &rel, mode_t mode) const { ASSERT_EQ(chmod(at(rel).c_str(), mode), 0); }
  // The smallest tree that passes: zv and one file below a directory.
  void clean() const {
    file("zv", "#!/bin/sh\n", 0755);
    dir("lib");
    file("lib/f", "data");
  }

 private:
  std::string root_;
};

// The report crosses a pipe from the unprivileged child as length-prefixed
// fields.
void put(std::string &s, const std::string &field) { s += std::to_string(field.size()) + ":" + field; }
// Reads one field from the front of s: "3:a:b1:x" gives "a:b" and leaves "1:x". The length says
// where a field ends, so a field may hold colons, newlines and NUL bytes. With no colon, or fewer
// bytes than announced, it returns false and leaves s as it was.
bool take(std::string_view &s, std::string *field) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  size_t n = std::stoul(std::string(s.substr(0, colon)));
  if (s.size() < colon + 1 + n) return false;
  *field = std::string(s.substr(colon + 1, n));
  // s moves on only after the field has been copied out.
  s.remove_prefix(colon + 1 + n);
  return true;
}

// Writes the fields in the order in which decode reads them, so a change to one needs the same
// change in the other. Each list is preceded by its length, and numbers travel as decimal text.
std::string encode(bool ok, const std::string &err, const payload::TreeReport &r, const std::vector<std::string> &paths) {
  std::string s;
  put(s, ok ? "1" : "0");
  put(s, err);
  put(s, std::to_string(r.problems.size()));
  for (const payload::Problem &p : r.problems) {
    put(s, p.path);
    put(s, p.reason);
    put(s, p.fix);
    put(s, p.warning ? "1" : "0");
  }
  put(s, r.linkLines);
  put(s, r.list);
  // These eight numbers carry no labels: their order here has to match the order of the pointers
  // in decode.
  for (uint64_t n : {r.blocks, r.inodes, r.bytes, r.files, r.dirs, r.links, r.topDev, r.topIno})
    put(s, std::to_string(n));
  put(s, std::to_string(r.entries.devs.size()));
  for (uint64_t d : r.entries.devs) put(s, std::to_string(d));
  put(s, std::to_string(r.entries.ids.size()));
  for (const treewalk::EntryIds::Id &id : r.entries.ids) {
    put(s, std::to_string(id.ino));
    put(s, std::to_string(id.rest));
  }
  put(s, std::to_string(paths.size()));
  for (const std::string &p : paths) put(s, p);
  return s;
}

// The inverse of encode. Each count sizes its vector, whose elements are then filled in place,
// with f as scratch space for numbers and flags. On false the outputs may be partly filled, so the
// caller must not rely on them.
bool decode(std::string_view s, bool *ok, std::string *err, payload::TreeReport *r, std::vector<std::string> *paths) {
  std::string f;
  if (!take(s, &f)) return false;
  *ok = f == "1";
  if (!take(s, err) || !take(s, &f)) return false;
  r->problems.resize(std::stoul(f));
  for (payload::Problem &p : r->problems) {
    if (!take(s, &p.path) || !take(s, &p.reason) || !take(s, &p.fix) || !take(s, &f)) return false;
    p.warning = f == "1";
  }
  if (!take(s, &r->linkLines)) return false;
  if (!take(s, &r->list)) return false;
  // Same order as the list of values in encode; swapping two would give a wrong report without an
  // error here.
  for (uint64_t *n : {&r->blocks, &r->inodes, &r->bytes, &r->files, &r->dirs, &r->links, &r->topDev, &r->topIno}) {
    if (!take(s, &f)) return false;
    *n = std::stoull(f);
  }
  if (!take(s, &f)) return false;
  r->entries.devs.resize(std::stoul(f));
  for (uint64_t &d : r->entries.devs) {
    if (!take(s, &f)) return false;
    d = std::stoull(f);
  }
  if (!take(s, &f)) return false;
  r->entries.ids.resize(std::stoul(f));
  for (treewalk::EntryIds::Id &id : r->entries.ids) {
    if (!take(s, &f)) return false;
    id.ino = std::stoull(f);
    if (!take(s, &f)) return false;
    id.rest = std::stoull(f);
  }
  if (!take(s, &f)) return false;
  paths->resize(std::stoul(f));
  for (std::string &p : *paths)
    if (!take(s, &p)) return false;
  // Bytes left over mean that the two sides disagree about the fields, so they count as a failure.
  return s.empty();
}

// Used as user ID and as group ID when the child gives up root.
constexpr uid_t kNobody = 65534;

// Under root the check runs as nobody where nobody reaches the test's
// directory; below a private directory (a TMPDIR there) it runs as root
// without the capabilities that pass over permission bits, so the owner's
// bits count, as for an ordinary user who made the tree.

// Leaves the process its user but takes CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH away; false when the kernel refuses.
bool dropPermissionOverride() {
  // Version 3 of the interface splits the capability sets over two 32-bit halves, hence the array
  // of two below. The pid 0 means the calling process.
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  // The present sets are read first so that the other capabilities stay as they are.
  if (syscall(SYS_capget, &head, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    // Both capabilities have numbers below 32, so their bits are in the first half.
    data[0].effective &= ~(1u << cap);
    // Taking the bit out of the permitted set too keeps the process from simply raising it again.
    data[0].permitted &= ~(1u << cap);
    data[0].inheritable &= ~(1u << cap);
  }
  return syscall(SYS_capset, &head, data) == 0;
}

// Runs the check as the tests' user, or, under root (which reads any
// file), in a child that has become an unprivileged user, so that
// permission bits mean the same in every run. The paths the check hands
// out go to *paths, when given.
bool check(const std::string &tree, const std::string &prefix, bool carry, payload::TreeReport *r,
           std::string *err, std::vector<std::string> *paths = nullptr) {
  // Collects the paths in either branch, so that *paths is replaced as a whole at the end.
  std::vector<std::string> seen;
  payload::PathFn onPath;
  // The view is copied into a string here, so nothing depends on how long the checker keeps its
  // buffer. Without paths the callback stays empty.
  if (paths) onPath = [&seen](std::string_view p) { seen.emplace_back(p); };
  if (geteuid() != 0) {
    bool ok = payload::checkPayloadTree(tree, prefix, carry, onPath, r, err);
    if (paths) *paths = seen;
    return ok;
  }
  // Memory written by the child after fork is not seen by the parent, so the report has to come
  // back through a pipe.
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // When nobody cannot reach the tree, the child stays root and drops the two capabilities.
    // Otherwise groups and group ID go before the user ID, because after setuid the process would
    // no longer be allowed to change them.
    if (!zvtest::whyNotAsNobody(tree).empty()) {
      if (!dropPermissionOverride()) _exit(3);
    } else if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      _exit(3);
    }
    payload::TreeReport mine;
    std::string why;
    bool ok = payload::checkPayloadTree(tree, prefix, carry, onPath, &mine, &why);
    std::string out = encode(ok, why, mine, seen);
    // write may accept only part of the data, since a report can be far larger than the pipe
    // holds; the loop continues from where the last call stopped.
    for (size_t done = 0; done < out.size();) {
      ssize_t w = write(fds[1], out.data() + done, out.size() - done);
      if (w <= 0) _exit(4);
      done += static_cast<size_t>(w);
    }
    // _exit skips exit handlers and the unwinding of the test framework, which belong to the
    // parent.
    _exit(0);
  }
  // The parent has to close its own copy of the write end, or the read loop below would never see
  // the end of the data.
  close(fds[1]);
  std::string got;
  char buf[65536];
  // The pipe is drained before waitpid. A child blocked on a full pipe would not exit, and the two
  // would wait for each other; the test with a 16 MiB list sends a report of that size.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  // Status 3 means that the child could not give up its privileges, 4 that writing the report
  // failed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "check child status " << status;
  bool ok = false;
  EXPECT_TRUE(decode(got, &ok, err, r, &seen)) << "report from the child";
  if (paths) *paths = seen;
  return ok;
}

// Success of the check only means that the tree could be walked. Refusals and warnings are in the
// report, so trees full of problems pass this expectation too.
payload::TreeReport checked(const Tree &t, bool carry = false, const std::string &prefix = "zorvane/") {
  payload::TreeReport r;
  std::string err;
  EXPECT_TRUE(check(t.root(), prefix, carry, &r, &err)) << err;
  return r;
}

// The value expected from payload::refused: warnings alone do not refuse a tree, and a single
// problem that is not a warning does.
bool anyRefusal(const std::vector<Want> &ws) {
  for (const Want &w : ws)
    if (!w.warning) return true;
  return false;
}

// The device rows need root to make the nodes; mknod may still be
// refused inside a container.
bool makeNode(const std::string &path, mode_t kind, dev_t dev) {
  // Without root the answer is false at once and no node is made.
  if (geteuid() != 0) return false;
  return mknod(path.c_str(), kind | 0644, dev) == 0;
}

using zvtest::makeSocket;

// A directory path of four 250-byte names below `top`, and its length.
std::string deep(const std::string &top) {
  std::string p = top;
  // Each round adds a slash and 250 bytes, so "e-deep" grows from 6 to 6 + 4 * 251 = 1010 bytes. A
  // single name of 250 bytes stays below the usual limit of 255.
  for (char c : {'w', 'x', 'y', 'z'}) p.append("/").append(250, c);
  return p;
}
// Creates the path that deep returns, one level at a time, because mkdir needs the parent to
// exist. It also creates top itself.
void makeDeep(const Tree &t, const std::string &top) {
  std::string p = top;
  t.dir(p);
  for (char c : {'w', 'x', 'y', 'z'}) {
    p.append("/").append(250, c);
    t.dir(p);
  }
}

TEST(TreeCheck, OneOfEachKindInWalkOrder) {
  zvtest::TempDir tmp;
  Tree t(tmp);
  // The group write bit on the top directory makes the very first problem, reported with an empty
  // path.
  t.chmodTo("", 0775);
  t.link("zv", "a-link");
  t.dir("b-empty");
  t.file("c-suid", "s", 04755);
  ASSERT_EQ(mkfifo(t.at("d-fifo").c_str(), 0644), 0);
  makeSocket(t.at("d-sock"));
  makeDeep(t, "e-deep");
  std::string longFile = deep("e-deep") + "/fffff";  // 1016 bytes, 1024 with "zorvane/"
  t.file(longFile);
  t.sparse("f-big", 4294967296LL);
  // The directory gets its file while it is still open. Mode 0111 then allows passing through but
  // not listing.
  t.dir("g-locked");
  t.file("g-locked/in");
  t.chmodTo("g-locked", 0111);
  t.file("h-secret", "s", 0000);
  t.dir("i-open", 0775);
  t.file("i-open/in");
  // Device nodes only where they can be made (the rows below say when not).
  bool devices = makeNode(t.at("j-blk"), S_IFBLK, makedev(7, 0)) && makeNode(t.at("j-chr"), S_IFCHR, makedev(1, 3));
  t.file("symlinks", "t|/abs\n");

  // The leading letters of the names fix the walk order. One entry can cause two problems, as
  // g-locked does with its mode and its unreadable listing.
  std::vector<Want> want = {
      {"", modeWarning("0775"), kModeFix, true},
      {"a-link", "symbolic link", kLinkFix},
      {"b-empty", kEmpty, kDirFix},
      {"c-suid", "set-user-ID bit (mode 4755): only the permission bits 0777 are carried", kBitsFix},
      {"d-fifo", "FIFO", kKindFix},
      {"d-sock", "socket", kKindFix},
      {longFile, "entry path of 1024 bytes with the prefix: kvap takes at most 1023", kLongFix},
      {"f-big", "file of 4 GiB or more (4294967296 bytes): the format's sizes are 32-bit", kBigFix},
      {"g-locked", modeWarning("0111"), kModeFix, true},
      {"g-locked", "directory not readable: Permission denied", kDirReadFix},
      {"h-secret", "not readable: Permission denied", kReadFix},
      {"i-open", modeWarning("0775"), kModeFix, true},
  };
  // The j names follow i-open in the walk, so their rows have to be added at this point, before
  // the ones below.
  if (devices) {
    want.push_back({"j-blk", "block device", kKindFix});
    want.push_back({"j-chr", "character device", kKindFix});
  }
  // This tree has no zv. That problem and those of the list's lines come after all problems found
  // during the walk, whatever their names.
  want.push_back({"zv", "missing: the installer runs zv install", "put the product's zv command at the top of the tree"});
  want.push_back({"symlinks:1", "line \"t|/abs\": absolute path: the link would be made outside the installed tree",
                  kRelFix});

  payload::TreeReport r = checked(t);
  EXPECT_EQ(listed(r.problems), listed(want));
  EXPECT_TRUE(payload::refused(r));
}

// One row of the parameterised test. make is a plain function pointer, so its lambda cannot
// capture anything; long names it needs are constants at namespace scope. The last four fields
// have defaults that fit a tree checked without carrying links.
struct Kind {
  const char *name;
  void (*make)(const Tree &t);
  std::vector<Want> want;
  bool carry = false;
  std::string links = "";  // the carried lines
  std::string prefix = "zorvane/";
  bool device = false;  // needs mknod
};

// The test framework finds this function by the type of the parameter and prints the row's name
// instead of its raw bytes.
void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }

class TreeCheckKind : public ::testing::TestWithParam<Kind> {};

// Each kind alone in an otherwise clean tree.
TEST_P(TreeCheckKind, Alone) {
  const Kind &k = GetParam();
  zvtest::TempDir tmp;
  Tree t(tmp);
  t.clean();
  if (k.device && geteuid() != 0) GTEST_SKIP() << "device nodes need root";
  k.make(t);
  // An ASSERT that failed inside make has only ended that lambda or helper. Without this line the
  // check would run on a half-built tree.
  if (HasFatalFailure()) return;
  if (k.device) {
    struct stat st;
    // The result of makeNode does not get out of make, so the test looks for the node itself. A
    // refused mknod skips the row instead of failing it.
    if (lstat(t.at("dev").c_str(), &st) != 0) GTEST_SKIP() << "mknod refused here";
  }
  payload::TreeReport r = checked(t, k.carry, k.prefix);
  // The whole list is compared, so a further problem in the clean part of the tree would fail the
  // row as well.
  EXPECT_EQ(listed(r.problems), listed(k.want));
  EXPECT_EQ(payload::refused(r), anyRefusal(k.want));
  EXPECT_EQ(r.linkLines, k.links);
}

// One byte over the longest target accepted, which is 1023.
const std::string kLongTarget(1024, 't');
// 4 + 4 * 251 bytes: the deepest directory holds a file, so links can go there.
const std::string kDeepLib = deep("lib");
// The path starts with 3 bytes and grows to 3 + 4 * 251 = 1007. The file in it makes 1009, or 1017
// with the prefix zorvane/, so it passes the limit of 1023 for entries and saves the directories
// from being reported as empty.
void makeDeepLib(const Tree &t) {
  std::string p = "lib";
  for (char c : {'w', 'x', 'y', 'z'}) {
    p.append("/").append(250, c);
    t.dir(p);
  }
  t.file(p + "/f");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TreeCheckKind,
    ::testing::Values(
        Kind{"Clean", [](const Tree &) {}, {}},
        Kind{"Link", [](const Tree &t) { t.link("../zv", "lib/l"); }, {{"lib/l", "symbolic link", kLinkFix}}},
        Kind{"LinkCarried", [](const Tree &t) { t.link("../zv", "lib/l"); }, {}, true, "../zv|lib/l\n"},
        Kind{"EmptyDir", [](const Tree &t) { t.dir("e"); }, {{"e", kEmpty, kDirFix}}},
        // Carried links leave their directory without entries: refused, and
        // the link lines in it are not named a second time.
        Kind{"OnlyLinksAndEmptyDirs",
             [](const Tree &t) {
               // Neither the carried link nor the empty subdirectory counts as a file, so d is
               // reported as well as d/sub. The link line is still produced.
               t.dir("d");
               t.link("x", "d/l");
               t.dir("d/sub");
             },
             {{"d", kNoFiles, kDirFix}, {"d/sub", kEmpty, kDirFix}},
             true,
             "x|d/l\n"},
        // Without -L the link is content (and refused itself).
        Kind{"OnlyLinkNotCarried",
             [](const Tree &t) {
               t.dir("d");
               t.link("x", "d/l");
             },
             {{"d/l", "symbolic link", kLinkFix}}},
        Kind{"SetUserId", [](const Tree &t) { t.file("s", "x", 04755); },
             {{"s", "set-user-ID bit (mode 4755): only the permission bits 0777 are carried", kBitsFix}}},
        Kind{"SetGroupId", [](const Tree &t) { t.file("s", "x", 02755); },
             {{"s", "set-group-ID bit (mode 2755): only the permission bits 0777 are carried", kBitsFix}}},
        Kind{"Sticky", [](const Tree &t) { t.file("s", "x", 01644); },
             {{"s", "sticky bit (mode 1644): only the permission bits 0777 are carried", kBitsFix}}},
        Kind{"AllThreeBits", [](const Tree &t) { t.file("s", "x", 07755); },
             {{"s", "set-user-ID, set-group-ID and sticky bits (mode 7755): only the permission bits 0777 are carried",
               kBitsFix}}},
        Kind{"Fifo", [](const Tree &t) { ASSERT_EQ(mkfifo(t.at("lib/p").c_str(), 0644), 0); },
             {{"lib/p", "FIFO", kKindFix}}},
        Kind{"Socket", [](const Tree &t) { makeSocket(t.at("lib/s")); }, {{"lib/s", "socket", kKindFix}}},
        Kind{"BlockDevice", [](const Tree &t) { makeNode(t.at("dev"), S_IFBLK, makedev(7, 0)); },
             {{"dev", "block device", kKindFix}}, false, "", "zorvane/", true},
        Kind{"CharDevice", [](const Tree &t) { makeNode(t.at("dev"), S_IFCHR, makedev(1, 3)); },
             {{"dev", "character device", kKindFix}}, false, "", "zorvane/", true},
        // "lib/f" is 5 bytes: with 1018 bytes in front, 1023 passes.
        Kind{"LongestEntryPath", [](const Tree &) {}, {}, false, "", std::string(1018, 'p')},
        Kind{"EntryPathTooLong", [](const Tree &) {},
             {{"lib/f", "entry path of 1024 bytes with the prefix: kvap takes at most 1023", kLongFix}},
             false, "", std::string(1019, 'p')},
        Kind{"LongestTarget", [](const Tree &t) { t.link(std::string(1023, 't'), "lib/l"); }, {}, true,
             std::string(1023, 't') + "|lib/l\n"},
        Kind{"TargetTooLong", [](const Tree &t) { t.link(kLongTarget, "lib/l"); },
             {{"lib/l", "link target of 1024 bytes: kvap takes 1 to 1023",
               "shorten the target, or replace the link with the file"}},
             true},
        Kind{"NewlineInTarget", [](const Tree &t) { t.link("a\nb", "lib/l"); },
             {{"lib/l", "link target holds a newline: the symlinks list has one link a line",
               "replace the link with the file, or point it at a name without a newline"}},
             true},
        Kind{"BarInTarget", [](const Tree &t) { t.link("a|b", "lib/l"); },
             {{"lib/l", "link target holds \"|\": the symlinks list splits each line at its first \"|\"",
               "replace the link with the file, or point it at a name without \"|\""}},
             true},
        // Only the first "|" splits: one in the name is fine.
        Kind{"BarInName", [](const Tree &t) { t.link("f", "lib/a|b"); }, {}, true, "f|lib/a|b\n"},
        Kind{"NewlineInName", [](const Tree &t) { t.link("f", "lib/a\nb"); },
             {{"lib/a\\x0ab", "name holds a newline: the symlinks list has one link a line",
               "rename it without the newline"}},
             true},
        Kind{"CarriageReturnEndsName", [](const Tree &t) { t.link("f", "lib/a\r"); },
             {{"lib/a\\x0d", "name ends in a carriage return: the installer drops it from the end of a line",
               "rename it without the carriage return"}},
             true},
        // 1022 + "|" + 1023 = 2046 bytes before the newline: one piece.
        Kind{"LongestLinkLine",
             [](const Tree &t) {
               // The link's path is 1007 + 1 + 15 = 1023 bytes. It gets no complaint about its
               // length although the prefix would take it over 1023: that limit is for entries,
               // and a carried link becomes a line.
               makeDeepLib(t);
               t.link(std::string(1022, 't'), kDeepLib + "/" + std::string(15, 'n'));
             },
             {}, true, std::string(1022, 't') + "|" + kDeepLib + "/" + std::string(15, 'n') + "\n"},
        Kind{"LinkLineTooLong",
             [](const Tree &t) {
               // One more byte of target than in the row before: 1023 + 1 + 1023 = 2047, one over
               // the limit. The line is refused and no link line is expected.
               makeDeepLib(t);
               t.link(std::string(1023, 't'), kDeepLib + "/" + std::string(15, 'n'));
             },
             {{kDeepLib + "/" + std::string(15, 'n'),
               "symlinks line of 2047 bytes: the installer reads at most 2046 bytes and the newline at once, and the rest as a line of its own",
               "shorten the target or the name"}},
             true},
        Kind{"LargestFile", [](const Tree &t) { t.sparse("big", 4294967295LL); }, {}},
        Kind{"FileTooLarge", [](const Tree &t) { t.sparse("big", 4294967296LL); },
             {{"big", "file of 4 GiB or more (4294967296 bytes): the format's sizes are 32-bit", kBigFix}}},
        Kind{"UnreadableFile", [](const Tree &t) { t.file("lib/secret", "s", 0000); },
             {{"lib/secret", "not readable: Permission denied", kReadFix}}},
        Kind{"UnreadableDir",
             [](const Tree &t) {
               t.dir("locked");
               t.file("locked/f");
               t.chmodTo("locked", 0111);
             },
             {{"locked", modeWarning("0111"), kModeFix, true},
              {"locked", "directory not readable: Permission denied", kDirReadFix}}},
        Kind{"UnsearchableDir",
             [](const Tree &t) {
               // Mode 0444 lets the names be listed but not the entries examined, so the expected
               // text speaks of searching and not of reading.
               t.dir("closed");
               t.file("closed/f");
               t.chmodTo("closed", 0444);
             },
             {{"closed", modeWarning("0444"), kModeFix, true},
              {"closed", "directory not searchable: Permission denied", kDirReadFix}}},
        Kind{"UnreadableTop", [](const Tree &t) { t.chmodTo("", 0111); },
             {{"", modeWarning("0111"), kModeFix, true},
              {"", "directory not readable: Permission denied", kDirReadFix}}},
        Kind{"ZvMissing", [](const Tree &t) { ASSERT_EQ(unlink(t.at("zv").c_str()), 0); },
             {{"zv", "missing: the installer runs zv install", "put the product's zv command at the top of the tree"}}},
        Kind{"ZvNotExecutable", [](const Tree &t) { t.chmodTo("zv", 0655); },
             {{"zv", "not executable by its owner (mode 0655): the installer runs zv install", "chmod u+x zv"}}},
        Kind{"ZvDirectory",
             [](const Tree &t) {
               // The executable inside the directory does not count: the top-level name itself has
               // to be a regular file.
               ASSERT_EQ(unlink(t.at("zv").c_str()), 0);
               t.dir("zv");
               t.file("zv/zv", "x", 0755);
             },
             {{"zv", "directory, not a regular file: the installer runs zv install",
               "put the product's zv command itself there"}}},
        // Even carried, zv stays a refusal and no line.
        Kind{"ZvLink",
             [](const Tree &t) {
               // The link leads to a proper executable, so this row shows that the kind of the
               // entry itself decides, not what it points to.
               ASSERT_EQ(unlink(t.at("zv").c_str()), 0);
               t.file("lib/zv", "x", 0755);
               t.link("lib/zv", "zv");
             },
             {{"zv", "symbolic link, not a regular file: the installer runs zv install",
               "put the product's zv command itself there"}},
             true},
        Kind{"ListDirectory",
             [](const Tree &t) {
               // The file inside keeps the directory from being reported as empty too, which
               // leaves the wrong kind of the list as the one problem.
               t.dir("symlinks");
               t.file("symlinks/f");
             },
             {{"symlinks", "directory, not a regular file: the installer reads the link list only from a regular file",
               "make it a regular file of target|path lines, or rename it"}}},
        Kind{"ListFifo", [](const Tree &t) { ASSERT_EQ(mkfifo(t.at("symlinks").c_str(), 0644), 0); },
             {{"symlinks", "FIFO, not a regular file: the installer reads the link list only from a regular file",
               "make it a regular file of target|path lines, or rename it"}}},
        Kind{"DirectoryMode",
             [](const Tree &t) {
               // Both are warnings, so this tree is not refused. The set-group-ID bit is treated
               // as part of the mode on a directory, while on a file it is a refusal.
               t.dir("open", 0775);
               t.file("open/f");
               t.dir("sgid", 02755);
               t.file("sgid/f");
             },
             {{"open", modeWarning("0775"), kModeFix, true}, {"sgid", modeWarning("2755"), kModeFix, true}}},
        Kind{"TopMode", [](const Tree &t) { t.chmodTo("", 0775); }, {{"", modeWarning("0775"), kModeFix, true}}},
        Kind{"ControlCharactersShown", [](const Tree &t) { t.file("a\tb\\c\x7f", "x", 04755); },
             {{"a\\x09b\\\\c\\x7f", "set-user-ID bit (mode 4755): only the permission bits 0777 are carried",
               kBitsFix}}},
        // The list gets the carried lines after its last line.
        Kind{"ListWithoutFinalNewline",
             [](const Tree &t) {
               // Joined to the unfinished last line, the carried link gives f|lib/gf|lib/l. Split
               // at its first bar, the path is lib/gf|lib/l and its parent lib/gf|lib, which is
               // not a directory; hence the second problem.
               t.file("symlinks", "f|lib/g");
               t.link("f", "lib/l");
             },
             {{"symlinks", "no newline at its end: the first carried link would join its last line",
               "end its last line with a newline"},
              {"symlinks:1", "line \"f|lib/gf|lib/l\": \"lib/gf|lib\" is not a directory in the payload: the link would not be made",
               kInPayloadFix}},
             true,
             "f|lib/l\n"}),
    [](const auto &info) { return std::string(info.param.name); });

struct ListRow {
  const char *name;
  std::string list;  // the tree's "symlinks"
  std::vector<Want> want;
};

// The link list as the installer reads it, in a tree of zv, lib/f and the
// empty directory "hollow".
TEST(TreeCheck, ListLines) {
  // For a line without a bar that has more lines after it. As the last line it is expected to be
  // merely ignored, with a different text.
  const std::string lost = "no \"|\": the installer stops reading here, and the lines after it are lost";
  const std::string cut = "the installer reads at most 2046 bytes and the newline at once, and the rest as a line of its own";
  // 2 + 2045 = 2047 bytes, one over what is read at once.
  const std::string longLine = "t|" + std::string(2045, 'a');
  // In the longest good line, 2040 bytes of target and the 6 bytes of |lib/g make 2046. Messages
  // quote at most 64 bytes of a line before "...": f|lib/ and 58 letters, or t| and 62. The row
  // with the NUL byte passes its length of 10, because a string built from the plain literal would
  // end at that byte. One line can have two problems, as a lone bar shows.
  const std::vector<ListRow> rows = {
      {"good lines, CRLF and a last line without newline", "f|lib/g\r\n../zv|lib/zv\n.|lib/self", {}},
      {"normalised path in a payload directory", "f|./lib//g\n", {}},
      {"blank last line", "f|lib/g\n\n", {}},
      {"line without bar stops the list", "junk\nf|lib/g\n", {{"symlinks:1", "line \"junk\": " + lost, kLineFix}}},
      {"blank line before more", "f|lib/g\n\r\nf|lib/h\n", {{"symlinks:2", "line \"\\x0d\": " + lost, kLineFix}}},
      {"last line without bar", "f|lib/g\njunk\n",
       {{"symlinks:2", "line \"junk\": no \"|\": the installer ignores it", kLineFix}}},
      {"empty target", "|lib/g\n", {{"symlinks:1", "line \"|lib/g\": empty target", "write the link's target before the \"|\""}}},
      {"empty path", "f|\n",
       {{"symlinks:1", "line \"f|\": empty path", "write the link's path, relative to the top of the tree, after the \"|\""}}},
      {"both empty", "|\n",
       {{"symlinks:1", "line \"|\": empty target", "write the link's target before the \"|\""},
        {"symlinks:1", "line \"|\": empty path", "write the link's path, relative to the top of the tree, after the \"|\""}}},
      {"absolute path", "\x01|/etc/x\n",
       {{"symlinks:1", "line \"\\x01|/etc/x\": absolute path: the link would be made outside the installed tree", kRelFix}}},
      {"dot-dot path", "f|lib/../../x\n",
       {{"symlinks:1", "line \"f|lib/../../x\": \"..\" in the path: the link may be made outside the installed tree", kRelFix}}},
      {"dot-dot only as part of a name", "f|lib/..x\n", {}},
      {"no name at the end", "f|lib/\nf|lib/.\n",
       {{"symlinks:1", "line \"f|lib/\": the path does not end in a name: the link would not be made",
         "write the link's own name after the last \"/\""},
        {"symlinks:2", "line \"f|lib/.\": the path does not end in a name: the link would not be made",
         "write the link's own name after the last \"/\""}}},
      {"parent missing", "f|nodir/x\n",
       {{"symlinks:1", "line \"f|nodir/x\": \"nodir\" is not a directory in the payload: the link would not be made",
         kInPayloadFix}}},
      {"parent is a file", "f|zv/x\n",
       {{"symlinks:1", "line \"f|zv/x\": \"zv\" is not a directory in the payload: the link would not be made",
         kInPayloadFix}}},
      {"parent is a file below a directory", "f|lib/f/x\n",
       {{"symlinks:1", "line \"f|lib/f/x\": \"lib/f\" is not a directory in the payload: the link would not be made",
         kInPayloadFix}}},
      {"parent below the empty directory", "f|hollow/in/x\n",
       {{"symlinks:1",
         "line \"f|hollow/in/x\": \"hollow/in\" is not a directory in the payload: the link would not be made",
         kInPayloadFix}}},
      {"parent refused as empty", "f|hollow/x\n", {}},
      {"parent is an earlier link", "lib|l\nf|l/x\n",
       {{"symlinks:2",
         "line \"f|l/x\": \"l\" is the link of line 1, not a directory of the payload: the link would be made "
         "wherever that one points",
         kInPayloadFix}}},
      {"file already there", "f|./lib/f\n",
       {{"symlinks:1", "line \"f|./lib/f\": \"lib/f\" is in the payload already: it would not be replaced",
         "drop the line, or remove \"lib/f\" from the tree"}}},
      {"directory already there", "f|lib\n",
       {{"symlinks:1", "line \"f|lib\": \"lib\" is in the payload already: it would not be replaced",
         "drop the line, or remove \"lib\" from the tree"}}},
      {"the list itself", "f|symlinks\n",
       {{"symlinks:1", "line \"f|symlinks\": \"symlinks\" is in the payload already: it would not be replaced",
         "drop the line, or remove \"symlinks\" from the tree"}}},
      {"made twice", "f|lib/g\nh|lib//g\n",
       {{"symlinks:2", "line \"h|lib//g\": \"lib/g\" is made by line 1 already: this link would not be made",
         "drop one of the two lines"}}},
      {"longest line", std::string(2040, 't') + "|lib/g\n", {}},
      {"longest link name", "f|lib/" + std::string(255, 'n') + "\n", {}},
      {"link name too long", "f|lib/" + std::string(256, 'n') + "\n",
       {{"symlinks:1", "line \"f|lib/" + std::string(58, 'n') + "...\": link name of 256 bytes: a file system takes "
         "at most 255 bytes in a name, so the link would not be made", "shorten the link's name"}}},
      {"line too long", longLine + "\nf|lib/g\n",
       {{"symlinks:1", "line \"t|" + std::string(62, 'a') + "...\": 2047 bytes: " + cut, "shorten the target or the path"}}},
      {"NUL byte", std::string("f|lib/g\0x\n", 10),
       {{"symlinks:1", "line \"f|lib/g\\x00x\": holds a NUL byte: the installer reads the line only up to it",
         "remove the NUL byte"}}},
  };
  for (const ListRow &row : rows) {
    zvtest::TempDir tmp;
    Tree t(tmp);
    t.clean();
    // Lets rows name a parent directory that exists but is itself refused: f|hollow/x must not
    // bring a second complaint.
    t.dir("hollow");
    t.file("symlinks", row.list);
    payload::TreeReport r = checked(t);
    // The empty directory is found during the walk, so its problem stands before those of the
    // list.
    std::vector<Want> want = {{"hollow", kEmpty, kDirFix}};
    want.insert(want.end(), row.want.begin(), row.want.end());
    EXPECT_EQ(listed(r.problems), listed(want)) << row.name;
  }
}

// The tree's links become lines in walk order, numbered after the list's
// own lines when checked.
TEST(TreeCheck, CarriedLinksBecomeLines) {
  zvtest::TempDir tmp;
  Tree t(tmp);
  t.clean();
  t.dir("bin");
  t.file("bin/tool", "x", 0755);
  t.link("../zv", "bin/zv");
  t.link("lib", "top");
  t.link("f", "lib/a|b");
  t.link("/etc/passwd", "lib/abs");
  // This line makes lib/abs already and so collides with the link of that name in the tree.
  t.file("symlinks", "x|lib/abs\n");
  payload::TreeReport r = checked(t, true);
  // "abs" sorts before "a|b": '|' is above the letters.
  EXPECT_EQ(r.linkLines, "../zv|bin/zv\n/etc/passwd|lib/abs\nf|lib/a|b\nlib|top\n");
  EXPECT_EQ(listed(r.problems),
            listed(std::vector<Want>{{"symlinks:3", "line \"/etc/passwd|lib/abs\": \"lib/abs\" is made by line 1 already: this "
                                   "link would not be made",
                     "drop one of the two lines"}}));

  // Not carried, each link is a refusal, in the same order.
  r = checked(t, false);
  EXPECT_EQ(r.linkLines, "");
  // The list's own line for lib/abs adds no problem here, although the refused link has the same
  // path.
  EXPECT_EQ(listed(r.problems), listed(std::vector<Want>{{"bin/zv", "symbolic link", kLinkFix},
                                        {"lib/abs", "symbolic link", kLinkFix},
                                        {"lib/a|b", "symbolic link", kLinkFix},
                                        {"top", "symbolic link", kLinkFix}}));
}

TEST(TreeCheck, SizesOfTheUnpackedTree) {
  zvtest::TempDir tmp;
  Tree t(tmp);
  // The sizes lie around the block size of 4096: below it, empty, exactly one block and one byte
  // more.
  t.file("zv", std::string(10, 'z'), 0755);
  t.dir("lib");
  t.file("lib/e", "");
  t.file("lib/f", std::string(4096, 'f'));
  t.file("lib/g", std::string(4097, 'g'));
  t.dir("lib/sub");
  t.file("lib/sub/x", "x");
  t.link("f", "lib/l");

  payload::TreeReport r;
  std::string err;
  std::vector<std::string> paths;
  // The doubled slash at the end must not show up in the paths handed out, which are compared with
  // the plain root below.
  ASSERT_TRUE(check(t.root() + "//", "zorvane/", true, &r, &err, &paths)) << err;
  EXPECT_EQ(listed(r.problems), "");
  // The list made of the one carried line: a file of 8 bytes.
  EXPECT_EQ(r.linkLines, "f|lib/l\n");
  // The five files of the tree and the link list, which comes into being through the carried link.
  EXPECT_EQ(r.files, 6u);
  // lib and lib/sub; the top directory is not in this number, though blocks and inodes below do
  // include it.
  EXPECT_EQ(r.dirs, 2u);
  EXPECT_EQ(r.links, 1u);
  EXPECT_EQ(r.list, "");
  EXPECT_EQ(r.bytes, 10u + 0 + 4096 + 4097 + 1 + 8);
  // One block for the top and one for each of the two directories, then the files zv, e, f, g and
  // x rounded up to 4096 bytes, then the list: 1 + 2 + 5 + 1 = 9.
  EXPECT_EQ(r.blocks, 1u + 2 + (1 + 0 + 1 + 2 + 1) + 1);
  // The top, two directories and six files. The link adds no inode of its own; it appears only as
  // a line of the list.
  EXPECT_EQ(r.inodes, 1u + 2 + 6);
  struct stat top;
  ASSERT_EQ(stat(t.root().c_str(), &top), 0);
  EXPECT_EQ(r.topDev, static_cast<uint64_t>(top.st_dev));
  EXPECT_EQ(r.topIno, static_cast<uint64_t>(top.st_ino));
  // Every entry on disk, the link too, in walk order, below the tree as
  // given less its trailing slashes.
  const std::string &root = t.root();
  EXPECT_EQ(paths, (std::vector<std::string>{root, root + "/lib", root + "/lib/e", root + "/lib/f",
                                             root + "/lib/g", root + "/lib/l", root + "/lib/sub",
                                             root + "/lib/sub/x", root + "/zv"}));
  // Each of them noted in that order, by its identity, and by no other.
  ASSERT_EQ(r.entries.size(), paths.size());
  // The entries share one file system, so its number is kept once.
  EXPECT_EQ(r.entries.devs, std::vector<uint64_t>{static_cast<uint64_t>(top.st_dev)});
  for (size_t i = 0; i < paths.size(); i++) {
    struct stat st;
    ASSERT_EQ(lstat(paths[i].c_str(), &st), 0) << paths[i];
    EXPECT_TRUE(r.entries.same(i, st)) << paths[i];
    // The neighbour must not match, and for the last path the index lies past the end, which has
    // to give false as well.
    EXPECT_FALSE(r.entries.same(i + 1, st)) << paths[i];
  }

  // The tree's own list of 4092 bytes takes a second block with the line.
  std::string list;
  // Each line has 12 bytes, such as f|lib/n1000 and its newline, and 341 * 12 = 4092. The 8 bytes
  // of the carried line bring it to 4100, just over one block.
  for (int i = 0; i < 341; i++) list += "f|lib/n" + std::to_string(1000 + i) + "\n";
  ASSERT_EQ(list.size(), 4092u);
  t.file("symlinks", list);
  r = checked(t, true);
  EXPECT_EQ(listed(r.problems), "");
  // Still six: the tree's list takes the place of the one that was made for the link alone.
  EXPECT_EQ(r.files, 6u);
  // Holds the list as it is on disk, without the carried line, which is reported separately in
  // linkLines.
  EXPECT_EQ(r.list, list);
  EXPECT_EQ(r.bytes, 10u + 0 + 4096 + 4097 + 1 + 4092 + 8);
  EXPECT_EQ(r.blocks, 1u + 2 + (1 + 0 + 1 + 2 + 1) + 2);
  EXPECT_EQ(r.inodes, 1u + 2 + 6);
}

// An entry is the one noted only with the same st_dev, st_ino, kind and,
// for a file or link, size; a directory's size follows its names.
TEST(TreeCheck, EntryIdentity) {
  // These records are filled in by hand and belong to no real file, so device and inode numbers
  // can be chosen freely.
  struct stat file {}, dir {};
  file.st_dev = 0x801;
  file.st_ino = 12;
  file.st_mode = S_IFREG | 0644;
  file.st_size = 4096;
  dir = file;
  dir.st_ino = 13;
  dir.st_mode = S_IFDIR | 0755;
  struct stat other = file;  // a second file system
  other.st_dev = 0x802;
  other.st_ino = 14;
  treewalk::EntryIds ids;
  // The order of adding gives the indexes that the rows use: 0 for dir, 1 for file and 2 for
  // other.
  for (const struct stat *st : {&dir, &file, &other}) ASSERT_TRUE(ids.add(*st));
  // dir and file have the same device, so three entries leave two device numbers, in the order of
  // first appearance.
  EXPECT_EQ(ids.devs, (std::vector<uint64_t>{0x801, 0x802}));
  EXPECT_EQ(ids.size(), 3u);
  struct Row {
    const char *name;
    size_t at;
    void (*change)(struct stat *);
    bool same;
  };
  // Adding 1 << 32 to the size or setting bit 40 of the inode number leaves the low 32 bits
  // unchanged, so a comparison cut to 32 bits would miss both. Device 0x802 has been noted, but
  // for another entry, while 0x803 is not in the table at all.
  const std::vector<Row> rows = {
      {"file as noted", 1, [](struct stat *) {}, true},
      {"directory as noted", 0, [](struct stat *) {}, true},
      {"other file system as noted", 2, [](struct stat *) {}, true},
      {"file with another mode", 1, [](struct stat *s) { s->st_mode = S_IFREG | 0600; }, true},
      {"directory grown", 0, [](struct stat *s) { s->st_size += 4096; }, true},
      {"file grown", 1, [](struct stat *s) { s->st_size++; }, false},
      {"file of 4 GiB more", 1, [](struct stat *s) { s->st_size += off_t{1} << 32; }, false},
      {"another inode", 1, [](struct stat *s) { s->st_ino++; }, false},
      {"inode number above 32 bits", 1, [](struct stat *s) { s->st_ino |= ino_t{1} << 40; }, false},
      {"another file system", 1, [](struct stat *s) { s->st_dev = 0x802; }, false},
      {"a file system never noted", 1, [](struct stat *s) { s->st_dev = 0x803; }, false},
      {"now a directory", 1, [](struct stat *s) { s->st_mode = S_IFDIR | 0644; }, false},
      {"now a link", 1, [](struct stat *s) { s->st_mode = S_IFLNK | 0777; }, false},
      {"past the end", 3, [](struct stat *) {}, false},
  };
  for (const Row &r : rows) {
    // Starts from the record that was added at that index, so each row differs only by its own
    // change. Index 3 has no record and borrows file.
    struct stat st = r.at == 0 ? dir : r.at == 2 ? other : file;
    r.change(&st);
    EXPECT_EQ(ids.same(r.at, st), r.same) << r.name;
  }
}

// The list is kept as read for the pack to compare, up to 16 MiB; a
// longer one is refused and not kept.
TEST(TreeCheck, ListKeptUpTo16MiB) {
  const std::string fix = "make fewer links in it, or have zv install make the rest";
  // The limit itself, 16777216 bytes, and one byte more.
  for (size_t size : {size_t{16} << 20, (size_t{16} << 20) + 1}) {
    zvtest::TempDir tmp;
    Tree t(tmp);
    t.clean();
    // Lines of 2000 bytes, each its own link at the top.
    std::string list;
    // A name part such as |n100000 with its newline has 9 bytes, so 1991 letters fill the line to
    // 2000, below the 2046 that are read at once. 8388 such lines fit in 16 MiB and leave 1216
    // bytes.
    for (int i = 0; list.size() + 2000 <= size; i++) {
      std::string name = "|n" + std::to_string(100000 + i) + "\n";
      list += std::string(2000 - name.size(), 't') + name;
    }
    // The last line takes up exactly what is left: 1210 letters and 6 bytes for the smaller size,
    // 1211 for the larger.
    std::string last = "|last\n";
    list += std::string(size - list.size() - last.size(), 't') + last;
    ASSERT_EQ(list.size(), size);
    t.file("symlinks", list);
    payload::TreeReport r = checked(t);
    if (size <= payload::kListMax) {
      EXPECT_EQ(listed(r.problems), "");
      // Compared inside EXPECT_TRUE so that a failure does not print two texts of 16 MiB.
      EXPECT_TRUE(r.list == list) << "list kept";
    } else {
      EXPECT_EQ(listed(r.problems), "symlinks | link list of 16777217 bytes: the installer reads it line by line; "
                                    "keep it under 16 MiB | " + fix + "\n");
      EXPECT_EQ(r.list, "");
    }
  }
}

// A directory below the top where a file system is mounted, another one
// or the same one bound there, is refused; run as root in a mount
// namespace of its own.
TEST(TreeCheck, MountPointRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  zvtest::TempDir tmp;
  Tree t(tmp);
  t.clean();
  t.dir("m-tmpfs");
  t.dir("n-bound");
  t.dir("plain");
  t.file("plain/f");
  // Lies outside the tree but in the same temporary directory. A bind mount of it can have the
  // same device number as the tree, so comparing st_dev alone would not notice it.
  ASSERT_EQ(mkdir((tmp / "elsewhere").c_str(), 0755), 0);
  zvtest::writeFile(tmp / "elsewhere/f", "x", 0644);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The mounts are made in a child, so the test process keeps its own view of the file systems.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::string out = "skip";
    // Making all mounts private first keeps the new ones from spreading to the namespace the child
    // came from. Nothing is unmounted: the namespace goes away with its last process.
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      // The text sent back also tells how far the child got: "skip" when it has no namespace of
      // its own, this one when a mount failed, otherwise the outcome of the check.
      out = "mount failed";
      if (mount("zvtest", t.at("m-tmpfs").c_str(), "tmpfs", 0, "mode=0755") == 0 &&
          mount((tmp / "elsewhere").c_str(), t.at("n-bound").c_str(), nullptr, MS_BIND, nullptr) == 0) {
        // Written after the mount, so it lands in the mounted file system and not in the directory
        // underneath.
        zvtest::writeFile(t.at("m-tmpfs/f"), "x", 0644);
        payload::TreeReport r;
        std::string err;
        out = payload::checkPayloadTree(t.root(), "zorvane/", false, nullptr, &r, &err) ? listed(r.problems) : err;
      }
    }
    // The text is short, so a single write is expected to take it whole; anything less gives
    // status 1.
    _exit(write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (got == "skip") GTEST_SKIP() << "no mount namespace here";
  const std::string fix = "pack the tree of one file system, or copy it";
  // Nothing is reported for plain or for the files inside the two mounts.
  EXPECT_EQ(got, "m-tmpfs | a mount point | " + fix + "\nn-bound | a mount point | " + fix + "\n");
}

// Here the check itself returns false and the reason is in err, unlike trees with problems, where
// it returns true. A missing path or a plain file does not depend on permission bits, so the call
// needs no unprivileged child.
TEST(TreeCheck, WalkCannotBeDone) {
  zvtest::TempDir tmp;
  zvtest::writeFile(tmp / "file", "x");
  struct Row {
    std::string tree;
    std::string err;
  };
  for (const Row &row : std::vector<Row>{{tmp / "missing", tmp / "missing: No such file or directory"},
                                        {tmp / "file", tmp / "file: not a directory"}}) {
    payload::TreeReport r;
    std::string err;
    EXPECT_FALSE(payload::checkPayloadTree(row.tree, "zorvane/", true, nullptr, &r, &err)) << row.tree;
    EXPECT_EQ(err, row.err);
  }
}

}  // namespace
