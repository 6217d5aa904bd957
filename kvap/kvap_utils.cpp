#define ZV_MODULE "../kvap_utils"
#include "kvap/kvap_utils.h"

#include <unistd.h>
#include <zlib.h>

#include <climits>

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
  uLong sum = 0;
  // zlib takes at most UINT_MAX bytes per call; files here are below 4 GiB
  // but a mapping may be larger than what the entry said.
  const unsigned char *p = reinterpret_cast<const unsigned char *>(m->mmap);
  size_t left = m->size;
  while (left > 0) {
    uInt piece = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
    sum = adler32(sum, p, piece);
    p += piece;
    left -= piece;
  }
  mclose(m);
  return static_cast<unsigned>(sum);
}

int getMsg(const char *, const char *, const char *, FILE *) noexcept { return 0; }
