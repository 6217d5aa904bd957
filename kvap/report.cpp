#define ZV_MODULE "../kvap"
#include "kvap/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/utils.h"

namespace kvap {
namespace {

// The length of the well-formed UTF-8 sequence at p (at most n bytes),
// or 0 if there is none.
size_t utf8Length(const unsigned char *p, size_t n) noexcept {
  unsigned c = p[0];
  size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
  if (len == 0 || len > n) return 0;
  for (size_t i = 1; i < len; i++)
    if ((p[i] & 0xc0) != 0x80) return 0;
  // No overlong forms, no surrogates, nothing past U+10FFFF.
  if ((c == 0xe0 && p[1] < 0xa0) || (c == 0xed && p[1] > 0x9f) || (c == 0xf0 && p[1] < 0x90) ||
      (c == 0xf4 && p[1] > 0x8f))
    return 0;
  return len;
}

}  // namespace

Shown shown(std::string_view name) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  Shown s;
  size_t o = 0;
  auto hex = [&](unsigned char c) {
    s.text[o++] = '\\';
    s.text[o++] = 'x';
    s.text[o++] = kHex[c >> 4];
    s.text[o++] = kHex[c & 15];
  };
  const auto *p = reinterpret_cast<const unsigned char *>(name.data());
  // Names are at most 1023 bytes; anything longer is cut, never overrun.
  for (size_t i = 0; i < name.size() && o + 9 < sizeof s.text;) {
    unsigned char c = p[i];
    if (c < 0x20 || c == 0x7f) {
      hex(c);
      i++;
    } else if (c < 0x80) {
      if (c == '\\') s.text[o++] = '\\';
      s.text[o++] = static_cast<char>(c);
      i++;
    } else if (size_t len = utf8Length(p + i, name.size() - i); len == 0) {
      // A byte outside any character: a C1 control on a terminal that
      // reads bytes as Latin-1, shown as a number; others as they are.
      if (c <= 0x9f)
        hex(c);
      else
        s.text[o++] = static_cast<char>(c);
      i++;
    } else if (c == 0xc2 && p[i + 1] <= 0x9f) {
      // U+0080 to U+009F: the C1 controls, encoded.
      hex(c);
      hex(p[i + 1]);
      i += 2;
    } else {
      memcpy(s.text + o, p + i, len);
      o += len;
      i += len;
    }
  }
  s.text[o] = '\0';
  return s;
}

}  // namespace kvap
