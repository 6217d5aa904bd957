#define ZV_MODULE "utils/fullname"
#include "utils/fullname.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "utils/cleanpath.h"
#include "utils/concat_path.h"
#include "utils/dirname.h"
#include "utils/fileinfo.h"
#include "utils/internal/check.h"
#include "utils/internal/unique_fd.h"

char pwd[1024];
struct stat pwd_sb;

namespace {

constexpr size_t kPathMax = 1024;

char tmp[kPathMax];

bool taken(const struct stat &sb) noexcept {
  return sb.st_dev != 0 || sb.st_ino != 0;
}

void clear(struct stat *sb) noexcept { std::memset(sb, 0, sizeof *sb); }

// Copies a string known to fit a 1024-byte buffer.
void copy_path(char *dst, std::string_view s) noexcept {
  ZV_ASSERT(s.size() < kPathMax);
  std::memcpy(dst, s.data(), s.size());
  dst[s.size()] = '\0';
}

}  // namespace

int samefile(const char *a, const char *b, struct stat *sa,
             struct stat *sb) noexcept {
  if (!taken(*sa) && lstat(a, sa) != 0) {
    clear(sa);
    return 0;
  }
  if (!taken(*sb) && lstat(b, sb) != 0) {
    clear(sb);
    return 0;
  }
  return sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
}

int hasSymlink(const char *path) noexcept {
  std::array<char, kPathMax> buf;
  size_t n = std::strlen(path);
  if (n >= kPathMax) {
    errno = ENAMETOOLONG;
    return 1;
  }
  std::memcpy(buf.data(), path, n + 1);
  for (size_t i = 1; i < n; ++i) {
    if (buf[i] != '/') continue;
    buf[i] = '\0';
    errno = 0;
    int link = isSymlnk(buf.data());
    buf[i] = '/';
    if (link) return 1;
    // Nothing below a missing part can be a link.
    if (errno == ENOENT) return 0;
  }
  errno = 0;
  return isSymlnk(buf.data());
}

char *fast_getcwd(char *buf, int ilen) noexcept {
  const size_t len = ilen < 0 ? 0 : static_cast<size_t>(ilen);
  struct stat dot;
  clear(&dot);
  bool found = pwd[0] != '\0' && samefile(".", pwd, &dot, &pwd_sb);
  if (!found) {
    clear(&pwd_sb);
    // $PWD keeps the name the user knows, but only when it is a link-free
    // absolute name of this very directory; lstat of a link never matches.
    const char *env = std::getenv("PWD");
    if (env != nullptr && env[0] == '/' && std::strlen(env) < kPathMax &&
        samefile(".", env, &dot, &pwd_sb) && !hasSymlink(env)) {
      copy_path(pwd, env);
      found = true;
    }
  }
  if (!found) {
    pwd[0] = '\0';
    clear(&pwd_sb);
    // pwd_sb stays clear: the next call takes it along with the check.
    if (getcwd(pwd, sizeof pwd) == nullptr) {
      pwd[0] = '\0';
      if (len > 0) buf[0] = '\0';
      return buf;
    }
  }
  // Written out so that a failed check reports the condition itself.
  ZV_ASSERT(len > strlen(pwd));
  std::memcpy(buf, pwd, strlen(pwd) + 1);
  ZV_ASSERT(((buf)[0] == '/'));
  return buf;
}

char *full_name(const char *xfile) noexcept {
  if (std::strlen(xfile) >= kPathMax) {
    tmp[0] = '\0';
    errno = ENAMETOOLONG;
    return tmp;
  }
  std::array<char, kPathMax> cpath;
  std::array<char, kPathMax> tailbuf;
  std::array<char, kPathMax> d;
  cleanPath(xfile, cpath.data());

  const char *name = cpath.data();
  // The directory to come back to, held open so that it is found again
  // even when its name is unknown or goes through links.
  zv::UniqueFd back;
  if (hasSymlink(cpath.data())) {
    copy_path(tmp, cpath.data());
    const char *dir = dirname(tmp);
    // A single relative component is not resolved, even when it is a link.
    if (std::strcmp(dir, ".") != 0)
      back.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (back) {
      copy_path(d.data(), dir);
      copy_path(tailbuf.data(), basenm(cpath.data()));
      // Climb until a directory can be entered, moving each component
      // given up into the tail.
      size_t end = std::strlen(d.data());
      bool entered = true;
      while (chdir(d.data()) != 0) {
        size_t cut = end;
        while (cut > 1 && d[cut - 1] != '/') --cut;
        if (cut <= 1) {
          entered = false;
          break;
        }
        --cut;  // at the '/'
        std::string_view comp(d.data() + cut + 1, end - cut - 1);
        std::string_view tail(tailbuf.data());
        ZV_ASSERT(comp.size() + 1 + tail.size() < kPathMax);
        std::memmove(tailbuf.data() + comp.size() + 1, tailbuf.data(),
                     tail.size() + 1);
        std::memcpy(tailbuf.data(), comp.data(), comp.size());
        tailbuf[comp.size()] = '/';
        ZV_ASSERT(!((tailbuf)[0] == '/'));
        d[cut] = '\0';
        end = cut;
      }
      if (entered)
        name = tailbuf.data();
      else
        back.reset();  // never left the starting directory
    }
  }

  if (name[0] == '/') {
    copy_path(tmp, name);
  } else {
    // After a change of directory this is getcwd's link-free name, since
    // $PWD no longer names the working directory.
    fast_getcwd(tmp, sizeof tmp);
    // With no name for the entered directory the tail would read as
    // relative to the starting one: give the cleaned name instead.
    if (tmp[0] == '\0' && name == tailbuf.data()) name = cpath.data();
    concat_path(tmp, tmp, name);
  }
  if (tmp[0] != '\0') cleanPath(tmp, tmp);
  if (back) {
    int err = errno;
    (void)!fchdir(back.get());
    errno = err;
  }
  return tmp;
}
