// What kvap does when a file entry's name is already taken: only a
// regular file of the entry's size is compared, byte for byte, and
// anything else (a directory, a fifo, a device, a link to any of them) is
// "already exists." without being opened for reading, waited on or
// changed. Each run has a time limit, so a hang fails the test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>

#include "tests/cli/kvap_cli.h"

namespace {

using kvt::lnk;
using kvt::reg;
using Tree = std::map<std::string, zvtest::NodeInfo>;
namespace w = kvapwrite;

struct Row {
  const char *name;
  std::function<void(const std::string &out)> before;  // what is on disk
  std::string entries;                                 // then the archive
  int status;
  std::string err;
  bool listAgrees;  // -p says the same (the archive made what is there)
};

std::string mkfifoAt(const std::string &p) {
  EXPECT_EQ(mkfifo(p.c_str(), 0644), 0) << p;
  return p;
}

TEST(ExistingName, OnlyARegularFileIsCompared) {
  const Row rows[] = {
      {"link to a fifo, then an empty file",
       [](const std::string &out) { mkfifoAt(out + "/fifo"); },
       w::symlink("l", "fifo") + w::file("l", "", false), 1, "l\nl already exists.\n", false},
      {"a fifo, then an empty file", [](const std::string &out) { mkfifoAt(out + "/p"); },
       w::file("p", "", false), 1, "p already exists.\n", false},
      {"a fifo, then a file", [](const std::string &out) { mkfifoAt(out + "/p"); },
       w::file("p", "data", false), 1, "p already exists.\n", false},
      {"a directory, then an empty file",
       [](const std::string &out) { ASSERT_EQ(mkdir((out + "/d").c_str(), 0755), 0); },
       w::file("d", "", false), 1, "d already exists.\n", false},
      {"a directory made by the archive", nullptr, w::file("d/f", "1", false) + w::file("d", "", false),
       1, "d/f\nd already exists.\n", false},
      {"link to a character device", nullptr,
       w::symlink("n", "/dev/null") + w::file("n", "", false), 1, "n\nn already exists.\n", true},
      {"link to a directory", nullptr, w::symlink("t", ".") + w::file("t", "", false), 1,
       "t\nt already exists.\n", true},
      {"dangling link", nullptr, w::symlink("g", "nowhere") + w::file("g", "x", false), 1,
       "g\ng already exists.\n", true},
      {"link to a regular file of the same size and bytes", nullptr,
       w::file("f", "same", false) + w::symlink("l", "f") + w::file("l", "same", false), 1,
       "f\nl\nl already exists.\n", true},
      {"the same file twice", nullptr, w::file("f", "same", false) + w::file("f", "same", false), 0,
       "f\nf existed but contents match, skipped.\n", false},
      {"same size, other bytes", nullptr,
       w::file("f", "same", false) + w::file("f", "diff", false), 1, "f\nf already exists.\n",
       false},
      // Equal checksums are not equal contents: abc and b`d share theirs.
      {"same size and checksum, other bytes", nullptr,
       w::file("f", "abc", false) + w::file("f", "b`d", false), 1, "f\nf already exists.\n", false},
      {"other size", nullptr, w::file("f", "same", false) + w::file("f", "longer", false), 1,
       "f\n../kvap:802: f: File exists\n", false},
  };
  ASSERT_EQ(w::checksum("abc"), w::checksum("b`d"));
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    zvtest::TempDir tmp;
    std::string out = kvt::freshDir(tmp, "out");
    if (row.before) row.before(out);
    Tree before = kvt::tree(out);
    std::string archive = w::header(false) + row.entries + w::end();

    zvtest::RunOptions o;
    o.cwd = out;
    o.stdinData = archive;
    o.timeoutSeconds = 10;
    o.setEnv["PATH"] = kvt::fakeZvPath(tmp);
    auto r = zvtest::run({zvtest::binPath("kvap"), "-i"}, o);
    EXPECT_TRUE(r.exited()) << "kvap did not finish (status " << r.status << ")";
    EXPECT_EQ(r.exitCode(), row.status);
    EXPECT_EQ(r.err, row.err);
    // What was there before is as it was.
    Tree after = kvt::tree(out);
    for (const auto &[path, node] : before) EXPECT_EQ(after[path], node) << path;

    if (row.listAgrees) {
      std::string list = kvt::freshDir(tmp, "list");
      auto l = kvt::kvap(tmp, list, {{"-p"}}, archive);
      EXPECT_EQ(l.exitCode(), r.exitCode());
      EXPECT_EQ(l.err, r.err);
    }
  }
}

