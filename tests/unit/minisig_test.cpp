// minisign's formats: keys and signatures made by minisign 0.11 itself
// (fixtures below) are read, its signature is reproduced byte for byte,
// and verification tells each kind of wrong signature apart.
#include "tools/minisig.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace {

// `minisign -G -W`, and the public key it wrote.
const std::string kPlainKey =
    "untrusted comment: minisign encrypted secret key\n"
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAACOD0w+lndvMDk0tr1q+K"
    "6wDbF0IKral2AcQ1iA/i2TrqpDxegid3qmQPKq5vcaGbkH/+uDYNk33bQ+nfKq+6imvf+vCjvMgsAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
const std::string kPlainPub =
    "untrusted comment: minisign public key F37667E9C3F4E008\n"
    "RWQI4PTD6Wd282QPKq5vcaGbkH/+uDYNk33bQ+nfKq+6imvf+vCjvMgs\n";
// `minisign -G` with the passphrase "pw".
const std::string kSealedKey =
    "untrusted comment: minisign encrypted secret key\n"
    "RWRTY0IyvqsAbG2mky8JtIwfzGeY7r6C4pYYHV5DsQWFYc0IooUAAAACAAAAAAAAAEAAAAAAS0uxx6SiaRuNxgUmwa/s"
    "SVk+LN/tj7+A57+6Czlv+D8TRHRujyLUXZQOg1hHVWouNi/zfM7QOoptQegPXzwfecvGNja5eZKF45rxHtRwOHjKMr85"
    "4CejXbT8csONetH3tRelKxzP98o=\n";
const std::string kSealedPub =
    "untrusted comment: minisign public key AE49D379C932A6C7\n"
    "RWTHpjLJedNJrhnbsuk9cGB66YgrUX9JcBB1sTFmmdvXW5yx8bYXHxET\n";
// `minisign -S -s <plain key> -m f -t 'my trusted'` for f = "hello\n";
// then the same with -l (the legacy signature of the file itself).
const std::string kHello = "hello\n";
const std::string kSigBody =
    "RUQI4PTD6Wd287Mpn4/Ic41X06DGapJGlvUCjFSVVNwhhpuwoPNcV3ob0NXyTiebwdFknj4T3/ne5EWrFLSMHis+SiBRrR"
    "NrVgg=\n"
    "trusted comment: my trusted\n"
    "FAFTf0g+VZaH5CqXzMLfl5kCfxG1RS86FGZMFcbWNiDEvd+s6DRUZXE/aZ+iQ6RHQoezmohRLzDsHjIMf3h/Cw==\n";
const std::string kSig = "untrusted comment: signature from minisign secret key\n" + kSigBody;
const std::string kLegacySig =
    "untrusted comment: signature from minisign secret key\n"
    "RWQI4PTD6Wd28y4llWvqzTOWajJFYdacInxKZZlng/6EnBSH6KS/4aizT92bE9rugpsKJTF+U4b/gUBVY+vx8MK+xZ0ien"
    "Ep0Ak=\n"
    "trusted comment: my trusted\n"
    "B+WCN06naOWrjb5nAVY2gRD0qNo5YaNpg1VN4ylZIrjpPTtHjwPOD76JDMk5iOZGV0HMaQLZT7P6EBx9caMQDg==\n";

struct Hash {
  uint8_t h[msig::kHashBytes];
};

Hash hashOf(const std::string &data) {
  Hash out;
  crypto_generichash(out.h, sizeof out.h, reinterpret_cast<const uint8_t *>(data.data()),
                     data.size(), nullptr, 0);
  return out;
}

msig::PublicKey pub(const std::string &text) {
  msig::PublicKey k{};
  std::string why;
  EXPECT_TRUE(msig::parsePublicKey(text, &k, &why)) << why;
  return k;
}

class Minisig : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(msig::init()); }
};

