#define ZV_MODULE "../kvap"
#include "kvap/stream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/internal/check.h"

namespace kvap {

volatile sig_atomic_t stopSignal = 0;

// Reads until at least `least` bytes arrived (asking for up to `most`),
// the input ended or a read failed; an interrupted read is retried (a
// signal is not the end of the archive) unless stopSignal asks to stop.
// The flag is looked at before and after every read: a signal that lands
// just before a read that blocks is seen once that read returns, or at
// once when a second signal interrupts it.
int Stream::readAtLeast(char *to, int least, int most) noexcept {
  int got = 0;
  atEnd_ = false;
  while (got < least) {
    if (stopSignal != 0) {
      errno = EINTR;
      break;
    }
    ssize_t r = read(fd_, to + got, static_cast<size_t>(most - got));
    if (r > 0) got += static_cast<int>(r);
    if (stopSignal != 0) {
      errno = EINTR;
      break;
    }
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      // A non-blocking descriptor from the caller: wait for the writer.
      struct pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    atEnd_ = r == 0;
    if (atEnd_) errno = 0;
    break;
  }
  return got;
}

void Stream::keepAhead(const char *p, int n) noexcept {
  // Only a length field is ever read ahead, and the reader takes it
  // before it asks for anything else.
  ZV_ASSERT(aheadN_ == 0 && n >= 0 && n <= kLenField);
  memcpy(ahead_, p, static_cast<size_t>(n));
  aheadN_ = n;
}

int Stream::fill(int n, bool ahead) noexcept {
  ZV_ASSERT(n >= 0 && n <= kPathMax + kTailMax);
  ZV_ASSERT(aheadN_ == 0);
  int got = readAtLeast(buf_, n, n + (ahead ? kLenField : 0));
  if (got > n) keepAhead(buf_ + n, got - n);
  return std::min(got, n);
}

int Stream::bodyPiece(uint32_t left, int tail) noexcept {
  ZV_ASSERT(left > 0 && tail >= 0 && tail <= kTailMax && aheadN_ == 0);
  // The last piece asks for the fields and the next length field too:
  // a small file costs one read.
  int ask = left > static_cast<uint32_t>(kBodyChunk) ? kBodyChunk
                                                    : static_cast<int>(left) + tail + kLenField;
  int got = readAtLeast(buf_, 1, ask);
  int body = std::min(static_cast<uint32_t>(got), left);
  tailN_ = got - body;
  memcpy(tail_, buf_ + body, static_cast<size_t>(tailN_));
  return body;
}

int Stream::fields(int tail) noexcept {
  ZV_ASSERT(tail >= 0 && tail <= kTailMax && aheadN_ == 0);
  if (tailN_ < tail)
    tailN_ += readAtLeast(tail_ + tailN_, tail - tailN_, tail + kLenField - tailN_);
  int have = std::min(tailN_, tail);
  if (tailN_ > tail) keepAhead(tail_ + tail, tailN_ - tail);
  tailN_ = 0;
  return have;
}

int Stream::lengthField(char out[kLenField]) noexcept {
  int got = aheadN_;
  memcpy(out, ahead_, static_cast<size_t>(got));
  aheadN_ = 0;
  if (got < kLenField) got += readAtLeast(out + got, kLenField - got, kLenField - got);
  return got;
}

}  // namespace kvap
