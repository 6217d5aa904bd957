// The parallel gzip writer: what it writes inflates back to the input and
// ends at the trailer, the bytes are the same for every thread count and
// every way of splitting the input, every block decodes alone from the
// lengths the writer tells, zlib's gzip file reader reads it, a failed
// write(2) is reported and never hangs, and a writer dropped before
// finish() leaves a clean prefix.
#include "tools/pgzip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

using pgz::kBlock;

constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

// Stretches of random bytes, words, zeros and short repeats, so that
// blocks meet stored, fixed and dynamic deflate blocks and long matches
// across block edges.
std::string mixed(size_t n, uint64_t seed) {
  static const char *const kWords[] = {"install ", "tree ", "archive ", "payload\n", "zv ",
                                       "the ", "block ", "0123456789 ", "dictionary "};
  std::mt19937_64 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    size_t len = std::min<size_t>(n - s.size(), 1024 + rng() % (200 * 1024));
    switch (rng() % 4) {
      case 0:
        for (size_t i = 0; i < len; i++) s.push_back(static_cast<char>(rng()));
        break;
      case 1:
        while (len > 0) {
          std::string w = kWords[rng() % std::size(kWords)];
          w.resize(std::min(w.size(), len));
          s += w;
          len -= w.size();
        }
        break;
      case 2:
        s.append(len, '\0');
        break;
      default: {
        std::string unit = std::to_string(rng() % 100000) + "/";
        for (size_t i = 0; i < len; i++) s.push_back(unit[i % unit.size()]);
      }
    }
  }
  return s;
}

std::string noise(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = static_cast<char>(rng());
  return s;
}

void putLe32(std::string &s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(v >> (8 * i)));
}

// The format written out plainly, one fresh stream per block and no
// dictionary: what the writer must give for any thread count.
std::string reference(const std::string &data, int level) {
  std::string gz(reinterpret_cast<const char *>(kHeader), sizeof kHeader);
  size_t pos = 0;
  do {
    size_t len = std::min(kBlock, data.size() - pos);
    bool last = pos + len == data.size();
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data())) + pos;
    z.avail_in = static_cast<uInt>(len);
    std::string out(deflateBound(&z, len) + 64, '\0');
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH), last ? Z_STREAM_END : Z_OK);
    EXPECT_GT(z.avail_out, 0u);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    gz += out;
    pos += len;
  } while (pos < data.size());
  putLe32(gz, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(data.data()),
                                          static_cast<uInt>(data.size()))));
  putLe32(gz, static_cast<uint32_t>(data.size()));
  return gz;
}

// Inflates a gzip member; *used is how much of `gz` it took. Returns
// zlib's last status (Z_STREAM_END when the member ended with a trailer
// that matches).
int inflateGzip(const std::string &gz, std::string *out, size_t *used) {
  z_stream z{};
  if (inflateInit2(&z, 16 + 15) != Z_OK) return Z_MEM_ERROR;
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  out->clear();
  std::vector<char> buf(1 << 20);
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef *>(buf.data());
    z.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out->append(buf.data(), buf.size() - z.avail_out);
  } while (rc == Z_OK);
  *used = gz.size() - z.avail_in;
  inflateEnd(&z);
  return rc;
}

// Feeds `data` in pieces whose sizes cycle through `chunks` (0 is an empty
// write), so a block edge falls inside, at the end of and between calls.
bool feed(pgz::Writer &w, const std::string &data, const std::vector<size_t> &chunks) {
  size_t pos = 0;
  for (size_t k = 0; pos < data.size() || k == 0; k++) {
    size_t n = std::min(chunks[k % chunks.size()], data.size() - pos);
    if (!w.write(data.data() + pos, n)) return false;
    pos += n;
  }
  return true;
}

int openOut(const std::string &path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
  return fd;
}

struct Packed {
  bool ok = false;
  std::string gz;
  uint64_t in = 0, out = 0;
  int err = -1;
  std::string msg;
  std::vector<uint32_t> blocks;
};

