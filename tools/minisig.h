// Signatures in minisign's format, so that an installer signed by
// mkinstaller verifies with `minisign -V`, and one signed by minisign
// verifies with `mkinstaller --check --key`. Ed25519 and BLAKE2b come
// from libsodium, linked in statically.
//
// The formats (all binary fields base64, standard alphabet with padding;
// numbers little-endian; the key id's text is its 8 bytes as a 64-bit
// little-endian number in upper-case hexadecimal, no leading zeros):
//
//   public key   "untrusted comment: <text>\n" then base64 of
//                "Ed" | key id (8) | Ed25519 public key (32); the base64
//                line alone is the key's one-line form
//   secret key   "untrusted comment: <text>\n" then base64 of
//                "Ed" | kdf "Sc" or 00 00 | "B2" | salt (32) |
//                opslimit (8) | memlimit (8) | key id (8) |
//                Ed25519 secret key (64) | checksum (32)
//                With kdf "Sc" the last 104 bytes are XORed with as many
//                bytes of scrypt (libsodium's scryptsalsa208sha256) of the
//                passphrase, salt, opslimit and memlimit. The checksum is
//                BLAKE2b-256 of "Ed" | key id | secret key; an unencrypted
//                key may leave it zero.
//   signature    "untrusted comment: <text>\n"
//                base64 of "ED" | key id (8) | signature (64) "\n"
//                "trusted comment: <comment>\n"
//                base64 of the global signature (64) "\n"
//                The signature is Ed25519 over BLAKE2b-512 of the file
//                (no key); the global signature is Ed25519 over the
//                signature's 64 bytes followed by <comment>.
//
// Nothing here prints or exits; failures come back as a reason in *why,
// a phrase that follows "NAME: " for the file it concerns. Ed25519
// is deterministic, so the same key, file and comment give the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace msig {

inline constexpr size_t kKeyIdBytes = 8;
inline constexpr size_t kPublicBytes = 32;
inline constexpr size_t kSecretBytes = 64;
inline constexpr size_t kSigBytes = 64;
inline constexpr size_t kHashBytes = 64;  // BLAKE2b-512 of the signed file
// The longest trusted comment written; of a signature file, no more than
// its first kSigFileMax bytes are read (its four lines fit in far fewer).
inline constexpr size_t kCommentMax = 2048;
inline constexpr size_t kSigFileMax = 65536;

struct PublicKey {
  uint8_t id[kKeyIdBytes];
  uint8_t pk[kPublicBytes];
};

// Wiped when it goes.
struct SecretKey {
  uint8_t id[kKeyIdBytes];
  uint8_t sk[kSecretBytes];
  ~SecretKey();
};

// A secret key file as read, before its passphrase is known.
struct SecretKeyFile {
  bool encrypted = false;
  uint8_t raw[158];
  ~SecretKeyFile();
};

// False when libsodium cannot start (no random source is needed for what
// is done here, so in practice never).
bool init();

// "F37667E9C3F4E008" for a key id (as minisign shows it).
std::string keyIdText(const uint8_t id[kKeyIdBytes]);

// A public key file's text, or the one-line base64 form. The file is read
// as minisign reads it: a first line of any text (at most 1022 bytes),
// the key line, and nothing after that looked at.
bool parsePublicKey(std::string_view text, PublicKey *out, std::string *why);

// A secret key file's text. An encrypted key whose derivation would take
// more than 2 GiB or 2^28 operations (8 times minisign's) is refused.
bool parseSecretKey(std::string_view text, SecretKeyFile *out, std::string *why);

// The key itself: for an encrypted file, derived with `passphrase` (slow
// and memory-hungry by design: the file names the cost, 1 GiB and a few
// seconds for minisign's keys, bounded as parseSecretKey says); ignored for an unencrypted one. A wrong
// passphrase gives *why "wrong passphrase".
bool unlockSecretKey(const SecretKeyFile &file, std::string_view passphrase, SecretKey *out,
                     std::string *why);

// The public half of a secret key, with its id.
PublicKey publicOf(const SecretKey &key);

// BLAKE2b-512 of the whole file open on `fd`, read with pread from offset
// 0 to its end. False with errno set when a read fails.
bool hashFile(int fd, uint8_t out[kHashBytes]);

// The same hash of a file being written front to back, taken by a thread
// of its own that reads each part once the writer says it is final, so
// that signing costs no time after the writing. Without the thread (it
// could not be started) finish() reads the whole file itself.
class FileHasher {
 public:
  explicit FileHasher(int fd) noexcept;
  ~FileHasher();
  FileHasher(const FileHasher &) = delete;
  FileHasher &operator=(const FileHasher &) = delete;

  // Bytes [0, upTo) of the file are written and will not change.
  void advance(uint64_t upTo) noexcept;
  // The file is `total` bytes long, all of them final: waits for the
  // thread and gives the hash. False with errno when a read failed.
  bool finish(uint64_t total, uint8_t out[kHashBytes]) noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The signature file's text for a file of hash `hash`. The trusted
// comment must be one line of at most kCommentMax bytes (no line break);
// anything else returns "".
std::string sign(const SecretKey &key, const uint8_t hash[kHashBytes], std::string_view trusted);

enum class Verdict {
  Ok,         // signed by this key, over this file and this comment
  Damaged,    // not a signature file, or its signature or trusted comment altered
  OtherKey,   // a sound signature by another key
  OtherFile,  // by this key, over another file (or this one since altered)
  Legacy,     // minisign's older signature of the file itself, its comment sound:
             // the file's bytes are checked with verifyLegacy
};

struct Checked {
  uint8_t id[kKeyIdBytes] = {};  // the key id the signature names
  std::string trusted;           // its trusted comment (known from Damaged on only
                                 // when the lines could be read)
  uint8_t sig[kSigBytes] = {};   // the signature of the file (or of its hash)
};

// Verifies the signature file's text against `key` and the signed file's
// hash, its lines read as minisign reads them (what follows the fourth is
// ignored; the trusted comment ends at a carriage return). For Damaged,
// *why says how (after "damaged: ").
Verdict verify(std::string_view text, const PublicKey &key, const uint8_t hash[kHashBytes],
               Checked *got, std::string *why);

// For a Legacy verdict: whether `got`'s signature is `key`'s of the whole
// file open on `fd` (mapped, not read into memory). False with errno set
// when the file cannot be mapped.
bool verifyLegacy(const Checked &got, const PublicKey &key, int fd, bool *valid);

// The passphrase for an encrypted key: the first line of `file` (its line
// end dropped) when `file` is not null, otherwise asked for on the
// controlling terminal with echo off, the prompt naming `keyName`. On
// failure *why is the whole reason. SIGINT, SIGTERM, SIGHUP or SIGQUIT
// while it asks (unless ignored) puts the terminal back, then is raised
// again under the caller's own disposition.
bool readPassphrase(const char *file, const std::string &keyName, std::string *out,
                    std::string *why);

}  // namespace msig
