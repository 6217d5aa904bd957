// The payload's block decoder; see blocks.h.
#include "installer/blocks.h"

#include <libdeflate.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "installer/image.h"
#include "utils/internal/io.h"

namespace zv::blocks {

namespace {

constexpr size_t kBlock = ZV_IMAGE_BLOCK;
constexpr size_t kPackedMax = ZV_IMAGE_BLOCK_PACKED_MAX;
constexpr size_t kGzipHeader = 10;
constexpr size_t kGzipTrailer = 8;
// What a full flush leaves at a block's end: an empty stored block's
// lengths, after the padding to the byte.
constexpr unsigned char kFlushMark[4] = {0x00, 0x00, 0xff, 0xff};
// An empty final block of fixed codes (BFINAL 1, BTYPE 01, end-of-block):
// it ends the stream of a block that was ended by a full flush.
constexpr unsigned char kEnd[2] = {0x03, 0x00};
// Index entries read at a time.
constexpr size_t kEntriesAtOnce = 1024;
// Enough for libdeflate's decoder, which keeps its tables on the heap.
constexpr size_t kWorkerStack = 256 * 1024;

static_assert(sizeof ZV_IMAGE_INDEX_MAGIC - 1 == 8, "the index's magic is 8 bytes");
static_assert(kBlock <= UINT32_MAX && kPackedMax + sizeof kEnd <= UINT32_MAX, "sizes fit 32 bits");

uint32_t getLe32(const unsigned char *p) noexcept {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Why a block did not decode, found by the thread that decoded it.
enum class Fault : unsigned char { kNone, kRead, kShortFile, kNoDecode, kLonger, kShorter, kBoundary };

// One block on its way: queued by the calling thread, decoded by a
// worker (or the calling thread itself), handed out by the calling
// thread. `done` is read and set under the mutex.
struct Slot {
  unsigned char *out = nullptr;  // kBlock bytes
  uint64_t block = 0;            // its number
  uint64_t at = 0;               // where its bytes start in the file
  uint32_t packed = 0;           // their length
  uint32_t expect = 0;           // what they must decode to
  bool last = false;
  bool done = false;
  Fault fault = Fault::kNone;
  int err = 0;                   // errno of a failed read
  uint32_t crc = 0;
};

// What a thread needs to decode one block.
struct Decoder {
  unsigned char *in = nullptr;  // kPackedMax + 2
  libdeflate_decompressor *d = nullptr;
};

bool makeDecoder(Decoder &dec) noexcept {
  dec.in = static_cast<unsigned char *>(malloc(kPackedMax + sizeof kEnd));
  dec.d = libdeflate_alloc_decompressor();
  return dec.in && dec.d;
}

void freeDecoder(Decoder &dec) noexcept {
  free(dec.in);
  if (dec.d) libdeflate_free_decompressor(dec.d);
  dec = Decoder{};
}

// Decodes the block `s` names from file `fd` into s.out.
void decode(int fd, Decoder &dec, Slot &s) noexcept {
  s.fault = Fault::kNone;
  if (!preadAll(fd, dec.in, s.packed, s.at)) {
    s.err = errno;
    s.fault = s.err ? Fault::kRead : Fault::kShortFile;
    return;
  }
  size_t inLen = s.packed;
  if (!s.last) {
    // Byte-aligned by the flush, so the final block that is appended
    // starts where a block's own data ended.
    if (s.packed < sizeof kFlushMark ||
        memcmp(dec.in + s.packed - sizeof kFlushMark, kFlushMark, sizeof kFlushMark) != 0) {
      s.fault = Fault::kBoundary;
      return;
    }
    memcpy(dec.in + s.packed, kEnd, sizeof kEnd);
    inLen += sizeof kEnd;
  }
  size_t used = 0;
  // Without an output count libdeflate requires exactly `expect` bytes.
  libdeflate_result r =
      libdeflate_deflate_decompress_ex(dec.d, dec.in, inLen, s.out, s.expect, &used, nullptr);
  if (r == LIBDEFLATE_SUCCESS && used != inLen) {
    // The stream ended inside the bytes the index gave the block.
    s.fault = Fault::kBoundary;
  } else if (r == LIBDEFLATE_SUCCESS) {
    s.crc = static_cast<uint32_t>(libdeflate_crc32(0, s.out, s.expect));
  } else if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
    s.fault = Fault::kLonger;
  } else if (r == LIBDEFLATE_SHORT_OUTPUT) {
    s.fault = Fault::kShorter;
  } else {
    s.fault = Fault::kNoDecode;
  }
}

// The index's entries read in order, a batch at a time.
class Entries {
 public:
  Entries(int fd, uint64_t at, uint64_t count) : fd_(fd), at_(at), left_(count) {}
  // The next entry; false with errno when the file cannot be read (0: it
  // ends first).
  bool next(uint32_t *v) noexcept {
    if (pos_ == have_) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left_, kEntriesAtOnce));
      if (n == 0 || !preadAll(fd_, buf_, 4 * n, at_)) {
        if (n == 0) errno = 0;
        return false;
      }
      at_ += 4 * n;
      left_ -= n;
      have_ = n;
      pos_ = 0;
    }
    *v = getLe32(buf_ + 4 * pos_++);
    return true;
  }

 private:
  int fd_;
  uint64_t at_, left_;
  size_t have_ = 0, pos_ = 0;
  unsigned char buf_[4 * kEntriesAtOnce];
};

}  // namespace

