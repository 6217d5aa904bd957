// The payload's blocks (installer/image.h): its block index read and
// checked against the object, and the blocks inflated in parallel and
// handed out in order. The one decoder of that form: the installer
// unpacks through it, and mkinstaller's --check, --list and --extract
// judge an installer by it, so that what one accepts the other unpacks.
//
// Each block is inflated alone with libdeflate: a block that ends with a
// full flush becomes a whole raw deflate stream once the two bytes of an
// empty final block (03 00) follow it. A block must decode from exactly
// the bytes its index entry names to exactly its length (ZV_IMAGE_BLOCK,
// the last one what is left); the CRC-32 of the whole and its length must
// match the gzip trailer. Whatever disagrees is damage, told by why().
//
// Memory: per worker thread one input buffer of ZV_IMAGE_BLOCK_PACKED_MAX
// bytes and a decompressor (about 300 KiB), and two output slots of
// ZV_IMAGE_BLOCK bytes (one slot without workers): about 3.2 MiB at
// kMaxThreads, 0.6 MiB without workers, whatever the payload's size. The
// object is read with pread, so no page of it stays resident.
//
// Threads: an Inflater is used from one thread; its workers only read and
// inflate, with every signal blocked, so that a signal comes to the
// calling thread and cuts its waits short. They are all stopped and
// joined by the destructor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zv::blocks {

// Worker threads at most: more would not outrun one unpacker writing the
// tree, and each costs memory.
inline constexpr unsigned kMaxThreads = 4;

// The worker threads for the CPUs this process may run on
// (sched_getaffinity): none on one CPU (the calling thread inflates), at
// most kMaxThreads.
unsigned threadsForCpus() noexcept;

// The payload as it lies in an installer's file.
struct Source {
  int fd;                // the file, read with pread; stays the caller's
  uint64_t offset;       // where its gzip file lies
  uint64_t size;         // that file's length
  uint64_t length;       // the recorded unpacked length
  uint64_t indexOffset;  // where its block index lies
  uint64_t indexSize;
};

// The index's first ZV_IMAGE_INDEX_HEADER bytes for `count` blocks; the
// blocks' compressed lengths follow it, each as 4 little-endian bytes
// (putLength). For mkinstaller, which writes the index.
void indexHeader(unsigned char out[16], uint32_t count) noexcept;
void putLength(unsigned char out[4], uint32_t length) noexcept;

class Inflater {
 public:
  // At most `threads` worker threads (held to kMaxThreads; 0: the calling
  // thread inflates). Allocates nothing yet.
  Inflater(const Source &src, unsigned threads) noexcept;
  // Stops the workers and waits for them; a block being inflated is
  // finished first (well under a millisecond).
  ~Inflater();
  Inflater(const Inflater &) = delete;
  Inflater &operator=(const Inflater &) = delete;

  // Checks the gzip header and the whole index against the object,
  // allocates and starts the workers (those whose memory or thread cannot
  // be had are done without; none at all is "out of memory"). False with
  // why() set otherwise.
  bool start() noexcept;
  // The next block's bytes in order, valid until the next call: true,
  // or false at the end, where why() is null when every block, the CRC-32
  // and the length matched, and otherwise says what did not. After false,
  // false again.
  bool next(const unsigned char **data, size_t *len) noexcept;
  // Null while all is well; else the damage in a few words ("block 3 of
  // 40 does not decode alone", "incorrect data check", "its block index
  // is wrong"), valid as long as the Inflater.
  const char *why() const noexcept;
  // The worker threads running (after start()).
  unsigned threads() const noexcept;

 private:
  struct Impl;
  Impl *impl_;
};

}  // namespace zv::blocks
