// Inspection of an installer mkinstaller made: what it carries (--list),
// whether it installs (--check), its payload unpacked (--extract).
#pragma once

#include <string>

namespace mki {

int listInstaller(const std::string &path);
// With `key` (--key), the signature `sig` (by default beside the
// installer) is verified first, and the checks read the same open file;
// `fd` is the installer already open (for --resign), or -1.
int checkInstaller(const std::string &path, const std::string &key = "",
                   const std::string &sig = "", int fd = -1);
int extractInstaller(const std::string &path, const std::string &dir);

}  // namespace mki
