#define ZV_MODULE "utils/aprintf"
#include "utils/aprintf.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char *vaprintf(const char *fmt, va_list args) noexcept {
  size_t size = std::strlen(fmt) + 64;
  for (;;) {
    if (size > static_cast<size_t>(INT_MAX) + 1) {
      errno = EOVERFLOW;
      return nullptr;
    }
    char *buf = static_cast<char *>(std::malloc(size));
    if (buf == nullptr) {
      errno = ENOMEM;
      return nullptr;
    }
    va_list ap;
    va_copy(ap, args);
    errno = 0;
    int n = std::vsnprintf(buf, size, fmt, ap);
    int err = errno;
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) < size - 1) return buf;
    std::free(buf);
    // An unconvertible wide character, or a text longer than an int can
    // count, fails at every size: growing would only waste memory.
    if (n < 0 && (err == EILSEQ || err == EOVERFLOW)) {
      errno = err;
      return nullptr;
    }
    // A length that exactly fills the buffer cannot be told from a cut
    // text by some formatters, so it also doubles.
    if (n < 0 || static_cast<size_t>(n) == size - 1)
      size *= 2;
    else
      size = static_cast<size_t>(n) + 2;
  }
}

char *aprintf(const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  char *text = vaprintf(fmt, ap);
  va_end(ap);
  return text;
}
