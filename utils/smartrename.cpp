// Wraps unlink and rename so that a failed call gets one more try after the file in the way is
// made 0700; mkdir gets only a check for an existing directory. When the retry fails too, the
// caller sees the errno of the first attempt, saved before later calls can change it.
#define ZV_MODULE "utils/smartrename"
#include "utils/smartrename.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/dirname.h"
#include "utils/fileinfo.h"
#include "utils/fullname.h"

namespace {

// Gives the owner full access for a second try. A symbolic link is left
// alone: chmod would change whatever it points to, possibly a file far
// from the one being removed.
int make_owner_writable(const char *file) noexcept {
  return fchmodat(AT_FDCWD, file, 0700, AT_SYMLINK_NOFOLLOW);
}

}  // namespace

int smartMkdir(const char *dir, mode_t mode) noexcept {
  if (isdir(dir)) return 0;
  // A name held by something other than a directory fails here with EEXIST, which do_mkdir in
  // utils/mkdir.cpp counts as success.
  return mkdir(dir, mode);
}

int smartUnlink(const char *file) noexcept {
  if (unlink(file) == 0) return 0;
  int saved = errno;
  std::array<char, 1024> buf;
  size_t n = std::strlen(file);
  // 1023 bytes still fit with their NUL, 1024 do not.
  if (n >= buf.size()) {
    errno = saved;
    return -1;
  }
  std::memcpy(buf.data(), file, n + 1);
  const char *dir = dirname(buf.data());
  if (access(dir, W_OK) != 0) {
    if (errno != ENOENT)
      std::fprintf(stderr, "Unable to unlink %s, dir %s not writable.\n", file,
                   full_name(dir));
    errno = saved;
    return -1;
  }
  make_owner_writable(file);
  if (unlink(file) == 0) return 0;
  if (access(file, F_OK) == 0)
    std::fprintf(stderr, "unlink: cannot unlink %s, errno = %d\n",
                 full_name(file), saved);
  errno = saved;
  return -1;
}

int smartRename(const char *old, const char *new_name) noexcept {
  if (rename(old, new_name) == 0) return 0;
  if (std::strcmp(old, new_name) == 0) return 0;
  int saved = errno;
  // A target that does not exist ends here without a message, since there is no mode to change.
  if (make_owner_writable(new_name) != 0) {
    errno = saved;
    return -1;
  }
  if (rename(old, new_name) == 0) return 0;
  int again = errno;
  std::array<char, 1024> from;
  // Copied below because the next full_name call may overwrite it.
  const char *full = full_name(old);
  std::memcpy(from.data(), full, std::strlen(full) + 1);
  const char *to = full_name(new_name);
  if (std::strcmp(from.data(), to) == 0) return 0;
  std::fprintf(stderr, "rename: cannot rename from %s to %s, errno=%d\n",
               from.data(), to, again);
  errno = saved;
  return -1;
}
