// The disk target: makes entries beneath the extraction directory,
// through descriptors only.
#define ZV_MODULE "../kvap"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "kvap/kvap_utils.h"
#include "kvap/target.h"
#include "utils/internal/check.h"
#include "utils/internal/io.h"
#include "utils/utils.h"

namespace kvap {
namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Parent directories kept open between entries when openat2 is missing.
// Deeper levels are walked with a descriptor or two that are let go of
// at the next entry; at the descriptor limit the kept ones are let go of.
constexpr int kMaxLevels = 16;

long openat2Beneath(int dirfd, const char *path, int flags, mode_t mode = 0) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags);
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

// openat2 may be missing (ENOSYS), refused by a seccomp profile (EPERM),
// or not know the structure (E2BIG, EINVAL): the component walk then
// does the same work.
bool openat2Unusable(int err) {
  return err == ENOSYS || err == EPERM || err == E2BIG || err == EINVAL;
}

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

void closeKeepingErrno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

class DiskTarget final : public Target {
 public:
  DiskTarget(int root, bool force) noexcept : root_(root), force_(force) {
    long fd = openat2Beneath(root_, ".", kDirFlags);
    openat2_ = fd >= 0;
    if (fd >= 0) close(static_cast<int>(fd));
  }
  ~DiskTarget() override {
    dropLevels(0);
    closeTail();
    close(root_);
  }

  FileStart startFile(const char *path, uint32_t size, FileSlot *s) noexcept override;
  int body(FileSlot *s, const char *p, int n) noexcept override;
  int finishFile(FileSlot *s, unsigned mode) noexcept override;
  void abortFile(FileSlot *s) noexcept override;
  LinkMade symlink(const char *text, const char *path) noexcept override;
  LinkMade hardlink(const char *src, const char *path) noexcept override;

 private:
  struct Level {
    int fd;     // the directory dir_[0, end)
    int end;
    dev_t dev;  // what its name led to when it was opened
    ino_t ino;
    bool fresh;  // made by this run: what is below it is new
  };
  struct Made {
    int end;  // its name is dir_[0, end)
    dev_t dev;
    ino_t ino;
    bool known;  // its identity could be taken
  };

  int mkfile(const char *file, FileSlot *s, bool *noParents) noexcept;
  FileStart compare(uint32_t size, FileSlot *s) noexcept;
  int openParent(const char *path, bool make, const char **base) noexcept;
  int keptLevels(const char *want, int len) noexcept;
  int walk(const char *want, int pos, int len, bool make) noexcept;
  int openDir(int &cur, bool &owned, const char *comp) noexcept;
  bool release(int protect) noexcept;
  void dropLevels(int keep) noexcept;
  void closeTail() noexcept;
  void undoMade() noexcept;
  void removeMade(FileSlot *s) noexcept;
  LinkMade replace(int dfd, const char *base, const char *text, int sfd, const char *sbase) noexcept;
  LinkMade link(const char *text, const char *src, const char *path) noexcept;

  int root_;
  bool force_;
  bool openat2_ = false;
  // The parents of the last entry, kept only without openat2: levels_[i]
  // is the directory named by the first levels_[i].end bytes of dir_
  // (normalised: no empty or "." components), levels_[i - 1] (or the
  // root) its parent, each opened without following a link. They are
  // used again only once every name is checked to still lead to them.
  char dir_[kPathMax + 1] = {};
  Level levels_[kMaxLevels] = {};
  int depth_ = 0;
  // The current entry's parent when it is not a kept level.
  int tail_ = -1;
  // The last walk failed because the deepest parent exists and is not a
  // directory: the create then reports it, as nothing was left to make.
  bool lastExists_ = false;
  // Directories the current entry made (shallowest first), each recorded
  // as soon as it exists, removed again when the entry fails.
  Made made_[kPathMax / 2 + 1] = {};
  int madeNow_ = 0;
  std::unique_ptr<char[]> cmp_;  // the existing file's bytes, compared
};

void DiskTarget::dropLevels(int keep) noexcept {
  while (depth_ > keep) close(levels_[--depth_].fd);
}