unsigned threadsForCpus() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  long n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 1) return 0;
  return static_cast<unsigned>(std::min<long>(n, kMaxThreads));
}

void putLength(unsigned char out[4], uint32_t length) noexcept {
  for (int i = 0; i < 4; i++) out[i] = static_cast<unsigned char>(length >> (8 * i));
}

void indexHeader(unsigned char out[16], uint32_t count) noexcept {
  memcpy(out, ZV_IMAGE_INDEX_MAGIC, 8);
  putLength(out + 8, static_cast<uint32_t>(kBlock));
  putLength(out + 12, count);
}

struct Inflater::Impl {
  Source src;
  unsigned wanted;
  uint64_t count = 0;  // blocks

  Slot *slots = nullptr;
  size_t nSlots = 0;
  Decoder *decoders = nullptr;  // one per worker, or one for the calling thread
  size_t nDecoders = 0;
  pthread_t *threads = nullptr;
  size_t nThreads = 0;
  Entries *entries = nullptr;

  std::mutex mu;
  std::condition_variable workCv;  // a block was queued, or stop
  std::condition_variable doneCv;  // a block was decoded
  uint64_t queued = 0;             // blocks handed to the workers; under mu
  uint64_t taken = 0;              // of them, picked up by a worker; under mu
  bool stop = false;               // under mu

  // The calling thread's own.
  uint64_t handed = 0;  // blocks handed out by next()
  uint64_t at = 0;      // where the next block to queue starts
  uint32_t crc = 0;
  bool started = false, ended = false;
  char why[96] = "";
  bool damaged = false;

  Impl(const Source &s, unsigned t) : src(s), wanted(std::min(t, kMaxThreads)) {}
  ~Impl();

