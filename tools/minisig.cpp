// minisign's key and signature formats over libsodium (see minisig.h).
#include "tools/minisig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "utils/internal/io.h"
#include "utils/internal/unique_fd.h"

namespace msig {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Field layout of the secret key file's binary line.
constexpr size_t kSkAlg = 0, kSkKdf = 2, kSkCksumAlg = 4, kSkSalt = 6, kSkOps = 38,
                 kSkMem = 46, kSkKeynum = 54;
constexpr size_t kSkId = kSkKeynum, kSkKey = kSkId + kKeyIdBytes,
                 kSkCksum = kSkKey + kSecretBytes, kSkEnd = kSkCksum + 32;
constexpr size_t kKeynumBytes = kSkEnd - kSkKeynum;  // what the passphrase hides
static_assert(kSkEnd == sizeof(SecretKeyFile::raw));
static_assert(kSkSalt + crypto_pwhash_scryptsalsa208sha256_SALTBYTES == kSkOps);
static_assert(crypto_sign_SECRETKEYBYTES == kSecretBytes &&
              crypto_sign_PUBLICKEYBYTES == kPublicBytes && crypto_sign_BYTES == kSigBytes);

constexpr size_t kPkBytes = 2 + kKeyIdBytes + kPublicBytes;    // 42
constexpr size_t kSigLine = 2 + kKeyIdBytes + kSigBytes;       // 74
// A key file naming more memory or work than this for its derivation is
// refused rather than tried, before its passphrase is asked for: the work
// is time (minisign's keys take 1 GiB and 2^25, a few seconds; scrypt
// with little memory and 2^40 takes days).
constexpr uint64_t kMemlimitMax = uint64_t{2} << 30, kOpslimitMax = uint64_t{1} << 28;
// The buffers minisign reads a signature's comment lines into: a line,
// its line end and a NUL must fit.
constexpr size_t kUntrustedLineBuffer = 1024, kTrustedLineBuffer = 8192;
// The longest passphrase read from a file.
constexpr size_t kPassphraseMax = 65536;

// Splits off the next line (without its "\n", nor a "\r" before it).
// False when nothing is left.
bool nextLine(std::string_view *text, std::string_view *line) {
  if (text->empty()) return false;
  size_t nl = text->find('\n');
  *line = text->substr(0, nl);
  text->remove_prefix(nl == std::string_view::npos ? text->size() : nl + 1);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  return true;
}

// Decodes a line that must be base64 of exactly `want` bytes.
bool base64(std::string_view line, uint8_t *out, size_t want) {
  std::vector<uint8_t> buf(want + 3);
  size_t n = 0;
  const char *end = nullptr;
  if (sodium_base642bin(buf.data(), buf.size(), line.data(), line.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != line.data() + line.size() || n != want)
    return false;
  memcpy(out, buf.data(), want);
  return true;
}

std::string toBase64(const uint8_t *p, size_t n) {
  std::string s(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(s.data(), s.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  s.pop_back();  // its NUL
  return s;
}

uint64_t le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// A signal that ends the run while echo is off: noted, so the terminal is
// put back before the signal is delivered again.
volatile sig_atomic_t g_askSignal = 0;
void onAskSignal(int sig) { g_askSignal = sig; }
constexpr int kAskSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Whether an encrypted key's derivation stays within kMemlimitMax and
// kOpslimitMax.
bool costBounded(const uint8_t *raw, std::string *why) {
  if (le64(raw + kSkMem) <= kMemlimitMax && le64(raw + kSkOps) <= kOpslimitMax) return true;
  *why = "a secret key whose passphrase derivation asks for more than 2 GiB of memory or 2^28 "
         "operations (minisign's ask for 1 GiB and 2^25)";
  return false;
}

bool allZero(const uint8_t *p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; i++) acc |= p[i];
  return acc == 0;
}

}  // namespace

SecretKey::~SecretKey() { sodium_memzero(this, sizeof *this); }
SecretKeyFile::~SecretKeyFile() { sodium_memzero(raw, sizeof raw); }

bool init() { return sodium_init() >= 0; }

std::string keyIdText(const uint8_t id[kKeyIdBytes]) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = kKeyIdBytes; i-- > 0;) {
    s += kHex[id[i] >> 4];
    s += kHex[id[i] & 15];
  }
  // Without leading zeros, as minisign shows it in its key files.
  s.erase(0, std::min(s.find_first_not_of('0'), s.size() - 1));
  return s;
}

