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
// Parent directories kept open between entries. A path of 1023 bytes has
// at most 512 components; deeper than this, the levels in between are let
// go and the deepest one stands for them.
constexpr int kMaxLevels = 32;

long openat2Beneath(int dirfd, const char *path, int flags) {
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

// openat2 may be missing (ENOSYS), refused by a seccomp profile (EPERM),
// or not know the structure (E2BIG, EINVAL): the component walk then
// does the same work.
bool openat2Unusable(int err) {
  return err == ENOSYS || err == EPERM || err == E2BIG || err == EINVAL;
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
    bool fresh;  // made by this run: what is below it is new
  };

  int mkfile(const char *file, FileSlot *s, bool *noParents) noexcept;
  FileStart compare(uint32_t size, FileSlot *s) noexcept;
  int openParent(const char *path, bool make, const char **base) noexcept;
  int walk(int from, const char *want, int pos, int len, bool make) noexcept;
  void push(int fd, int end, bool fresh) noexcept;
  void dropLevels(int keep) noexcept;
  void undoMade() noexcept;
  LinkMade replace(int dfd, const char *base, const char *text, int sfd, const char *sbase) noexcept;
  LinkMade link(const char *text, const char *src, const char *path) noexcept;

  int root_;
  bool force_;
  bool openat2_ = false;
  // The parents of the last entry: levels_[i] is the directory named by
  // the first levels_[i].end bytes of dir_ (normalised: no empty or "."
  // components), each opened without following a link.
  char dir_[kPathMax + 1] = {};
  Level levels_[kMaxLevels] = {};
  int depth_ = 0;
  // The last walk failed because the deepest parent exists and is not a
  // directory: the create then reports it, as nothing was left to make.
  bool lastExists_ = false;
  // Directories the current entry made, as the ends of their names in
  // dir_ (shallowest first), removed again when the entry fails.
  int madeEnds_[kPathMax / 2 + 1] = {};
  int madeNow_ = 0;
  std::unique_ptr<char[]> cmp_;  // the existing file's bytes, compared
};

void DiskTarget::dropLevels(int keep) noexcept {
  while (depth_ > keep) close(levels_[--depth_].fd);
}

void DiskTarget::push(int fd, int end, bool fresh) noexcept {
  // Full: the deepest level makes way for the new one below it.
  if (depth_ == kMaxLevels) close(levels_[--depth_].fd);
  levels_[depth_++] = Level{fd, end, fresh};
}

