// Mapped files: opening, the empty view, positions, line comparison and
// the exact failure reports.
#include "utils/mmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

// The count includes the entries . and .. and the descriptor opendir itself holds, so it is only
// good for comparing two calls. It is -1 when /proc/self/fd cannot be opened.
int openDescriptors() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

TEST(Mopen, MapsTheWholeFile) {
  zvtest::TempDir t;
  zvtest::writeFile(t / "f", "line one\nline two\n");
  // The letter b sets MMAP_BINARY wherever it stands in the mode.
  struct Row {
    const char *mode;
    int flags;
  } rows[] = {{"r", MMAP_OWNED}, {"rb", MMAP_OWNED | MMAP_BINARY}, {"br", MMAP_OWNED | MMAP_BINARY}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.mode);
    MMAP *m = mopen((t / "f").c_str(), r.mode);
    ASSERT_NE(m, nullptr);
    // Two lines of nine bytes each, line feeds included.
    EXPECT_EQ(msize(m), 18u);
    EXPECT_EQ(m->size, 18u);
    EXPECT_EQ(m->where, m->mmap);
    EXPECT_EQ(m->end, m->mmap + 18);
    EXPECT_EQ(m->flags, r.flags);
    EXPECT_GE(m->fd, 0);
    EXPECT_EQ(std::string(m->mmap, m->size), "line one\nline two\n");
    EXPECT_EQ(mpeekc(m), 'l');
    EXPECT_EQ(mtell(m), 0);
    mclose(m);
  }
}

TEST(Mopen, WriteModeReachesTheFile) {
  zvtest::TempDir t;
  zvtest::writeFile(t / "f", "abc");
  MMAP *m = mopen((t / "f").c_str(), "w");
  ASSERT_NE(m, nullptr);
  // The byte is changed through the mapping alone, with no write call; after mclose the file must
  // hold it and still be three bytes long.
  m->mmap[1] = 'X';
  mclose(m);
  EXPECT_EQ(zvtest::readFile(t / "f"), "aXc");
  EXPECT_EQ(zvtest::readFile(t / "f").size(), 3u);
}

TEST(Mopen, NothingToMapGivesAnEmptyViewOwningNothing) {
  zvtest::TempDir t;
  zvtest::writeFile(t / "empty", "");
  ASSERT_EQ(mkdir((t / "dir").c_str(), 0755), 0);
  // mmap(2) refuses a length of zero, so these paths need a record without a mapping. The count is
  // taken first to show that no descriptor stays behind.
  int before = openDescriptors();
  struct Row {
    std::string path;
    const char *mode;
    int flags;
  } rows[] = {{t / "empty", "r", 0}, {t / "empty", "rb", MMAP_BINARY},
              {t / "dir", "r", 0},   {"/dev/null", "r", 0}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.path);
    MMAP *m = mopen(r.path.c_str(), r.mode);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->size, 0u);
    EXPECT_EQ(m->mmap, nullptr);
    EXPECT_EQ(m->fd, -1);
    // MMAP_OWNED is absent, while MMAP_BINARY is still kept from the mode.
    EXPECT_EQ(m->flags, r.flags);
    EXPECT_EQ(mpeekc(m), -1);
    EXPECT_EQ(mtell(m), 0);
    EXPECT_EQ(mcmp(m, "x\n"), 6);
    // Checked before mclose: mopen must already have closed the descriptor, since the record holds
    // -1 and could not close it later.
    EXPECT_EQ(openDescriptors(), before);
    mclose(m);
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST(Mopen, FailuresAreReportedAndLeaveNothingOpen) {
  zvtest::TempDir t;
  ASSERT_EQ(mkdir((t / "dir").c_str(), 0755), 0);
  struct Row {
    std::string path;
    const char *mode;
    // A directory fails only for writing, with EISDIR; opened with "r" it gives the empty view
    // tested above.
    int err;
  } rows[] = {{t / "missing", "r", ENOENT}, {t / "dir", "w", EISDIR}};
  int before = openDescriptors();
  for (const Row &r : rows) {
    SCOPED_TRACE(r.path);
    testing::internal::CaptureStderr();
    MMAP *m = mopen(r.path.c_str(), r.mode);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m, nullptr);
    // The whole report is compared, including the source position, so moving the reporting line in
    // utils/mmap means changing the 35 here.
    EXPECT_EQ(err, "utils/mmap:35: " + r.path + ": " + std::strerror(r.err) + "\n");
    EXPECT_EQ(openDescriptors(), before);
  }
  // Never created, whatever the mode.
  EXPECT_EQ(access((t / "missing").c_str(), F_OK), -1);
}

