#define ZV_MODULE "utils/mkdir"
#include "utils/mkdir.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/fileinfo.h"
#include "utils/smartrename.h"

namespace {

// Creates one directory. Losing a race to another creator is success, and
// so is any existing name: what occupies it shows up at the next step.
int do_mkdir(const char *dir, mode_t mode) noexcept {
  if (smartMkdir(dir, mode) == 0) return 0;
  int err = errno;
  if (err == EEXIST) return 0;
  if (isdir_follow(dir)) return 0;
  errno = err;
  return -1;
}

}  // namespace

int mkdirp(char *dir) noexcept {
  if (do_mkdir(dir, 0777) == 0) return 0;
  // Only now pay for the walk: the whole path failed, so make every prefix.
  for (char *p = dir + (dir[0] != '\0'); *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    int r = do_mkdir(dir, 0777);
    *p = '/';
    if (r != 0) return r;
  }
  return do_mkdir(dir, 0777);
}

int mkdirf(char *file) noexcept {
  char *slash = std::strrchr(file, '/');
  if (slash == nullptr) return 0;
  *slash = '\0';
  int r = isdir_follow(file) ? 0 : mkdirp(file);
  int err = errno;
  *slash = '/';
  errno = err;
  return r;
}

int test_mkdirp(const char *dir) noexcept {
  std::array<char, 1024> buf;
  const char *prefix = dir[0] == '/' ? "" : "./";
  int n = std::snprintf(buf.data(), buf.size(), "%s%s", prefix, dir);
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
    errno = ENAMETOOLONG;
    return -1;
  }
  for (;;) {
    int r = access(buf.data(), W_OK);
    if (r == 0 || errno != ENOENT) return r;
    char *slash = std::strrchr(buf.data(), '/');
    if (slash == nullptr) return -1;
    *slash = '\0';
  }
}
