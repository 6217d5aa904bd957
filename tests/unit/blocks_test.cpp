// The payload's block decoder, which the installer and mkinstaller's
// inspection share: a sound stream comes back whole and in order for every
// thread count; every way an index can disagree with its stream, a block
// that does not stand alone and a trailer that does not match is damage,
// named in the words both programs print; the workers are gone once the
// decoder is; the thread count follows the CPUs the process may use.
#include "installer/blocks.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "installer/image.h"
#include "tests/support/child.h"
#include "tests/support/image.h"
#include "tests/support/support.h"

namespace {

constexpr size_t kB = ZV_IMAGE_BLOCK;
const std::string kHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
// Where the payload starts in the test's file: not at 0, as in an image.
constexpr size_t kAt = 4096;

std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Words, numbers and runs: compresses well and never into stored blocks.
std::string text(size_t n, uint64_t seed) {
  static const char *const kWords[] = {"install ", "tree ", "zorvane ", "payload\n", "block ", "42 "};
  std::mt19937_64 rng(seed);
  std::string s;
  while (s.size() < n) s += kWords[rng() % std::size(kWords)] + std::to_string(rng() % 1000);
  s.resize(n);
  return s;
}

std::string noise(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng());
  return s;
}

// A payload in the block form, piece by piece, so that a row can spoil
// any piece; the index is written by hand, not by the code under test.
struct Stream {
  std::string data;  // what it unpacks to
  uint64_t length = 0;  // the recorded length
  std::string head = kHeader;
  std::vector<std::string> blocks;
  std::string trailer;
  std::string indexHead;
  std::vector<uint32_t> lengths;  // the index's entries
  int64_t indexSizeDelta = 0;     // the record's index size, off by this

  std::string gz() const {
    std::string s = head;
    for (const std::string &b : blocks) s += b;
    return s + trailer;
  }
  std::string index() const {
    std::string s = indexHead;
    for (uint32_t n : lengths) s += le32(n);
    return s;
  }
};

std::string crcOf(const std::string &data) {
  return le32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(data.data()),
                                          static_cast<uInt>(data.size()))));
}

// `data` as the packer writes it; `dictFrom` names a block that is
// deflated with the 32 KiB before it as its window (a back-reference into
// the block before, which the form forbids).
Stream blockForm(const std::string &data, int level = 6, size_t dictFrom = SIZE_MAX) {
  Stream s;
  s.data = data;
  s.length = data.size();
  size_t pos = 0;
  do {
    size_t n = std::min(kB, data.size() - pos);
    bool last = pos + n == data.size();
    std::string dict = s.blocks.size() == dictFrom ? data.substr(pos - 32768, 32768) : "";
    s.blocks.push_back(zvtest::deflateRaw(data.substr(pos, n), last ? Z_FINISH : Z_FULL_FLUSH, level, dict));
    pos += n;
  } while (pos < data.size());
  s.trailer = crcOf(data) + le32(static_cast<uint32_t>(data.size()));
  s.indexHead = std::string("zvblock1", 8) + le32(kB) + le32(static_cast<uint32_t>(s.blocks.size()));
  for (const std::string &b : s.blocks) s.lengths.push_back(static_cast<uint32_t>(b.size()));
  return s;
}

struct Decoded {
  bool started = false;
  std::string out;
  std::vector<size_t> pieces;
  std::string why;  // "" when none
  bool againAfterEnd = false;
  unsigned threads = 0;
};

