/*
 * Signs installers and checks their signatures, leaving the cryptography and the signature format
 * to msig. For signing, loadSecretKey yields an unlocked key, and writeSignature turns a file hash
 * and a trusted comment into a temporary file that its caller must commit. resignInstaller runs
 * that whole path on an existing installer after checking it. verifySignature goes the other way:
 * it loads the public key and the signature, hashes the open installer and turns the verdict into
 * one line of text. Keys and signatures are read through readSmallFile, whose errno lets callers
 * recognise a missing file.
 */
#include "tools/mkinstaller/sign.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "tools/mkinstaller/common.h"
#include "tools/mkinstaller/inspect.h"
#include "tools/mkinstaller/program.h"
#include "utils/internal/io.h"
#include "utils/internal/unique_fd.h"

#ifndef ZV_VERSION
// Has to be a string literal, since trustedComment joins it to its neighbours at compile time.
#define ZV_VERSION "unknown"
#endif

namespace mki {

namespace {

// A small file's bytes, at most `max` of them; with `cut`, its first `max`
// bytes whatever its length. On failure errno is kept for the caller, who
// tells a missing file.
bool readSmallFile(const std::string &path, size_t max, std::string *out, std::string *err,
                   bool cut = false) {
  // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY keeps a terminal from becoming
  // the controlling one; neither gets past the regular file test.
  zv::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) {
    // Set aside because building the message may change errno.
    int e = errno;
    *err = sysText(shownName(path), e);
    errno = e;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = shownName(path) + ": not a regular file";
    // Set explicitly, since no call has failed here: a stale ENOENT would make the callers treat
    // the file as missing.
    errno = EINVAL;
    return false;
  }
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      *err = sysText(shownName(path), e);
      errno = e;
      return false;
    }
    if (n == 0) return true;
    // The size never exceeds max between rounds, so max - out->size() cannot wrap. With max 4096,
    // a file of exactly 4096 bytes is accepted whole; one of 5000 is cut to 4096 here or refused
    // with EFBIG below.
    if (out->size() + static_cast<size_t>(n) > max && cut) {
      out->append(buf, max - out->size());
      return true;
    }
    if (out->size() + static_cast<size_t>(n) > max) {
      *err = shownName(path) + ": longer than " + std::to_string(max) + " bytes";
      errno = EFBIG;
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

// A public key from --key: minisign's public key file, or its one-line
// base64 form given as the argument itself.
bool loadPublicKey(const std::string &arg, msig::PublicKey *key, std::string *err) {
  std::string text, why;
  // A file of that name wins; only when there is none is the argument itself parsed as a key. If
  // that fails too, *err still holds the message about the missing file, and if it succeeds *err
  // is left filled, so only the result tells success.
  if (!readSmallFile(arg, 4096, &text, err))
    return errno == ENOENT && msig::parsePublicKey(arg, key, &why);
  if (msig::parsePublicKey(text, key, &why)) return true;
  *err = shownName(arg) + ": " + why;
  return false;
}

}  // namespace

bool loadSecretKey(const std::string &keyFile, const std::string &passFile, msig::SecretKey *key,
                   std::string *err) {
  if (!msig::init()) {
    *err = "cannot start libsodium";
    return false;
  }
  std::string text, why;
  msig::SecretKeyFile file;
  if (!readSmallFile(keyFile, 4096, &text, err)) return false;
  const bool parsed = msig::parseSecretKey(text, &file, &why);
  std::fill(text.begin(), text.end(), '\0');
  if (!parsed) {
    *err = shownName(keyFile) + ": " + why;
    return false;
  }
  std::string pass;
  // An unencrypted key needs no passphrase: nothing is asked, and unlockSecretKey gets an empty
  // one. A null file name stands for an empty passFile.
  if (file.encrypted &&
      !msig::readPassphrase(passFile.empty() ? nullptr : passFile.c_str(), shownName(keyFile),
                            &pass, &why)) {
    *err = why;
    return false;
  }
  const bool ok = msig::unlockSecretKey(file, pass, key, &why);
  std::fill(pass.begin(), pass.end(), '\0');
  if (!ok) *err = shownName(keyFile) + ": " + why + "; nothing was written";
  return ok;
}

std::string trustedComment(const std::string &installer, uint64_t payloadLength) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept;
  // "out/a.run" becomes "a.run". The fields are separated by tabs, which verifySignature turns
  // into spaces for display.
  return "file:" + shownName(installer.substr(installer.rfind('/') + 1)) +
         "\tversion:" ZV_VERSION "\tpayload:" + std::to_string(payloadLength);
}

