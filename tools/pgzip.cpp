#include "tools/pgzip.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "utils/internal/io.h"

namespace pgz {
namespace {

static_assert(kBlock <= 0xffffffffu, "a block is handed to zlib in one call");
constexpr int kMemLevel = 8;
// A full flush adds an empty stored block (at most 5 bytes) to what
// deflateBound allows for; the rest is slack.
constexpr size_t kFlushRoom = 64;

constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

enum class State : unsigned char { Free, Queued, Done, Failed };

// One block on its way: filled by the calling thread, compressed by a
// worker, written by the calling thread. Which thread may touch it is
// decided by `state`, read and changed under the writer's mutex.
struct Slot {
  std::vector<unsigned char> in;  // the block
  std::vector<unsigned char> out;
  size_t len = 0;
  size_t outLen = 0;
  uint32_t crc = 0;
  bool last = false;
  State state = State::Free;
};

// Deflates one block on a stream made by deflateInit2 with the writer's
// settings; reset first so that the bytes do not depend on what the stream
// did before, and without a dictionary, so that the block decodes alone.
bool compress(z_stream *z, Slot &s) noexcept {
  unsigned char *data = s.in.data();
  s.crc = static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(s.len)));
  s.outLen = 0;
  if (deflateReset(z) != Z_OK) return false;
  z->next_in = data;
  z->avail_in = static_cast<uInt>(s.len);
  z->next_out = s.out.data();
  z->avail_out = static_cast<uInt>(s.out.size());
  int rc = deflate(z, s.last ? Z_FINISH : Z_FULL_FLUSH);
  s.outLen = s.out.size() - z->avail_out;
  // The buffer holds the bound, so one call does it all; an output that
  // filled it might not be complete.
  if (s.last) return rc == Z_STREAM_END;
  return rc == Z_OK && z->avail_in == 0 && z->avail_out > 0;
}

unsigned onlineCpus() noexcept {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(std::min<long>(n, kMaxThreads)) : 1;
}

void putLe32(unsigned char *p, uint32_t v) noexcept {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// Blocks are numbered in input order; block k lives in slots[k % size].
// `submitted` blocks have been handed over (the next one is being filled),
// `taken` of them picked up by workers, `written` of them written out;
// written <= taken <= submitted, and submitted - written < slots.size(), so
// a slot is refilled only after its block went out.
struct Writer::Impl {
  int fd = -1;
  std::vector<Slot> slots;
  std::vector<z_stream> streams;  // one per worker; [0] for compressing in place
  std::vector<std::thread> workers;

  std::mutex mu;
  std::condition_variable workCv;  // a block was submitted, or stop
  std::condition_variable doneCv;  // a block was compressed
  uint64_t submitted = 0;          // changed by the caller only, under mu
  uint64_t taken = 0;              // under mu
  bool stop = false;               // under mu

  // The calling thread's own.
  uint64_t written = 0;
  uint64_t in = 0;
  uint64_t out = 0;
  uint32_t crc = 0;
  std::vector<uint32_t> lengths;  // of the blocks written
  bool headerDone = false;
  bool finished = false;
  bool failed = false;
  int err = 0;
  char msg[128] = "";

  void init(int fd, const Options &o) noexcept;
  ~Impl();

  Slot &slot(uint64_t k) noexcept { return slots[k % slots.size()]; }
  void work(z_stream *z) noexcept;
  void stopWorkers() noexcept;
  bool fail(int e, const char *text) noexcept;
  bool writeAll(const void *p, size_t n) noexcept;
  bool start() noexcept;
  bool writeOldest() noexcept;
  bool writeReady() noexcept;
  bool makeRoom(uint64_t k) noexcept;
  bool submit(bool last) noexcept;
};

void Writer::Impl::init(int fd_, const Options &o) noexcept {
  fd = fd_;
  if (o.level < 1 || o.level > 9) {
    fail(0, "bad compression level");
    return;
  }
  unsigned threads = std::min(o.threads ? o.threads : onlineCpus(), kMaxThreads);
  size_t nWorkers = threads > 1 ? threads : 0;
  try {
    // Made in place and never moved: zlib's state points back at its stream.
    streams.resize(std::max<size_t>(nWorkers, 1));
    for (size_t i = 0; i < streams.size(); i++) {
      int rc = deflateInit2(&streams[i], o.level, Z_DEFLATED, -15, kMemLevel, Z_DEFAULT_STRATEGY);
      if (rc != Z_OK) {
        streams.resize(i);  // the rest were never made; with fewer, fewer workers
        if (i == 0) {
          fail(0, rc == Z_MEM_ERROR ? "out of memory" : "deflate failed");
          return;
        }
        break;
      }
    }
    if (nWorkers > 0) nWorkers = streams.size();
    size_t outCap = deflateBound(&streams[0], kBlock) + kFlushRoom;
    slots.resize(std::max<size_t>(2 * nWorkers, 2));
    for (Slot &s : slots) {
      s.in.resize(kBlock);
      s.out.resize(outCap);
    }
    workers.reserve(nWorkers);
  } catch (...) {
    fail(0, "out of memory");
    return;
  }
  // Workers that cannot be started are done without; with none, blocks are
  // compressed in place.
  for (size_t i = 0; i < nWorkers; i++) {
    try {
      workers.emplace_back(&Impl::work, this, &streams[i]);
    } catch (...) {
      break;
    }
  }
}

Writer::Impl::~Impl() {
  stopWorkers();
  for (std::thread &t : workers) t.join();
  for (z_stream &z : streams) deflateEnd(&z);
}

void Writer::Impl::work(z_stream *z) noexcept {
  std::unique_lock<std::mutex> lk(mu);
  for (;;) {
    workCv.wait(lk, [&] { return stop || taken < submitted; });
    if (stop) return;
    Slot &s = slot(taken++);
    lk.unlock();
    bool ok = compress(z, s);
    lk.lock();
    s.state = ok ? State::Done : State::Failed;
    doneCv.notify_all();
  }
}

void Writer::Impl::stopWorkers() noexcept {
  {
    std::lock_guard<std::mutex> lk(mu);
    stop = true;
  }
  workCv.notify_all();
}

// Keeps the first failure; the workers have nothing more to do for us.
bool Writer::Impl::fail(int e, const char *text) noexcept {
  if (!failed) {
    failed = true;
    err = e;
    std::snprintf(msg, sizeof msg, "%s", text);
  }
  stopWorkers();
  return false;
}

bool Writer::Impl::writeAll(const void *p, size_t n) noexcept {
  if (!zv::writeAll(fd, p, n)) {
    int e = errno;
    return fail(e, std::strerror(e));
  }
  out += n;
  return true;
}

bool Writer::Impl::start() noexcept {
  if (headerDone) return true;
  headerDone = true;
  return writeAll(kHeader, sizeof kHeader);
}

// Waits for block `written` and writes it.
bool Writer::Impl::writeOldest() noexcept {
  Slot &s = slot(written);
  State st;
  {
    std::unique_lock<std::mutex> lk(mu);
    doneCv.wait(lk, [&] { return s.state == State::Done || s.state == State::Failed; });
    st = s.state;
  }
  if (st == State::Failed) return fail(0, "deflate failed");
  if (!writeAll(s.out.data(), s.outLen)) return false;
  try {
    lengths.push_back(static_cast<uint32_t>(s.outLen));
  } catch (...) {
    return fail(0, "out of memory");
  }
  crc = static_cast<uint32_t>(crc32_combine(crc, s.crc, static_cast<z_off_t>(s.len)));
  {
    std::lock_guard<std::mutex> lk(mu);
    s.state = State::Free;
  }
  written++;
  return true;
}

// Writes the blocks that are ready in order, without waiting.
bool Writer::Impl::writeReady() noexcept {
  while (written < submitted) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (slot(written).state == State::Queued) return true;
    }
    if (!writeOldest()) return false;
  }
  return true;
}

