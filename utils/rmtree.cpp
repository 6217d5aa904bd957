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
#include <set>
#include <string>

#include "utils/dirs.h"
#include "utils/fileinfo.h"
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

// The names of subdirectories waiting to be emptied, of every directory on
// the way down, are held up to this many bytes in all: a directory with
// more is listed again for the rest once those are gone. Memory stays the
// same for a directory of ten or of a hundred thousand subdirectories.
constexpr size_t kPendingMax = 64 * 1024;

// The path of the directory being emptied, for messages only: whole,
// however deep (a tree may hold more than a path's limit below its top).
struct BelowWalk {
  std::string path;
  int rc = 0;
  // One directory's entries as the kernel gives them: a directory is
  // listed before any of its subdirectories is entered, so one buffer
  // serves every level.
  alignas(8) std::array<char, 32768> names;
  // The subdirectory names each level still has to empty, each ended by a
  // NUL: a level appends its own after its parent's and cuts them off
  // again when done.
  std::string pending;
};

// Puts "/name" after the path; returns the length to go back to.
size_t enter(BelowWalk &w, const char *name) {
  const size_t len = w.path.size();
  w.path += '/';
  w.path += name;
  return len;
}

void leave(BelowWalk &w, size_t len) { w.path.resize(len); }

void reportBelow(BelowWalk &w, int site, const char *name) {
  int saved = errno;
  const size_t len = enter(w, name);
  errno = saved;
  my_perror("utils/rmtree", site, w.path.c_str());
  leave(w, len);
  w.rc = 1;
}

