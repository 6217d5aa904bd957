#define ZV_MODULE "../kvap_utils"
#include "kvap/kvap_utils.h"

#include <unistd.h>

#include "kvap/checksum.h"
#include "utils/mmap.h"

int readn(int from, void *buf, int size) noexcept {
  char *p = static_cast<char *>(buf);
  int done = 0;
  while (done < size) {
    ssize_t r = read(from, p + done, static_cast<size_t>(size - done));
    if (r <= 0) break;
    done += static_cast<int>(r);
  }
  return done;
}

int writen(int to, const void *buf, int size) noexcept {
  const char *p = static_cast<const char *>(buf);
  int done = 0;
  while (done < size) {
    ssize_t r = write(to, p + done, static_cast<size_t>(size - done));
    if (r <= 0) break;
    done += static_cast<int>(r);
  }
  return done;
}

unsigned adler32_file(const char *file) noexcept {
  MMAP *m = mopen(file, "b");
  if (m == nullptr) return 0;
  unsigned sum = kvap::checksum(0, m->mmap, m->size);
  mclose(m);
  return static_cast<unsigned>(sum);
}

int getMsg(const char *, const char *, const char *, FILE *) noexcept { return 0; }