bool writeSignature(const uint8_t hash[msig::kHashBytes], const msig::SecretKey &key,
                    const std::string &comment, const std::string &sigPath, zv::OutFile *sig,
                    std::string *err) {
  // Signing comes before the file is opened, so a comment that is too long leaves no temporary
  // file behind.
  const std::string text = msig::sign(key, hash, comment);
  if (text.empty()) {
    *err = shownName(sigPath) + ": the trusted comment is too long to sign";
    return false;
  }
  // The message is built from errno before discard() makes calls of its own.
  if (!sig->open(sigPath) || !zv::writeAll(sig->fd(), text.data(), text.size())) {
    *err = sysText(shownName(sigPath), errno);
    sig->discard();
    return false;
  }
  return true;
}

bool verifySignature(int fd, const std::string &installer, const std::string &keyArg,
                     const std::string &sigPath, std::string *signedBy, std::string *err) {
  const std::string name = shownName(installer), sig = shownName(sigPath);
  // Hashed whole before anything else is read: a device or a FIFO would
  // never end, or fail on its first read.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *err = sysText(name, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = name + ": not a regular file";
    return false;
  }
  if (!msig::init()) {
    *err = "cannot start libsodium";
    return false;
  }
  msig::PublicKey key;
  // loadPublicKey has already put the whole message in *err, so it is passed on unchanged.
  if (!loadPublicKey(keyArg, &key, err)) return false;
  std::string text;
  // What follows its four lines is ignored, as minisign does.
  if (!readSmallFile(sigPath, msig::kSigFileMax, &text, err, true)) {
    *err = name + ": not verified: " + (errno == ENOENT ? "no signature (" + *err + ")" : *err);
    return false;
  }
  uint8_t hash[msig::kHashBytes];
  if (!msig::hashFile(fd, hash)) {
    *err = sysText(name, errno);
    return false;
  }
  msig::Checked got;
  std::string why;
  msig::Verdict verdict = msig::verify(text, key, hash, &got, &why);
  // minisign's older form, of the file itself, as minisign -V checks it.
  if (verdict == msig::Verdict::Legacy) {
    bool valid = false;
    // This form signs the file's contents rather than the hash, so the file is read again through
    // fd. A false result is a read failure; a signature that does not match comes back in `valid`.
    // Afterwards the verdict is either Ok or OtherFile.
    if (!msig::verifyLegacy(got, key, fd, &valid)) {
      *err = sysText(name, errno);
      return false;
    }
    verdict = valid ? msig::Verdict::Ok : msig::Verdict::OtherFile;
  }
  switch (verdict) {
    case msig::Verdict::Ok: {
      // The trusted comment is shown under this verdict only; the failure messages leave it out.
      std::string comment = got.trusted;
      std::replace(comment.begin(), comment.end(), '\t', ' ');
      *signedBy = "signed by key " + msig::keyIdText(key.id) + " (" + shownName(comment) + ")";
      return true;
    }
    case msig::Verdict::Damaged:
      *err = name + ": not verified: " + sig + " is damaged (" + why + "): fetch it again";
      return false;
    case msig::Verdict::OtherKey:
      *err = name + ": not verified: " + sig + " is signed by another key (" +
             msig::keyIdText(got.id) + ", not " + msig::keyIdText(key.id) + ")";
      return false;
    case msig::Verdict::OtherFile:
      *err = name + ": not verified: " + sig + " is the signature of another file (by key " +
             msig::keyIdText(key.id) + "): fetch the installer and its signature again";
      return false;
    case msig::Verdict::Legacy:
      break;
  }
  return false;
}

int resignInstaller(const std::string &path, const msig::SecretKey &key) {
  const std::string sigPath = path + ".minisig";
  // Replaced by a rename, as when packing: only a regular file or a link.
  int e;
  if (!zv::outKind(sigPath, &e).empty())
    return fail(shownName(sigPath) + " is not a regular file: mkinstaller replaces only regular "
                                     "files");
  // The check, the record and the hash all use this descriptor, so a file renamed over `path` in
  // the meantime cannot be signed in place of the one checked.
  zv::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(sysText(shownName(path), errno));
  if (checkInstaller(path, "", "", fd.get()) != 0) return 1;
  Program p;
  std::string err;
  // Opened for the payload length that goes into the trusted comment. Program gets a duplicate of
  // the descriptor, so fd stays open for the hashing.
  if (!openInstaller(path, &p, &err, fd.get())) return fail(err);
  zv::OutFile sig;
  uint8_t hash[msig::kHashBytes];
  if (!msig::hashFile(fd.get(), hash)) return fail(sysText("cannot read the installer to sign it", errno));
  if (!writeSignature(hash, key, trustedComment(path, p.rec.kvapball.length), sigPath, &sig, &err))
    return fail(err);
  // The signature takes its final name only here; each earlier return leaves `sig` uncommitted.
  if (!sig.commit(0666)) return fail(sysText(shownName(sigPath), errno));
  return 0;
}

}  // namespace mki