// Writes the stream into a file after kAt bytes of something else, its
// index after it, and decodes it with `threads` workers.
Decoded decode(const zvtest::TempDir &tmp, const Stream &s, unsigned threads) {
  const std::string gz = s.gz(), index = s.index();
  zvtest::writeFile(tmp / "image", std::string(kAt, 'P') + gz + index);
  int fd = open((tmp / "image").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  Decoded d;
  {
    zv::blocks::Inflater inf({fd, kAt, gz.size(), s.length, kAt + gz.size(),
                              static_cast<uint64_t>(static_cast<int64_t>(index.size()) + s.indexSizeDelta)},
                             threads);
    d.started = inf.start();
    const unsigned char *p;
    size_t n;
    while (d.started && inf.next(&p, &n)) {
      d.out.append(reinterpret_cast<const char *>(p), n);
      d.pieces.push_back(n);
    }
    d.againAfterEnd = inf.next(&p, &n);
    d.why = inf.why() ? inf.why() : "";
    d.threads = inf.threads();
  }
  close(fd);
  return d;
}

TEST(Blocks, SoundStreamsComeBackWholeAndInOrder) {
  zvtest::TempDir tmp;
  struct Row {
    const char *name;
    std::string data;
    int level;
  } rows[] = {
      {"empty", "", 9},
      {"one byte", "x", 9},
      {"a block less one", text(kB - 1, 1), 9},
      {"one block", text(kB, 2), 6},
      {"a block and one", text(kB + 1, 3), 6},
      {"text, blocks and a residue", text(9 * kB + 12345, 4), 6},
      {"noise: stored blocks", noise(3 * kB + 7, 5), 1},
      {"zeros, whole blocks", std::string(4 * kB, '\0'), 9},
  };
  for (const Row &r : rows) {
    const Stream s = blockForm(r.data, r.level);
    for (unsigned threads : {0u, 1u, 2u, 4u, 9u}) {
      SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(threads) + " threads");
      Decoded d = decode(tmp, s, threads);
      ASSERT_TRUE(d.started) << d.why;
      EXPECT_EQ(d.why, "");
      EXPECT_TRUE(d.out == r.data) << d.out.size() << " bytes of " << r.data.size();
      EXPECT_FALSE(d.againAfterEnd);
      EXPECT_EQ(d.threads, std::min(threads, zv::blocks::kMaxThreads));
      // One piece a block, each a whole block but the last.
      ASSERT_EQ(d.pieces.size(), s.blocks.size());
      for (size_t k = 0; k + 1 < d.pieces.size(); k++) EXPECT_EQ(d.pieces[k], kB) << "piece " << k;
    }
  }
}

// The index's header as mkinstaller writes it, from the same helpers.
TEST(Blocks, IndexHeaderIsTheDocumentedLayout) {
  unsigned char h[ZV_IMAGE_INDEX_HEADER];
  zv::blocks::indexHeader(h, 0x01020304);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(h), sizeof h),
            std::string("zvblock1", 8) + le32(kB) + le32(0x01020304));
  unsigned char l[4];
  zv::blocks::putLength(l, 0xa0b0c0d0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(l), 4), le32(0xa0b0c0d0));
}

struct Damage {
  const char *name;
  std::function<Stream()> make;
  std::string why;
  bool upfront = false;  // found by start(), before any block is handed out
};

