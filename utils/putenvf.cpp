#define ZV_MODULE "utils/putenvf"
#include "utils/putenvf.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/internal/check.h"
#include "utils/lines.h"

char **env_strings = nullptr;

namespace {

// The formatting loop of aprintf, over a va_list: a first buffer of the
// format's length plus 64 bytes, grown until the text fits. Null when
// memory runs out or the text cannot be formatted at all.
char *vformat(const char *fmt, va_list args) noexcept {
  size_t size = std::strlen(fmt) + 64;
  for (;;) {
    if (size > static_cast<size_t>(INT_MAX) + 1) return nullptr;
    char *buf = static_cast<char *>(std::malloc(size));
    if (buf == nullptr) return nullptr;
    va_list ap;
    va_copy(ap, args);
    errno = 0;
    int n = std::vsnprintf(buf, size, fmt, ap);
    int err = errno;
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) < size - 1) return buf;
    std::free(buf);
    if (n < 0 && err == EILSEQ) return nullptr;
    // A text that exactly fills the buffer may have been cut by some
    // formatters, so that size is not trusted either.
    if (n < 0 || static_cast<size_t>(n) == size - 1)
      size *= 2;
    else
      size = static_cast<size_t>(n) + 2;
  }
}

}  // namespace

void putenvf(const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  char *text = vformat(fmt, ap);
  va_end(ap);
  ZV_ASSERT(text);

  char *eq = std::strchr(text, '=');
  if (eq == nullptr) {
    std::fprintf(stderr, "putenv: can't remove var '%s'\n", text);
    std::free(text);
    std::exit(1);
  }
  size_t keylen = static_cast<size_t>(eq - text) + 1;  // the name and "="

  *eq = '\0';
  const char *old = std::getenv(text);
  *eq = '=';
  if (old != nullptr && std::strcmp(old, eq + 1) == 0) {
    std::free(text);
    return;
  }

  if (putenv(text) != 0) {
    int saved = errno;
    std::free(text);
    errno = saved;
    return;
  }

  // Only now that putenv has replaced it may the earlier string go.
  for (int i = 1; env_strings != nullptr && i < (int)(long)env_strings[0] &&
                  env_strings[i] != nullptr;
       ++i) {
    if (std::strncmp(env_strings[i], text, keylen) == 0) {
      std::free(env_strings[i]);
      env_strings[i] = text;
      return;
    }
  }
  env_strings = addLine(env_strings, text);
}