Packed pack(const zvtest::TempDir &tmp, const std::string &data, const pgz::Options &o,
            const std::vector<size_t> &chunks) {
  std::string file = tmp / "out.gz";
  int fd = openOut(file);
  Packed p;
  {
    pgz::Writer w(fd, o);
    p.ok = feed(w, data, chunks) && w.finish();
    p.in = w.inBytes();
    p.out = w.outBytes();
    p.err = w.error();
    p.msg = w.message();
    p.blocks = w.blockLengths();
  }
  close(fd);
  p.gz = zvtest::readFile(file);
  return p;
}

struct Input {
  const char *name;
  std::string data;
};

std::vector<Input> inputs() {
  return {
      {"empty", ""},
      {"one byte", "x"},
      {"block less one", mixed(kBlock - 1, 1)},
      {"one block", mixed(kBlock, 2)},
      {"block and one", mixed(kBlock + 1, 3)},
      {"random, blocks and a residue", noise(5 * kBlock + 12345, 4)},
      {"zeros, whole blocks", std::string(4 * kBlock, '\0')},
      {"mixed 20 MB", mixed(20u << 20, 5)},
  };
}

struct Feed {
  unsigned threads;
  std::vector<size_t> chunks;
};

const std::vector<Feed> kFeeds = {
    {1, {SIZE_MAX}},
    {2, {kBlock}},
    {3, {1, 0, 7, 4093, 65537}},
    {8, {kBlock - 1, kBlock + 1, 3, 0}},
};

TEST(Pgzip, InflatesBackAndSameBytesForEveryThreadCount) {
  zvtest::TempDir tmp;
  for (const Input &in : inputs()) {
    for (int level : {1, 9}) {
      const std::string want = reference(in.data, level);
      for (const Feed &r : kFeeds) {
        SCOPED_TRACE(std::string(in.name) + ", level " + std::to_string(level) + ", threads " +
                     std::to_string(r.threads));
        Packed p = pack(tmp, in.data, {.level = level, .threads = r.threads}, r.chunks);
        ASSERT_TRUE(p.ok) << p.msg;
        EXPECT_EQ(p.err, 0);
        EXPECT_EQ(p.msg, "");
        EXPECT_EQ(p.in, in.data.size());
        EXPECT_EQ(p.out, p.gz.size());
        ASSERT_GE(p.gz.size(), 18u);
        EXPECT_EQ(p.gz.substr(0, 10), std::string(reinterpret_cast<const char *>(kHeader), 10));

        std::string back;
        size_t used = 0;
        EXPECT_EQ(inflateGzip(p.gz, &back, &used), Z_STREAM_END);
        EXPECT_EQ(used, p.gz.size()) << "bytes after the trailer";
        EXPECT_TRUE(back == in.data) << "inflated " << back.size() << " of " << in.data.size();
        EXPECT_TRUE(p.gz == want) << "differs from the plain per-block stream";
      }
    }
  }
}

