#define ZV_MODULE "utils/dirs"
#include "utils/dirs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/internal/check.h"
#include "utils/lines.h"
#include "utils/utils.h"

namespace {

// A directory that changes on every reading is given up on after this
// many, rather than read for ever.
constexpr int kMaxReadings = 100;

// A subdirectory waiting to be walked: its name and the record its
// parent's lstat produced, kept in one malloc'd block so that a line
// array can hold it and freeLines(list, free) release it.
struct Pending {
  struct stat st;
  char name[];
};

int rank(const char *name) noexcept {
  return (std::strchr(name, '.') == nullptr) + (std::strcmp(name, "SCCS") == 0);
}

bool same_time_and_size(const struct stat &a, const struct stat &b) noexcept {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_size == b.st_size;
}

// One reading of `path`: the names without "." and "..", unsorted. Null,
// reported, when the directory cannot be opened or read.
char **read_names(const char *path) noexcept {
  DIR *d = opendir(path);
  if (d == nullptr) {
    if (errno != ENOENT) my_perror("utils/dirs", 190, path);
    return nullptr;
  }
  char **names = allocLines(16);
  for (;;) {
    errno = 0;
    struct dirent *e = readdir(d);
    if (e == nullptr) break;
    const char *n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    char *copy = strdup(n);
    ZV_ASSERT(copy);
    names = addLine(names, copy);
  }
  int err = errno;
  closedir(d);
  if (err != 0) {
    freeLines(names, free);
    errno = err;
    my_perror("utils/dirs", 193, path);
    return nullptr;
  }
  return names;
}

}  // namespace

int walkdir_order(const void *a, const void *b) noexcept {
  const char *x = *static_cast<char *const *>(a);
  const char *y = *static_cast<char *const *>(b);
  int rx = rank(x), ry = rank(y);
  if (rx != ry) return ry - rx;
  return std::strcmp(x, y);
}

char **listDir(const char *path, struct stat *st) noexcept {
  for (int reading = 0; reading < kMaxReadings; ++reading) {
    char **names = read_names(path);
    if (names == nullptr) return nullptr;
    struct stat now;
    if (lstat(path, &now) != 0) {
      int err = errno;
      freeLines(names, free);
      errno = err;
      if (err != ENOENT) my_perror("utils/dirs", 201, path);
      return nullptr;
    }
    if (same_time_and_size(now, *st)) {
      uniqLines(names, free);
      return names;
    }
    // Changed while it was read: this listing may miss or repeat names.
    freeLines(names, free);
    *st = now;
  }
  errno = EAGAIN;
  my_perror("utils/dirs", 214, path);
  return nullptr;
}

char **listDirPath(const char *path) noexcept {
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno != ENOENT) my_perror("utils/dirs", 174, path);
    return nullptr;
  }
  return listDir(path, &st);
}

int walkdir_level(char *path, struct stat *st, walkfn fn, void *data) noexcept {
  char **names = listDir(path, st);
  sortLines(names, walkdir_order);
  int files = nLines(names);
  long links = static_cast<long>(st->st_nlink);
  int dirs = 0;
  int rc = 0;
  char **pending = nullptr;

  size_t dirlen = std::strlen(path);
  ZV_ASSERT(dirlen < WALKDIR_PATH_MAX);
  // The "/" goes in only where a name follows it, so that the buffer is
  // never written past its end, however long the directory's path.
  char *slot = path + dirlen + 1;
  size_t room = WALKDIR_PATH_MAX - dirlen - 1;  // for a name and its NUL

  for (int i = 1; i <= files && rc == 0; ++i) {
    const char *name = names[i];
    size_t len = std::strlen(name);
    if (len >= room) {
      path[dirlen] = '\0';
      errno = ENAMETOOLONG;
      my_perror("utils/dirs", 95, path);
      continue;
    }
    path[dirlen] = '/';
    std::memcpy(slot, name, len + 1);

    struct stat rec;
    if (links == 2 || lstat(path, &rec) != 0) std::memset(&rec, 0, sizeof rec);
    rc = fn(path, &rec, data);
    if (S_ISDIR(rec.st_mode)) {
      ++dirs;
      if (links > 2) --links;
      if (rc == 0) {
        Pending *p = static_cast<Pending *>(std::malloc(sizeof(Pending) + len + 1));
        ZV_ASSERT(p);
        p->st = rec;
        std::memcpy(p->name, name, len + 1);
        pending = addLine(pending, reinterpret_cast<char *>(p));
      }
    }
    if (rc == -1) rc = 0;
  }

  if (rc == 0 && links > 2 && links < files - dirs + 2) {
    path[dirlen] = '\0';
    std::fprintf(stderr,
                 "walkdir() hit unexpected condition:\n\tdir=%s (links=%d files=%d dirs=%d)\n",
                 path, static_cast<int>(links), files, dirs);
    std::exit(1);
  }

  int n = nLines(pending);
  for (int i = 1; i <= n && rc == 0; ++i) {
    Pending *p = reinterpret_cast<Pending *>(pending[i]);
    path[dirlen] = '/';
    std::memcpy(slot, p->name, std::strlen(p->name) + 1);
    rc = walkdir_level(path, &p->st, fn, data);
  }

  freeLines(pending, free);
  freeLines(names, free);
  return rc == -2 ? 0 : rc;
}

int walkdir(const char *dir, walkfn fn, void *data) noexcept {
  std::array<char, WALKDIR_PATH_MAX> path;
  size_t len = std::strlen(dir);
  if (len >= path.size()) {
    errno = ENAMETOOLONG;
    my_perror("utils/dirs", 42, dir);
    return -1;
  }
  struct stat st;
  if (lstat(dir, &st) != 0) {
    my_perror("utils/dirs", 42, dir);
    return -1;
  }
  std::memcpy(path.data(), dir, len + 1);
  int rc = fn(path.data(), &st, data);
  if (rc > 0) return rc;
  if (S_ISDIR(st.st_mode) && rc != -1) return walkdir_level(path.data(), &st, fn, data);
  return 0;
}
