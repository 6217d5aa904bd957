#define ZV_MODULE "utils/which"
#include "utils/which.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "utils/fileinfo.h"
#include "utils/internal/check.h"

namespace {

// Search list used when PATH is not set at all: the system directories
// only. Searching the current directory for a caller that set no PATH would
// let whatever lies there stand in for a system program.
constexpr const char *kDefaultPath = "/bin:/usr/bin";

constexpr size_t kPathMax = 1024;

// "Explicit" names are tried as given before any PATH search. A name such
// as "bin/prog" is not explicit: it is searched under every entry.
bool absolute(std::string_view path) {
  return path.starts_with("/") || path.starts_with("./") ||
         path.starts_with("../");
}

bool runnable(const char *path) { return access(path, X_OK) == 0 && !isdir(path); }

}  // namespace

char *which(const char *exe) noexcept {
  ZV_ASSERT(exe);
  if (absolute(exe) && runnable(exe)) return strdup(exe);

  const char *env = getenv("PATH");
  std::string_view list = env ? env : kDefaultPath;
  // Each entry ends at a ":" or at the end of the list; a list that ends
  // with ":" has no empty entry after it.
  if (list.ends_with(':')) list.remove_suffix(1);
  std::array<char, kPathMax> cand;
  for (;;) {
    size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    if (dir.empty()) dir = ".";
    int n = snprintf(cand.data(), cand.size(), "%.*s/%s",
                     static_cast<int>(dir.size()), dir.data(), exe);
    if (n >= 0 && static_cast<size_t>(n) < cand.size() && runnable(cand.data()))
      return strdup(cand.data());
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return nullptr;
}
