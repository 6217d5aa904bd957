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
#include <string>
#include <thread>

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

}  // namespace