TEST(Mrange, ViewsTheBytesAndOwnsNothing) {
  char bytes[] = "abcdef";
  // Unlike mopen, mrange sets MMAP_BINARY for "b" but not for "rb".
  struct Row {
    const char *mode;
    int flags;
  } rows[] = {{"b", MMAP_BINARY}, {"rb", 0}, {"r", 0}};
  for (const Row &r : rows) {
    MMAP *m = mrange(bytes, bytes + 6, r.mode);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->flags, r.flags) << r.mode;
    EXPECT_EQ(m->mmap, bytes);
    EXPECT_EQ(m->end, bytes + 6);
    EXPECT_EQ(msize(m), 6u);
    EXPECT_EQ(m->fd, -1);
    // The bytes are a local array, so mclose must free the record without unmapping what it points
    // at.
    mclose(m);
  }
  // An empty range drops its start pointer: mmap is null, as for an empty file.
  MMAP *e = mrange(bytes, bytes, "r");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mmap, nullptr);
  EXPECT_EQ(msize(e), 0u);
  EXPECT_EQ(mpeekc(e), -1);
  mclose(e);
}

TEST(Mclose, ClosesOnlyWhatTheRecordOwns) {
  char bytes[] = "abc";
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  MMAP *m = mrange(bytes, bytes + 3, "r");
  ASSERT_NE(m, nullptr);
  m->fd = fd;  // not owned: the record must leave it open
  mclose(m);
  // F_GETFD gives -1 on a closed descriptor, so any other value shows that it survived mclose.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  close(fd);
  mclose(nullptr);
}

TEST(Mpeekc, SignedBytesAndPositions) {
  char bytes[] = {'A', '\x80', '\xff', '\0', 'z'};
  MMAP *m = mrange(bytes, bytes + sizeof bytes, "b");
  ASSERT_NE(m, nullptr);
  // Bytes come back sign-extended: 0x80 is -128 and 0xff is -1, the same value as at the end. Only
  // the position tells the two apart. A NUL byte is ordinary data and does not end the view.
  const int want[] = {'A', -128, -1, 0, 'z'};
  for (int off = 0; off < 5; ++off) {
    mseekto(m, off);
    EXPECT_EQ(mtell(m), off);
    EXPECT_EQ(mpeekc(m), want[off]) << off;
    EXPECT_EQ(mtell(m), off);  // peeking does not move
  }
  // Seeking to the size itself is allowed and means the end of the view.
  mseekto(m, 5);
  EXPECT_EQ(mpeekc(m), -1);
  mclose(m);
}

