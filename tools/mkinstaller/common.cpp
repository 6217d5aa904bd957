/*
 * Prints failures on standard error and builds the text for them, naming errno's reason and
 * escaping names the way kvap does.
 */
#include "tools/mkinstaller/common.h"

#include <cstdio>
#include <cstring>

#include "kvap/report.h"

namespace mki {

int fail(const std::string &what) {
  fprintf(stderr, "mkinstaller: %s\n", what.c_str());
  return 1;
}

std::string sysText(const std::string &what, int err) {
  return what + ": " + (err ? strerror(err) : "failed (no system error code)");
}

std::string shownName(std::string_view s) { return kvap::shown(s).text; }

}  // namespace mki
