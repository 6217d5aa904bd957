#define ZV_MODULE "utils/utils"
#include "utils/utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/internal/check.h"

extern "C" const char *__progname;

void zv_assert_fail(const char *expr, const char *module, int line,
                    const char *function) noexcept {
  std::fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", __progname,
               module, line, function, expr);
  std::fflush(stderr);
  std::abort();
}

void my_perror(const char *file, int line, const char *msg) noexcept {
  int saved = errno;
  // "Success" is never a reason: a caller that reached here without an
  // error code gets a text that says so.
  const char *why = saved != 0 ? std::strerror(saved) : "failed (no system error code)";
  std::fprintf(stderr, "%s:%d: %s: %s\n", file, line, msg, why);
  errno = saved;
}

int chomp(char *s) noexcept {
  ZV_ASSERT(s);
  size_t len = std::strlen(s);
  size_t end = len;
  while (end > 0 && (s[end - 1] == '\n' || s[end - 1] == '\r')) --end;
  s[end] = '\0';
  return end != len;
}
