// Replays every saved fuzz input (fuzz/corpus/<target>/ and
// fuzz/regressions/<target>/) through the fuzz targets, built here by g++
// without the fuzzer. A target checks its properties itself and aborts
// when one breaks; each input runs in a forked child, in a fresh
// directory, so that the abort, the target's own forks and its changes of
// directory and environment stay out of the test process.
//
// The targets' entry points are renamed so that all three live in this
// one program; the archive target calls kvap_main from kvap's library.
#define LLVMFuzzerTestOneInput shellsplit_fuzz_one
#include "fuzz/shellsplit_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput paths_fuzz_one
#include "fuzz/paths_fuzz.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput archive_fuzz_one
#include "fuzz/archive_fuzz.cpp"
#undef LLVMFuzzerTestOneInput


#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;

struct Target {
  const char *name;
  int (*one)(const uint8_t *, size_t);
  bool needsRoot;  // runs kvap under chroot
};

constexpr Target kTargets[] = {
    {"shellsplit", shellsplit_fuzz_one, false},
    {"paths", paths_fuzz_one, false},
    {"archive", archive_fuzz_one, true},
};

// Saved inputs of a target, sorted: its seed corpus and its regressions.
std::vector<std::string> savedInputs(const std::string &target) {
  std::vector<std::string> files;
  for (const char *kind : {"corpus", "regressions"}) {
    fs::path dir = fs::path(zvtest::sourceDir()) / "fuzz" / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto &e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct Outcome {
  int status;       // raw wait status of the child
  std::string err;  // what the target printed
};

// Runs one input through `t` in a forked child working in `dir`.
Outcome replay(const Target &t, const std::string &input, const std::string &dir) {
  std::string data = zvtest::readFile(input);
  std::string errFile = dir + "/stderr";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 2) != 2 || chdir(dir.c_str()) != 0) _exit(120);
    setenv("ZV_FUZZ_TMPDIR", dir.c_str(), 1);
    t.one(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    _exit(0);
  }
  Outcome o{-1, {}};
  if (pid < 0 || waitpid(pid, &o.status, 0) != pid) {
    ADD_FAILURE() << "fork or wait failed for " << input;
    return o;
  }
  o.err = zvtest::readFile(errFile);
  return o;
}

void PrintTo(const Target &t, std::ostream *os) { *os << t.name; }

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EverySavedInputKeepsTheProperties) {
  const Target &t = GetParam();
  if (t.needsRoot && geteuid() != 0)
    GTEST_SKIP() << "the " << t.name << " target runs kvap under chroot, which needs root";
  std::vector<std::string> inputs = savedInputs(t.name);
  ASSERT_FALSE(inputs.empty()) << "no saved inputs for " << t.name;
  for (const std::string &input : inputs) {
    zvtest::TempDir tmp;
    Outcome o = replay(t, input, tmp.path());
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0)
        << input << ": raw status " << o.status << "\n"
        << o.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target> &i) {
                           return std::string(i.param.name);
                         });

// A broken property must end the child with SIGABRT, which the replay
// counts as a failure; an exit 0 here would make every replay pass.
TEST(FuzzReplayHarness, AViolatedPropertyFailsTheChild) {
  zvtest::TempDir tmp;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    zvfuzz::check(false, "a property that does not hold");
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT) << "raw status " << st;
}

}  // namespace
