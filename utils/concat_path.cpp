#define ZV_MODULE "utils/concat_path"
#include "utils/concat_path.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "utils/internal/check.h"

namespace {

constexpr size_t kPathMax = 1024;

void refuse(char *buf) noexcept {
  buf[0] = '\0';
  errno = ENAMETOOLONG;
}

}  // namespace

void concat_path(char *buf, const char *first, const char *second) noexcept {
  if (first == nullptr || first[0] == '\0') {
    ZV_ASSERT(second);
    size_t n = std::strlen(second);
    if (n >= kPathMax) return refuse(buf);
    std::memmove(buf, second, n + 1);
    return;
  }
  std::string_view a(first);
  std::string_view b(second != nullptr ? second : "");
  bool sep = false;
  if (!b.empty()) {
    if (a.ends_with("/.")) a.remove_suffix(1);  // "a/." is "a/"
    if (b[0] == '/') b.remove_prefix(1);
    // Decided before the rest of `second` is known to be empty: "a" and
    // "/" give "a/".
    sep = !a.ends_with('/');
  }
  size_t total = a.size() + sep + b.size();
  if (total >= kPathMax) return refuse(buf);
  // Build aside: `buf` may be `first`, and `second` is read last.
  std::array<char, kPathMax> out;
  std::memcpy(out.data(), a.data(), a.size());
  size_t n = a.size();
  if (sep) out[n++] = '/';
  std::memcpy(out.data() + n, b.data(), b.size());
  n += b.size();
  out[n] = '\0';
  std::memcpy(buf, out.data(), n + 1);
}
