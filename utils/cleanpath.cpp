#define ZV_MODULE "utils/cleanpath"
#include "utils/cleanpath.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "utils/internal/check.h"

namespace {

// Components are read from the last one back, so the result is built from
// its end towards its start.
class Backwards {
 public:
  Backwards() noexcept { buf_[pos_] = '\0'; }
  void prepend(std::string_view s) noexcept {
    if (s.empty()) return;  // an empty view may have no data pointer
    ZV_ASSERT(s.size() <= pos_);
    pos_ -= s.size();
    std::memcpy(buf_.data() + pos_, s.data(), s.size());
  }
  std::string_view text() const noexcept {
    return {buf_.data() + pos_, buf_.size() - 1 - pos_};
  }

 private:
  std::array<char, 1024> buf_;
  size_t pos_ = 1023;
};

}  // namespace

void cleanPath(const char *path, char *out) noexcept {
  std::string_view p(path);
  if (p.size() >= 1024) {
    out[0] = '\0';
    errno = ENAMETOOLONG;
    return;
  }
  std::string_view drive;
  if (p.size() >= 2 && p[1] == ':') {
    drive = p.substr(0, 2);
    p.remove_prefix(2);
  }
  bool absolute = !p.empty() && p[0] == '/';

  Backwards res;
  bool kept = false;
  int pending = 0;
  size_t end = p.size();
  for (;;) {
    while (end > 0 && p[end - 1] == '/') --end;
    if (end == 0) break;
    size_t start = end;
    while (start > 0 && p[start - 1] != '/') --start;
    std::string_view c = p.substr(start, end - start);
    end = start;
    if (c == ".") continue;
    if (c == "..") {
      ++pending;
      continue;
    }
    if (pending > 0) {
      --pending;
      continue;
    }
    if (kept) res.prepend("/");
    res.prepend(c);
    kept = true;
  }
  // Above the root there is nothing to climb to, except that "/.." alone
  // stays as written.
  if (!absolute || !kept) {
    for (; pending > 0; --pending) {
      if (kept) res.prepend("/");
      res.prepend("..");
      kept = true;
    }
  }
  if (absolute) res.prepend("/");
  res.prepend(drive);

  std::string_view r = res.text();
  if (r.empty()) r = ".";
  std::memcpy(out, r.data(), r.size());
  out[r.size()] = '\0';
  if (!drive.empty() && r.size() == drive.size()) {
    out[r.size()] = '/';
    out[r.size() + 1] = '\0';
  }
}

char *basenm(const char *s) noexcept {
  const char *slash = std::strrchr(s, '/');
  return const_cast<char *>(slash != nullptr ? slash + 1 : s);
}