TEST(Blocks, EveryDisagreementIsDamage) {
  zvtest::TempDir tmp;
  const std::string data = text(5 * kB + 1000, 6);  // 6 blocks
  const Stream good = blockForm(data);
  ASSERT_EQ(good.blocks.size(), 6u);
  ASSERT_NE(good.lengths[1], good.lengths[2]) << "the swap row needs two lengths that differ";
  auto with = [&](const std::function<void(Stream &)> &f) {
    return [&good, f] {
      Stream s = good;
      f(s);
      return s;
    };
  };
  const std::string index = "its block index is wrong";
  const std::string mismatch = "its block index does not match its blocks";
  const Damage rows[] = {
      {"the index's magic", with([](Stream &s) { s.indexHead[3] ^= 0x20; }), index, true},
      {"another block size", with([](Stream &s) { s.indexHead.replace(8, 4, le32(kB / 2)); }), index, true},
      {"one block more counted", with([](Stream &s) { s.indexHead.replace(12, 4, le32(7)); }), index, true},
      {"one block fewer counted, its entry gone", with([](Stream &s) {
         s.indexHead.replace(12, 4, le32(5));
         s.lengths.pop_back();
       }), index, true},
      {"the record's index size one entry more", with([](Stream &s) { s.indexSizeDelta = 4; }), index, true},
      {"the record's index size cut inside the header", with([](Stream &s) { s.indexSizeDelta = -12 - 6 * 4; }), index, true},
      {"a recorded length a block longer", with([](Stream &s) { s.length += kB; }), index, true},
      {"a recorded length one less",
       with([](Stream &s) { s.length -= 1; }), "block 6 of 6 unpacks to more than its length"},
      {"a recorded length one more",
       with([](Stream &s) { s.length += 1; }), "block 6 of 6 unpacks to less than its length"},
      {"two entries swapped", with([](Stream &s) { std::swap(s.lengths[1], s.lengths[2]); }),
       "block 2 of 6 does not end where its index says"},
      {"a byte moved from one entry to the next", with([](Stream &s) {
         s.lengths[3] += 1;
         s.lengths[4] -= 1;
       }), "block 4 of 6 does not end where its index says"},
      {"a byte moved to the entry before", with([](Stream &s) {
         s.lengths[3] -= 1;
         s.lengths[4] += 1;
       }), "block 4 of 6 does not end where its index says"},
      {"an entry too long for any block", with([](Stream &s) {
         s.lengths[2] = ZV_IMAGE_BLOCK_PACKED_MAX + 1;
       }), mismatch + " (block 3 of 6)", true},
      {"an entry of nothing", with([](Stream &s) { s.lengths[0] = 0; }), mismatch + " (block 1 of 6)", true},
      {"entries beyond the object", with([](Stream &s) { s.lengths[5] += 1; }), mismatch, true},
      {"entries short of the object", with([](Stream &s) { s.lengths[5] -= 1; }), mismatch, true},
      {"the CRC", with([](Stream &s) { s.trailer[1] ^= 1; }), "incorrect data check"},
      {"the length in the trailer", with([](Stream &s) { s.trailer[5] ^= 1; }), "incorrect length check"},
      {"a gzip header with a file name flag", with([](Stream &s) { s.head[3] = 8; }), "its gzip header is wrong", true},
      {"a gzip header of another method", with([](Stream &s) { s.head[2] = 7; }), "its gzip header is wrong", true},
      // The reserved block type in block 3's first bits.
      {"a block of no deflate type", with([](Stream &s) { s.blocks[2][0] |= 0x06; }),
       "block 3 of 6 does not decode alone"},
      // The final bit set on block 2's first deflate block: its stream
      // ends there, short of the block's length.
      {"a final block inside the payload", with([](Stream &s) { s.blocks[1][0] |= 0x01; }),
       "block 2 of 6 unpacks to less than its length"},
      // Block 2 ends its stream and then carries a flush's four bytes: the
      // mark is there, the stream ends before it.
      {"a block ended by a final block, not a flush", [&] {
         Stream s = good;
         s.blocks[1] = zvtest::deflateRaw(data.substr(kB, kB), Z_FINISH, 6) + std::string("\0\0\xff\xff", 4);
         s.lengths[1] = static_cast<uint32_t>(s.blocks[1].size());
         return s;
       }, "block 2 of 6 does not end where its index says"},
      // A block whose deflate data was cut: no flush mark at its end.
      {"a block without its flush mark", [&] {
         Stream s = good;
         s.blocks[0] = zvtest::deflateRaw(data.substr(0, kB), Z_PARTIAL_FLUSH, 6);
         s.lengths[0] = static_cast<uint32_t>(s.blocks[0].size());
         return s;
       }, "block 1 of 6 does not end where its index says"},
  };
  for (const Damage &r : rows) {
    const Stream s = r.make();
    for (unsigned threads : {0u, 3u}) {
      SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(threads) + " threads");
      Decoded d = decode(tmp, s, threads);
      EXPECT_EQ(d.why, r.why);
      EXPECT_FALSE(d.againAfterEnd);
      if (r.upfront) {
        EXPECT_FALSE(d.started);
        EXPECT_EQ(d.out.size(), 0u) << "handed out before the index was judged";
      }
    }
  }
}

