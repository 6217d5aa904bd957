// The reader's sink: a caller that holds the messages gets exactly the
// bytes kvap writes to standard error for the same archive, the same
// status, and nothing reaches its own descriptor 2.
#include "kvap/reader.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kvap/kvap.h"
#include "kvap/target.h"
#include "tests/support/child.h"
#include "tests/support/support.h"
#include "tools/kvapwrite.h"

namespace {

namespace w = kvapwrite;

struct Row {
  const char *name;
  std::string archive;  // read with -m
  int status;
};

std::vector<Row> rows() {
  const std::string h = w::header(true);
  const std::string good = w::file("a", "abc", true, 0644);
  return {
      {"whole", h + good + w::end(), 0},
      {"wrong variant", w::header(false) + good, 1},
      {"NUL in path", h + w::file("a", "x", true, 0644, {.pathLen = "0003", .path = std::string("a\0b", 3)}), 1},
      {"checksum", h + w::file("b", "abc", true, 0644, {.sum = "0000000001"}), 1},
      {"ends in a body", h + good.substr(0, good.size() - 15), 1},
      {"marker", h + good + w::marker(-5), 5},
      {"bad length", h + "  x1", 1},
      {"control bytes shown", h + w::file("a\x1b[2J", "x", true, 0644, {.sum = "9"}), 1},
  };
}

// The archive as a descriptor at its start.
int archiveFd(const std::string &bytes) {
  int fd = memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(KvapSink, HeldMessagesAreKvapsOwnAndNothingReachesDescriptor2) {
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    zvtest::TempDir dir;
    zvtest::RunOptions opt;
    opt.cwd = dir.path();
    opt.stdinData = row.archive;
    // -p lists every entry on standard error too: the held messages must
    // leave those lines out and keep the rest byte for byte.
    zvtest::RunResult kvap = zvtest::run({zvtest::binPath("kvap"), "-pm"}, opt);
    ASSERT_TRUE(kvap.exited());
    EXPECT_EQ(kvap.exitCode(), row.status);
    zvtest::RunResult quiet = zvtest::run({zvtest::binPath("kvap"), "-pmq"}, opt);
    EXPECT_EQ(quiet.exitCode(), row.status);

    zvtest::ChildResult child = zvtest::runInChild([&] {
      std::string out;
      int fd = archiveFd(row.archive);
      if (fd < 0) return std::string("no memfd");
      kvap_opts o{};
      o.doModes = 1;
      o.mode = KVAP_MODE_LIST;
      o.newline = '\n';
      o.prefix = "";
      o.recurse = 1;
      std::unique_ptr<kvap::Target> to = kvap::listTarget(false);
      kvap::HeldMessages said;
      int st = kvap::readWith(&o, fd, *to, false, said);
      close(fd);
      // Reported through the verdict: the parent compares it.
      return std::to_string(st) + "|" + std::string(said.text(), said.size()) + "|" +
             std::string(said.first());
    });
    ASSERT_EQ(child.status, zvtest::exitStatus(0)) << child.report;
    EXPECT_EQ(child.err, "") << "the reader wrote to descriptor 2";
    size_t bar = child.report.find('|');
    ASSERT_NE(bar, std::string::npos);
    int status = std::stoi(child.report.substr(0, bar));
    size_t bar2 = child.report.rfind('|');
    std::string held = child.report.substr(bar + 1, bar2 - bar - 1);
    std::string first = child.report.substr(bar2 + 1);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(held, quiet.err);
    EXPECT_EQ(row.status != 0, !held.empty());
    EXPECT_EQ(first, quiet.err.substr(0, quiet.err.find('\n')));
    // The run without -q said the entry lines as well.
    if (row.status == 0) {
      EXPECT_NE(kvap.err, quiet.err);
    }
  }
}

TEST(KvapSink, HeldMessagesKeepWholeLinesInFixedMemory) {
  kvap::HeldMessages said;
  said.say(kvap::Sink::Kind::Entry, "a listed entry\n");
  EXPECT_EQ(said.size(), 0u);
  EXPECT_EQ(said.first(), "");
  said.say(kvap::Sink::Kind::Error, "first\n");
  said.say(kvap::Sink::Kind::Error, "second\n");
  EXPECT_STREQ(said.text(), "first\nsecond\n");
  EXPECT_EQ(said.first(), "first");
  // A line that does not fit whole is counted, never cut.
  const std::string big(70 * 1024, 'x');
  said.say(kvap::Sink::Kind::Error, big + "\n");
  EXPECT_STREQ(said.text(), "first\nsecond\n");
  EXPECT_EQ(said.dropped(), 1u);
  const std::string line(4000, 'y');
  size_t kept = 0;
  while (said.dropped() == 1) {
    said.say(kvap::Sink::Kind::Error, line + "\n");
    kept++;
  }
  EXPECT_EQ(said.size(), 13 + (kept - 1) * 4001);
  EXPECT_LE(said.size(), size_t{64} * 1024);
  EXPECT_FALSE(said.lost());
}

}  // namespace
