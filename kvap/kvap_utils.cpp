#define ZV_MODULE "../kvap_utils"
#include "kvap/kvap_utils.h"

#include <unistd.h>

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

int getMsg(const char *, const char *, const char *, FILE *) noexcept { return 0; }