void DiskTarget::closeTail() noexcept {
  if (tail_ >= 0) closeKeepingErrno(tail_);
  tail_ = -1;
}

// Out of descriptors: lets every kept level go but `protect`. True when
// `protect` was one of them, which the caller then owns.
bool DiskTarget::release(int protect) noexcept {
  int saved = errno;
  bool mine = false;
  while (depth_ > 0) {
    int fd = levels_[--depth_].fd;
    if (fd == protect)
      mine = true;
    else
      close(fd);
  }
  errno = saved;
  return mine;
}

// The number of kept levels that lead to a parent of (or to) want[0, len)
// and whose names, checked from the root down without following a link,
// still lead to the very directories kept; the others are let go of.
int DiskTarget::keptLevels(const char *want, int len) noexcept {
  int keep = depth_;
  while (keep > 0) {
    int end = levels_[keep - 1].end;
    if (end <= len && (end == len || want[end] == '/') && memcmp(dir_, want, static_cast<size_t>(end)) == 0)
      break;
    keep--;
  }
  int ok = 0;
  for (; ok < keep; ok++) {
    int begin = ok == 0 ? 0 : levels_[ok - 1].end + 1;
    char comp[kPathMax + 1];
    int n = levels_[ok].end - begin;
    memcpy(comp, dir_ + begin, static_cast<size_t>(n));
    comp[n] = '\0';
    struct stat st;
    int parent = ok == 0 ? root_ : levels_[ok - 1].fd;
    if (fstatat(parent, comp, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_dev != levels_[ok].dev || st.st_ino != levels_[ok].ino)
      break;
  }
  dropLevels(ok);
  return ok;
}

// Opens the directory `comp` below `cur` without following a link. At
// the descriptor limit the kept levels are let go of (`cur` with them
// becomes the caller's, `owned`) and the open tried again.
int DiskTarget::openDir(int &cur, bool &owned, const char *comp) noexcept {
  int fd = openat(cur, comp, kDirFlags);
  if (fd < 0 && outOfDescriptors(errno) && depth_ > 0) {
    if (release(cur)) owned = true;
    fd = openat(cur, comp, kDirFlags);
  }
  return fd;
}

// Opens the components of want[pos, len) below the deepest kept level
// (or the root), making missing ones when `make` is set. Returns the
// deepest descriptor (a kept level or tail_) or -1 with errno (ELOOP: a
// component is a link).
int DiskTarget::walk(const char *want, int pos, int len, bool make) noexcept {
  int cur = depth_ > 0 ? levels_[depth_ - 1].fd : root_;
  bool fresh = depth_ > 0 && levels_[depth_ - 1].fresh;
  bool owned = false;  // cur is ours to close, not a kept level
  // Without openat2 the levels are kept for the next entry.
  bool keeping = !openat2_;
  auto fail = [&]() {
    if (owned) closeKeepingErrno(cur);
    return -1;
  };
  while (pos < len) {
    const char *slash = static_cast<const char *>(memchr(want + pos, '/', static_cast<size_t>(len - pos)));
    int end = slash != nullptr ? static_cast<int>(slash - want) : len;
    char comp[kPathMax + 1];
    memcpy(comp, want + pos, static_cast<size_t>(end - pos));
    comp[end - pos] = '\0';
    bool made = false;
    auto makeIt = [&]() {
      if (mkdirat(cur, comp, 0777) != 0) return errno == EEXIST;
      // Recorded at once: whatever fails after this, the undo knows it.
      Made &m = made_[madeNow_++];
      struct stat st;
      m = Made{end, 0, 0, fstatat(cur, comp, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)};
      if (m.known) {
        m.dev = st.st_dev;
        m.ino = st.st_ino;
      }
      made = true;
      return true;
    };
    // Below a directory this run made, the name cannot be there yet.
    if (make && fresh && !makeIt()) return fail();
    int fd = openDir(cur, owned, comp);
    if (fd < 0 && errno == ENOENT && make && !made) {
      if (!makeIt()) return fail();
      fd = openDir(cur, owned, comp);
    }
    if (fd < 0) {
      if (errno == ENOTDIR || errno == ELOOP) {
        struct stat st;
        bool isLink = fstatat(cur, comp, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        lastExists_ = !isLink && end == len;
        errno = isLink ? ELOOP : ENOTDIR;
      }
      return fail();
    }
    struct stat st;
    if (keeping && fstat(fd, &st) != 0) {
      closeKeepingErrno(fd);
      return fail();
    }
    // A level is kept only as the next link of the chain from the root.
    bool chain = keeping && !owned && depth_ < kMaxLevels &&
                 cur == (depth_ > 0 ? levels_[depth_ - 1].fd : root_);
    if (owned) close(cur);
    if (chain) {
      levels_[depth_++] = Level{fd, end, st.st_dev, st.st_ino, made};
      owned = false;
    } else {
      keeping = false;
      owned = true;
    }
    cur = fd;
    fresh = made;
    pos = end + 1;
  }
  if (owned) tail_ = cur;
  return cur;
}

int DiskTarget::openParent(const char *path, bool make, const char **base) noexcept {
  lastExists_ = false;
  closeTail();
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    *base = path;
    return root_;
  }
  *base = slash + 1;
  // The parent's normalised name.
  char want[kPathMax + 1];
  int len = 0;
  for (const char *p = path; p < slash;) {
    const char *e = static_cast<const char *>(memchr(p, '/', static_cast<size_t>(slash - p)));
    if (e == nullptr) e = slash;
    size_t n = static_cast<size_t>(e - p);
    if (n > 0 && !(n == 1 && *p == '.')) {
      if (len > 0) want[len++] = '/';
      memcpy(want + len, p, n);
      len += static_cast<int>(n);
    }
    p = e + 1;
  }
  want[len] = '\0';
  if (len == 0) return root_;
  if (openat2_) {
    // Every entry walks from the extraction directory in one call: no
    // descriptor is trusted past the entry it was opened for.
    long fd = openat2Beneath(root_, want, kDirFlags);
    if (fd >= 0) {
      tail_ = static_cast<int>(fd);
      memcpy(dir_, want, static_cast<size_t>(len) + 1);
      return tail_;
    }
    // Otherwise the walk below makes what is missing, or finds which
    // component failed and why, the way the report needs it.
    if (openat2Unusable(errno))
      openat2_ = false;
    else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != EXDEV)
      return -1;
  }
  int keep = keptLevels(want, len);
  memcpy(dir_, want, static_cast<size_t>(len) + 1);
  if (keep > 0 && levels_[keep - 1].end == len) return levels_[keep - 1].fd;
  return walk(want, keep > 0 ? levels_[keep - 1].end + 1 : 0, len, make);
}