bool parsePublicKey(std::string_view text, PublicKey *out, std::string *why) {
  const std::string_view rawFirst = text.substr(0, text.find('\n'));
  std::string_view line;
  if (!nextLine(&text, &line)) {
    *why = "not a minisign public key (it is empty)";
    return false;
  }
  uint8_t raw[kPkBytes];
  auto isKey = [&raw](std::string_view l) {
    return base64(l, raw, sizeof raw) && memcmp(raw, "Ed", 2) == 0;
  };
  // The key's one-line form, or minisign's file as minisign reads it: a
  // comment line of any text that fits its buffer, then the key line, and
  // anything after that ignored.
  if (!isKey(line)) {
    const std::string_view comment = line;
    if (!nextLine(&text, &line)) {
      *why = comment.substr(0, kUntrusted.size()) == kUntrusted
                 ? "not a minisign public key (it ends after its comment line)"
                 : "not a minisign public key (no base64 Ed25519 key line)";
      return false;
    }
    if (rawFirst.size() + 2 > kUntrustedLineBuffer) {
      *why = "not a minisign public key (a comment line of more than 1022 bytes)";
      return false;
    }
    if (!isKey(line)) {
      *why = "not a minisign public key (no base64 Ed25519 key line)";
      return false;
    }
  }
  memcpy(out->id, raw + 2, kKeyIdBytes);
  memcpy(out->pk, raw + 2 + kKeyIdBytes, kPublicBytes);
  return true;
}

bool parseSecretKey(std::string_view text, SecretKeyFile *out, std::string *why) {
  std::string_view comment, line;
  if (!nextLine(&text, &comment) || comment.substr(0, kUntrusted.size()) != kUntrusted ||
      !nextLine(&text, &line) || !base64(line, out->raw, sizeof out->raw)) {
    *why = "not a minisign secret key (a comment line, then a base64 line of 158 bytes)";
    return false;
  }
  const uint8_t *r = out->raw;
  if (memcmp(r + kSkAlg, "Ed", 2) != 0 || memcmp(r + kSkCksumAlg, "B2", 2) != 0) {
    *why = "not a minisign Ed25519 secret key";
    return false;
  }
  if (memcmp(r + kSkKdf, "Sc", 2) == 0) {
    out->encrypted = true;
    if (!costBounded(r, why)) return false;
  } else if (r[kSkKdf] == 0 && r[kSkKdf + 1] == 0) {
    out->encrypted = false;
  } else {
    *why = "a minisign secret key encrypted in a way mkinstaller does not know";
    return false;
  }
  return true;
}