// Opens the components of want[pos, len) below `from`, making missing
// ones when `make` is set; every level opened is kept. Returns the
// deepest descriptor or -1 with errno (ELOOP: a component is a link).
int DiskTarget::walk(int from, const char *want, int pos, int len, bool make) noexcept {
  int cur = from;
  bool fresh = depth_ > 0 && cur == levels_[depth_ - 1].fd && levels_[depth_ - 1].fresh;
  if (openat2_ && !fresh && pos < len) {
    // The usual case, an existing directory: one call for every component.
    char rest[kPathMax + 1];
    memcpy(rest, want + pos, static_cast<size_t>(len - pos));
    rest[len - pos] = '\0';
    long fd = openat2Beneath(cur, rest, kDirFlags);
    if (fd >= 0) {
      push(static_cast<int>(fd), len, false);
      return static_cast<int>(fd);
    }
    // Otherwise the walk below makes what is missing, or finds which
    // component failed and why, the way the report needs it.
    if (openat2Unusable(errno)) openat2_ = false;
  }
  while (pos < len) {
    const char *slash = static_cast<const char *>(memchr(want + pos, '/', static_cast<size_t>(len - pos)));
    int end = slash != nullptr ? static_cast<int>(slash - want) : len;
    char comp[kPathMax + 1];
    memcpy(comp, want + pos, static_cast<size_t>(end - pos));
    comp[end - pos] = '\0';
    bool made = false;
    // Below a directory this run made, the name cannot be there yet.
    if (make && fresh) {
      if (mkdirat(cur, comp, 0777) == 0)
        made = true;
      else if (errno != EEXIST)
        return -1;
    }
    int fd = openat(cur, comp, kDirFlags);
    if (fd < 0 && errno == ENOENT && make && !made) {
      if (mkdirat(cur, comp, 0777) == 0)
        made = true;
      else if (errno != EEXIST)
        return -1;
      fd = openat(cur, comp, kDirFlags);
    }
    if (fd < 0) {
      if (errno == ENOTDIR || errno == ELOOP) {
        struct stat st;
        bool isLink = fstatat(cur, comp, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        lastExists_ = !isLink && end == len;
        errno = isLink ? ELOOP : ENOTDIR;
      }
      return -1;
    }
    push(fd, end, made);
    if (made) madeEnds_[madeNow_++] = end;
    cur = fd;
    fresh = made;
    pos = end + 1;
  }
  return cur;
}

int DiskTarget::openParent(const char *path, bool make, const char **base) noexcept {
  lastExists_ = false;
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
  if (len == 0) return root_;
  // The deepest kept level that is a parent of (or is) the one wanted.
  int keep = depth_;
  while (keep > 0) {
    int end = levels_[keep - 1].end;
    if (end <= len && (end == len || want[end] == '/') && memcmp(dir_, want, static_cast<size_t>(end)) == 0)
      break;
    keep--;
  }
  dropLevels(keep);
  memcpy(dir_, want, static_cast<size_t>(len));
  dir_[len] = '\0';
  int from = keep > 0 ? levels_[keep - 1].fd : root_;
  int pos = keep > 0 ? levels_[keep - 1].end + 1 : 0;
  if (keep > 0 && levels_[keep - 1].end == len) return from;
  return walk(from, want, pos, len, make);
}

void DiskTarget::undoMade() noexcept {
  int saved = errno;
  // The walks below reuse dir_: work on a copy of the names.
  char path[kPathMax + 1];
  memcpy(path, dir_, sizeof path);
  for (int i = madeNow_ - 1; i >= 0; i--) {
    path[madeEnds_[i]] = '\0';
    // Its parent, found as any parent is (levels let go of are walked
    // again); the level of the directory itself is dropped on the way.
    const char *base;
    int fd = openParent(path, false, &base);
    if (fd >= 0) unlinkat(fd, base, AT_REMOVEDIR);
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
  s->base = base;
  int fd = openat(dfd, base, kFlags, 0666);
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
      close(fd);
      unlinkat(s->dirFd, s->base, 0);
      undoMade();
      errno = saved;
      return FileStart::Failed;
    }
    s->fd = fd;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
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
  int cfd = openat(s->dirFd, s->base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (cfd < 0) return errno == ELOOP ? FileStart::AlreadyExists : FileStart::Failed;
  if (fstat(cfd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(size)) {
    close(cfd);
    return FileStart::AlreadyExists;
  }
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
  // Byte for byte: an equal checksum is not equal contents. A file that
  // ends first, or cannot be read, differs.
  if (!zv::preadAll(s->cmpFd, cmp_.get(), static_cast<size_t>(n), static_cast<uint64_t>(s->at)) ||
      memcmp(cmp_.get(), p, static_cast<size_t>(n)) != 0)
    s->differs = true;
  s->at += n;
  return 0;
}

int DiskTarget::finishFile(FileSlot *s, unsigned mode) noexcept {
  madeNow_ = 0;
  if (s->cmpFd >= 0) {
    close(s->cmpFd);
    s->cmpFd = -1;
    return 0;
  }
  // On the descriptor: the name may have changed hands since the create.
  fchmod(s->fd, mode);
  int fd = s->fd;
  s->fd = -1;
  if (close(fd) != 0) {
    // The file stays until abortFile: its name is what removes it.
    s->fd = -2;
    return -1;
  }
  return 0;
}

void DiskTarget::abortFile(FileSlot *s) noexcept {
  int saved = errno;
  if (s->cmpFd >= 0) close(s->cmpFd);
  s->cmpFd = -1;
  if (s->fd != -1) {
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
    // Remove the name only while it still holds the file this entry made.
    struct stat st;
    if (fstatat(s->dirFd, s->base, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == s->dev &&
        st.st_ino == s->ino)
      unlinkat(s->dirFd, s->base, 0);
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
    // The walk to the new name's directory may let this level go.
    sfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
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
