// What kvap writes: names with control bytes are shown escaped wherever
// they are printed (the files keep their names), and the -e echo, kvap's
// one output, is checked: a full device or a closed pipe is a reported
// failure with status 1, never lost lines with status 0 or a death by
// SIGPIPE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "tests/cli/kvap_cli.h"

extern char **environ;

namespace {

using kvt::lnk;
using kvt::reg;
using Tree = std::map<std::string, zvtest::NodeInfo>;
namespace w = kvapwrite;

TEST(Escaped, ControlBytesInEveryMessage) {
  const std::string esc = "a\x1b[2Jb";    // would clear the screen
  const std::string cr = "x\rforged";     // would overwrite its own line
  const std::string lf = "n\nfake line";  // would print a line of its own
  const std::string del = "d\x7f";
  const std::string csi = "c\x9b" "2J", nel = "n\x85line";
  const std::string csiU = "c\xc2\x9b" "2J", nelU = "n\xc2\x85line";
  // U+0105 (c4 85), U+2014 (e2 80 94), U+1F600 (f0 9f 98 80)
  const std::string utf8 = "\xc4\x85\xe2\x80\x94\xf0\x9f\x98\x80";
  struct Row {
    const char *name;
    std::string entries;
    std::string args;
    int status;
    std::string err;
    std::string out;
  } rows[] = {
      {"listed names", w::file(esc, "1", false) + w::symlink(cr, "t") + w::file(del, "2", false),
       "-i", 0, "a\\x1b[2Jb\nx\\x0dforged\nd\\x7f\n", ""},
      {"echo", w::symlink(lf, "t"), "-iqe", 0, "", "n\\x0afake line\n"},
      {"refusal", w::file(esc + "/../x", "1", false), "-i", 1,
       "a\\x1b[2Jb/../x: \"..\" in path refused\n", ""},
      {"checksum", w::file(lf, "1", false, 0, {.sum = "0000000001"}), "-i", 1,
       "Checksum mismatch " + std::to_string(w::checksum("1")) + ":1 for n\\x0afake line\n", ""},
      {"premature end", w::file(cr, "1234", false).substr(0, 24), "-i", 1,
       "Premature EOF on x\\x0dforged\n", ""},
      {"link source", w::hardlink("h", "/" + esc, false), "-i", 1,
       "h: link source /a\\x1b[2Jb: absolute path refused\n", ""},
      {"already exists", w::file(del, "1", false) + w::file(del, "2", false), "-i", 1,
       "d\\x7f\nd\\x7f already exists.\n", ""},
      // C1 controls: CSI (0x9b) and NEL (0x85) as single bytes, and the
      // same controls encoded in UTF-8 (U+009B, U+0085); other characters
      // whose bytes include 0x80 to 0x9f are shown as they are.
      {"C1 bytes", w::file(csi, "1", false) + w::symlink(nel, "t"), "-i", 0,
       "c\\x9b2J\nn\\x85line\n", ""},
      {"C1 encoded", w::file(csiU, "1", false) + w::symlink(nelU, "t"), "-ie", 0,
       "c\\xc2\\x9b2J\nn\\xc2\\x85line\n", "n\\xc2\\x85line\n"},
      {"C1 in a message", w::file(csiU, "1", false, 0, {.sum = "0000000001"}), "-i", 1,
       "Checksum mismatch " + std::to_string(w::checksum("1")) + ":1 for c\\xc2\\x9b2J\n", ""},
      {"other characters", w::file(utf8, "1", false) + w::symlink(std::string("x\xa0\xff"), "t"), "-i", 0,
       utf8 + "\nx\xa0\xff\n", ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    zvtest::TempDir tmp;
    std::string out = kvt::freshDir(tmp, "out");
    std::string archive = w::header(false) + row.entries;
    if (row.status == 0) archive += w::end();
    auto r = kvt::kvap(tmp, out, {{row.args}}, archive);
    EXPECT_EQ(r.exitCode(), row.status);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, row.out);
  }
  // On disk the names are the archive's, byte for byte.
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  auto r = kvt::kvap(tmp, out, {{"-iq"}},
                     w::header(false) + w::file(esc, "1", false) + w::symlink(lf, "t") +
                         w::file(csi, "2", false) + w::symlink(nelU, "u") + w::end());
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(kvt::tree(out), (Tree{{esc, reg("1")}, {lf, lnk("t")}, {csi, reg("2")}, {nelU, lnk("u")}}));
}

TEST(Escaped, HeaderShownInVersionMismatch) {
  zvtest::TempDir tmp;
  std::string out = kvt::freshDir(tmp, "out");
  auto r = kvt::kvap(tmp, out, {{"-i"}}, "KVAP\x1b[2J.4");
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "Version mismatch [KVAP\\x1b[2J.4]<>[KVAP v 1.4]\n");
}

// kvap -ie with standard output on `stdoutFd` (already open in this
// process) and the archive in `archive`; returns the raw wait status,
// standard error in *err.
int runEcho(const zvtest::TempDir &tmp, const std::string &archive, int stdoutFd, std::string *err) {
  std::string in = tmp / "archive", errFile = tmp / "err", out = kvt::freshDir(tmp, "out");
  zvtest::writeFile(in, archive);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, out.c_str());
  // The default disposition of SIGPIPE, whatever the test runner has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::string prog = zvtest::binPath("kvap");
  char *argv[] = {prog.data(), const_cast<char *>("-iqe"), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return -1;
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  *err = zvtest::readFile(errFile);
  return status;
}

TEST(Echo, FailedWriteIsReported) {
  // Enough link names to fill stdio's buffer more than once.
  std::string archive = w::header(false);
  for (int i = 0; i < 2000; i++) archive += w::symlink("link" + std::to_string(i), "t");
  archive += w::end();

  struct Row {
    const char *name;
    std::string err;
  } rows[] = {{"full device", "../kvap:990: standard output: No space left on device\n"},
              {"closed pipe", "../kvap:990: standard output: Broken pipe\n"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    zvtest::TempDir tmp;
    int fd = -1, p[2] = {-1, -1};
    if (std::string(row.name) == "full device") {
      fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    } else {
      ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
      close(p[0]);  // nobody will ever read
      fd = p[1];
    }
    ASSERT_GE(fd, 0);
    std::string err;
    int status = runEcho(tmp, archive, fd, &err);
    close(fd);
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, row.err);
    // The extraction itself went on to the end.
    struct stat st;
    EXPECT_EQ(lstat((tmp / "out/link1999").c_str(), &st), 0);
  }
}

}  // namespace
