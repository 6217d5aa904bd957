// Parallel gzip writing for the installer packer: all cores compress, and
// the bytes depend only on the input and the level, never on the thread
// count or on how the input is split into write() calls, so the same tree
// gives the same installer.
//
// Output: one gzip member (RFC 1952) written with write(2) at the
// descriptor's current position. The header is the fixed 10 bytes
// 1f 8b 08 00 00000000 00 03 (no flags, mtime 0, no XFL, OS Unix). Then
// one raw deflate stream: the input is cut into blocks of kBlock bytes,
// each deflated on its own by a fresh stream (windowBits -15, memLevel 8,
// the default strategy, no dictionary: nothing refers back into the block
// before), ended with a full flush (byte boundary, no final bit, the four
// bytes 00 00 ff ff) except the last one, which ends the stream and may
// be shorter (empty for an empty input). So every block decodes alone,
// and a reader that knows the blocks' compressed lengths (blockLengths())
// can inflate them in parallel. The blocks are written in order, then the
// CRC-32 of the input and its length modulo 2^32, both little-endian.
//
// Memory: 2 x T block slots (T worker threads, at least 2 slots), each
// kBlock of input + deflateBound(kBlock) + 64 of output, about 512 KiB;
// and one deflate state per worker, about 270 KiB at memLevel 8. At the
// most, 16 threads, that is 32 x 512 KiB + 16 x 270 KiB, about 20 MiB,
// allocated by the constructor; write() and finish() add only the list
// of block lengths, 4 bytes a block.
//
// Threads: a Writer is used from one thread at a time; its worker threads
// only compress. A descriptor that raises SIGPIPE does so in the calling
// thread, as a plain write(2) would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pgz {

// Bytes per deflate block; part of the output format, so never derived
// from the machine (the installer's block index names this size).
inline constexpr size_t kBlock = 256 * 1024;
inline constexpr unsigned kMaxThreads = 16;

struct Options {
  int level = 9;         // zlib level 1..9 (others are a failure)
  unsigned threads = 0;  // 0: one per online CPU; 1: no worker threads;
                         // any count is held to kMaxThreads
};

class Writer {
 public:
  // Never fails by itself: a failure to allocate the buffers or the deflate
  // state is reported by the first write() or finish(). When worker threads
  // cannot all be started, the writer goes on with those that were (or
  // compresses in the calling thread): same bytes, less speed. `fd` stays
  // the caller's; it is never closed.
  Writer(int fd, const Options &o) noexcept;
  // Stops and joins the workers, dropping blocks not yet written. Never
  // writes a trailer: without finish() the output is a cut-off gzip member.
  ~Writer();
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // Takes n bytes. The header goes out with the first write() or finish(),
  // each block once the input after it has begun (the last block waits for
  // finish()). Returns false on the first failure and from then on; also
  // after finish().
  bool write(const void *p, size_t n) noexcept;
  // Writes what is left, the last block and the trailer, waiting for the
  // workers. False if anything failed, before or now, or when called a
  // second time. Never blocks on workers after a failure.
  bool finish() noexcept;

  uint64_t inBytes() const noexcept;   // input taken so far
  uint64_t outBytes() const noexcept;  // bytes written to fd, header included
  // The compressed length of each block written so far, in order; after
  // finish(), all of them, the last block's included (one for an empty
  // input). Their sum is outBytes() less the header and, once finished,
  // the trailer.
  const std::vector<uint32_t> &blockLengths() const noexcept;
  // errno of the first failed write(2) (EIO for a write that returned 0); 0
  // if none failed, also when the failure was not a write (out of memory,
  // deflate).
  int error() const noexcept;
  // "" while all is well, else a short text of the first failure: the
  // system's text for error() ("No space left on device"), or "out of
  // memory", "deflate failed", "bad compression level", "already finished".
  const char *message() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pgz
