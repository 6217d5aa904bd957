// The tempdir stage; see tempdir.h.
#define ZV_MODULE "extractor"
#include "installer/tempdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "installer/objects.h"
#include "utils/fullname.h"
#include "utils/rmtree.h"
#include "utils/utils.h"

namespace zv::installer {

namespace {

constexpr const char *kTmpPrefix = "zvsetup";
constexpr int kRmtreeAttempts = 10;
constexpr uint64_t kTreeBlock = 4096;

// The room figures stop at the largest value rather than wrap: a record's
// figure beyond reason (a flipped high bit) asks for more room than any
// file system has, never for less.
uint64_t satAdd(uint64_t a, uint64_t b) {
  uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? UINT64_MAX : s;
}
uint64_t satMul(uint64_t a, uint64_t b) {
  uint64_t p;
  return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

Outcome report(int site, const char *what) {
  const int err = errno;
  my_perror("extractor", site, what);
  (void)toldDescriptors(err);
  return Outcome::kRefused;
}

Outcome tooLong(const char *what) {
  fprintf(stderr, "installer: %s is longer than %zu bytes\n", what, kPathMax - 1);
  return Outcome::kRefused;
}

// A leftover zvsetup<pid> it must not use, said with why and what to do;
// nothing inside it is touched. Only root is told to remove another
// user's.
Outcome unsafeLeftover(const Run &run, const char *why, uid_t owner) {
  const bool foreign = owner != geteuid() && geteuid() != 0;
  fprintf(stderr,
          "installer: %s is left from an earlier run and is not safe to use: %s.\n"
          "%s, or set TMPDIR to another directory.\n",
          run.tmpdir.data(), why, foreign ? "Only its owner or root can remove it" : "Remove it");
  return Outcome::kRefused;
}

// The reason for a leftover that is no directory, with its owner when
// that is someone else.
const char *notADirectory(const struct stat &st, PathBuf &why) {
  const char *what = S_ISLNK(st.st_mode) ? "it is a symbolic link" : "it is not a directory";
  if (st.st_uid == geteuid()) return what;
  (void)format(why, "%s, of user %u", what, static_cast<unsigned>(st.st_uid));
  return why.data();
}

// Resolves TMPDIR (or /tmp) and walks to it from the root; keeps it open.
Outcome checkBase(Run &run, const char *tmpenv, bool fromEnv) {
  const char *label = fromEnv ? "TMPDIR " : "";
  // Resolved into memory of its own size: a link may lead to a name longer
  // than any buffer here, which is refused rather than cut.
  char *resolved = realpath(tmpenv, nullptr);
  int err = errno;
  struct stat st;
  bool usable = resolved && stat(resolved, &st) == 0;
  if (usable && !S_ISDIR(st.st_mode)) {
    usable = false;
    err = ENOTDIR;
  } else if (resolved && !usable) {
    err = errno;
  }
  if (usable && strlen(resolved) >= run.base.size()) {
    free(resolved);
    return tooLong("TMPDIR with its links resolved");
  }
  if (!usable) {
    free(resolved);
    fprintf(stderr, "installer: %s%s cannot hold the temporary directory: %s\n", label, tmpenv,
            strerror(err));
    fputs(fromEnv ? "Set TMPDIR to an existing directory, or unset it to use /tmp.\n"
                  : "Set TMPDIR to an existing directory for the installer's temporary files.\n",
          stderr);
    return Outcome::kRefused;
  }
  memcpy(run.base.data(), resolved, strlen(resolved) + 1);
  free(resolved);
  PathBuf bad, why;
  int fd = trustWalk(run.base.data(), geteuid(), bad, why);
  if (fd < 0 && !why[0]) return report(167, bad.data());
  if (fd < 0) {
    fprintf(stderr, "installer: %s%s is not safe for the temporary directory: %s %s.\n", label,
            tmpenv, bad.data(), why.data());
    fputs("Another user could swap the installer's files there. Set TMPDIR to a directory "
          "that only you or root can change.\n",
          stderr);
    return Outcome::kRefused;
  }
  run.baseFd.reset(fd);
  return Outcome::kDone;
}

Outcome checkRoom(const Run &run) {
  struct statvfs vfs;
  if (fstatvfs(run.baseFd.get(), &vfs) != 0) return report(168, run.base.data());
  const uint64_t bs = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  RoomNeed need = roomNeeded(kvap_length, kvapball_size, kvapball_length,
                             satMul(payload_tree_blocks, kTreeBlock), payload_tree_inodes, bs, run.save);
  uint64_t freeBytes = 0, freeInodes = 0;
  if (roomEnough(vfs, need, geteuid() == 0, &freeBytes, &freeInodes)) return Outcome::kDone;
  fprintf(stderr,
          "installer: not enough room in %s: %llu KiB and %llu inodes free, the unpack needs "
          "%llu KiB and %llu inodes.\n"
          "Set TMPDIR to a directory on a file system with more room.\n",
          run.base.data(), kib(freeBytes, false), static_cast<unsigned long long>(freeInodes),
          kib(need.bytes, true), static_cast<unsigned long long>(need.inodes));
  return Outcome::kRefused;
}

// Opens zvsetup<pid>, made now or left from before, without following a
// link; a directory the umask left without its owner's bits gets them.
Outcome openTempDir(Run &run, bool made) {
  const int base = run.baseFd.get();
  constexpr int kOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  run.tmp.reset(openat(base, run.name.data(), kOpen));
  // Made just now in a directory nobody else can change: a mode the umask
  // left unreadable is this run's to mend by name.
  if (!run.tmp && errno == EACCES && made &&
      fchmodat(base, run.name.data(), 0700, AT_SYMLINK_NOFOLLOW) == 0)
    run.tmp.reset(openat(base, run.name.data(), kOpen));
  if (!run.tmp) {
    int err = errno;
    // Only to say what it is: the refusal does not depend on this look.
    struct stat st;
    if (fstatat(base, run.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      PathBuf why;
      if (!S_ISDIR(st.st_mode)) return unsafeLeftover(run, notADirectory(st, why), st.st_uid);
      if (st.st_uid != geteuid()) {
        (void)format(why, "it belongs to user %u", static_cast<unsigned>(st.st_uid));
        return unsafeLeftover(run, why.data(), st.st_uid);
      }
    }
    errno = err;
    return report(171, run.tmpdir.data());
  }
  if (fstat(run.tmp.get(), &run.tmpSt) != 0) return report(172, run.tmpdir.data());
  PathBuf why;
  if (run.tmpSt.st_uid != geteuid()) {
    (void)format(why, "it belongs to user %u", static_cast<unsigned>(run.tmpSt.st_uid));
    return unsafeLeftover(run, why.data(), run.tmpSt.st_uid);
  }
  if (run.tmpSt.st_mode & 077) {
    (void)format(why, "its mode %04o lets group or others in",
                 static_cast<unsigned>(run.tmpSt.st_mode & 07777));
    return unsafeLeftover(run, why.data(), run.tmpSt.st_uid);
  }
  // One run per directory: a second one (another pid namespace with the
  // same number, sharing this TMPDIR) must not touch the first one's files.
  if (flock(run.tmp.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return report(174, run.tmpdir.data());
    fprintf(stderr,
            "installer: %s is in use by another installation running now.\n"
            "Wait for it to end, or set TMPDIR to another directory.\n",
            run.tmpdir.data());
    return Outcome::kRefused;
  }
  if ((run.tmpSt.st_mode & 0700) != 0700) {
    if (fchmod(run.tmp.get(), 0700) != 0) return report(175, run.tmpdir.data());
    run.tmpSt.st_mode = (run.tmpSt.st_mode & ~07777u) | 0700;
  }
  run.made = true;
  return Outcome::kDone;
}

}  // namespace

const char *untrusted(uid_t owner, mode_t mode, uid_t me, PathBuf &why) noexcept {
  why[0] = 0;
  if (owner != 0 && owner != me) {
    (void)format(why, "it belongs to user %u, neither you nor root", static_cast<unsigned>(owner));
    return why.data();
  }
  if ((mode & 022) && !(mode & S_ISVTX)) {
    (void)format(why, "group or others may write to it and it has no sticky bit");
    return why.data();
  }
  return nullptr;
}

int trustWalk(const char *path, uid_t me, PathBuf &bad, PathBuf &why) noexcept {
  why[0] = 0;
  bad[0] = 0;
  zv::UniqueFd cur(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) {
    (void)format(bad, "/");
    return -1;
  }
  std::string_view rest(path);
  size_t at = 0;  // end of the part checked so far
  for (;;) {
    struct stat st;
    if (fstat(cur.get(), &st) != 0) {
      (void)format(bad, "%.*s", static_cast<int>(at ? at : 1), path);
      return -1;
    }
    if (untrusted(st.st_uid, st.st_mode, me, why)) {
      (void)format(bad, "%.*s", static_cast<int>(at ? at : 1), path);
      return -1;
    }
    size_t from = rest.find_first_not_of('/', at);
    if (from == std::string_view::npos) break;
    size_t to = rest.find('/', from);
    if (to == std::string_view::npos) to = rest.size();
    PathBuf comp;
    (void)format(comp, "%.*s", static_cast<int>(to - from), path + from);
    at = to;
    zv::UniqueFd next(openat(cur.get(), comp.data(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      int err = errno;
      (void)format(bad, "%.*s", static_cast<int>(at), path);
      errno = err;
      return -1;
    }
    cur = std::move(next);
  }
  return cur.release();
}

RoomNeed roomNeeded(uint64_t kvapLength, uint64_t ballSize, uint64_t ballLength,
                    uint64_t treeBytes, uint64_t treeInodes, uint64_t bs, bool save) noexcept {
  if (bs == 0) bs = 4096;
  auto blocks = [bs](uint64_t bytes) { return satAdd(bytes / bs * bs, bytes % bs ? bs : 0); };
  RoomNeed need;
  // The directory itself, kvap.exe and the tree; saved, the payload's
  // compressed copy and the payload lie beside the tree.
  need.bytes = satAdd(satAdd(bs, blocks(kvapLength)), blocks(treeBytes));
  if (save) need.bytes = satAdd(need.bytes, satAdd(blocks(ballSize), blocks(ballLength)));
  // The directory, kvap.exe, the saved files, the tree with its links,
  // then the carried config and gnu/tmp.
  need.inodes = satAdd(treeInodes, 1 + 1 + (save ? 2 : 0) + 2);
  return need;
}

bool roomEnough(const struct statvfs &vfs, const RoomNeed &need, bool root, uint64_t *freeBytes,
                uint64_t *freeInodes) noexcept {
  const uint64_t frsize = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  *freeBytes = uint64_t{root ? vfs.f_bfree : vfs.f_bavail} * frsize;
  *freeInodes = root ? vfs.f_ffree : vfs.f_favail;
  // A file system without block or inode accounting reports none at all.
  const bool bytesCount = vfs.f_blocks != 0;
  const bool inodesCount = vfs.f_files != 0;
  return (!bytesCount || *freeBytes >= need.bytes) && (!inodesCount || *freeInodes >= need.inodes);
}

Outcome makeTempDir(Run &run) noexcept {
  const char *tmpenv = getenv("TMPDIR");
  const bool fromEnv = tmpenv != nullptr;
  PathBuf abs;
  if (!tmpenv) {
    tmpenv = "/tmp";
  } else if (tmpenv[0] && tmpenv[0] != '/') {
    // A relative name stops naming the directory once the installer
    // changes directory.
    const char *full = full_name(tmpenv);
    if (!full[0] || strlen(full) >= abs.size()) return tooLong("TMPDIR");
    memcpy(abs.data(), full, strlen(full) + 1);
    tmpenv = abs.data();
  }
  if (!format(run.name, "%s%u", kTmpPrefix, run.pid)) return tooLong("the temporary directory");
  // An empty TMPDIR puts the directory right under the root.
  if (Outcome o = checkBase(run, tmpenv[0] ? tmpenv : "/", fromEnv); o != Outcome::kDone) return o;
  const char *sep = strcmp(run.base.data(), "/") == 0 ? "" : "/";
  if (!format(run.tmpdir, "%s%s%s", run.base.data(), sep, run.name.data()))
    return tooLong("the temporary directory");
  // zv finds its tree through PATH, whose entries ':' separates.
  if (strchr(run.tmpdir.data(), ':')) {
    fprintf(stderr,
            "installer: the temporary directory %s contains ':', which splits it on the PATH "
            "zv is given.\nSet TMPDIR to a directory without ':'.\n",
            run.tmpdir.data());
    return Outcome::kRefused;
  }

  fprintf(stderr, "Please wait while we unpack in %s ...\n", run.tmpdir.data());
  if (Outcome o = checkRoom(run); o != Outcome::kDone) return o;

  // From here a signal stops the run with the directory removed.
  catchSignals(false);
  for (int attempt = 1;; attempt++) {
    bool made = mkdirat(run.baseFd.get(), run.name.data(), 0700) == 0;
    if (!made && errno != EEXIST) return report(171, run.tmpdir.data());
    // A refused directory is left as it is, even one made just now: a run
    // in another pid namespace may have locked it between our mkdir and
    // our lock.
    if (Outcome o = openTempDir(run, made); o != Outcome::kDone) return o;
    // The lock can be had from a run that has just emptied the directory
    // and removed its name: then the name leads elsewhere, or nowhere.
    struct stat st;
    if (fstatat(run.baseFd.get(), run.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == run.tmpSt.st_dev && st.st_ino == run.tmpSt.st_ino)
      break;
    run.made = false;
    run.tmp.reset();
    if (attempt == 3) {
      fprintf(stderr,
              "installer: %s is in use by another installation running now.\n"
              "Wait for it to end, or set TMPDIR to another directory.\n",
              run.tmpdir.data());
      return Outcome::kRefused;
    }
  }
  if (fchdir(run.tmp.get()) != 0) {
    my_perror("extractor", 406, run.tmpdir.data());
    return Outcome::kLeft;
  }
  return g_caught ? Outcome::kInterrupted : Outcome::kDone;
}

bool nameIsOurs(const Run &run) noexcept {
  struct stat st;
  return lstat(run.tmpdir.data(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_dev == run.tmpSt.st_dev && st.st_ino == run.tmpSt.st_ino;
}

namespace {

uint64_t diskUsage(int fd) {
  DIR *d = fdopendir(fd);
  if (!d) {
    close(fd);
    return 0;
  }
  uint64_t total = 0;
  while (dirent *e = readdir(d)) {
    const char *n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    struct stat st;
    if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    total += static_cast<uint64_t>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) total += diskUsage(sub);
    }
  }
  closedir(d);
  return total;
}

bool baseNameIsOurs(const Run &run) {
  struct stat st;
  return fstatat(run.baseFd.get(), run.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_dev == run.tmpSt.st_dev && st.st_ino == run.tmpSt.st_ino;
}

}  // namespace

uint64_t tempDirUsage(const Run &run) noexcept {
  int fd = openat(run.tmp.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? diskUsage(fd) : 0;
}

void removeTempDir(Run &run) noexcept {
  if (!run.made) return;
  for (int attempt = 1; attempt <= kRmtreeAttempts; attempt++) {
    (void)rmtree_below(run.tmp.get(), run.tmpdir.data());
    // zv may have removed its own temporary directory: nothing is left.
    struct stat st;
    if (fstat(run.tmp.get(), &st) == 0 && st.st_nlink == 0) {
      run.made = false;
      return;
    }
    if (!baseNameIsOurs(run)) {
      PathBuf link, where{};
      if (format(link, "/proc/self/fd/%d", run.tmp.get())) {
        ssize_t n = readlink(link.data(), where.data(), where.size() - 1);
        where[n > 0 ? static_cast<size_t>(n) : 0] = 0;
      }
      fprintf(stderr,
              "installer: %s was moved while the installer ran; its contents are removed, "
              "the empty directory is left%s%s\n",
              run.tmpdir.data(), where[0] ? " at " : "", where.data());
      run.made = false;
      return;
    }
    if (unlinkat(run.baseFd.get(), run.name.data(), AT_REMOVEDIR) == 0) {
      run.made = false;
      return;
    }
    my_perror("extractor", 521, run.tmpdir.data());
    if (attempt < kRmtreeAttempts) sleep(static_cast<unsigned>(attempt));
  }
}

}  // namespace zv::installer
