// Inspection of an installer mkinstaller made: what it carries (--list),
// whether it installs (--check), its payload unpacked (--extract).
#pragma once

#include <string>

namespace mki {

int listInstaller(const std::string &path);
int checkInstaller(const std::string &path);
int extractInstaller(const std::string &path, const std::string &dir);

}  // namespace mki