void DiskTarget::undoMade() noexcept {
  int saved = errno;
  // The walks below reuse dir_: work on a copy of the names.
  char path[kPathMax + 1];
  memcpy(path, dir_, sizeof path);
  for (int i = madeNow_ - 1; i >= 0; i--) {
    if (!made_[i].known) continue;
    path[made_[i].end] = '\0';
    // Its parent, found as any parent is; removed only while its name
    // still leads to the directory made, and only if empty.
    const char *base;
    int fd = openParent(path, false, &base);
    struct stat st;
    if (fd >= 0 && fstatat(fd, base, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        st.st_dev == made_[i].dev && st.st_ino == made_[i].ino) {
      // Its own kept level goes first.
      for (int l = 0; l < depth_; l++)
        if (levels_[l].end >= made_[i].end) {
          dropLevels(l);
          break;
        }
      unlinkat(fd, base, AT_REMOVEDIR);
    }
  }
  madeNow_ = 0;
  errno = saved;
}

// Creates `file` exclusively in its directory, making missing parents.
// -1 with errno; *noParents when the parents could not be made.
int DiskTarget::mkfile(const char *file, FileSlot *s, bool *noParents) noexcept {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const char *base;
  *noParents = false;
  const char *slash = strrchr(file, '/');
  if (openat2_ && slash != nullptr) {
    // The whole name resolved beneath the extraction directory in the
    // call that creates the file: its parents exist and none is a link.
    // The parent itself is opened only if the entry fails (abortFile).
    closeTail();
    long fd = openat2Beneath(root_, file, kFlags, 0666);
    if (fd >= 0) {
      s->dirFd = -1;
      s->path = file;
      s->base = slash + 1;
      return static_cast<int>(fd);
    }
    // Anything else (a parent to make, a name taken, a link, a refusal)
    // is met again by the walk below, which tells which and reports it.
  }
  int dfd = openParent(file, true, &base);
  if (dfd < 0) {
    // A parent that exists as something else is the create's failure:
    // nothing was left to make.
    *noParents = errno != ELOOP && !(errno == ENOTDIR && lastExists_);
    if (*noParents && errno == EINVAL) {
      getMsg("reserved_name", file, "=", stderr);
      errno = EINVAL;
    }
    return -1;
  }
  s->dirFd = dfd;
  s->path = file;
  s->base = base;
  int fd = openat(dfd, base, kFlags, 0666);
  if (fd < 0 && outOfDescriptors(errno) && depth_ > 0) {
    if (release(dfd)) tail_ = dfd;
    fd = openat(dfd, base, kFlags, 0666);
  }
  if (fd < 0 && errno == EINVAL) {
    getMsg("reserved_name", file, "=", stderr);
    errno = EINVAL;
  }
  return fd;
}

FileStart DiskTarget::startFile(const char *path, uint32_t size, FileSlot *s) noexcept {
  *s = FileSlot{};
  madeNow_ = 0;
  bool noParents;
  int fd = mkfile(path, s, &noParents);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      int saved = errno;
      // Its identity unknown, its name is removed only in the directory it
      // was made in, right after the create. One made by its whole name
      // stays, empty: the name looked up now may hold another's file.
      if (s->dirFd >= 0) unlinkat(s->dirFd, s->base, 0);
      close(fd);
      undoMade();
      errno = saved;
      return FileStart::Failed;
    }
    s->fd = fd;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    s->mode = st.st_mode & 07777;
    return FileStart::New;
  }
  FileStart why = errno == ELOOP ? FileStart::LinkInPath
                  : noParents    ? FileStart::NoParents
                  : errno != EEXIST ? FileStart::Failed
                                    : compare(size, s);
  if (why != FileStart::Compare) undoMade();
  return why;
}

