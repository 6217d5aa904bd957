// Cuts a path in place by scanning back over slashes; the allocating form runs that cut on a copy.
#define ZV_MODULE "utils/dirname"
#include "utils/dirname.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char *dirname(char *path) noexcept {
  if (path[0] == '\0') return ".";
  size_t end = std::strlen(path);
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  path[end] = '\0';
  char *slash = std::strrchr(path, '/');
  if (slash == nullptr) return ".";
  while (slash > path && slash[-1] == '/') --slash;
  *slash = '\0';
  // For "/usr" the cut leaves an empty string, so the constant is returned instead.
  return slash == path ? "/" : path;
}

char *dirname_alloc(const char *path) noexcept {
  char *copy = strdup(path);
  if (copy == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  const char *d = dirname(copy);
  // A constant must not reach a caller who frees the result, so it is duplicated below.
  if (d == copy) return copy;
  std::free(copy);
  char *r = strdup(d);
  if (r == nullptr) errno = ENOMEM;
  return r;
}
