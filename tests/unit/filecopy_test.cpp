// filecopy: contents, modes, created parents and every failure's report.
// Each case sets its own umask, so each runs in a child.
#include "utils/filecopy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "tests/support/child.h"

namespace fs = std::filesystem;

namespace {

using zvtest::ChildResult;
using zvtest::runInChild;
using zvtest::TempDir;

constexpr mode_t kNone = 01000000;  // no such file

mode_t modeOf(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : kNone;
}

// Bytes of every value, longer than one 8192-byte chunk and not a multiple
// of it.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(Filecopy, Table) {
  struct Row {
    const char *what;
    mode_t umask;
    const char *src;  // relative; null: missing
    std::string data;
    mode_t srcMode;
    const char *dst;  // relative
    mode_t dstBefore;  // kNone: not there before
    int rc;
    mode_t dstMode;    // kNone: not there after
    const char *parent;  // relative; created with this mode
    mode_t parentMode;
    const char *err;  // %s: the temporary directory
  } rows[] = {
      {"missing parents are made", 022, "s", "hello", 0644, "a/b/c/d", kNone, 0, 0644, "a/b", 0755, ""},
      {"parents under umask 077", 077, "s", "hello", 0644, "a/b/d", kNone, 0, 0600, "a", 0700, ""},
      {"source bits 0640 under 022", 022, "s", "x", 0640, "d", kNone, 0, 0640, nullptr, 0, ""},
      {"source bits 0640 under 077", 077, "s", "x", 0640, "d", kNone, 0, 0600, nullptr, 0, ""},
      {"source bits 0755 under 027", 027, "s", "x", 0755, "d", kNone, 0, 0750, nullptr, 0, ""},
      {"existing destination keeps its bits", 022, "s", "new", 0755, "d", 0600, 0, 0600, nullptr, 0, ""},
      {"empty source", 022, "s", "", 0644, "d", kNone, 0, 0644, nullptr, 0, ""},
      {"empty source truncates", 022, "s", "", 0644, "d", 0644, 0, 0644, nullptr, 0, ""},
      {"several chunks", 022, "s", pattern(3 * 8192 + 77), 0644, "d", kNone, 0, 0644, nullptr, 0, ""},
      {"missing source: parents made, no destination", 022, nullptr, "", 0, "p/q/d", kNone, -1, kNone,
       "p/q", 0755, "utils/filecopy:17: %s/s: No such file or directory\n"},
  };
  for (const Row &r : rows) {
    TempDir t;
    std::string src = t / "s", dst = t / r.dst;
    if (r.src != nullptr) {
      zvtest::writeFile(src, r.data);
      chmod(src.c_str(), r.srcMode);
    }
    if (r.dstBefore != kNone) {
      zvtest::writeFile(dst, "old contents, longer than the new ones");
      chmod(dst.c_str(), r.dstBefore);
    }
    ChildResult res = runInChild([&] {
      umask(r.umask);
      return "rc " + std::to_string(filecopy(src.c_str(), dst.c_str()));
    });
    char err[2048];
    std::snprintf(err, sizeof err, r.err, t.path().c_str());
    EXPECT_EQ(res.status, 0) << r.what;
    EXPECT_EQ(res.report, "rc " + std::to_string(r.rc)) << r.what;
    EXPECT_EQ(res.err, err) << r.what;
    EXPECT_EQ(modeOf(dst), r.dstMode) << r.what;
    if (r.dstMode != kNone) {
      EXPECT_EQ(zvtest::readFile(dst), r.data) << r.what;
    }
    if (r.parent != nullptr) {
      EXPECT_EQ(modeOf(t / r.parent), r.parentMode) << r.what;
    }
    EXPECT_EQ(modeOf(src), r.src ? r.srcMode : kNone) << r.what;
  }
}

// Failures while reading or writing, and the ones that need a special
// file to provoke: each reported with its site and the path it concerns.
TEST(Filecopy, Failures) {
  TempDir t;
  zvtest::writeFile(t / "s", "data");
  fs::create_directory(t / "dir");
  std::string longDst = t / (std::string(200, 'x') + "/" + std::string(200, 'x') + "/" +
                             std::string(200, 'x') + "/" + std::string(200, 'x') + "/" +
                             std::string(200, 'x') + "/f");
  struct Row {
    std::string src, dst, err;
    bool dstEmptyFile;  // the destination was created before the failure
  } rows[] = {
      {t / "dir", t / "out", "utils/filecopy:28: " + (t / "dir") + ": Is a directory\n", true},
      {t / "s", t / "dir", "utils/filecopy:25: " + (t / "dir") + ": Is a directory\n", false},
      {t / "s", t / "s/under", "utils/filecopy:25: " + (t / "s/under") + ": Not a directory\n", false},
      {t / "s", "/dev/full", "utils/filecopy:30: /dev/full: No space left on device\n", false},
      {t / "s", longDst, "utils/filecopy:25: " + longDst + ": File name too long\n", false},
  };
  for (const Row &r : rows) {
    testing::internal::CaptureStderr();
    int rc = filecopy(r.src.c_str(), r.dst.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err) << r.dst;
    EXPECT_EQ(rc, -1) << r.dst;
    if (r.dstEmptyFile) {
      EXPECT_EQ(zvtest::readFile(r.dst), "") << r.dst;
    }
  }
  EXPECT_EQ(zvtest::readFile(t / "s"), "data");
  // Refused before anything was made.
  EXPECT_FALSE(fs::exists(t / std::string(200, 'x')));
}

}  // namespace
