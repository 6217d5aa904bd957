#define ZV_MODULE "../kvap"
#include "kvap/report.h"

#include <cerrno>
#include <cstdio>

#include "utils/utils.h"

namespace kvap {

Shown shown(std::string_view name) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  Shown s;
  size_t o = 0;
  // Names are at most 1023 bytes; anything longer is cut, never overrun.
  for (size_t i = 0; i < name.size() && o + 5 < sizeof s.text; i++) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) {
      s.text[o++] = '\\';
      s.text[o++] = 'x';
      s.text[o++] = kHex[c >> 4];
      s.text[o++] = kHex[c & 15];
    } else {
      if (c == '\\') s.text[o++] = '\\';
      s.text[o++] = static_cast<char>(c);
    }
  }
  s.text[o] = '\0';
  return s;
}

}  // namespace kvap