// The block form a reader with the lengths can inflate in parallel: one
// length a block (one for an empty input), adding up to the deflate data;
// each block but the last ends with the full flush's 00 00 ff ff, and
// decodes alone (libdeflate, no window before it) to exactly its share of
// the input once an empty final block (03 00) follows it; the last ends
// the stream by itself. zlib's gzip file reader takes the whole.
TEST(Pgzip, EveryBlockDecodesAloneFromTheToldLengths) {
  zvtest::TempDir tmp;
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  ASSERT_NE(d, nullptr);
  for (const Input &in : inputs()) {
    for (unsigned threads : {1u, 5u}) {
      SCOPED_TRACE(std::string(in.name) + ", threads " + std::to_string(threads));
      Packed p = pack(tmp, in.data, {.level = 6, .threads = threads}, {kBlock / 3});
      ASSERT_TRUE(p.ok) << p.msg;
      const size_t want = in.data.empty() ? 1 : (in.data.size() + kBlock - 1) / kBlock;
      ASSERT_EQ(p.blocks.size(), want);
      uint64_t sum = 0;
      for (uint32_t n : p.blocks) sum += n;
      ASSERT_EQ(sum + 18, p.gz.size());
      size_t at = 10;
      for (size_t k = 0; k < p.blocks.size(); k++) {
        SCOPED_TRACE("block " + std::to_string(k));
        const bool last = k + 1 == p.blocks.size();
        std::string block = p.gz.substr(at, p.blocks[k]);
        at += p.blocks[k];
        if (!last) {
          ASSERT_GE(block.size(), 4u);
          EXPECT_EQ(block.substr(block.size() - 4), std::string("\0\0\xff\xff", 4));
          block += std::string("\x03\x00", 2);
        }
        const size_t expect = last ? in.data.size() - k * kBlock : kBlock;
        std::string out(expect, '\0');
        size_t used = 0;
        EXPECT_EQ(libdeflate_deflate_decompress_ex(d, block.data(), block.size(), out.data(), expect,
                                                   &used, nullptr),
                  LIBDEFLATE_SUCCESS);
        EXPECT_EQ(used, block.size());
        EXPECT_TRUE(out == in.data.substr(k * kBlock, expect)) << "differs from its input";
      }
      // gzread, as an installer of any age reads it.
      gzFile f = gzopen((tmp / "out.gz").c_str(), "rb");
      ASSERT_NE(f, nullptr);
      std::string back;
      std::vector<char> buf(100000);
      int n;
      while ((n = gzread(f, buf.data(), static_cast<unsigned>(buf.size()))) > 0) back.append(buf.data(), n);
      EXPECT_EQ(n, 0);
      int errnum = 0;
      gzerror(f, &errnum);
      EXPECT_EQ(errnum, Z_OK);
      EXPECT_EQ(gzclose(f), Z_OK);
      EXPECT_TRUE(back == in.data) << "gzread gave " << back.size() << " of " << in.data.size();
    }
  }
  libdeflate_free_decompressor(d);
}

TEST(Pgzip, DefaultThreadCountGivesTheSameBytes) {
  zvtest::TempDir tmp;
  const std::string data = mixed(3 * kBlock + 17, 6);
  Packed def = pack(tmp, data, {}, {SIZE_MAX});
  ASSERT_TRUE(def.ok) << def.msg;
  EXPECT_TRUE(def.gz == reference(data, 9));
}

TEST(Pgzip, GzipToolAccepts) {
  if (access("/bin/gzip", X_OK) != 0) GTEST_SKIP() << "/bin/gzip is not installed";
  zvtest::TempDir tmp;
  for (const Input &in : inputs()) {
    SCOPED_TRACE(in.name);
    Packed p = pack(tmp, in.data, {.level = 6, .threads = 8}, {SIZE_MAX});
    ASSERT_TRUE(p.ok) << p.msg;
    zvtest::RunResult t = zvtest::run({"/bin/gzip", "-t", tmp / "out.gz"});
    EXPECT_EQ(t.exitCode(), 0) << t.err;
    zvtest::RunResult d = zvtest::run({"/bin/gzip", "-dc", tmp / "out.gz"});
    EXPECT_EQ(d.exitCode(), 0) << d.err;
    EXPECT_TRUE(d.out == in.data);
  }
}

// Each way of failing: the descriptor, how much goes out before the
// descriptor's number is made to refuse (SIZE_MAX: refuses from the start).
struct Failure {
  const char *name;
  int (*open)(const zvtest::TempDir &);
  size_t before;
  int err;
};

int devFull(const zvtest::TempDir &) { return open("/dev/full", O_WRONLY); }
int readOnly(const zvtest::TempDir &) { return open("/dev/null", O_RDONLY); }
int closedFd(const zvtest::TempDir &tmp) {
  int fd = openOut(tmp / "closed");
  close(fd);
  return fd;
}
int plainFile(const zvtest::TempDir &tmp) { return openOut(tmp / "out.gz"); }