TEST(Mcmp, Table) {
  // Results: 1, the line matches up to its line feed; 2, it matches but the data ends without one;
  // 3, it differs; 4, at the end with an empty or null string; 5, the same string with data left;
  // 6, at the end with a line still wanted. Only 1 and 2 move the position. Carriage returns right
  // before the line feed are ignored on both sides, so abc\r\r\n matches abc\n and moves by all 6
  // bytes.
  struct Row {
    std::string file;
    off_t from;
    const char *line;  // null for a null string
    int result;
    off_t after;
  } rows[] = {
      {"abc\r\n", 0, "abc\n", 1, 5},
      {"abc\n", 0, "abc\n", 1, 4},
      {"abc\r\r\n", 0, "abc\n", 1, 6},
      {"abc\nxyz", 0, "abc\r\n", 1, 4},
      {"abc\r\n", 0, "abc\r\r\n", 1, 5},
      {"abc\nnext\n", 0, "abc\nother\n", 1, 4},  // one line only
      {"x\nabc\n", 2, "abc\n", 1, 6},
      {"abc", 0, "abc\n", 2, 3},
      {"abc", 0, "abc\r\n", 2, 3},
      {"x\nabc", 2, "abc\n", 2, 5},
      {"abc\n", 0, "abd\n", 3, 0},
      {"abc\n", 0, "ab\n", 3, 0},
      {"ab\n", 0, "abc\n", 3, 0},
      {"abc\n", 0, "abc", 3, 0},          // string without line feed
      {"abc\r", 0, "abc\n", 3, 0},        // lone carriage return
      {"abc", 0, "abcd\n", 3, 0},
      {std::string("a\0b\n", 4), 0, "a", 3, 0},  // NUL meets the string's end
      {std::string("a\0b\n", 4), 0, "a\n", 3, 0},
      {"abc\n", 4, "abc\n", 6, 4},
      {"abc\n", 4, "", 4, 4},
      {"abc\n", 4, nullptr, 4, 4},
      {"abc\n", 0, "", 5, 0},
      {"abc\n", 0, nullptr, 5, 0},
  };
  for (const Row &r : rows) {
    // The row is const and the record only points at the bytes, so a writable copy is made that
    // outlives it.
    std::string data = r.file;
    MMAP *m = mrange(data.data(), data.data() + data.size(), "r");
    ASSERT_NE(m, nullptr);
    mseekto(m, r.from);
    SCOPED_TRACE(testing::PrintToString(r.file) + " from " + std::to_string(r.from) +
                 " vs " + (r.line ? testing::PrintToString(std::string(r.line)) : "null"));
    EXPECT_EQ(mcmp(m, r.line), r.result);
    EXPECT_EQ(mtell(m), r.after);
    mclose(m);
  }
}

TEST(Mcmp, ThroughAMappedFile) {
  zvtest::TempDir t;
  zvtest::writeFile(t / "f", "first\r\nsecond\nlast");
  MMAP *m = mopen((t / "f").c_str(), "r");
  ASSERT_NE(m, nullptr);
  // The calls share one position: 0 to 7 past first\r\n, unchanged by the mismatch, then 14 and
  // 18. Had the mismatch moved it, second would not match.
  EXPECT_EQ(mcmp(m, "first\n"), 1);
  EXPECT_EQ(mcmp(m, "other\n"), 3);
  EXPECT_EQ(mcmp(m, "second\n"), 1);
  EXPECT_EQ(mcmp(m, "last\n"), 2);
  EXPECT_EQ(mcmp(m, "more\n"), 6);
  EXPECT_EQ(mcmp(m, nullptr), 4);
  mclose(m);
}

TEST(MmapDeath, NullRecordsAreAssertions) {
  // EXPECT_DEATH runs the call in a child and matches its stderr as a regular expression, hence
  // the escaped dot. The patterns hold line numbers and parameter names, so shifting or renaming
  // these in utils/mmap breaks them.
  EXPECT_DEATH(mpeekc(nullptr), "utils/mmap:10: mpeekc: Assertion `m' failed\\.");
  EXPECT_DEATH(mseekto(nullptr, 0), "utils/mmap:111: mseekto: Assertion `m' failed\\.");
  EXPECT_DEATH(mtell(nullptr), "utils/mmap:118: mtell: Assertion `m' failed\\.");
  EXPECT_DEATH(mcmp(nullptr, "x\n"), "utils/mmap:133: mcmp: Assertion `gf' failed\\.");
}

}  // namespace