bool unlockSecretKey(const SecretKeyFile &file, std::string_view passphrase, SecretKey *out,
                     std::string *why) {
  uint8_t keynum[kKeynumBytes];
  memcpy(keynum, file.raw + kSkKeynum, sizeof keynum);
  if (file.encrypted) {
    const uint64_t ops = le64(file.raw + kSkOps), mem = le64(file.raw + kSkMem);
    if (!costBounded(file.raw, why)) return false;
    uint8_t stream[kKeynumBytes];
    if (crypto_pwhash_scryptsalsa208sha256(stream, sizeof stream, passphrase.data(),
                                           passphrase.size(), file.raw + kSkSalt, ops,
                                           static_cast<size_t>(mem)) != 0) {
      *why = std::string("the passphrase cannot be derived here (") +
             (errno == ENOMEM ? "out of memory" : "scrypt failed") + ")";
      sodium_memzero(keynum, sizeof keynum);
      return false;
    }
    for (size_t i = 0; i < sizeof keynum; i++) keynum[i] ^= stream[i];
    sodium_memzero(stream, sizeof stream);
  }
  const uint8_t *id = keynum, *sk = keynum + kKeyIdBytes, *cksum = sk + kSecretBytes;
  bool ok = true;
  // minisign leaves the checksum of an unencrypted key zero; an encrypted
  // key's is how a wrong passphrase is told.
  if (file.encrypted || !allZero(cksum, 32)) {
    uint8_t want[32];
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, sizeof want);
    crypto_generichash_update(&st, file.raw + kSkAlg, 2);
    crypto_generichash_update(&st, id, kKeyIdBytes);
    crypto_generichash_update(&st, sk, kSecretBytes);
    crypto_generichash_final(&st, want, sizeof want);
    if (sodium_memcmp(want, cksum, sizeof want) != 0) {
      *why = file.encrypted ? "wrong passphrase" : "a damaged secret key (a wrong checksum)";
      ok = false;
    }
  }
  // The key's second half is its public key: a damaged key is found here
  // rather than by the signatures it would make.
  if (ok) {
    uint8_t pk[kPublicBytes], skAgain[kSecretBytes];
    crypto_sign_seed_keypair(pk, skAgain, sk);
    if (sodium_memcmp(skAgain, sk, kSecretBytes) != 0) {
      *why = file.encrypted ? "wrong passphrase" : "a damaged secret key (its halves differ)";
      ok = false;
    }
    sodium_memzero(skAgain, sizeof skAgain);
  }
  if (ok) {
    memcpy(out->id, id, kKeyIdBytes);
    memcpy(out->sk, sk, kSecretBytes);
  }
  sodium_memzero(keynum, sizeof keynum);
  return ok;
}

PublicKey publicOf(const SecretKey &key) {
  PublicKey p;
  memcpy(p.id, key.id, kKeyIdBytes);
  crypto_sign_ed25519_sk_to_pk(p.pk, key.sk);
  return p;
}

bool hashFile(int fd, uint8_t out[kHashBytes]) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, kHashBytes);
  std::vector<uint8_t> buf(size_t{1} << 20);
  uint64_t at = 0;
  for (;;) {
    ssize_t n = zv::preadSome(fd, buf.data(), buf.size(), at);
    if (n < 0) return false;
    if (n == 0) break;
    crypto_generichash_update(&st, buf.data(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  crypto_generichash_final(&st, out, kHashBytes);
  return true;
}

// What the hashing thread reads at a time: small beside the packer's own
// buffers, so that signing adds little to a pack's memory, and enough that
// its reads cost nothing beside the hash.
constexpr size_t kHasherChunk = size_t{128} << 10;

struct FileHasher::Impl {
  int fd;
  std::mutex m;
  std::condition_variable cv;
  uint64_t ready = 0;   // what the writer said is final
  uint64_t total = 0;   // the whole length, once done
  bool done = false;
  std::atomic<bool> stop{false};  // given up on: the thread ends at once
  uint64_t hashed = 0;  // what the thread has hashed (its own)
  int err = 0;          // its read failure
  crypto_generichash_state st;
  std::thread thread;

  // Hashes [hashed, upTo): false with err set on a read failure.
  bool hashTo(uint64_t upTo, std::vector<uint8_t> &buf) noexcept {
    while (hashed < upTo && !stop.load(std::memory_order_relaxed)) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), upTo - hashed));
      ssize_t got = zv::preadSome(fd, buf.data(), n, hashed);
      if (got <= 0) {
        err = got < 0 ? errno : EIO;  // a file shorter than it was said to be
        return false;
      }
      crypto_generichash_update(&st, buf.data(), static_cast<size_t>(got));
      hashed += static_cast<uint64_t>(got);
    }
    return true;
  }

  void run() noexcept {
    std::vector<uint8_t> buf;
    try {
      buf.resize(kHasherChunk);
    } catch (...) {
      err = ENOMEM;
      return;
    }
    for (;;) {
      uint64_t upTo;
      bool last;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return stop || done || ready > hashed; });
        if (stop) return;
        last = done;
        upTo = done ? total : ready;
      }
      if (!hashTo(upTo, buf) || last) return;
    }
  }
};