TEST_F(Minisig, PublicKeysInBothForms) {
  msig::PublicKey file = pub(kPlainPub);
  EXPECT_EQ(msig::keyIdText(file.id), "F37667E9C3F4E008");
  // Shown without leading zeros, as minisign's key file comments are.
  const uint8_t low[msig::kKeyIdBytes] = {0x89, 0x33, 0x67, 0x0e, 0xa0, 0xf0, 0x8e, 0x0e};
  EXPECT_EQ(msig::keyIdText(low), "E8EF0A00E673389");
  const uint8_t zero[msig::kKeyIdBytes] = {};
  EXPECT_EQ(msig::keyIdText(zero), "0");
  // The one-line form (minisign -P), and the file with CRLF line ends.
  msig::PublicKey line = pub("RWQI4PTD6Wd282QPKq5vcaGbkH/+uDYNk33bQ+nfKq+6imvf+vCjvMgs");
  EXPECT_EQ(memcmp(&file, &line, sizeof file), 0);
  msig::PublicKey crlf = pub("untrusted comment: x\r\nRWQI4PTD6Wd282QPKq5vcaGbkH/+uDYNk33bQ+nfKq+6imvf+vCjvMgs\r\n");
  EXPECT_EQ(memcmp(&file, &crlf, sizeof file), 0);
  // As minisign reads the file: its first line is a comment whatever it
  // says, and what follows the key line is ignored.
  for (const std::string &text :
       {std::string("any comment\nRWQI4PTD6Wd282QPKq5vcaGbkH/+uDYNk33bQ+nfKq+6imvf+vCjvMgs\n"), kPlainPub + "more\n",
        std::string("a\0b\n", 4) + kPlainPub.substr(kPlainPub.find('\n') + 1),
        std::string(1022, 'c') + "\n" + kPlainPub.substr(kPlainPub.find('\n') + 1)}) {
    msig::PublicKey k = pub(text);
    EXPECT_EQ(memcmp(&file, &k, sizeof file), 0) << text;
  }

  struct Row {
    std::string text, why;
  } rows[] = {
      {"", "not a minisign public key (it is empty)"},
      {"untrusted comment: minisign public key F37667E9C3F4E008\n",
       "not a minisign public key (it ends after its comment line)"},
      // One character short, one too many, the algorithm "Ex", a secret key.
      {"RWQI4PTD6Wd282QPKq5vcaGbkH/+uDYNk33bQ+nfKq+6imvf+vCjvMg",
       "not a minisign public key (no base64 Ed25519 key line)"},
      {"RWQI4PTD6Wd282QPKq5vcaGbkH/+uDYNk33bQ+nfKq+6imvf+vCjvMgsAAAA",
       "not a minisign public key (no base64 Ed25519 key line)"},
      {"RXgI4PTD6Wd282QPKq5vcaGbkH/+uDYNk33bQ+nfKq+6imvf+vCjvMgs",
       "not a minisign public key (no base64 Ed25519 key line)"},
      {kPlainKey, "not a minisign public key (no base64 Ed25519 key line)"},
      {std::string(1023, 'c') + "\n" + kPlainPub.substr(kPlainPub.find('\n') + 1),
       "not a minisign public key (a comment line of more than 1022 bytes)"},
      {std::string(1022, 'c') + "\r\n" + kPlainPub.substr(kPlainPub.find('\n') + 1),
       "not a minisign public key (a comment line of more than 1022 bytes)"},

  };
  for (const Row &r : rows) {
    msig::PublicKey k;
    std::string why;
    EXPECT_FALSE(msig::parsePublicKey(r.text, &k, &why)) << r.text;
    EXPECT_EQ(why, r.why) << r.text;
  }
}

