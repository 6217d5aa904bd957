#define ZV_MODULE "../kvap"
#include "kvap/report.h"

#include <cerrno>
#include <cstdio>

#include "utils/utils.h"

namespace kvap {

Shown shown(const char *name) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  Shown s;
  size_t o = 0;
  // Names are at most 1023 bytes; anything longer is cut, never overrun.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
       *p != 0 && o + 5 < sizeof s.text; p++) {
    if (*p < 0x20 || *p == 0x7f) {
      s.text[o++] = '\\';
      s.text[o++] = 'x';
      s.text[o++] = kHex[*p >> 4];
      s.text[o++] = kHex[*p & 15];
    } else {
      s.text[o++] = static_cast<char>(*p);
    }
  }
  s.text[o] = '\0';
  return s;
}

void shortRead(int site, const char *what, bool atEnd) noexcept {
  if (atEnd || errno == 0)
    fprintf(stderr, "../kvap:%d: %s: unexpected end of input\n", site, what);
  else
    my_perror("../kvap", site, what);
}

}  // namespace kvap