// A payload whose second block reaches back into the first (deflated with
// the first's last 32 KiB as its window) is one sound stream to zlib, yet
// not the block form: the block cannot be decoded alone.
TEST(Blocks, ABackReferenceIntoTheBlockBeforeIsDamage) {
  zvtest::TempDir tmp;
  // Block 2 repeats the end of block 1, so its deflate data refers back.
  const std::string unit = text(kB, 7);
  const std::string data = unit + unit.substr(kB - 32768) + text(kB - 32768, 8);
  const Stream s = blockForm(data, 9, 1);
  ASSERT_EQ(s.blocks.size(), 2u);
  const std::string gz = s.gz();
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  std::string out(data.size() + 1, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << "zlib reads it as one stream";
  EXPECT_EQ(z.total_out, data.size());
  inflateEnd(&z);
  for (unsigned threads : {0u, 2u}) {
    SCOPED_TRACE(threads);
    Decoded d = decode(tmp, s, threads);
    EXPECT_EQ(d.why, "block 2 of 2 does not decode alone");
    EXPECT_EQ(d.out, unit) << "only the first block is handed out";
  }
}

// A file that cannot be read is said so, with the system's reason.
TEST(Blocks, AnUnreadableFileIsNamedWithItsReason) {
  zvtest::TempDir tmp;
  const Stream s = blockForm(text(2 * kB, 9));
  int dir = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  zv::blocks::Inflater inf({dir, 0, s.gz().size(), s.length, s.gz().size(), s.index().size()}, 2);
  EXPECT_FALSE(inf.start());
  EXPECT_STREQ(inf.why(), (std::string("it cannot be read: ") + strerror(EISDIR)).c_str());
  close(dir);
}

size_t threadsOfThisProcess() {
  size_t n = 0;
  DIR *d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// Dropped after two blocks of many, with blocks queued and in flight: the
// destructor stops and joins every worker.
TEST(Blocks, NoWorkerOutlivesTheDecoder) {
  zvtest::TempDir tmp;
  const Stream s = blockForm(text(40 * kB, 10), 1);
  const std::string gz = s.gz(), index = s.index();
  zvtest::writeFile(tmp / "image", gz + index);
  int fd = open((tmp / "image").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const size_t before = threadsOfThisProcess();
  ASSERT_GT(before, 0u);
  {
    zv::blocks::Inflater inf({fd, 0, gz.size(), s.length, gz.size(), index.size()}, 4);
    ASSERT_TRUE(inf.start()) << inf.why();
    EXPECT_EQ(inf.threads(), 4u);
    EXPECT_EQ(threadsOfThisProcess(), before + 4);
    const unsigned char *p;
    size_t n;
    ASSERT_TRUE(inf.next(&p, &n));
    ASSERT_TRUE(inf.next(&p, &n));
  }
  // A joined thread can still be listed for a moment: pthread_join returns
  // when the thread has let go of its stack, a little before the kernel
  // drops its task. One that was never told to stop stays.
  size_t after = threadsOfThisProcess();
  for (int i = 0; i < 1000 && after != before; i++) {
    usleep(1000);
    after = threadsOfThisProcess();
  }
  EXPECT_EQ(after, before);
  close(fd);
}

// When no thread can be started (a process limit of one, as nobody when
// the test runs as root, whom the limit does not bind), the calling thread
// inflates every block itself.
TEST(Blocks, WithoutThreadsTheCallingThreadInflates) {
  zvtest::TempDir tmp;
  const Stream s = blockForm(text(12 * kB + 5, 11), 1);
  const std::string gz = s.gz(), index = s.index();
  zvtest::writeFile(tmp / "image", gz + index);
  const std::string path = tmp / "image";
  zvtest::inChild([&] {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (geteuid() == 0) {
      ASSERT_TRUE(zvtest::dropToNobody());
    }
    struct rlimit one = {1, 1};
    ASSERT_EQ(setrlimit(RLIMIT_NPROC, &one), 0);
    zv::blocks::Inflater inf({fd, 0, gz.size(), s.length, gz.size(), index.size()}, 4);
    ASSERT_TRUE(inf.start()) << inf.why();
    EXPECT_EQ(inf.threads(), 0u);
    std::string out;
    const unsigned char *p;
    size_t n;
    while (inf.next(&p, &n)) out.append(reinterpret_cast<const char *>(p), n);
    EXPECT_EQ(inf.why(), nullptr) << inf.why();
    EXPECT_TRUE(out == s.data) << out.size() << " bytes of " << s.data.size();
    close(fd);
  });
}

// The workers for the CPUs the calling thread may run on: none on one,
// as many as there are up to the limit. Set on a thread of its own, which
// alone the affinity applies to.
TEST(Blocks, ThreadsFollowTheAffinity) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  for (size_t use : {size_t{1}, size_t{2}, size_t{3}, cpus.size()}) {
    if (use > cpus.size()) continue;
    SCOPED_TRACE(std::to_string(use) + " CPUs");
    unsigned got = 99;
    int rc = -1;
    std::thread t([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < use; i++) CPU_SET(cpus[i], &set);
      rc = sched_setaffinity(0, sizeof set, &set);
      got = zv::blocks::threadsForCpus();
    });
    t.join();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(got, use == 1 ? 0u : std::min<unsigned>(static_cast<unsigned>(use), zv::blocks::kMaxThreads));
  }
}

}  // namespace
