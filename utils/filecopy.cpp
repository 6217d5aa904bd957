#define ZV_MODULE "utils/filecopy"
#include "utils/filecopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "utils/internal/io.h"
#include "utils/internal/unique_fd.h"
#include "utils/mkdir.h"
#include "utils/utils.h"

namespace {

constexpr size_t kPathBuf = 1024;
constexpr size_t kChunk = 8192;

}  // namespace

int filecopy(const char *src, const char *dst) noexcept {
  std::array<char, kPathBuf> parent;
  size_t len = std::strlen(dst);
  if (len >= parent.size()) {
    errno = ENAMETOOLONG;
    my_perror("utils/filecopy", 25, dst);
    return -1;
  }
  std::memcpy(parent.data(), dst, len + 1);
  // mkdirf writes into its argument while it works, hence the copy. Its
  // failure is reported by the open of dst below.
  mkdirf(parent.data());

  zv::UniqueFd in(open(src, O_RDONLY | O_CLOEXEC));
  if (!in) {
    my_perror("utils/filecopy", 17, src);
    return -1;
  }
  struct stat st;
  if (fstat(in.get(), &st) != 0) {
    my_perror("utils/filecopy", 21, src);
    return -1;
  }
  zv::UniqueFd out(open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
  if (!out) {
    my_perror("utils/filecopy", 25, dst);
    return -1;
  }

  std::array<char, kChunk> buf;
  for (;;) {
    ssize_t n = zv::readSome(in.get(), buf.data(), buf.size());
    if (n < 0) {
      my_perror("utils/filecopy", 28, src);
      return -1;
    }
    if (n == 0) break;
    if (!zv::writeAll(out.get(), buf.data(), static_cast<size_t>(n))) {
      my_perror("utils/filecopy", 30, dst);
      return -1;
    }
  }
  // A failed close of a written file can be a lost write.
  if (out.close() != 0) {
    my_perror("utils/filecopy", 34, dst);
    return -1;
  }
  return 0;
}
