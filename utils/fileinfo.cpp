// Answers questions about a file from status records and keeps nothing between calls, so two
// answers about one name can disagree if the file is replaced in between. The mount test starts
// from the caller's record instead.
#define ZV_MODULE "utils/fileinfo"
#include "utils/fileinfo.h"

#include <fcntl.h>
#include <sys/stat.h>

time_t mtime(const char *s) noexcept {
  struct stat sb;
  // A file stamped exactly at the epoch gives 0 too.
  return lstat(s, &sb) == 0 ? sb.st_mtime : 0;
}

int exists(const char *s) noexcept {
  struct stat sb;
  return lstat(s, &sb) == 0;
}

int isdir(const char *s) noexcept {
  struct stat sb;
  return lstat(s, &sb) == 0 && S_ISDIR(sb.st_mode);
}

int isdir_follow(const char *s) noexcept {
  struct stat sb;
  return stat(s, &sb) == 0 && S_ISDIR(sb.st_mode);
}

int isreg(const char *s) noexcept {
  struct stat sb;
  return lstat(s, &sb) == 0 && S_ISREG(sb.st_mode);
}

int isSymlnk(const char *s) noexcept {
  struct stat sb;
  return lstat(s, &sb) == 0 && S_ISLNK(sb.st_mode);
}

int hardlinked(const char *a, const char *b) noexcept {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
  return sa.st_size == sb.st_size && sa.st_nlink == sb.st_nlink &&
         sa.st_nlink >= 2;
}

int writable(const char *s) noexcept {
  struct stat sb;
  if (lstat(s, &sb) != 0) return 0;
  if (S_ISLNK(sb.st_mode)) return 1;
  // Mode 0464 leaves 0020 and gives 1; mode 0444 leaves nothing and gives 0.
  return (sb.st_mode & 0222) != 0;
}

off_t fsize(int fd) noexcept {
  struct stat sb;
  return fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) ? sb.st_size : 0;
}

off_t size(const char *s) noexcept {
  struct stat sb;
  return lstat(s, &sb) == 0 && S_ISREG(sb.st_mode) ? sb.st_size : 0;
}

int onelink(const char *s) noexcept {
  struct stat sb;
  return stat(s, &sb) == 0 && sb.st_nlink == 1;
}

int isMountPoint(int fd, const struct stat *st, dev_t parentDev) noexcept {
  if (st->st_dev != parentDev) return 1;
  struct statx sx;
  // The empty name with AT_EMPTY_PATH makes statx examine `fd` itself.
  if (statx(fd, "", AT_EMPTY_PATH, 0, &sx) != 0) return 0;
  // The mask tells whether the mount-root mark is supported here; without that bit, a clear
  // attribute would mean "unknown", not "no".
  return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}
