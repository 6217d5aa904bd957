// The archive stream: the one reader of the archive's descriptor.
//
// It owns the descriptor (not closed: it is the caller's standard input),
// the fixed body buffer and the read-ahead of the next length field. Every
// read asks for exactly the bytes the format says come next, plus at most
// the 4 bytes of the following length field, so the stream never takes a
// byte past the end marker: a reader after kvap on the same pipe gets the
// rest of its input.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "kvap/format.h"

namespace kvap {

// File bodies move through the buffer in pieces of this size: large
// enough that a big file costs few system calls, small enough to keep
// the memory of a run constant and small.
constexpr int kBodyChunk = 128 * 1024;

// Set (to the signal's number) by a handler that wants the run to end:
// every read then fails with EINTR, so that the entry in progress takes
// the failed-entry path and removes what it made.
extern volatile sig_atomic_t stopSignal;

class Stream {
 public:
  explicit Stream(int fd) noexcept : fd_(fd) {}
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;

  // Reads `n` bytes into the buffer (at most kPathMax + kKindField or
  // kPathMax + kTailMax) and, when `ahead` is set, whatever part of the
  // next length field comes with the last read. Returns how many of the
  // `n` arrived; fewer only at the end of the input (atEnd()) or on a read
  // error (errno). The bytes are at data() until the next read.
  int fill(int n, bool ahead) noexcept;
  const char *data() const noexcept { return buf_; }

  // One read of the next piece of a file body that has `left` bytes to
  // go, followed by `tail` bytes of fields. Returns the count of body
  // bytes now at data(), at most kBodyChunk; 0 at the end of the input or
  // on an error. A piece is handed on as soon as it arrives, so a slow
  // writer's bytes reach the disk as they come. Bytes past the body are
  // kept for fields().
  int bodyPiece(uint32_t left, int tail) noexcept;
  // After the last piece: the `tail` bytes of fields after the body,
  // reading what has not yet arrived. Returns how many are at
  // fieldData().
  int fields(int tail) noexcept;
  const char *fieldData() const noexcept { return tail_; }

  // Reads the next length field into `out` (4 bytes), completing what an
  // earlier read brought of it. Returns the count, 0 at the end of the
  // input.
  int lengthField(char out[kLenField]) noexcept;

  // True when the last short read met the end of the input rather than
  // an error (errno is then 0).
  bool atEnd() const noexcept { return atEnd_; }

 private:
  int readAtLeast(char *to, int least, int most) noexcept;
  void keepAhead(const char *p, int n) noexcept;

  int fd_;
  bool atEnd_ = false;
  int aheadN_ = 0;  // bytes of the next length field already read
  char ahead_[kLenField] = {};
  int tailN_ = 0;   // bytes after the body that came with its last piece
  char tail_[kTailMax + kLenField] = {};
  alignas(64) char buf_[kBodyChunk + kTailMax + kLenField];
};

}  // namespace kvap