FileHasher::FileHasher(int fd) noexcept {
  impl_.reset(new (std::nothrow) Impl);
  if (!impl_) return;
  impl_->fd = fd;
  crypto_generichash_init(&impl_->st, nullptr, 0, kHashBytes);
  try {
    impl_->thread = std::thread([p = impl_.get()] { p->run(); });
  } catch (...) {
    // finish() hashes it all.
  }
}

FileHasher::~FileHasher() {
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(impl_->m);
    impl_->stop = true;
  }
  impl_->cv.notify_one();
  impl_->thread.join();
}

void FileHasher::advance(uint64_t upTo) noexcept {
  if (!impl_ || !impl_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(impl_->m);
    // Woken only for a megabyte or more: the writer calls this often.
    if (upTo < impl_->ready + (uint64_t{1} << 20)) return;
    impl_->ready = upTo;
  }
  impl_->cv.notify_one();
}

bool FileHasher::finish(uint64_t total, uint8_t out[kHashBytes]) noexcept {
  if (!impl_) {
    errno = ENOMEM;
    return false;
  }
  Impl &p = *impl_;
  if (p.thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(p.m);
      p.done = true;
      p.total = total;
    }
    p.cv.notify_one();
    p.thread.join();
  } else {
    std::vector<uint8_t> buf;
    try {
      buf.resize(kHasherChunk);
    } catch (...) {
      errno = ENOMEM;
      return false;
    }
    p.hashTo(total, buf);
  }
  if (p.err != 0 || p.hashed != total) {
    errno = p.err != 0 ? p.err : EIO;
    return false;
  }
  // Nothing after the end either: the file is exactly what was hashed.
  uint8_t more;
  ssize_t extra = pread(p.fd, &more, 1, static_cast<off_t>(total));
  if (extra != 0) {
    errno = extra < 0 ? errno : EIO;
    return false;
  }
  crypto_generichash_final(&p.st, out, kHashBytes);
  return true;
}

std::string sign(const SecretKey &key, const uint8_t hash[kHashBytes], std::string_view trusted) {
  if (trusted.size() > kCommentMax || trusted.find_first_of("\r\n") != std::string_view::npos)
    return "";
  uint8_t line[kSigLine];
  memcpy(line, "ED", 2);
  memcpy(line + 2, key.id, kKeyIdBytes);
  uint8_t *sig = line + 2 + kKeyIdBytes;
  crypto_sign_detached(sig, nullptr, hash, kHashBytes, key.sk);
  std::vector<uint8_t> both(sig, sig + kSigBytes);
  both.insert(both.end(), trusted.begin(), trusted.end());
  uint8_t global[kSigBytes];
  crypto_sign_detached(global, nullptr, both.data(), both.size(), key.sk);
  return std::string(kUntrusted) + "signature from minisign secret key " + keyIdText(key.id) +
         "\n" + toBase64(line, sizeof line) + "\n" + std::string(kTrusted) +
         std::string(trusted) + "\n" + toBase64(global, sizeof global) + "\n";
}