// The unencrypted key signs exactly as minisign did: Ed25519 is
// deterministic, so the signature lines are minisign's, byte for byte.
TEST_F(Minisig, SignsAsMinisignDoes) {
  msig::SecretKeyFile file;
  std::string why;
  ASSERT_TRUE(msig::parseSecretKey(kPlainKey, &file, &why)) << why;
  EXPECT_FALSE(file.encrypted);
  msig::SecretKey key;
  ASSERT_TRUE(msig::unlockSecretKey(file, "ignored", &key, &why)) << why;
  msig::PublicKey p = msig::publicOf(key), want = pub(kPlainPub);
  EXPECT_EQ(memcmp(&p, &want, sizeof p), 0);

  Hash h = hashOf(kHello);
  EXPECT_EQ(msig::sign(key, h.h, "my trusted"),
            "untrusted comment: signature from minisign secret key F37667E9C3F4E008\n" + kSigBody);
  // A comment that would not stay one line, or is too long, is not signed.
  EXPECT_EQ(msig::sign(key, h.h, "two\nlines"), "");
  EXPECT_EQ(msig::sign(key, h.h, "cr\r"), "");
  EXPECT_EQ(msig::sign(key, h.h, std::string(msig::kCommentMax + 1, 'c')), "");
  EXPECT_NE(msig::sign(key, h.h, std::string(msig::kCommentMax, 'c')), "");
}

