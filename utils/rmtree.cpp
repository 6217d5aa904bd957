#define ZV_MODULE "utils/rmtree"
#include "utils/rmtree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/dirs.h"
#include "utils/internal/check.h"
#include "utils/lines.h"
#include "utils/smartrename.h"
#include "utils/utils.h"

namespace {

// Files go at once; directories are collected, to be removed once the
// walk has emptied them. The walk calls this for a directory before it
// lists it, which is what lets the chmod make a closed one readable in
// time.
int rmtree_visit(const char *path, struct stat *st, void *data) noexcept {
  char ***dirs = static_cast<char ***>(data);
  if (S_ISDIR(st->st_mode)) {
    if ((st->st_mode & 0700) != 0700) chmod(path, (st->st_mode & 07777) | 0700);
    char *copy = strdup(path);
    ZV_ASSERT(copy);
    *dirs = addLine(*dirs, copy);
    return 0;
  }
  if (smartUnlink(path) != 0) {
    my_perror("utils/rmtree", 39, path);
    return 1;
  }
  return 0;
}

}  // namespace

int rmtree(const char *dir) noexcept {
  char **dirs = nullptr;
  int rc = walkdir(dir, rmtree_visit, &dirs);
  if (rc == 0) {
    // Every directory was collected before anything inside it.
    reverseLines(dirs);
    int n = nLines(dirs);
    for (int i = 1; i <= n; ++i) {
      if (rmdir(dirs[i]) != 0) {
        rc = 1;
        break;
      }
    }
  }
  freeLines(dirs, free);
  if (rc != 0) std::fprintf(stderr, "rmtree(%s) failed.\n", dir);
  return rc;
}

namespace {

// The path of the entry being removed, for messages only: a name that does
// not fit leaves the buffer at its directory.
struct BelowWalk {
  std::array<char, 1024> path;
  size_t len;
  int rc;
};

void reportBelow(BelowWalk &w, int site, const char *name) {
  int saved = errno;
  size_t len = w.len;
  int n = snprintf(w.path.data() + len, w.path.size() - len, "/%s", name);
  if (n < 0 || static_cast<size_t>(n) >= w.path.size() - len) w.path[len] = 0;
  errno = saved;
  my_perror("utils/rmtree", site, w.path.data());
  w.path[len] = 0;
  w.rc = 1;
}

int openBelow(int dirfd, const char *name) {
  return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void emptyDir(BelowWalk &w, int fd);

// Removes the directory `name` of `dirfd` with everything in it.
void removeDir(BelowWalk &w, int dirfd, const char *name) {
  int sub = openBelow(dirfd, name);
  if (sub < 0 && errno == EACCES &&
      fchmodat(dirfd, name, 0700, AT_SYMLINK_NOFOLLOW) == 0)
    sub = openBelow(dirfd, name);
  if (sub < 0) {
    reportBelow(w, 77, name);
    return;
  }
  // Entries go only from a directory its owner may read, write and search:
  // one that lacks any of those bits gets them before it is listed.
  struct stat st;
  if (fstat(sub, &st) == 0 && (st.st_mode & 0700) != 0700)
    (void)fchmod(sub, (st.st_mode & 07777) | 0700);
  size_t len = w.len;
  int n = snprintf(w.path.data() + len, w.path.size() - len, "/%s", name);
  if (n >= 0 && static_cast<size_t>(n) < w.path.size() - len) w.len += static_cast<size_t>(n);
  else w.path[len] = 0;
  emptyDir(w, sub);  // closes sub
  w.len = len;
  w.path[len] = 0;
  if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0) reportBelow(w, 90, name);
}

// Empties the directory open on `fd` and closes it.
void emptyDir(BelowWalk &w, int fd) {
  DIR *d = fdopendir(fd);
  if (!d) {
    my_perror("utils/rmtree", 97, w.path.data());
    close(fd);
    w.rc = 1;
    return;
  }
  while (dirent *e = readdir(d)) {
    const char *name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    if (e->d_type == DT_DIR) {
      removeDir(w, dirfd(d), name);
      continue;
    }
    if (unlinkat(dirfd(d), name, 0) == 0) continue;
    // EISDIR (Linux) or EPERM (POSIX) for a directory of unknown type.
    if (e->d_type == DT_UNKNOWN && (errno == EISDIR || errno == EPERM)) {
      removeDir(w, dirfd(d), name);
      continue;
    }
    reportBelow(w, 113, name);
  }
  closedir(d);
}

}  // namespace

int rmtree_below(int dirfd, const char *top) noexcept {
  ZV_ASSERT(top);
  BelowWalk w;
  w.rc = 0;
  int n = snprintf(w.path.data(), w.path.size(), "%s", top);
  w.len = n >= 0 && static_cast<size_t>(n) < w.path.size() ? static_cast<size_t>(n) : 0;
  w.path[w.len] = 0;
  // fdopendir takes the descriptor it is given: a copy, so the caller's
  // stays open. The copy's offset is shared, so read from the start.
  int fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    my_perror("utils/rmtree", 129, top);
    return -1;
  }
  if (lseek(fd, 0, SEEK_SET) != 0) {
    my_perror("utils/rmtree", 133, top);
    close(fd);
    return -1;
  }
  emptyDir(w, fd);
  return w.rc;
}
