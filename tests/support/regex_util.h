// Building the regular expressions that death tests match messages with.
#pragma once

#include <regex.h>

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

// Whether the whole of `text` matches the POSIX extended expression `re`
// ('.' matches a line feed too). POSIX regcomp rather than std::regex,
// whose inlined automaton draws false warnings from GCC under the
// sanitizers.
inline bool matchesWhole(const std::string &text, const std::string &re) {
  regex_t rx;
  if (regcomp(&rx, ("^(" + re + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  bool ok = regexec(&rx, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&rx);
  return ok && text.find('\0') == std::string::npos;
}

}  // namespace zvtest