// Each wrong signature, told apart: damage to the signature file, another
// key, another file, the legacy form.
TEST_F(Minisig, VerifyTellsWhy) {
  const msig::PublicKey key = pub(kPlainPub), other = pub(kSealedPub);
  const Hash hello = hashOf(kHello), world = hashOf("world\n");
  auto flipAt = [](std::string s, size_t at) {
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  const size_t sigLine = kSig.find('\n') + 1, trusted = kSig.find("my trusted"),
               global = kSig.rfind("FAFT");
  auto crlf = [](const std::string &s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  auto untrusted = [](size_t n) { return "untrusted comment: " + std::string(n, 'u') + "\n"; };
  using V = msig::Verdict;
  struct Row {
    const char *name;
    std::string text;
    const msig::PublicKey *key;
    const Hash *hash;
    V verdict;
    std::string why;
  } rows[] = {
      {"sound", kSig, &key, &hello, V::Ok, ""},
      {"untrusted comment changed", "untrusted comment: anything\n" + kSigBody, &key, &hello, V::Ok,
       ""},
      {"no final newline", kSig.substr(0, kSig.size() - 1), &key, &hello, V::Ok, ""},
      {"another file", kSig, &key, &world, V::OtherFile, ""},
      {"another key", kSig, &other, &hello, V::OtherKey, ""},
      // Base64 characters 14 on hold the signature bytes, past the key id.
      {"signature byte", flipAt(kSig, sigLine + 40), &key, &hello, V::Damaged,
       "its signature or trusted comment was altered, or the key's own id was"},
      {"trusted comment", flipAt(kSig, trusted + 3), &key, &hello, V::Damaged,
       "its signature or trusted comment was altered, or the key's own id was"},
      {"trusted comment extended",
       kSig.substr(0, trusted) + "my trusted!" + kSig.substr(trusted + 10), &key, &hello,
       V::Damaged, "its signature or trusted comment was altered, or the key's own id was"},
      {"global signature", flipAt(kSig, global + 20), &key, &hello, V::Damaged,
       "its signature or trusted comment was altered, or the key's own id was"},
      {"empty", "", &key, &hello, V::Damaged, "no untrusted comment line"},
      {"cut in the signature line", kSig.substr(0, sigLine + 30), &key, &hello, V::Damaged,
       "no base64 signature line of 74 bytes"},
      {"cut after the signature line", kSig.substr(0, trusted - 17), &key, &hello, V::Damaged,
       "no trusted comment line"},
      {"cut in the global signature", kSig.substr(0, global + 40), &key, &hello, V::Damaged,
       "no base64 global signature line of 64 bytes"},
      {"cut before the global signature", kSig.substr(0, global), &key, &hello, V::Damaged,
       "no base64 global signature line of 64 bytes"},
      // The lines as minisign reads them, so that both give one verdict.
      {"text after, ignored", kSig + "extra\n\0more", &key, &hello, V::Ok, ""},
      {"line ends CRLF", crlf(kSig), &key, &hello, V::Ok, ""},
      {"NUL ends the global signature", kSig.substr(0, kSig.size() - 1) + std::string("\0junk\n", 6),
       &key, &hello, V::Ok, ""},
      {"untrusted comment of 1022 bytes", untrusted(1022 - 19) + kSigBody, &key, &hello, V::Ok, ""},
      {"untrusted comment of 1023 bytes", untrusted(1023 - 19) + kSigBody, &key, &hello,
       V::Damaged, "an untrusted comment line of more than 1022 bytes, or one holding a NUL"},
      {"untrusted comment of 1022 bytes and a CR", crlf(untrusted(1022 - 19) + kSigBody), &key,
       &hello, V::Damaged, "an untrusted comment line of more than 1022 bytes, or one holding a NUL"},
      {"NUL in the untrusted comment", std::string("untrusted comment: a\0b\n", 23) + kSigBody, &key,
       &hello, V::Damaged, "an untrusted comment line of more than 1022 bytes, or one holding a NUL"},
      {"NUL in the trusted comment",
       kSig.substr(0, trusted + 10) + std::string("\0x", 2) + kSig.substr(trusted + 10), &key,
       &hello, V::Damaged, "a trusted comment line of more than 8190 bytes, or one holding a NUL"},
      {"trusted comment line of 8191 bytes",
       kSig.substr(0, trusted + 10) + std::string(8191 - 27, ' ') + kSig.substr(trusted + 10), &key,
       &hello, V::Damaged, "a trusted comment line of more than 8190 bytes, or one holding a NUL"},
      // minisign signs and shows the comment up to a CR: text after one is
      // not vouched for.
      {"trusted comment ends at a CR", kSig.substr(0, trusted + 10) + "\r, and more" +
       kSig.substr(trusted + 10), &key, &hello, V::Ok, ""},
      {"algorithm", kSig.substr(0, sigLine) + "RX" + kSig.substr(sigLine + 2), &key, &hello,
       V::Damaged, "a signature of an unknown algorithm"},
      {"legacy", kLegacySig, &key, &hello, V::Legacy, ""},
  };
  for (const Row &r : rows) {
    msig::Checked got;
    std::string why;
    EXPECT_EQ(msig::verify(r.text, *r.key, r.hash->h, &got, &why), r.verdict) << r.name;
    EXPECT_EQ(why, r.why) << r.name;
    if (r.verdict == V::Ok) {
      EXPECT_EQ(got.trusted, "my trusted") << r.name;
      EXPECT_EQ(msig::keyIdText(got.id), "F37667E9C3F4E008") << r.name;
    }
    if (r.verdict == V::OtherKey) {
      EXPECT_EQ(msig::keyIdText(got.id), "F37667E9C3F4E008");
    }
  }
  // The legacy signature is of the file's own bytes: checked on them.
  zvtest::TempDir dir;
  msig::Checked got;
  std::string why;
  ASSERT_EQ(msig::verify(kLegacySig, key, hello.h, &got, &why), V::Legacy);
  for (const auto &[data, valid] : {std::pair<std::string, bool>{kHello, true}, {"hello!\n", false}, {"", false}}) {
    zvtest::writeFile(dir / "f", data, 0644);
    int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    bool v = !valid;
    EXPECT_TRUE(msig::verifyLegacy(got, key, fd, &v));
    EXPECT_EQ(v, valid) << data;
    close(fd);
  }
}

// The passphrase unlocks minisign's encrypted key; a wrong one is named
// as such, and so is a damaged unencrypted key.
TEST_F(Minisig, SecretKeys) {
  msig::SecretKeyFile sealed;
  std::string why;
  ASSERT_TRUE(msig::parseSecretKey(kSealedKey, &sealed, &why)) << why;
  EXPECT_TRUE(sealed.encrypted);
  msig::SecretKey key;
  ASSERT_TRUE(msig::unlockSecretKey(sealed, "pw", &key, &why)) << why;
  msig::PublicKey p = msig::publicOf(key), want = pub(kSealedPub);
  EXPECT_EQ(memcmp(&p, &want, sizeof p), 0);
  EXPECT_FALSE(msig::unlockSecretKey(sealed, "pw\n", &key, &why));
  EXPECT_EQ(why, "wrong passphrase");

  struct Row {
    std::string text, why;
  } rows[] = {
      {"", "not a minisign secret key (a comment line, then a base64 line of 158 bytes)"},
      {kPlainPub, "not a minisign secret key (a comment line, then a base64 line of 158 bytes)"},
      {kPlainKey.substr(kPlainKey.find('\n') + 1),
       "not a minisign secret key (a comment line, then a base64 line of 158 bytes)"},
      // The kdf field "AA" changed to "QQ"; the algorithm "Ed" to "Fd".
      {"untrusted comment: x\nRWRBQUIy" + kPlainKey.substr(kPlainKey.find('\n') + 9),
       "a minisign secret key encrypted in a way mkinstaller does not know"},
      {"untrusted comment: x\nRmQAAEIy" + kPlainKey.substr(kPlainKey.find('\n') + 9),
       "not a minisign Ed25519 secret key"},
  };
  // The encrypted key with another cost for its derivation: refused when
  // it would take too long or too much memory, before any passphrase.
  auto withCost = [](uint64_t ops, uint64_t mem) {
    const size_t nl = kSealedKey.find('\n') + 1;
    uint8_t raw[158];
    size_t n = 0;
    EXPECT_EQ(sodium_base642bin(raw, sizeof raw, kSealedKey.data() + nl, kSealedKey.size() - nl - 1,
                                nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    for (int i = 0; i < 8; i++) {
      raw[38 + i] = static_cast<uint8_t>(ops >> (8 * i));
      raw[46 + i] = static_cast<uint8_t>(mem >> (8 * i));
    }
    char b64[sodium_base64_ENCODED_LEN(158, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
    return kSealedKey.substr(0, nl) + b64 + "\n";
  };
  const std::string tooCostly =
      "a secret key whose passphrase derivation asks for more than 2 GiB of memory or 2^28 "
      "operations (minisign's ask for 1 GiB and 2^25)";
  for (const Row &r : {Row{withCost(uint64_t{1} << 40, uint64_t{16} << 20), tooCostly},
                       Row{withCost((uint64_t{1} << 28) + 1, uint64_t{1} << 30), tooCostly},
                       Row{withCost(uint64_t{1} << 25, (uint64_t{2} << 30) + 1), tooCostly}}) {
    msig::SecretKeyFile f;
    EXPECT_FALSE(msig::parseSecretKey(r.text, &f, &why)) << r.text;
    EXPECT_EQ(why, r.why) << r.text;
  }
  // At the bounds it is tried: a cheap derivation, so a wrong passphrase.
  {
    msig::SecretKeyFile f;
    ASSERT_TRUE(msig::parseSecretKey(withCost(1, 1), &f, &why)) << why;
    EXPECT_FALSE(msig::unlockSecretKey(f, "pw", &key, &why));
    EXPECT_EQ(why, "wrong passphrase");
    ASSERT_TRUE(msig::parseSecretKey(withCost(uint64_t{1} << 28, uint64_t{2} << 30), &f, &why)) << why;
  }
  for (const Row &r : rows) {
    msig::SecretKeyFile f;
    EXPECT_FALSE(msig::parseSecretKey(r.text, &f, &why)) << r.text;
    EXPECT_EQ(why, r.why) << r.text;
  }

  // A byte of the secret seed changed: the key's halves no longer agree.
  std::string damaged = kPlainKey;
  size_t at = damaged.find('\n') + 1 + 100;
  damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
  msig::SecretKeyFile f;
  ASSERT_TRUE(msig::parseSecretKey(damaged, &f, &why)) << why;
  EXPECT_FALSE(msig::unlockSecretKey(f, "", &key, &why));
  EXPECT_EQ(why, "a damaged secret key (its halves differ)");
}

// BLAKE2b-512 over a file, across the reader's 1 MiB reads.
TEST_F(Minisig, HashFile) {
  zvtest::TempDir dir;
  struct Row {
    std::string data;
  } rows[] = {{""}, {"abc"}, {std::string((size_t{1} << 20) - 1, 'x')},
              {std::string(size_t{1} << 20, 'y')}, {std::string((size_t{3} << 20) + 5, 'z')}};
  for (const Row &r : rows) {
    zvtest::writeFile(dir / "f", r.data);
    int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Hash got;
    ASSERT_TRUE(msig::hashFile(fd, got.h));
    close(fd);
    Hash want = hashOf(r.data);
    EXPECT_EQ(memcmp(got.h, want.h, sizeof got.h), 0) << r.data.size();
  }
  // The published BLAKE2b-512 of "abc".
  Hash abc = hashOf("abc");
  char hex[2 * msig::kHashBytes + 1];
  sodium_bin2hex(hex, sizeof hex, abc.h, sizeof abc.h);
  EXPECT_STREQ(hex,
               "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc2"
               "52d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  EXPECT_FALSE(msig::hashFile(-1, abc.h));
  EXPECT_EQ(errno, EBADF);
}

// The hash of a file taken while it is written, in pieces of every size
// (the writer says how far it got after each), equals the hash of the
// finished file; a file shorter than said, or longer, is a failure.
TEST_F(Minisig, FileHasherTakesTheHashWhileTheFileIsWritten) {
  zvtest::TempDir dir;
  const std::vector<size_t> pieces = {0, 1, 4095, 65536, (size_t{1} << 20) + 3, 7, size_t{3} << 20};
  std::string all;
  for (size_t i = 0; i < pieces.size(); i++) all += std::string(pieces[i], static_cast<char>('a' + i));
  for (bool advance : {true, false}) {
    SCOPED_TRACE(advance ? "told after each piece" : "told only at the end");
    const std::string path = dir / (advance ? "told" : "untold");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Hash got;
    {
      msig::FileHasher h(fd);
      uint64_t at = 0;
      for (size_t i = 0; i < pieces.size(); i++) {
        ASSERT_EQ(write(fd, all.data() + at, pieces[i]), static_cast<ssize_t>(pieces[i]));
        at += pieces[i];
        if (advance) h.advance(at);
      }
      ASSERT_TRUE(h.finish(at, got.h));
    }
    Hash want = hashOf(all);
    EXPECT_EQ(memcmp(got.h, want.h, sizeof got.h), 0);
    close(fd);
  }
  int fd = open((dir / "told").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    msig::FileHasher h(fd);
    Hash got;
    EXPECT_FALSE(h.finish(all.size() + 1, got.h)) << "a file shorter than said";
  }
  {
    msig::FileHasher h(fd);
    Hash got;
    EXPECT_FALSE(h.finish(all.size() - 1, got.h)) << "bytes after the said end";
  }
  {
    // Given up on before the end: the thread stops and is joined.
    msig::FileHasher h(fd);
    h.advance(all.size());
  }
  close(fd);
}

TEST_F(Minisig, PassphraseFile) {
  zvtest::TempDir dir;
  struct Row {
    std::string data, want;
  } rows[] = {
      {"secret\n", "secret"},       {"secret", "secret"},
      {"secret\r\n", "secret"},     {"two words\nsecond line\n", "two words"},
      {"", ""},                     {"\n", ""},
      {" spaced \n", " spaced "},
  };
  for (const Row &r : rows) {
    zvtest::writeFile(dir / "p", r.data, 0600);
    std::string got, why;
    EXPECT_TRUE(msig::readPassphrase((dir / "p").c_str(), "k", &got, &why)) << why;
    EXPECT_EQ(got, r.want) << r.data;
  }
  zvtest::writeFile(dir / "p", std::string(65536, 'x') + "\n", 0600);
  std::string got, why;
  EXPECT_TRUE(msig::readPassphrase((dir / "p").c_str(), "k", &got, &why)) << why;
  EXPECT_EQ(got.size(), 65536u);
  // A first line too long to be a passphrase: /dev/zero, a file of data.
  zvtest::writeFile(dir / "p", std::string(65537, 'x') + "\n", 0600);
  for (const std::string &f : {dir / "p", std::string("/dev/zero")}) {
    EXPECT_FALSE(msig::readPassphrase(f.c_str(), "k", &got, &why)) << f;
    EXPECT_EQ(why, f + ": its first line is longer than 65536 bytes: not a passphrase");
    EXPECT_EQ(got, "");
  }
  EXPECT_FALSE(msig::readPassphrase((dir / "missing").c_str(), "k", &got, &why));
  EXPECT_EQ(why, dir / "missing" + ": No such file or directory");
}

}  // namespace
