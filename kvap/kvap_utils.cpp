#define ZV_MODULE "../kvap_utils"
#include "kvap/kvap_utils.h"

#include "utils/internal/io.h"

int writen(int to, const void *buf, int size) noexcept {
  if (size <= 0) return 0;
  return zv::writeAll(to, buf, static_cast<size_t>(size)) ? size : -1;
}

int getMsg(const char *, const char *, const char *, FILE *) noexcept { return 0; }