// -f puts a link in place of an empty directory only once the link is
// made: a link that cannot be made costs nothing that was there.
TEST(ExistingName, ForceKeepsWhatItCannotReplace) {
  struct Row {
    const char *name;
    std::string entries;
    int status;
    std::string err;
    zvtest::NodeInfo after;  // what is at "e" afterwards
  } rows[] = {
      {"hard link to a directory", w::file("d/f", "1", false) + w::hardlink("e", "d", false), 1,
       "d/f\n../kvap:755: e: Operation not permitted\n", kvt::dir()},
      {"hard link to nothing", w::hardlink("e", "missing", false), 1,
       "../kvap:755: e: No such file or directory\n", kvt::dir()},
      {"symbolic link", w::symlink("e", "t"), 0, "e\n", lnk("t")},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    zvtest::TempDir tmp;
    std::string out = kvt::freshDir(tmp, "out");
    ASSERT_EQ(mkdir((out + "/e").c_str(), 0755), 0);
    auto r = kvt::kvap(tmp, out, {{"-if"}}, w::header(false) + row.entries + w::end());
    EXPECT_EQ(r.exitCode(), row.status);
    EXPECT_EQ(r.err, row.err);
    Tree t = kvt::tree(out);
    EXPECT_EQ(t["e"], row.after);
    for (const auto &[path, node] : t) EXPECT_EQ(path.find(".kvap-"), std::string::npos) << path;
  }
}

// A character device at the name itself (root only: mknod).
TEST(ExistingName, DeviceIsNotOpened) {
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  if (mknod((out + "/dev").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "mknod needs root here";
  zvtest::RunOptions o;
  o.cwd = out;
  o.stdinData = w::header(false) + w::file("dev", "", false) + w::end();
  o.timeoutSeconds = 10;
  o.setEnv["PATH"] = kvt::fakeZvPath(tmp);
  auto r = zvtest::run({zvtest::binPath("kvap"), "-i"}, o);
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "dev already exists.\n");
  struct stat st;
  ASSERT_EQ(lstat((out + "/dev").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// An identical file is left exactly as it was, its permission bits too,
// and the rest of the archive goes on.
TEST(ExistingName, SkippedFileIsUntouched) {
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  zvtest::writeFile(out + "/f", "same", 0600);
  auto r = kvt::kvap(tmp, out, {{"-im"}},
                     w::header(true) + w::file("f", "same", true, 0755) +
                         w::file("g", "next", true, 0644) + w::end());
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.err, "f existed but contents match, skipped.\ng\n");
  EXPECT_EQ(kvt::tree(out), (Tree{{"f", reg("same", 0600)}, {"g", reg("next", 0644)}}));
}

// The archive arrives in two pieces, the first ending inside the body of
// an entry whose name is taken by a file of its size and contents; while
// kvap compares (it holds the file open), the file changes. A file that
// changed while it was compared is not a match, however its bytes read.
TEST(ExistingName, ChangedWhileCompared) {
  const std::string data(8000, 'q');
  struct Change {
    const char *name;
    const char *sh;  // run in the extraction directory
    int status;
    std::string err, after;
  };
  const Change rows[] = {
      {"unchanged", ":", 0, "f existed but contents match, skipped.\n", data},
      {"rewritten with the same bytes", "cp f ../copy && cat ../copy >f", 1, "f already exists.\n",
       data},
      {"grown", "printf more >>f", 1, "f already exists.\n", data + "more"},
      {"changed where already compared, and back",
       "printf X | dd of=f bs=1 seek=10 conv=notrunc 2>/dev/null && "
       "printf q | dd of=f bs=1 seek=10 conv=notrunc 2>/dev/null",
       1, "f already exists.\n", data},
  };
  const std::string entry = w::file("f", data, false);
  const size_t cut = entry.size() - 13 - 5000;  // 3000 body bytes in the first piece
  for (const Change &row : rows) {
    SCOPED_TRACE(row.name);
    zvtest::TempDir tmp;
    std::string out = kvt::freshDir(tmp, "out");
    zvtest::writeFile(out + "/f", data, 0644);
    // An older change time than any the change can give.
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    zvtest::writeFile(tmp / "piece1", w::header(false) + entry.substr(0, cut));
    zvtest::writeFile(tmp / "piece2", entry.substr(cut) + w::end());
    const std::string script =
        "K=$1 T=$2 A=$3\n"
        "mkfifo \"$T/in\" || exit 97\n"
        "\"$K\" -i <\"$T/in\" 2>\"$T/err\" & pid=$!\n"
        "exec 3>\"$T/in\"\n"
        "cat \"$T/piece1\" >&3\n"
        "n=0; until ls -l /proc/$pid/fd 2>/dev/null | grep -q -- \"$PWD/f\\$\"; do\n"
        "  n=$((n + 1)); [ $n -gt 2000 ] && { echo 'never compared' >&2; exit 98; }\n"
        "  sleep 0.005; done\n"
        "sleep 0.1\n"
        "(eval \"$A\") || echo 'the change failed' >&2\n"
        "cat \"$T/piece2\" >&3; exec 3>&-\n"
        "wait $pid; rc=$?; cat \"$T/err\" >&2; exit $rc\n";
    zvtest::RunOptions o;
    o.cwd = out;
    o.timeoutSeconds = 30;
    auto r = zvtest::run({"/bin/sh", "-c", script, "sh", zvtest::binPath("kvap"), tmp.path(), row.sh}, o);
    EXPECT_EQ(r.exitCode(), row.status) << r.err;
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(zvtest::readFile(out + "/f"), row.after);
  }
}

}  // namespace