TEST(Pgzip, FailedWriteIsReportedAndSticks) {
  const std::vector<Failure> rows = {
      {"full device", devFull, SIZE_MAX, ENOSPC},
      {"read-only descriptor", readOnly, SIZE_MAX, EBADF},
      {"closed descriptor", closedFd, SIZE_MAX, EBADF},
      {"device full after 3 MB", plainFile, 3u << 20, ENOSPC},
  };
  const std::string data = mixed(8u << 20, 7);
  for (const Failure &f : rows) {
    for (unsigned threads : {1u, 8u}) {
      SCOPED_TRACE(std::string(f.name) + ", threads " + std::to_string(threads));
      zvtest::TempDir tmp;
      int fd = f.open(tmp);
      ASSERT_GE(fd, 0);
      pgz::Writer w(fd, {.level = 6, .threads = threads});
      size_t pos = 0;
      uint64_t outAtSwitch = 0;
      if (f.before != SIZE_MAX) {
        ASSERT_TRUE(w.write(data.data(), f.before)) << w.message();
        pos = f.before;
        outAtSwitch = w.outBytes();
        int full = open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        ASSERT_EQ(dup2(full, fd), fd);
        close(full);
      }
      // Written on in 64 KiB pieces: the first refusal comes once a block
      // has to go out; every call after it is refused too.
      bool refused = false;
      for (; pos < data.size(); pos += 64 * 1024) {
        bool ok = w.write(data.data() + pos, std::min<size_t>(64 * 1024, data.size() - pos));
        if (refused) {
          ASSERT_FALSE(ok) << "accepted after a refusal";
        }
        refused = refused || !ok;
      }
      EXPECT_TRUE(refused);
      EXPECT_FALSE(w.finish());
      EXPECT_FALSE(w.finish());
      EXPECT_FALSE(w.write("x", 1));
      EXPECT_EQ(w.error(), f.err);
      EXPECT_STREQ(w.message(), std::strerror(f.err));
      EXPECT_EQ(w.outBytes(), outAtSwitch);
      if (f.before != SIZE_MAX) {
        std::string got = zvtest::readFile(tmp / "out.gz");
        EXPECT_EQ(got.size(), outAtSwitch);
        EXPECT_TRUE(reference(data, 6).compare(0, got.size(), got) == 0) << "not a prefix";
      }
      if (f.open != closedFd) close(fd);
    }
  }
}

volatile sig_atomic_t gAlarms = 0;
void onAlarm(int) { gAlarms = gAlarms + 1; }

// Writes into a pipe read slowly while a timer without SA_RESTART keeps
// interrupting the writing thread: write(2) ends early (a short count, or
// EINTR when nothing went yet) and the writer must go on where it stopped.
// In a child, since it sets a handler and a timer; the workers block the
// signal, so it lands in the thread that writes.
TEST(Pgzip, InterruptedAndShortWritesGoOn) {
  const std::string data = noise(4u << 20, 9) + mixed(2u << 20, 10);
  const std::string want = reference(data, 1);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(p[0]);
    struct sigaction sa {};
    sa.sa_handler = onAlarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigset_t alrm;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    if (sigaction(SIGALRM, &sa, nullptr) != 0 || sigprocmask(SIG_BLOCK, &alrm, nullptr) != 0) _exit(3);
    bool ok;
    {
      pgz::Writer w(p[1], {.level = 1, .threads = 4});
      if (sigprocmask(SIG_UNBLOCK, &alrm, nullptr) != 0) _exit(3);
      struct itimerval it {};
      it.it_interval.tv_usec = 200;
      it.it_value.tv_usec = 200;
      if (setitimer(ITIMER_REAL, &it, nullptr) != 0) _exit(3);
      ok = w.write(data.data(), data.size()) && w.finish();
      it = {};
      setitimer(ITIMER_REAL, &it, nullptr);
    }
    _exit(!ok ? 1 : gAlarms == 0 ? 2 : 0);
  }
  close(p[1]);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GE(n, 0) << std::strerror(errno);
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
    usleep(20);
  }
  close(p[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << " (1: refused, 2: no signal came)";
  EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
}

TEST(Pgzip, DroppedBeforeFinishLeavesAPrefix) {
  const std::string data = mixed(6u << 20, 8);
  const std::string full = reference(data, 9);
  for (unsigned threads : {1u, 3u, 8u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    zvtest::TempDir tmp;
    int fd = openOut(tmp / "out.gz");
    uint64_t out;
    {
      pgz::Writer w(fd, {.level = 9, .threads = threads});
      ASSERT_TRUE(w.write(data.data(), data.size()));
      out = w.outBytes();
    }
    close(fd);
    std::string got = zvtest::readFile(tmp / "out.gz");
    EXPECT_EQ(got.size(), out) << "written by the destructor";
    EXPECT_GE(got.size(), 10u);
    EXPECT_LT(got.size(), full.size());
    EXPECT_TRUE(full.compare(0, got.size(), got) == 0) << "not a prefix of the finished output";
  }
}

TEST(Pgzip, MisuseIsRefused) {
  zvtest::TempDir tmp;
  struct Row {
    const char *name;
    int level;
    bool finishFirst;
    const char *msg;
  };
  const std::vector<Row> rows = {
      {"level 0", 0, false, "bad compression level"},
      {"level 10", 10, false, "bad compression level"},
      {"write after finish", 9, true, "already finished"},
  };
  for (const Row &r : rows) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(r.name) + ", threads " + std::to_string(threads));
      int fd = openOut(tmp / "out.gz");
      pgz::Writer w(fd, {.level = r.level, .threads = threads});
      uint64_t out = 0;
      if (r.finishFirst) {
        ASSERT_TRUE(w.write("abc", 3));
        ASSERT_TRUE(w.finish()) << w.message();
        out = w.outBytes();
        EXPECT_EQ(out, reference("abc", 9).size());
      }
      EXPECT_FALSE(w.write("abc", 3));
      EXPECT_FALSE(w.finish());
      EXPECT_STREQ(w.message(), r.msg);
      EXPECT_EQ(w.error(), 0);
      EXPECT_EQ(w.outBytes(), out);
      close(fd);
      EXPECT_EQ(zvtest::readFile(tmp / "out.gz").size(), out);
    }
  }
}