bool Writer::Impl::makeRoom(uint64_t k) noexcept {
  while (k - written >= slots.size())
    if (!writeOldest()) return false;
  return true;
}

// Hands over the block being filled; unless it is the last, the next slot
// is readied for the input after it.
bool Writer::Impl::submit(bool last) noexcept {
  Slot &cur = slot(submitted);
  cur.last = last;
  if (!last) {
    if (!makeRoom(submitted + 1)) return false;
    slot(submitted + 1).len = 0;
  }
  if (workers.empty()) {
    bool ok = compress(&streams[0], cur);
    std::lock_guard<std::mutex> lk(mu);
    cur.state = ok ? State::Done : State::Failed;
    submitted++;
    return true;
  }
  {
    std::lock_guard<std::mutex> lk(mu);
    cur.state = State::Queued;
    submitted++;
  }
  workCv.notify_one();
  return true;
}

Writer::Writer(int fd, const Options &o) noexcept {
  try {
    impl_.reset(new Impl);
  } catch (...) {
    return;
  }
  impl_->init(fd, o);
}

Writer::~Writer() = default;

bool Writer::write(const void *p, size_t n) noexcept {
  if (!impl_) return false;
  Impl &w = *impl_;
  if (w.failed) return false;
  if (w.finished) return w.fail(0, "already finished");
  if (!w.start()) return false;
  const unsigned char *q = static_cast<const unsigned char *>(p);
  while (n > 0) {
    Slot &cur = w.slot(w.submitted);
    // A full block is handed over only once more input shows it is not the
    // last one.
    if (cur.len == kBlock) {
      if (!w.submit(false)) return false;
      continue;
    }
    size_t take = std::min(n, kBlock - cur.len);
    std::memcpy(cur.in.data() + cur.len, q, take);
    cur.len += take;
    q += take;
    n -= take;
    w.in += take;
  }
  return w.writeReady();
}

bool Writer::finish() noexcept {
  if (!impl_) return false;
  Impl &w = *impl_;
  if (w.failed) return false;
  if (w.finished) return w.fail(0, "already finished");
  if (!w.start() || !w.submit(true)) return false;
  while (w.written < w.submitted)
    if (!w.writeOldest()) return false;
  unsigned char trailer[8];
  putLe32(trailer, w.crc);
  putLe32(trailer + 4, static_cast<uint32_t>(w.in));
  if (!w.writeAll(trailer, sizeof trailer)) return false;
  w.finished = true;
  return true;
}

uint64_t Writer::inBytes() const noexcept { return impl_ ? impl_->in : 0; }
uint64_t Writer::outBytes() const noexcept { return impl_ ? impl_->out : 0; }
const std::vector<uint32_t> &Writer::blockLengths() const noexcept {
  static const std::vector<uint32_t> none;
  return impl_ ? impl_->lengths : none;
}
int Writer::error() const noexcept { return impl_ ? impl_->err : 0; }
const char *Writer::message() const noexcept {
  return impl_ ? impl_->msg : "out of memory";
}

}  // namespace pgz