// Something is at the name: only a regular file of the entry's size can
// match; it is looked at without following a link and opened without
// blocking, so that a fifo or a device in its place is never waited on or
// read.
FileStart DiskTarget::compare(uint32_t size, FileSlot *s) noexcept {
  struct stat st;
  if (fstatat(s->dirFd, s->base, &st, AT_SYMLINK_NOFOLLOW) != 0) return FileStart::Failed;
  if (!S_ISREG(st.st_mode)) return FileStart::AlreadyExists;
  if (st.st_size != static_cast<off_t>(size)) {
    errno = EEXIST;
    return FileStart::Failed;
  }
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int cfd = openat(s->dirFd, s->base, kFlags);
  if (cfd < 0 && outOfDescriptors(errno) && depth_ > 0) {
    if (release(s->dirFd)) tail_ = s->dirFd;
    cfd = openat(s->dirFd, s->base, kFlags);
  }
  if (cfd < 0) return errno == ELOOP ? FileStart::AlreadyExists : FileStart::Failed;
  if (fstat(cfd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(size)) {
    close(cfd);
    return FileStart::AlreadyExists;
  }
  // What the file was when the compare began: a file that changes while
  // it is read is not the file compared.
  s->cmpSize = st.st_size;
  s->cmpCtime = st.st_ctim;
  if (!cmp_) {
    cmp_.reset(new (std::nothrow) char[kBodyChunk]);
    if (!cmp_) {
      close(cfd);
      errno = ENOMEM;
      return FileStart::Failed;
    }
  }
  s->cmpFd = cfd;
  return FileStart::Compare;
}

int DiskTarget::body(FileSlot *s, const char *p, int n) noexcept {
  if (s->fd >= 0) return writen(s->fd, p, n) == n ? 0 : -1;
  if (s->cmpFd < 0 || s->differs) return 0;
  // Byte for byte: an equal checksum is not equal contents. The change
  // time is looked at after every piece too, so that a rewrite between
  // two pieces is seen however the file ends. A file that ends first, or
  // cannot be read, differs.
  struct stat st;
  if (fstat(s->cmpFd, &st) != 0 || st.st_size != s->cmpSize ||
      st.st_ctim.tv_sec != s->cmpCtime.tv_sec || st.st_ctim.tv_nsec != s->cmpCtime.tv_nsec) {
    s->differs = true;
    return 0;
  }
  if (!zv::preadAll(s->cmpFd, cmp_.get(), static_cast<size_t>(n), static_cast<uint64_t>(s->at)) ||
      memcmp(cmp_.get(), p, static_cast<size_t>(n)) != 0)
    s->differs = true;
  s->at += n;
  return 0;
}

int DiskTarget::finishFile(FileSlot *s, unsigned mode) noexcept {
  if (s->cmpFd >= 0) {
    // Judged by what was read: all of it, from a file that neither grew
    // nor changed while it was read.
    struct stat st;
    char more;
    if (s->at != s->cmpSize || fstat(s->cmpFd, &st) != 0 || st.st_size != s->cmpSize ||
        st.st_ctim.tv_sec != s->cmpCtime.tv_sec || st.st_ctim.tv_nsec != s->cmpCtime.tv_nsec ||
        pread(s->cmpFd, &more, 1, s->at) != 0)
      s->differs = true;
    close(s->cmpFd);
    s->cmpFd = -1;
    madeNow_ = 0;
    return 0;
  }
  // On the descriptor: the name may have changed hands since the create.
  // A mode that cannot be set fails the entry: the file stays until
  // abortFile, which removes it by its name.
  // The bits it was made with may already be the ones asked for.
  if (mode != s->mode && fchmod(s->fd, mode) != 0) return -1;
  int fd = s->fd;
  s->fd = FileSlot::kNoFile;
  if (close(fd) != 0) {
    s->fd = FileSlot::kClosedHeld;
    return -1;
  }
  madeNow_ = 0;
  return 0;
}

// Removes the new file: its bytes first, through its descriptor, so that
// no name it has by now holds them (a hard link another process made to
// it, the name in a directory that went elsewhere); then its name, only
// while that still holds the file this entry made. A file made through
// one openat2 call has no parent descriptor yet: the parent is looked up
// now, as any parent is; if its directory has left the tree meanwhile,
// the name cannot be reached from here and stays, empty.
void DiskTarget::removeMade(FileSlot *s) noexcept {
  if (s->fd >= 0) (void)ftruncate(s->fd, 0);
  int dfd = s->dirFd;
  if (dfd < 0) {
    const char *base;
    dfd = openParent(s->path, false, &base);
    if (dfd < 0 && outOfDescriptors(errno) && s->fd >= 0) {
      // The file's own descriptor, emptied, is the one to give up.
      closeKeepingErrno(s->fd);
      s->fd = FileSlot::kClosedHeld;
      dfd = openParent(s->path, false, &base);
    }
  }
  struct stat st;
  if (dfd >= 0 && fstatat(dfd, s->base, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == s->dev &&
      st.st_ino == s->ino)
    unlinkat(dfd, s->base, 0);
}

void DiskTarget::abortFile(FileSlot *s) noexcept {
  int saved = errno;
  if (s->cmpFd >= 0) close(s->cmpFd);
  s->cmpFd = -1;
  if (s->fd != FileSlot::kNoFile) {
    removeMade(s);
    if (s->fd >= 0) close(s->fd);
    s->fd = FileSlot::kNoFile;
    undoMade();
  }
  errno = saved;
}

// -f: puts the link in place of what is at dfd/base. An empty directory
// is removed first; anything else is replaced by a rename of the link,
// made under a temporary name beside it, so that a link that cannot be
// made costs nothing that was there.
LinkMade DiskTarget::replace(int dfd, const char *base, const char *text, int sfd,
                             const char *sbase) noexcept {
  struct stat st;
  if (fstatat(dfd, base, &st, AT_SYMLINK_NOFOLLOW) != 0) return LinkMade::Failed;
  if (sfd >= 0) {
    // A second name of itself: it already is what the entry asks for.
    struct stat sst;
    if (fstatat(sfd, sbase, &sst, AT_SYMLINK_NOFOLLOW) == 0 && sst.st_dev == st.st_dev &&
        sst.st_ino == st.st_ino)
      return LinkMade::Ok;
  }
  auto makeAt = [&](const char *name) {
    return text != nullptr ? symlinkat(text, dfd, name)
                           : linkat(sfd, sbase != nullptr ? sbase : "", dfd, name, 0);
  };
  for (unsigned n = 0; n < 100; n++) {
    char tmp[64];
    snprintf(tmp, sizeof tmp, ".kvap-%ld-%u", static_cast<long>(getpid()), n);
    if (makeAt(tmp) != 0) {
      if (errno == EEXIST) continue;
      return LinkMade::Failed;
    }
    // An empty directory goes only once the link that takes its place is
    // there; one with entries stays, and so the entry fails.
    if (S_ISDIR(st.st_mode) && unlinkat(dfd, base, AT_REMOVEDIR) != 0) {
      unlinkat(dfd, tmp, 0);
      errno = EEXIST;
      return LinkMade::Failed;
    }
    if (renameat(dfd, tmp, dfd, base) != 0) {
      int saved = errno;
      unlinkat(dfd, tmp, 0);
      errno = saved;
      return LinkMade::Failed;
    }
    return LinkMade::Ok;
  }
  errno = EEXIST;
  return LinkMade::Failed;
}

// One link entry: a symbolic link holding `text`, or (src set) a hard link
// to `src`.
LinkMade DiskTarget::link(const char *text, const char *src, const char *path) noexcept {
  int sfd = -1;
  const char *sbase = nullptr;
  if (src != nullptr) {
    // The source's directory is looked up only: nothing is made for a
    // link that may be refused.
    int fd = openParent(src, false, &sbase);
    if (fd < 0) return errno == ELOOP ? LinkMade::LinkInSource : LinkMade::Failed;
    // The walk to the new name's directory lets the source's go: this
    // entry takes it over (the tail, or a kept level let go of at the
    // descriptor limit) or holds a copy.
    if (fd == tail_) {
      sfd = tail_;
      tail_ = -1;
    } else {
      sfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (sfd < 0 && outOfDescriptors(errno) && depth_ > 0)
        sfd = release(fd) ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    if (sfd < 0) return LinkMade::Failed;
  }
  madeNow_ = 0;
  const char *base;
  int dfd = openParent(path, true, &base);
  LinkMade r = LinkMade::Ok;
  if (dfd < 0) {
    r = errno == ELOOP ? LinkMade::LinkInPath : LinkMade::Failed;
  } else {
    // No AT_SYMLINK_FOLLOW: a source that is a link is linked itself.
    int made = text != nullptr ? symlinkat(text, dfd, base)
                               : linkat(sfd, sbase != nullptr ? sbase : "", dfd, base, 0);
    if (made != 0) r = force_ && errno == EEXIST ? replace(dfd, base, text, sfd, sbase) : LinkMade::Failed;
  }
  if (r != LinkMade::Ok) undoMade();
  madeNow_ = 0;
  if (sfd >= 0) {
    int saved = errno;
    close(sfd);
    errno = saved;
  }
  return r;
}

LinkMade DiskTarget::symlink(const char *text, const char *path) noexcept {
  return link(text, nullptr, path);
}

LinkMade DiskTarget::hardlink(const char *src, const char *path) noexcept {
  return link(nullptr, src, path);
}

}  // namespace

std::unique_ptr<Target> diskTarget(bool force) noexcept {
  int root = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return nullptr;
  std::unique_ptr<Target> t(new (std::nothrow) DiskTarget(root, force));
  if (!t) {
    close(root);
    errno = ENOMEM;
  }
  return t;
}

}  // namespace kvap