Verdict verify(std::string_view text, const PublicKey &key, const uint8_t hash[kHashBytes],
               Checked *got, std::string *why) {
  // The lines are taken as minisign reads them, so that both tools give
  // the same verdict: each line in a buffer of its own size (a longer one,
  // or one holding a NUL, is refused), the global signature ending at a
  // NUL, and anything after the fourth line ignored.
  std::string_view comment, sigLine, trustedLine, globalLine;
  auto fits = [](std::string_view raw, size_t buffer) {
    return raw.size() + 2 <= buffer && raw.find('\0') == std::string_view::npos;
  };
  auto rawLine = [&text](std::string_view *line) {
    if (text.empty()) return false;
    size_t nl = text.find('\n');
    *line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    return true;
  };
  if (!rawLine(&comment) || comment.substr(0, kUntrusted.size()) != kUntrusted) {
    *why = "no untrusted comment line";
    return Verdict::Damaged;
  }
  if (!fits(comment, kUntrustedLineBuffer)) {
    *why = "an untrusted comment line of more than 1022 bytes, or one holding a NUL";
    return Verdict::Damaged;
  }
  uint8_t line[kSigLine];
  if (rawLine(&sigLine) && !sigLine.empty() && sigLine.back() == '\r') sigLine.remove_suffix(1);
  if (sigLine.empty() || !base64(sigLine, line, sizeof line)) {
    *why = "no base64 signature line of 74 bytes";
    return Verdict::Damaged;
  }
  memcpy(got->id, line + 2, kKeyIdBytes);
  if (!rawLine(&trustedLine) || trustedLine.substr(0, kTrusted.size()) != kTrusted) {
    *why = "no trusted comment line";
    return Verdict::Damaged;
  }
  if (!fits(trustedLine, kTrustedLineBuffer)) {
    *why = "a trusted comment line of more than 8190 bytes, or one holding a NUL";
    return Verdict::Damaged;
  }
  // The comment ends at its first carriage return.
  got->trusted = trustedLine.substr(kTrusted.size());
  got->trusted.erase(std::min(got->trusted.find('\r'), got->trusted.size()));
  uint8_t global[kSigBytes];
  if (rawLine(&globalLine)) {
    globalLine = globalLine.substr(0, globalLine.find('\0'));
    if (!globalLine.empty() && globalLine.back() == '\r') globalLine.remove_suffix(1);
  }
  if (globalLine.empty() || !base64(globalLine, global, sizeof global)) {
    *why = "no base64 global signature line of 64 bytes";
    return Verdict::Damaged;
  }
  const bool prehashed = memcmp(line, "ED", 2) == 0;
  if (!prehashed && memcmp(line, "Ed", 2) != 0) {
    *why = "a signature of an unknown algorithm";
    return Verdict::Damaged;
  }
  if (memcmp(got->id, key.id, kKeyIdBytes) != 0) return Verdict::OtherKey;
  // The global signature first: it covers the signature and the comment,
  // so a change to either is damage, whatever file is beside it.
  const uint8_t *sig = line + 2 + kKeyIdBytes;
  memcpy(got->sig, sig, kSigBytes);
  std::vector<uint8_t> both(sig, sig + kSigBytes);
  both.insert(both.end(), got->trusted.begin(), got->trusted.end());
  if (crypto_sign_verify_detached(global, both.data(), both.size(), key.pk) != 0) {
    *why = "its signature or trusted comment was altered, or the key's own id was";
    return Verdict::Damaged;
  }
  if (!prehashed) return Verdict::Legacy;
  if (crypto_sign_verify_detached(sig, hash, kHashBytes, key.pk) != 0) return Verdict::OtherFile;
  return Verdict::Ok;
}

bool verifyLegacy(const Checked &got, const PublicKey &key, int fd, bool *valid) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) {
    *valid = crypto_sign_verify_detached(got.sig, nullptr, 0, key.pk) == 0;
    return true;
  }
  void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return false;
  madvise(p, size, MADV_SEQUENTIAL);
  *valid = crypto_sign_verify_detached(got.sig, static_cast<const uint8_t *>(p), size, key.pk) == 0;
  munmap(p, size);
  return true;
}