  Slot &slot(uint64_t k) noexcept { return slots[k % nSlots]; }
  bool fail(const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
  bool checkIndex() noexcept;
  bool allocate() noexcept;
  void startWorkers() noexcept;
  bool queue() noexcept;
  bool trailer() noexcept;
  void work(Decoder &dec) noexcept;
  // A worker's start: its decoder and the inflater it serves.
  struct WorkerArg {
    Impl *owner;
    Decoder *dec;
  };
  static void *run(void *arg) noexcept;
};

Inflater::Impl::~Impl() {
  {
    std::lock_guard<std::mutex> lk(mu);
    stop = true;
  }
  workCv.notify_all();
  for (size_t i = 0; i < nThreads; i++) pthread_join(threads[i], nullptr);
  free(threads);
  for (size_t i = 0; i < nDecoders; i++) freeDecoder(decoders[i]);
  free(decoders);
  for (size_t i = 0; i < nSlots; i++) free(slots[i].out);
  delete[] slots;
  delete entries;
}

bool Inflater::Impl::fail(const char *fmt, ...) noexcept {
  if (!damaged) {
    damaged = true;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
  }
  ended = true;
  return false;
}

// The header and the index, against the object's size and length.
bool Inflater::Impl::checkIndex() noexcept {
  if (src.size < kGzipHeader + kGzipTrailer) return fail("it ends early");
  unsigned char head[kGzipHeader];
  if (!preadAll(src.fd, head, sizeof head, src.offset))
    return errno ? fail("it cannot be read: %s", strerror(errno)) : fail("it ends early");
  // The first block starts right after a header without optional fields.
  if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 || head[3] != 0)
    return fail("its gzip header is wrong");
  const uint64_t blocks = src.length == 0 ? 1 : (src.length - 1) / kBlock + 1;
  unsigned char ih[ZV_IMAGE_INDEX_HEADER];
  if (src.indexSize < sizeof ih || !preadAll(src.fd, ih, sizeof ih, src.indexOffset))
    return fail("its block index is wrong");
  if (memcmp(ih, ZV_IMAGE_INDEX_MAGIC, 8) != 0 || getLe32(ih + 8) != kBlock ||
      getLe32(ih + 12) != blocks || src.indexSize != sizeof ih + 4 * blocks)
    return fail("its block index is wrong");
  count = blocks;
  // Every entry in bounds, and all of them the deflate data exactly.
  Entries e(src.fd, src.indexOffset + sizeof ih, count);
  uint64_t sum = 0;
  for (uint64_t k = 0; k < count; k++) {
    uint32_t len;
    if (!e.next(&len)) return errno ? fail("it cannot be read: %s", strerror(errno)) : fail("its block index is wrong");
    const bool last = k + 1 == count;
    if (len > kPackedMax || len < (last ? sizeof kEnd : sizeof kFlushMark + 1))
      return fail("its block index does not match its blocks (block %llu of %llu)",
                  static_cast<unsigned long long>(k + 1), static_cast<unsigned long long>(count));
    sum += len;
  }
  if (sum != src.size - kGzipHeader - kGzipTrailer)
    return fail("its block index does not match its blocks");
  return true;
}

bool Inflater::Impl::allocate() noexcept {
  const size_t units = std::max<size_t>(wanted, 1);
  const size_t slotsPerUnit = wanted ? 2 : 1;
  decoders = static_cast<Decoder *>(calloc(units, sizeof(Decoder)));
  threads = static_cast<pthread_t *>(calloc(units, sizeof(pthread_t)));
  slots = new (std::nothrow) Slot[units * slotsPerUnit];
  entries = new (std::nothrow) Entries(src.fd, src.indexOffset + ZV_IMAGE_INDEX_HEADER, count);
  if (!decoders || !threads || !slots || !entries) return fail("out of memory");
  // A worker's decoder and slots at a time, as far as memory goes: fewer
  // mean fewer workers, one means the calling thread alone.
  for (size_t i = 0; i < units; i++) {
    if (!makeDecoder(decoders[i])) {
      freeDecoder(decoders[i]);
      break;
    }
    nDecoders++;
    size_t made = 0;
    for (; made < slotsPerUnit; made++, nSlots++) {
      slots[nSlots].out = static_cast<unsigned char *>(malloc(kBlock));
      if (!slots[nSlots].out) break;
    }
    if (made < slotsPerUnit) break;
  }
  if (nDecoders == 0 || nSlots == 0) return fail("out of memory");
  return true;
}

void *Inflater::Impl::run(void *arg) noexcept {
  WorkerArg a = *static_cast<WorkerArg *>(arg);
  free(arg);
  a.owner->work(*a.dec);
  return nullptr;
}