int openBelow(int dirfd, const char *name) {
  return openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool sameDir(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes what is not a directory from the directory open on `fd`, read
// from its start through `fd` itself (no second descriptor), passing over
// the names in `failed` (reported already). The names of its directories
// (and of entries of unknown type that unlink takes for one) are appended
// to w.pending while they fit in kPendingMax, the first one always. True
// when the listing stopped there, at a name that did not fit: the
// directory is listed again from its start once those are gone, and what
// was read before that point is gone by then or in `failed`, so every
// listing reads only a little more than it removes.
bool removeFiles(BelowWalk &w, int fd, size_t start, std::set<std::string> *failed) {
  // False when `name` does not fit.
  auto pend = [&](const char *name) {
    const size_t n = strlen(name) + 1;
    if (w.pending.size() > start && w.pending.size() + n > kPendingMax) return false;
    w.pending.append(name, n);
    return true;
  };
  if (lseek(fd, 0, SEEK_SET) != 0) {
    my_perror("utils/rmtree", 97, w.path.c_str());
    w.rc = 1;
    return false;
  }
  for (;;) {
    const ssize_t got = getdents64(fd, w.names.data(), w.names.size());
    // A directory removed meanwhile reads as one that ended (as readdir
    // takes it).
    if (got == 0 || (got < 0 && errno == ENOENT)) return false;
    if (got < 0) {
      my_perror("utils/rmtree", 97, w.path.c_str());
      w.rc = 1;
      return false;
    }
    for (ssize_t at = 0; at < got;) {
      const auto *e = reinterpret_cast<const struct dirent64 *>(w.names.data() + at);
      at += e->d_reclen;
      const char *name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      if (!failed->empty() && failed->count(name) != 0) continue;
      if (e->d_type == DT_DIR) {
        if (!pend(name)) return true;
        continue;
      }
      if (unlinkat(fd, name, 0) == 0) continue;
      // EISDIR (Linux) or EPERM (POSIX) for a directory of unknown type.
      if (e->d_type == DT_UNKNOWN && (errno == EISDIR || errno == EPERM)) {
        if (!pend(name)) return true;
        continue;
      }
      reportBelow(w, 113, name);
      failed->emplace(name);
    }
  }
}

// Empties the directory open on `fd`, whose status is `self`. Below the
// top (`top` false), a directory's descriptor is given up while one of its
// subdirectories is emptied and got back through that subdirectory's
// "..", checked to be the same directory: the walk holds at most two
// descriptors besides the caller's however deep the tree, so it ends even
// at a low limit on open files. What stays is reported once and passed
// over when the directory is listed again. Returns the descriptor of the
// directory to go on with (`fd` itself, or the one ".." gave), or -1 when
// it was lost (the subdirectory was moved meanwhile, reported; nothing
// more is removed).
int emptyDir(BelowWalk &w, int fd, const struct stat &self, bool top) {
  std::set<std::string> failed;
  const size_t start = w.pending.size();
  for (bool more = true; more;) {
    more = removeFiles(w, fd, start, &failed);
    const size_t end = w.pending.size();
    // The subdirectories below append their names after `end` and cut
    // them off again: a name is read from w.pending each time, which may
    // have moved.
    for (size_t at = start; at < end; at += strlen(w.pending.data() + at) + 1) {
      int sub = openBelow(fd, w.pending.data() + at);
      if (sub < 0 && errno == EACCES && fchmodat(fd, w.pending.data() + at, 0700, AT_SYMLINK_NOFOLLOW) == 0)
        sub = openBelow(fd, w.pending.data() + at);
      struct stat st;
      if (sub >= 0 && fstat(sub, &st) != 0) {
        int saved = errno;
        close(sub);
        sub = -1;
        errno = saved;
      }
      if (sub < 0) {
        reportBelow(w, 77, w.pending.data() + at);
        failed.emplace(w.pending.data() + at);
        continue;
      }
      // What is mounted in the tree is not the tree's: it is not entered,
      // and stays with the directories above it.
      if (isMountPoint(sub, &st, self.st_dev)) {
        close(sub);
        const size_t len = enter(w, w.pending.data() + at);
        fprintf(stderr, "utils/rmtree:223: %s: a file system is mounted there; it is left as it is\n",
                w.path.c_str());
        leave(w, len);
        w.rc = 1;
        failed.emplace(w.pending.data() + at);
        continue;
      }
      // Entries go only from a directory its owner may read, write and
      // search: one that lacks any of those bits gets them before it is
      // listed.
      if ((st.st_mode & 0700) != 0700) (void)fchmod(sub, (st.st_mode & 07777) | 0700);
      const size_t len = enter(w, w.pending.data() + at);
      if (!top) close(fd);
      sub = emptyDir(w, sub, st, false);
      if (sub < 0) {
        leave(w, len);
        w.pending.resize(start);
        return -1;
      }
      if (!top) {
        fd = openat(sub, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat now;
        const int err = fd < 0 || fstat(fd, &now) != 0 ? errno : 0;
        if (err != 0 || !sameDir(now, self)) {
          if (fd >= 0) close(fd);
          if (err != 0) {
            errno = err;
            my_perror("utils/rmtree", 150, w.path.c_str());
          } else {
            fprintf(stderr, "utils/rmtree:151: %s: moved out of its directory while it was removed\n",
                    w.path.c_str());
          }
          close(sub);
          leave(w, len);
          w.pending.resize(start);
          w.rc = 1;
          return -1;
        }
      }
      close(sub);
      leave(w, len);
      if (unlinkat(fd, w.pending.data() + at, AT_REMOVEDIR) != 0) {
        reportBelow(w, 90, w.pending.data() + at);
        failed.emplace(w.pending.data() + at);
      }
    }
    w.pending.resize(start);
  }
  return fd;
}

}  // namespace

int rmtree_below(int dirfd, const char *top) noexcept {
  ZV_ASSERT(top);
  BelowWalk w;
  w.path = top;
  // The caller's descriptor serves the top, and stays open; its offset
  // is rewound for each listing.
  struct stat self;
  if (fstat(dirfd, &self) != 0) {
    my_perror("utils/rmtree", 129, top);
    return -1;
  }
  if (lseek(dirfd, 0, SEEK_SET) != 0) {
    my_perror("utils/rmtree", 133, top);
    return -1;
  }
  // The top too is listed and written only with its owner's bits.
  if ((self.st_mode & 0700) != 0700) (void)fchmod(dirfd, (self.st_mode & 07777) | 0700);
  w.pending.reserve(kPendingMax);
  (void)emptyDir(w, dirfd, self, true);
  return w.rc;
}