bool readPassphrase(const char *file, const std::string &keyName, std::string *out,
                    std::string *why) {
  out->clear();
  if (file) {
    zv::UniqueFd fd(open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
      *why = std::string(file) + ": " + strerror(errno);
      return false;
    }
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *why = std::string(file) + ": " + strerror(errno);
        sodium_memzero(buf, sizeof buf);
        out->clear();
        return false;
      }
      if (n == 0) break;
      out->append(buf, static_cast<size_t>(n));
      if (out->find('\n') != std::string::npos || out->size() > kPassphraseMax) break;
    }
    sodium_memzero(buf, sizeof buf);
    // Not a passphrase file (/dev/zero, a file of data): refused rather
    // than its first bytes taken for the passphrase.
    if (std::min(out->find('\n'), out->size()) > kPassphraseMax) {
      *why = std::string(file) + ": its first line is longer than " +
             std::to_string(kPassphraseMax) + " bytes: not a passphrase";
      sodium_memzero(out->data(), out->size());
      out->clear();
      return false;
    }
  } else {
    zv::UniqueFd tty(open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!tty) {
      *why = "no terminal to ask for the passphrase of " + keyName + " (" + strerror(errno) +
             "): give it with --passphrase-file FILE";
      return false;
    }
    termios old{}, quiet{};
    const bool term = tcgetattr(tty.get(), &old) == 0;
    quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    quiet.c_lflag |= ICANON;
    if (!term || tcsetattr(tty.get(), TCSAFLUSH, &quiet) != 0) {
      *why = "cannot turn off echo on the terminal to ask for the passphrase of " + keyName +
             " (" + strerror(errno ? errno : ENOTTY) + "): give it with --passphrase-file FILE";
      return false;
    }
    struct sigaction note {}, saved[std::size(kAskSignals)];
    note.sa_handler = onAskSignal;  // no SA_RESTART: the read returns
    sigemptyset(&note.sa_mask);
    g_askSignal = 0;
    // The signals stay blocked but while the wait for input: one that
    // comes between the prompt and the wait (a ^C typed at once) is taken
    // by the wait, not lost before a read that would never return.
    sigset_t ask, unblocked;
    sigemptyset(&ask);
    for (int sig : kAskSignals) sigaddset(&ask, sig);
    sigprocmask(SIG_BLOCK, &ask, &unblocked);
    for (size_t i = 0; i < std::size(kAskSignals); i++) {
      sigaction(kAskSignals[i], nullptr, &saved[i]);
      if (saved[i].sa_handler != SIG_IGN) sigaction(kAskSignals[i], &note, nullptr);
    }
    const std::string prompt = "Passphrase for " + keyName + ": ";
    bool ok = zv::writeAll(tty.get(), prompt.data(), prompt.size());
    int err = errno;
    for (char c; ok;) {
      if (g_askSignal) {
        err = EINTR;
        ok = false;
        break;
      }
      pollfd in{tty.get(), POLLIN, 0};
      if (ppoll(&in, 1, nullptr, &unblocked) < 0) {
        if (errno == EINTR) continue;
        err = errno;
        ok = false;
        break;
      }
      ssize_t n = read(tty.get(), &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
        ok = false;
      }
      if (n <= 0 || c == '\n') break;
      out->push_back(c);
    }
    tcsetattr(tty.get(), TCSANOW, &old);
    for (size_t i = 0; i < std::size(kAskSignals); i++) sigaction(kAskSignals[i], &saved[i], nullptr);
    sigprocmask(SIG_SETMASK, &unblocked, nullptr);
    if (g_askSignal) {
      (void)!zv::writeAll(tty.get(), "\n", 1);
      sodium_memzero(out->data(), out->size());
      out->clear();
      raise(g_askSignal);  // as the caller would have had it, now the echo is back
    }
    // The line feed echo did not show; its loss is harmless.
    if (ok) (void)!zv::writeAll(tty.get(), "\n", 1);
    if (!ok) {
      *why = "cannot ask for the passphrase of " + keyName + " on the terminal (" +
             strerror(err ? err : EIO) + ")";
      sodium_memzero(out->data(), out->size());
      out->clear();
      return false;
    }
    return true;
  }
  size_t nl = out->find('\n');
  if (nl != std::string::npos) {
    sodium_memzero(out->data() + nl, out->size() - nl);
    out->resize(nl);
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return true;
}

}  // namespace msig