// Past 4 GiB the trailer holds the length modulo 2^32 and the CRC of the
// whole input: inflate checks both. Mostly zeros, so it stays small.
TEST(Pgzip, LongerThan4GiB) {
  zvtest::TempDir tmp;
  constexpr uint64_t kTotal = (uint64_t{4} << 30) + 12345;
  constexpr size_t kPiece = 1 << 20;
  auto piece = [](uint64_t k) {
    std::string s(kPiece, '\0');
    std::memcpy(s.data() + (k * 7919) % (kPiece - 8), &k, sizeof k);
    return s;
  };
  std::string file = tmp / "out.gz";
  int fd = openOut(file);
  uint32_t crc = 0;
  {
    pgz::Writer w(fd, {.level = 1, .threads = 8});
    for (uint64_t pos = 0, k = 0; pos < kTotal; k++) {
      std::string s = piece(k);
      size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, kTotal - pos));
      crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(n)));
      ASSERT_TRUE(w.write(s.data(), n)) << w.message();
      pos += n;
    }
    ASSERT_TRUE(w.finish()) << w.message();
    EXPECT_EQ(w.inBytes(), kTotal);
  }
  close(fd);
  std::string gz = zvtest::readFile(file);
  ASSERT_GE(gz.size(), 18u);
  std::string tail;
  putLe32(tail, crc);
  putLe32(tail, static_cast<uint32_t>(kTotal));
  EXPECT_EQ(gz.substr(gz.size() - 8), tail);

  // Inflated piece by piece against the input.
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  z.next_in = reinterpret_cast<Bytef *>(gz.data());
  z.avail_in = static_cast<uInt>(gz.size());
  std::string buf(kPiece, '\0');
  uint64_t got = 0;
  int rc = Z_OK;
  for (uint64_t k = 0; rc == Z_OK; k++) {
    z.next_out = reinterpret_cast<Bytef *>(buf.data());
    z.avail_out = kPiece;
    while (rc == Z_OK && z.avail_out > 0) rc = inflate(&z, Z_NO_FLUSH);
    size_t n = kPiece - z.avail_out;
    if (n > 0 && buf.compare(0, n, piece(k), 0, n) != 0) {
      ADD_FAILURE() << "piece " << k << " differs";
      break;
    }
    got += n;
  }
  EXPECT_EQ(rc, Z_STREAM_END) << (z.msg ? z.msg : "");
  EXPECT_EQ(z.avail_in, 0u);
  EXPECT_EQ(got, kTotal);
  inflateEnd(&z);
}

}  // namespace
