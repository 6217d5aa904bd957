// Builds each text on the heap and then either frees it, when it changes nothing or cannot be set,
// or leaves it shared by the environment and env_strings, where a later call finds it to free.
#define ZV_MODULE "utils/putenvf"
#include "utils/putenvf.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/aprintf.h"
#include "utils/internal/check.h"
#include "utils/lines.h"

char **env_strings = nullptr;

void putenvf(const char *fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  char *text = vaprintf(fmt, ap);
  va_end(ap);
  ZV_ASSERT(text);

  char *eq = std::strchr(text, '=');
  if (eq == nullptr) {
    std::fprintf(stderr, "putenv: can't remove var '%s'\n", text);
    std::free(text);
    std::exit(1);
  }
  // Counting the "=" keeps longer names apart: "AB=1" gives 3, so an entry "ABC=1" does not match.
  size_t keylen = static_cast<size_t>(eq - text) + 1;  // the name and "="

  *eq = '\0';
  // getenv takes a bare name, hence the cut at "=".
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
