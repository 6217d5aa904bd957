// Command runners: pipeline statuses, redirections, command streams and
// the self-test. Every case runs in a child of the test, in a fresh
// directory, and leaves the child's descriptors and children as they were.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child.h"
#include "tests/support/support.h"
#include "utils/system.h"

namespace {

using Files = std::map<std::string, std::string>;

// Runs `body` in a child whose working directory is a fresh directory
// holding `files`, with umask 022.
void inDir(const zvtest::TempDir &tmp, const Files &files, const std::function<void()> &body,
           int timeoutSeconds = 60) {
  // The files are written before the fork. Changing directory and umask happens only in the child,
  // so the test process keeps its own.
  for (const auto &[name, data] : files) zvtest::writeFile(tmp / name, data);
  zvtest::inChild([&] {
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    umask(022);
    body();
  }, timeoutSeconds);
}

// "echo w w ...": `n` words in all.
std::string words(int n) {
  // The count includes "echo" itself: words(3) is "echo w w", and anything below 2 gives just
  // "echo".
  std::string s = "echo";
  for (int i = 1; i < n; ++i) s += " w";
  return s;
}

// status is in waitpid's form, or -1 when the line was refused or a stage could not be found.
struct SystemRow {
  std::string cmd;
  int status;
  std::string out, err;  // what the caller's descriptors 1 and 2 received
  Files after;           // files that must then hold exactly this
};

// The text in old is longer than what a row writes over it, so a missing truncation would leave a
// visible tail. The line in log shows that >> keeps what was there.
const Files kSetup = {{"in", "data\n"}, {"old", "longer old text\n"}, {"log", "a\n"}};

TEST(SafeSystemTest, StatusesRedirectionsAndRefusals) {
  // Redirections take effect from left to right. With "2>&1 > out", 2 copies the caller's output
  // before 1 moves to the file, so "e" reaches the caller. The pipe is applied after them: "echo x
  // > out | cat" creates an empty out and sends x to cat. For the same reason "2>&1 |" sends
  // errors to the caller instead of into the pipe. "> out" without a command is refused, yet out
  // has been created by then. The limit is tested on both sides, with 98 words accepted and 99
  // refused.
  const SystemRow rows[] = {
      // combined statuses: the last stage that did not end with 0 wins
      {"true", 0, "", "", {}},
      {"false", 256, "", "", {}},
      {"sh -c 'exit 2' | sh -c 'exit 3'", 768, "", "", {}},
      {"sh -c 'exit 2' | true", 512, "", "", {}},
      {"true | sh -c 'exit 2' | sh -c 'exit 0'", 512, "", "", {}},
      {"false | sh -c 'kill -9 $$'", SIGKILL, "", "", {}},
      {"zv-no-such-program", -1, "", "", {}},
      {"./garbage", 4864, "", "utils/spawn:58: ./garbage: Exec format error\n", {}},
      // redirections, anywhere in their stage
      {"echo hi > out", 0, "", "", {{"out", "hi\n"}}},
      {"> out echo hi", 0, "", "", {{"out", "hi\n"}}},
      {"echo a > old", 0, "", "", {{"old", "a\n"}}},
      {"echo b >> log", 0, "", "", {{"log", "a\nb\n"}}},
      {"cat < in > out", 0, "", "", {{"out", "data\n"}}},
      {"< in cat", 0, "data\n", "", {}},
      {"cat 0< in", 0, "data\n", "", {}},
      {"sh -c 'echo e >&2' 2> err", 0, "", "", {{"err", "e\n"}}},
      {"sh -c 'echo o; echo e >&2' > out 2>&1", 0, "", "", {{"out", "o\ne\n"}}},
      {"sh -c 'echo o; echo e >&2' 2>&1 > out", 0, "e\n", "", {{"out", "o\n"}}},
      {"sh -c 'echo e >&2' 2>/dev/null", 0, "", "", {}},
      {"echo hi > |", 0, "", "", {{"|", "hi\n"}}},  // any token names the file
      // pipes
      {"echo hi | tr a-z A-Z", 0, "HI\n", "", {}},
      {"cat in | tr a-z A-Z | tr D d", 0, "dATA\n", "", {}},
      {"sh -c 'echo a >&2' 2>/dev/null | sh -c 'echo b >&2'", 0, "", "", {}},
      {"sh -c 'echo a >&2' 2>&1 | tr a-z A-Z", 0, "a\n", "", {}},  // 1 not yet the pipe
      {"echo x > out | cat", 0, "x\n", "", {{"out", ""}}},  // the pipe overrides
      {"sh -c 'sleep 0.3; echo x' | cat < in", SIGPIPE, "data\n", "", {}},  // nobody reads
      {words(98), 0, words(98).substr(5) + "\n", "", {}},
      // refusals: nothing started, -1
      {"cat 2<&1", -1, "", "Unknown shell function (2<&1) in (cat 2<&1)\n", {}},
      {"cat 0<&7", -1, "", "Unknown shell function (0<&7) in (cat 0<&7)\n", {}},
      {"cat < missing", -1, "", "utils/system:99: missing: No such file or directory\n", {}},
      {"echo x > nodir/out", -1, "", "utils/system:99: nodir/out: No such file or directory\n", {}},
      {"true | zv-no-such-program", -1, "", "", {}},
      {"", -1, "", "Missing command in ()\n", {}},
      {" \t ", -1, "", "Missing command in ( \t )\n", {}},
      {"| cat", -1, "", "Missing command before | in (| cat)\n", {}},
      {"true |", -1, "", "Missing command in (true |)\n", {}},
      {"true | | true", -1, "", "Missing command before | in (true | | true)\n", {}},
      {"> out", -1, "", "Missing command in (> out)\n", {{"out", ""}}},
      {"echo >", -1, "", "Missing file name after > in (echo >)\n", {}},
      {"cat 3< in", -1, "", "Redirection of a descriptor above 2 (3<) in (cat 3< in)\n", {}},
      {"echo 1>&5", -1, "", "Redirection of a descriptor above 2 (1>&5) in (echo 1>&5)\n", {}},
      {words(99), -1, "", "More than 98 words in a command of (" + words(99) + ")\n", {}},
  };
  for (const SystemRow &r : rows) {
    zvtest::TempDir tmp;
    Files setup = kSetup;
    // Made executable, so that the start gets as far as exec and fails on the file's format
    // instead of its permissions.
    zvtest::writeFile(tmp / "garbage", "not a program\n", 0755);
    inDir(tmp, setup, [&] {
      SCOPED_TRACE("command line: " + r.cmd);
      // -2 is expected by no row, so it cannot be mistaken for the -1 of a refusal.
      int status = -2;
      zvtest::Output o = zvtest::captureBoth([&] {
        // Compared inside the capture, where 1 and 2 are the capture's own files; a table taken
        // outside would differ for that reason alone.
        const std::string fds = zvtest::fdTable();
        status = safe_system(r.cmd.c_str());
        EXPECT_EQ(zvtest::fdTable(), fds) << "descriptors 0-99 changed";
      });
      EXPECT_EQ(status, r.status);
      EXPECT_EQ(o.out, r.out);
      EXPECT_EQ(o.err, r.err);
      for (const auto &[name, data] : r.after) EXPECT_EQ(zvtest::readFile(tmp / name), data) << name;
    });
  }
}

TEST(SafeSystemTest, OutputFileModeFollowsTheUmask) {
  for (mode_t mask : {022, 002, 077}) {
    zvtest::TempDir tmp;
    inDir(tmp, {}, [&] {
      // Replaces the mask set by inDir. Files are asked for with 0664, so 022 gives 0644, 002
      // leaves 0664 and 077 gives 0600.
      umask(mask);
      EXPECT_EQ(safe_system("true > out"), 0);
      struct stat sb {};
      ASSERT_EQ(stat("out", &sb), 0);
      EXPECT_EQ(sb.st_mode & 07777, 0664 & ~mask) << "umask " << mask;
    });
  }
}

// A stage that started before a later one failed is killed, not awaited
// to its end, and reaped (inChild checks that no child is left).
TEST(SafeSystemTest, FailedPipelineKillsItsStartedStages) {
  zvtest::TempDir tmp;
  inDir(tmp, {}, [&] {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(safe_system("sleep 20 | sleep 20 | zv-no-such-program"), -1);
    // The limit lies well below the 20 seconds of either sleep, so waiting for a stage to end by
    // itself would fail here, while a slow machine still has room.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  });
}

// Every stage sees 0 to 2 only: not the saved copies of the caller's
// descriptors, not the far ends of its pipes, not the caller's open file.
TEST(SafeSystemTest, StagesInheritOnlyTheirStandardDescriptors) {
  zvtest::TempDir tmp;
  inDir(tmp, {}, [&] {
    // Opened without close-on-exec on purpose: the stages would inherit it unless safe_system
    // keeps it from them.
    int f = open("marker", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    // ls runs once as the first stage and once as the last, so a leaked reading end and a leaked
    // writing end of the pipe would both be noticed.
    EXPECT_EQ(safe_system("ls -l /proc/self/fd | cat > first"), 0);
    EXPECT_EQ(safe_system("true | ls -l /proc/self/fd > second"), 0);
    close(f);
    for (const char *name : {"first", "second"}) {
      std::string listing = zvtest::readFile(tmp / name);
      EXPECT_EQ(zvtest::listedFds(listing, 100), (std::set<int>{0, 1, 2})) << name << ":\n" << listing;
    }
  });
}

// Leaves exactly `n` descriptors that can still be made.
struct FewDescriptors {
  // Fills the gaps in 0 to 63 and then sets the soft limit to 64 + n, so only 64 to 63 + n can
  // still be handed out. With n = 2 these are 64 and 65. Those numbers must be free beforehand.
  explicit FewDescriptors(int n) {
    for (int fd = 0; fd < 64; ++fd)
      if (fcntl(fd, F_GETFD) < 0) fillers.push_back(open("/dev/null", O_RDONLY));
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit lim = old;
    lim.rlim_cur = 64 + n;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  // Runs on leaving the scope, also after a failed check, so that later code in the same child
  // gets its normal limit back.
  ~FewDescriptors() {
    setrlimit(RLIMIT_NOFILE, &old);
    for (int fd : fillers) close(fd);
  }
  rlimit old;
  std::vector<int> fillers;
};

// Saving 0 to 2 takes 3 descriptors, a pipe 2 more.
TEST(SafeSystemTest, OutOfDescriptorsFailsCleanly) {
  // With 2 free the third saved copy fails. With 4 the copies leave 1, too few for the pipe
  // between the stages. safe_popen makes its own pipe first: 1 free is too few for that, and 3
  // leave 1 after it, so saving the descriptors fails and a second message follows.
  struct Row {
    bool popen;
    const char *cmd;
    int free;
    std::string err;
  } rows[] = {
      {false, "true | true", 2, "utils/system:74: dup: Too many open files\n"},
      {false, "true | true", 4, "utils/system:138: pipe: Too many open files\n"},
      {true, "true", 1, "utils/system:252: pipe: Too many open files\n"},
      {true, "true", 3, "utils/system:74: dup: Too many open files\n"
                        "popen: can not spawn cmd \"true\"\n"},
  };
  for (const Row &r : rows) {
    zvtest::TempDir tmp;
    inDir(tmp, {}, [&] {
      SCOPED_TRACE(std::string(r.cmd) + " with " + std::to_string(r.free) + " free");
      std::string err = zvtest::capture(2, [&] {
        FewDescriptors few(r.free);
        // Taken while the fillers are open, and compared before few is destroyed, because its
        // destructor closes them again.
        const std::string fds = zvtest::fdTable();
        if (r.popen) EXPECT_EQ(safe_popen(r.cmd, "r"), nullptr);
        else EXPECT_EQ(safe_system(r.cmd), -1);
        EXPECT_EQ(zvtest::fdTable(), fds);
      });
      EXPECT_EQ(err, r.err);
    });
  }
}

// Reads to end of file or to an error. A stream that has already been read to its end gives an
// empty string.
std::string readStream(FILE *f) {
  std::string s;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(SafePopenTest, ReadsAndWritesCommandStreams) {
  // Raw statuses follow the same rule as in safe_system: of exit codes 5 and 6 the later stage
  // wins, giving 6 * 256 = 1536. The "rw" row must behave like "r".
  struct Row {
    std::string cmd, type, feed;
    std::string read;  // what the stream gives ("r")
    int status;
    Files after;
  } rows[] = {
      {"echo hello | tr a-z A-Z", "r", "", "HELLO\n", 0, {}},
      {"cat in", "rw", "", "data\n", 0, {}},  // only the first character counts
      {"sh -c 'echo x; exit 5' | sh -c 'cat; exit 6'", "r", "", "x\n", 1536, {}},
      {"cat > out", "w", "line one\nline two\n", "", 0, {{"out", "line one\nline two\n"}}},
      {"tr a-z A-Z | cat >> log", "w", "b\n", "", 0, {{"log", "a\nB\n"}}},
      {"sh -c 'cat > out; exit 3'", "w", "z", "", 768, {{"out", "z"}}},
  };
  for (const auto &r : rows) {
    zvtest::TempDir tmp;
    inDir(tmp, kSetup, [&] {
      SCOPED_TRACE(r.cmd + " type " + r.type);
      const std::string fds = zvtest::fdTable();
      FILE *f = safe_popen(r.cmd.c_str(), r.type.c_str());
      ASSERT_NE(f, nullptr);
      // The caller's end must not pass to programs started later, or they would keep the stream's
      // pipe open.
      EXPECT_EQ(fcntl(fileno(f), F_GETFD), FD_CLOEXEC);
      if (r.type[0] == 'r') EXPECT_EQ(readStream(f), r.read);
      else EXPECT_GE(fputs(r.feed.c_str(), f), 0);
      // Closing a "w" stream flushes the buffered text and gives the command its end of input. The
      // files are compared only afterwards, when the status shows that the command has finished.
      EXPECT_EQ(safe_pclose(f), r.status);
      EXPECT_EQ(zvtest::fdTable(), fds);
      for (const auto &[name, data] : r.after) EXPECT_EQ(zvtest::readFile(tmp / name), data) << name;
    });
  }
}

TEST(SafePopenTest, RefusalsReturnNullWithTheirMessage) {
  // When the command line itself is at fault, the specific message comes first and the general one
  // from popen second. An unknown type is reported alone, without any attempt to start the
  // command.
  struct Row {
    std::string cmd, type, err;
  } rows[] = {
      {"true", "x", "popen: unknown type x\n"},
      {"true", "", "popen: unknown type \n"},
      {"zv-no-such-program", "r", "popen: can not spawn cmd \"zv-no-such-program\"\n"},
      {"cat < missing", "w",
       "utils/system:99: missing: No such file or directory\npopen: can not spawn cmd \"cat < missing\"\n"},
      {"cat | ", "r", "Missing command in (cat | )\npopen: can not spawn cmd \"cat | \"\n"},
  };
  for (const auto &r : rows) {
    zvtest::TempDir tmp;
    inDir(tmp, {}, [&] {
      SCOPED_TRACE(r.cmd);
      std::string err = zvtest::capture(2, [&] { EXPECT_EQ(safe_popen(r.cmd.c_str(), r.type.c_str()), nullptr); });
      EXPECT_EQ(err, r.err);
    });
  }
}

// 20 streams at once, from safe_popen and popenvp alike; a freed entry is
// taken again.
TEST(SafePopenTest, TwentyStreamsAtOnce) {
  zvtest::TempDir tmp;
  inDir(tmp, {}, [&] {
    char *const av[] = {const_cast<char *>("echo"), const_cast<char *>("vp"), nullptr};
    std::vector<FILE *> open;
    // Odd entries come from popenvp and print "vp", even ones from safe_popen and print "p". The
    // commands can finish unread, since their few bytes fit in the pipes.
    for (int i = 0; i < 20; ++i) {
      FILE *f = i % 2 ? popenvp(av, "r") : safe_popen("echo p", "r");
      ASSERT_NE(f, nullptr) << i;
      open.push_back(f);
    }
    // With 20 streams open both functions must refuse, which shows that they draw on one shared
    // table.
    std::string err = zvtest::capture(2, [&] {
      EXPECT_EQ(safe_popen("true", "r"), nullptr);
      EXPECT_EQ(popenvp(av, "r"), nullptr);
    });
    EXPECT_EQ(err, "Too many popen()s.\nToo many popen()s.\n");
    EXPECT_EQ(readStream(open[7]), "vp\n");
    // Closing frees the table entry, which the next safe_popen needs, as the other 19 are still in
    // use.
    EXPECT_EQ(safe_pclose(open[7]), 0);
    open[7] = safe_popen("echo again", "r");
    ASSERT_NE(open[7], nullptr);
    EXPECT_EQ(readStream(open[7]), "again\n");
    for (size_t i = 0; i < open.size(); ++i) {
      // Stream 7 was read to its end above, so nothing is left in it; the others still hold their
      // full output.
      std::string want = i == 7 ? "" : i % 2 ? "vp\n" : "p\n";
      EXPECT_EQ(readStream(open[i]), want) << i;
      EXPECT_EQ(safe_pclose(open[i]), 0) << i;
    }
  });
}

// If a later command inherited the writing end of an earlier stream, the
// earlier reader would never see its end and safe_pclose would hang.
TEST(SafePopenTest, LaterCommandsDoNotHoldEarlierStreamsOpen) {
  zvtest::TempDir tmp;
  // The 20 second limit on this body turns a hang, the expected sign of an inherited writing end,
  // into a failure.
  inDir(tmp, {}, [&] {
    FILE *a = safe_popen("cat > one", "w");
    FILE *b = safe_popen("cat > two", "w");
    ASSERT_TRUE(a && b);
    fputs("1", a);
    fputs("2", b);
    EXPECT_EQ(safe_system("true"), 0);
    // The earlier stream is closed first while the later one is still open. The second cat was
    // started after a was opened, so it is the process that could be holding a's writing end.
    EXPECT_EQ(safe_pclose(a), 0);
    EXPECT_EQ(zvtest::readFile(tmp / "one"), "1");
    EXPECT_EQ(safe_pclose(b), 0);
    EXPECT_EQ(zvtest::readFile(tmp / "two"), "2");
  }, 20);
}

TEST(SafePcloseTest, NullStreamIsEbadf) {
  // Cleared first, so that EBADF must come from the call itself.
  errno = 0;
  EXPECT_EQ(safe_pclose(nullptr), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(PopenvpTest, OneProgramWithoutSplitting) {
  zvtest::TempDir tmp;
  inDir(tmp, {}, [&] {
    // The words reach the program as they are: no splitting, no operators.
    char *const echo[] = {const_cast<char *>("echo"), const_cast<char *>("a | b > c"), nullptr};
    FILE *f = popenvp(echo, "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(readStream(f), "a | b > c\n");
    EXPECT_EQ(safe_pclose(f), 0);

    // Also covers writing: the shell copies its input to a file and exits with 2, which
    // safe_pclose gives back as 2 * 256 = 512.
    char *const sh[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                        const_cast<char *>("cat > out; exit 2"), nullptr};
    f = popenvp(sh, "w");
    ASSERT_NE(f, nullptr);
    fputs("fed", f);
    EXPECT_EQ(safe_pclose(f), 512);
    EXPECT_EQ(zvtest::readFile(tmp / "out"), "fed");

    char *const missing[] = {const_cast<char *>("zv-no-such-program"), nullptr};
    std::string err = zvtest::capture(2, [&] {
      // A program that cannot be started gets popenvp's own message, while a bad type gets the
      // same "popen:" text that safe_popen prints.
      EXPECT_EQ(popenvp(missing, "r"), nullptr);
      EXPECT_EQ(popenvp(echo, "q"), nullptr);
    });
    EXPECT_EQ(err, "popenvp: spawn failed\npopen: unknown type q\n");
  });
}

TEST(SafeFcloseTest, ClosesOrdinaryStreams) {
  zvtest::TempDir tmp;
  FILE *f = fopen((tmp / "file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The text may still sit in the stream's buffer here; finding it in the file afterwards shows
  // that safe_fclose flushed it.
  fputs("x", f);
  EXPECT_EQ(safe_fclose(f), 0);
  EXPECT_EQ(zvtest::readFile(tmp / "file"), "x");
  errno = 0;
  EXPECT_EQ(safe_fclose(nullptr), EOF);
  EXPECT_EQ(errno, EBADF);
}

TEST(SafeFcloseDeathTest, CommandStreamsAreRefused) {
  // Relies on assert() being active, so this test cannot pass in a build with NDEBUG. The pattern
  // follows the C library's wording but accepts any line number.
  EXPECT_DEATH(safe_fclose(safe_popen("true", "r")),
               "utils/system:[0-9]+: safe_fclose: Assertion `!commandStream' failed\\.");
  // The opposite mix-up: a stream from plain fopen has no entry among the command streams, so
  // safe_pclose must stop the program.
  EXPECT_DEATH(
      {
        FILE *f = fopen("/dev/null", "r");
        safe_pclose(f);
      },
      "utils/system:[0-9]+: safe_pclose: Assertion `entry' failed\\.");
}

TEST(ShellTest, ZvShellOrTheFirstShellFound) {
  // A ZV_SHELL that is set wins even when empty, and the path need not exist. Otherwise bash is
  // preferred to ksh and ksh to sh, and with none of them the result is null.
  struct Row {
    const char *zvShell;  // null: unset
    std::vector<std::string> present;
    const char *want;  // relative to the PATH directory, "=" for zvShell; null: none
  } rows[] = {
      {"/opt/some shell", {}, "="},
      {"", {"sh"}, "="},
      {nullptr, {"sh", "ksh", "bash"}, "bash"},
      {nullptr, {"sh", "ksh"}, "ksh"},
      {nullptr, {"sh"}, "sh"},
      {nullptr, {}, nullptr},
  };
  for (const Row &r : rows) {
    zvtest::TempDir tmp;
    for (const auto &name : r.present) zvtest::writeFile(tmp / name, "#!/bin/sh\n", 0755);
    // One process per row, because shell() keeps its first answer and would return it for the
    // later rows too.
    zvtest::inChild([&] {
      if (r.zvShell) setenv("ZV_SHELL", r.zvShell, 1);
      else unsetenv("ZV_SHELL");
      // PATH holds nothing but the fresh directory, so the shells installed on the machine cannot
      // be found and only the row's files count.
      setenv("PATH", tmp.path().c_str(), 1);
      const char *got = shell();
      if (!r.want) {
        EXPECT_EQ(got, nullptr);
      } else {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), std::string(r.want) == "=" ? r.zvShell : tmp / r.want);
        // Compares the pointers, not the text: a second call must hand back the very same string.
        EXPECT_EQ(shell(), got) << "the same path for the rest of the process";
      }
    });
  }
}

TEST(PopensystemMainTest, SelfTest) {
  // Rows with a command pass when its combined status is exit code 7. "exit 7 | true" keeps 7
  // because true ends with 0, while in "exit 7 | exit 1" the later 1 wins and is reported. Without
  // a command the outcome depends on the shell: /bin/false cannot deliver the wanted status,
  // /bin/sh can.
  struct Row {
    const char *zvShell;  // null: unset
    std::vector<std::string> args;
    int result;
    std::string err;
  } rows[] = {
      {nullptr, {"popensystem"}, 0, ""},
      {nullptr, {"popensystem", ""}, 0, ""},
      {nullptr, {"popensystem", "sh -c 'exit 7'"}, 0, ""},
      {nullptr, {"popensystem", "sh -c 'exit 7' | true"}, 0, ""},
      {"/bin/sh", {"popensystem", "sh -c 'exit 7' | sh -c 'exit 1'"}, 1,
       "Incorrect status from system(sh -c 'exit 7' | sh -c 'exit 1')\n"},
      {nullptr, {"popensystem", "false"}, 1, "Incorrect status from system(false)\n"},
      {"/bin/false", {"popensystem"}, 1, "Failed to get correct status from system()\n"},
      {"/bin/sh", {"popensystem"}, 0, ""},
  };
  for (const Row &r : rows) {
    zvtest::inChild([&] {
      SCOPED_TRACE(r.args.size() > 1 ? r.args[1] : "(no command)");
      if (r.zvShell) setenv("ZV_SHELL", r.zvShell, 1);
      else unsetenv("ZV_SHELL");
      // The vector borrows the strings in r.args, which outlive the call. The closing null is not
      // counted in the argument count, as for main().
      std::vector<char *> av;
      for (const auto &a : r.args) av.push_back(const_cast<char *>(a.c_str()));
      av.push_back(nullptr);
      int result = -1;
      std::string err = zvtest::capture(2, [&] { result = popensystem_main(static_cast<int>(r.args.size()), av.data()); });
      EXPECT_EQ(result, r.result);
      EXPECT_EQ(err, r.err);
    });
  }
}

TEST(PopensystemMainTest, OverlongShellPathIsRefused) {
  // 91 characters in all. The path need not exist, since it must be refused for its length, with
  // the whole path in the message.
  const std::string longShell = "/" + std::string(90, 'x');
  zvtest::inChild([&] {
    setenv("ZV_SHELL", longShell.c_str(), 1);
    char *av[] = {const_cast<char *>("popensystem"), nullptr};
    int result = -1;
    std::string err = zvtest::capture(2, [&] { result = popensystem_main(1, av); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err, "Shell path too long for the self-test: " + longShell + "\n");
  });
}

}  // namespace
