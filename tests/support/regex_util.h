// Building the regular expressions that death tests match messages with.
#pragma once

#include <cstring>
#include <string>

namespace zvtest {

// `text` with every POSIX extended-regex metacharacter escaped, so it
// matches only itself.
inline std::string regexLiteral(const std::string &text) {
  std::string re;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) re += '\\';
    re += c;
  }
  return re;
}

// Matches the whole line that ZV_ASSERT prints for `expr` failing in
// `function` of `module` (e.g. "utils/lines"), at any line number.
inline std::string assertionPattern(const char *module, const char *function, const char *expr) {
  return std::string(module) + ":[0-9]+: " + function + ": Assertion `" + regexLiteral(expr) +
         "' failed\\.";
}

}  // namespace zvtest