void Inflater::Impl::startWorkers() noexcept {
  // Each worker keeps its slot pair in flight: fewer slots, fewer workers.
  const size_t workers = std::min(wanted ? nDecoders : 0, nSlots / 2);
  if (workers == 0) return;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  (void)pthread_attr_setstacksize(&attr, kWorkerStack);
  // Started with every signal blocked, which they keep: the calling
  // thread's waits are the ones a signal must cut short.
  sigset_t all, old;
  sigfillset(&all);
  const bool masked = pthread_sigmask(SIG_SETMASK, &all, &old) == 0;
  for (size_t i = 0; i < workers; i++) {
    auto *a = static_cast<WorkerArg *>(malloc(sizeof(WorkerArg)));
    if (!a) break;
    *a = WorkerArg{this, &decoders[i]};
    if (pthread_create(&threads[nThreads], &attr, &Impl::run, a) != 0) {
      free(a);
      break;
    }
    nThreads++;
  }
  if (masked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
}

void Inflater::Impl::work(Decoder &dec) noexcept {
  std::unique_lock<std::mutex> lk(mu);
  for (;;) {
    workCv.wait(lk, [&] { return stop || taken < queued; });
    if (stop) return;
    Slot &s = slot(taken++);
    lk.unlock();
    decode(src.fd, dec, s);
    lk.lock();
    s.done = true;
    doneCv.notify_all();
  }
}

// Queues the blocks after those handed out, as far as there are free
// slots: the one just handed out is the caller's until the next call.
bool Inflater::Impl::queue() noexcept {
  const size_t inFlight = nThreads ? nSlots : 1;
  bool more = false;
  while (true) {
    uint64_t k;
    {
      std::lock_guard<std::mutex> lk(mu);
      k = queued;
    }
    if (k == count || k - handed >= inFlight) break;
    uint32_t len;
    if (!entries->next(&len))
      return errno ? fail("it cannot be read: %s", strerror(errno)) : fail("its block index is wrong");
    Slot &s = slot(k);
    s.block = k;
    s.at = src.offset + kGzipHeader + at;
    s.packed = len;
    s.last = k + 1 == count;
    s.expect = static_cast<uint32_t>(s.last ? src.length - k * kBlock : kBlock);
    s.done = false;
    at += len;
    std::lock_guard<std::mutex> lk(mu);
    queued++;
    more = true;
  }
  if (more && nThreads) workCv.notify_all();
  return true;
}

// After the last block: the trailer against the blocks' CRC-32 and the
// length.
bool Inflater::Impl::trailer() noexcept {
  unsigned char t[kGzipTrailer];
  if (!preadAll(src.fd, t, sizeof t, src.offset + src.size - sizeof t))
    return errno ? fail("it cannot be read: %s", strerror(errno)) : fail("it ends early");
  if (getLe32(t) != crc) return fail("incorrect data check");
  if (getLe32(t + 4) != static_cast<uint32_t>(src.length)) return fail("incorrect length check");
  ended = true;
  return false;
}

Inflater::Inflater(const Source &src, unsigned threads) noexcept
    : impl_(new (std::nothrow) Impl(src, threads)) {}

Inflater::~Inflater() { delete impl_; }

bool Inflater::start() noexcept {
  if (!impl_) return false;
  Impl &w = *impl_;
  if (w.started) return !w.ended;
  w.started = true;
  if (!w.checkIndex() || !w.allocate()) return false;
  w.startWorkers();
  return true;
}

bool Inflater::next(const unsigned char **data, size_t *len) noexcept {
  if (!impl_) return false;
  Impl &w = *impl_;
  if (!w.started || w.ended) return false;
  if (!w.queue()) return false;
  if (w.handed == w.count) return w.trailer();
  Slot &s = w.slot(w.handed);
  if (w.nThreads == 0) {
    decode(w.src.fd, w.decoders[0], s);
  } else {
    std::unique_lock<std::mutex> lk(w.mu);
    w.doneCv.wait(lk, [&] { return s.done; });
  }
  const auto k = static_cast<unsigned long long>(s.block + 1);
  const auto n = static_cast<unsigned long long>(w.count);
  switch (s.fault) {
    case Fault::kNone:
      break;
    case Fault::kRead:
      return w.fail("it cannot be read: %s", strerror(s.err));
    case Fault::kShortFile:
      return w.fail("it ends early");
    case Fault::kNoDecode:
      return w.fail("block %llu of %llu does not decode alone", k, n);
    case Fault::kLonger:
      return w.fail("block %llu of %llu unpacks to more than its length", k, n);
    case Fault::kShorter:
      return w.fail("block %llu of %llu unpacks to less than its length", k, n);
    case Fault::kBoundary:
      return w.fail("block %llu of %llu does not end where its index says", k, n);
  }
  w.crc = static_cast<uint32_t>(crc32_combine(w.crc, s.crc, static_cast<z_off_t>(s.expect)));
  w.handed++;
  *data = s.out;
  *len = s.expect;
  return true;
}

const char *Inflater::why() const noexcept {
  if (!impl_) return "out of memory";
  return impl_->damaged ? impl_->why : nullptr;
}

unsigned Inflater::threads() const noexcept {
  return impl_ ? static_cast<unsigned>(impl_->nThreads) : 0;
}

}  // namespace zv::blocks
