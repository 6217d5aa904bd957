// Signing installers and verifying their signatures, in minisign's format
// (tools/minisig.h): the signature of INSTALLER is INSTALLER.minisig
// beside it, unless named otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "tools/minisig.h"
#include "tools/outfile.h"

namespace mki {

// The secret key of --sign, its passphrase read from `passFile` or, when
// that is empty, asked for on the terminal. Done before anything is
// written, so a wrong passphrase leaves everything as it was. On failure
// *err is the whole message.
bool loadSecretKey(const std::string &keyFile, const std::string &passFile, msig::SecretKey *key,
                   std::string *err);

// What the signature vouches for beside the file's bytes: the installer's
// file name, the tools' version and the payload archive's length.
std::string trustedComment(const std::string &installer, uint64_t payloadLength);

// Signs the file whose hash is `hash` (msig::hashFile's, or a
// msig::FileHasher's) into `sig`, a temporary file opened beside
// `sigPath`; the caller commits it (mode 0666 less the umask) or lets it
// go. On failure *err is the whole message.
bool writeSignature(const uint8_t hash[msig::kHashBytes], const msig::SecretKey &key,
                    const std::string &comment, const std::string &sigPath, zv::OutFile *sig,
                    std::string *err);

// Verifies `sigPath` for the installer open on `fd` against --key's
// argument (a public key file, or the key's one-line form). On success
// *signedBy names the key and the trusted comment; on failure *err is the
// whole line of why not.
bool verifySignature(int fd, const std::string &installer, const std::string &keyArg,
                     const std::string &sigPath, std::string *signedBy, std::string *err);

// --resign: signs an installer that passes --check; the check and the
// signature read the one open file. The exit status.
int resignInstaller(const std::string &path, const msig::SecretKey &key);

}  // namespace mki
