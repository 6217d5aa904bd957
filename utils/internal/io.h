// Whole-buffer reads and writes over a descriptor: the one loop for a
// call that may do part of the work, be interrupted, or return 0.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace zv {

// Writes all `len` bytes; a short write is followed by another for the
// rest, so a full disk is reported as ENOSPC rather than as a bare short
// count. False with errno set (EIO if the system wrote nothing).
inline bool writeAll(int fd, const void *data, size_t len) noexcept {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// One read of at most `len` bytes, retried when a signal interrupted it
// before anything arrived: the count read, 0 at the end of the input, or
// -1 with errno.
inline ssize_t readSome(int fd, void *buf, size_t len) noexcept {
  for (;;) {
    ssize_t n = read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// One read of at most `len` bytes at offset `at`, retried like readSome.
inline ssize_t preadSome(int fd, void *buf, size_t len, uint64_t at) noexcept {
  for (;;) {
    ssize_t n = pread(fd, buf, len, static_cast<off_t>(at));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Reads exactly `len` bytes at offset `at`. False with errno set, or with
// errno 0 when the file ends first.
inline bool preadAll(int fd, void *buf, size_t len, uint64_t at) noexcept {
  char *p = static_cast<char *>(buf);
  while (len > 0) {
    ssize_t n = pread(fd, p, len, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace zv
