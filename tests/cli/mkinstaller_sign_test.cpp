// Signed installers from the command line, with minisign (Debian's
// package) as the other side: what mkinstaller signs verifies with
// `minisign -V`, what minisign signs verifies with `mkinstaller --check
// --key`, and every kind of wrong signature is refused by both. Keys are
// made by `minisign -G`; the tests that need minisign skip without it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/image.h"
#include "tests/support/image.h"
#include "tests/support/support.h"

extern char **environ;

namespace fs = std::filesystem;
using zvtest::readFile;
using zvtest::mk;
using zvtest::RunOptions;
using zvtest::RunResult;
using zvtest::TempDir;
using zvtest::writeFile;

namespace {

const std::string kUsage = zvtest::kMkinstallerUsage;

std::string which(const std::string &name) {
  for (const char *d : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    std::string p = std::string(d) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

void smallTree(const std::string &root, const std::string &tag) {
  fs::create_directories(root + "/lib");
  writeFile(root + "/zv", "#!/bin/sh\nexit 0\n", 0755);
  writeFile(root + "/lib/data", "data of " + tag + "\n", 0644);
}

std::set<std::string> names(const std::string &dir) {
  std::set<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t currentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// The second line of minisign's public key file is the key's one-line form.
std::string oneLine(const std::string &pubFile) {
  std::string t = readFile(pubFile);
  size_t nl = t.find('\n');
  return t.substr(nl + 1, t.find('\n', nl + 1) - nl - 1);
}

// The key id minisign names in the public key's comment.
std::string keyId(const std::string &pubFile) {
  std::string t = readFile(pubFile);
  t.resize(t.find('\n'));
  return t.substr(t.rfind(' ') + 1);
}

// Runs `argv` in a session of its own whose controlling terminal (and
// descriptors 0-2) is a new pseudo-terminal; once `prompt` has been
// shown, types `answer`. Returns everything shown on the terminal, the
// wait status in *status, and the terminal's modes at the end in *modes.
std::string runOnTerminal(const std::vector<std::string> &argv, const std::string &prompt,
                          const std::string &answer, int *status, termios *modes) {
  *status = -1;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
    if (master >= 0) close(master);
    return "";
  }
  const std::string slave = ptsname(master);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // A session leader's first terminal opened becomes its controlling one.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&fa, 0, slave.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&fa, 0, 1);
  posix_spawn_file_actions_adddup2(&fa, 0, 2);
  std::vector<char *> av;
  for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, av[0], &fa, &attr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << strerror(rc);
    close(master);
    return "";
  }
  std::string shown;
  bool typed = false;
  // The key's derivation (1 GiB, seconds alone) and the pack say nothing
  // for a while; on a loaded machine much longer: four minutes of silence
  // at most.
  for (int waited = 0; waited < 2400;) {
    pollfd p{master, POLLIN, 0};
    int n = poll(&p, 1, 100);
    if (n == 0) {
      waited++;
      continue;
    }
    char buf[4096];
    ssize_t got = read(master, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EIO: the last holder of the terminal closed it
    shown.append(buf, static_cast<size_t>(got));
    if (!typed && shown.find(prompt) != std::string::npos) {
      typed = true;
      EXPECT_EQ(write(master, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    }
  }
  // The terminal closes as the program ends, a moment before it can be
  // waited for: a minute more for that. A program still running then has
  // lost what was typed: it fails the test rather than hanging it.
  pid_t ended = waitpid(pid, status, WNOHANG);
  for (int i = 0; ended == 0 && i < 6000; i++) {
    usleep(10000);
    ended = waitpid(pid, status, WNOHANG);
  }
  if (ended == 0) {
    ADD_FAILURE() << argv[0] << " still runs long after the terminal input; killed";
    kill(pid, SIGKILL);
    ended = waitpid(pid, status, 0);
  }
  if (ended != pid) ADD_FAILURE() << "waitpid: " << strerror(errno);
  if (tcgetattr(master, modes) != 0) ADD_FAILURE() << "tcgetattr: " << strerror(errno);
  close(master);
  return shown;
}

class MkinstallerSign : public ::testing::Test {
 protected:
  void SetUp() override {
    minisign_ = which("minisign");
    if (minisign_.empty())
      GTEST_SKIP() << "minisign is not installed (Debian package minisign): the signatures "
                      "cannot be checked against it";
    tree_ = tmp_ / "tree";
    smallTree(tree_, "a");
    makePlainKey("k");
    makePlainKey("o");
    inst_ = tmp_ / "inst";
    RunResult r = mk({"-q", "--sign", tmp_ / "k.key", tree_, inst_});
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    ASSERT_EQ(r.err, "");
  }

  void makePlainKey(const std::string &name) {
    RunResult r = zvtest::run(
        {minisign_, "-G", "-W", "-p", tmp_ / (name + ".pub"), "-s", tmp_ / (name + ".key")});
    ASSERT_EQ(r.exitCode(), 0) << r.err;
  }

  // minisign -V of `file` against `pub`, the signature `sig` (default:
  // beside it).
  RunResult minisignVerify(const std::string &file, const std::string &pub,
                           const std::string &sig = "") {
    std::vector<std::string> argv{minisign_, "-V", "-m", file, "-p", pub};
    if (!sig.empty()) argv.insert(argv.end(), {"-x", sig});
    return zvtest::run(argv);
  }

  // The one line of a check that holds.
  std::string okLine(const std::string &inst, const std::string &pub) {
    RunResult plain = mk({"--check", inst});
    EXPECT_EQ(plain.exitCode(), 0) << plain.err;
    const zv_image_record rec = zvtest::readRecord(inst);
    std::string name = inst.substr(inst.rfind('/') + 1);
    return plain.err.substr(0, plain.err.size() - 1) + ", signed by key " + keyId(pub) +
           " (file:" + name + " version:" ZV_VERSION " payload:" +
           std::to_string(rec.kvapball.length) + ")\n";
  }

  TempDir tmp_;
  std::string minisign_, tree_, inst_;
};

TEST_F(MkinstallerSign, SignedInstallerVerifiesWithBoth) {
  const std::string pub = tmp_ / "k.pub", sig = inst_ + ".minisig";
  const zv_image_record rec = zvtest::readRecord(inst_);
  const std::string trusted =
      "file:inst\tversion:" ZV_VERSION "\tpayload:" + std::to_string(rec.kvapball.length);
  RunResult v = minisignVerify(inst_, pub);
  EXPECT_EQ(v.exitCode(), 0) << v.err;
  EXPECT_EQ(v.out, "Signature and comment signature verified\nTrusted comment: " + trusted + "\n");
  const std::string text = readFile(sig);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "untrusted comment: signature from minisign secret key " + keyId(pub));
  EXPECT_NE(text.find("\ntrusted comment: " + trusted + "\n"), std::string::npos) << text;
  EXPECT_EQ(fs::status(sig).permissions() & fs::perms::all,
            static_cast<fs::perms>(0666 & ~currentUmask()));
  // Nothing else beside it: the temporary files are gone.
  EXPECT_EQ(names(tmp_.path()),
            (std::set<std::string>{"inst", "inst.minisig", "k.key", "k.pub", "o.key", "o.pub",
                                   "tree"}));

  const std::string ok = okLine(inst_, pub);
  for (const std::string &key : {pub, oneLine(pub)}) {
    RunResult r = mk({"--check", "--key", key, inst_});
    EXPECT_EQ(r.exitCode(), 0) << key;
    EXPECT_EQ(r.err, ok) << key;
  }
  // --sig names a signature kept elsewhere.
  fs::copy_file(sig, tmp_ / "elsewhere.sig");
  RunResult r = mk({"--check", "--key", pub, "--sig", tmp_ / "elsewhere.sig", inst_});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.err, ok);
}

// minisign's own signature of an installer verifies with --check --key,
// and so does its legacy one (-l, of the file itself), as with minisign.
TEST_F(MkinstallerSign, MinisignsSignatureVerifies) {
  const std::string pub = tmp_ / "k.pub";
  RunResult s = zvtest::run({minisign_, "-S", "-s", tmp_ / "k.key", "-m", inst_, "-x",
                             tmp_ / "m.sig", "-t", "from minisign"});
  ASSERT_EQ(s.exitCode(), 0) << s.err;
  RunResult plain = mk({"--check", inst_});
  RunResult r = mk({"--check", "--key", pub, "--sig", tmp_ / "m.sig", inst_});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.err, plain.err.substr(0, plain.err.size() - 1) + ", signed by key " + keyId(pub) +
                       " (from minisign)\n");

  s = zvtest::run({minisign_, "-S", "-l", "-s", tmp_ / "k.key", "-m", inst_, "-x",
                   tmp_ / "l.sig", "-t", "timestamp:legacy"});
  ASSERT_EQ(s.exitCode(), 0) << s.err;
  EXPECT_EQ(minisignVerify(inst_, pub, tmp_ / "l.sig").exitCode(), 0);
  r = mk({"--check", "--key", pub, "--sig", tmp_ / "l.sig", inst_});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.err, plain.err.substr(0, plain.err.size() - 1) + ", signed by key " + keyId(pub) +
                       " (timestamp:legacy)\n");
  // Of the installer's own bytes: one changed, refused by both.
  std::string image = readFile(inst_);
  image[image.size() / 2] ^= 1;
  writeFile(tmp_ / "changed", image, 0755);
  EXPECT_NE(minisignVerify(tmp_ / "changed", pub, tmp_ / "l.sig").exitCode(), 0);
  r = mk({"--check", "--key", pub, "--sig", tmp_ / "l.sig", tmp_ / "changed"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "mkinstaller: " + tmp_ / "changed" + ": not verified: " + tmp_ / "l.sig" +
                       " is the signature of another file (by key " + keyId(pub) +
                       "): fetch the installer and its signature again\n");
}

// One table, each row refused by minisign and by --check --key: the
// installer changed by one byte anywhere, the signature or its trusted
// comment changed, another installer's signature, another key, a cut
// signature file, none at all.
TEST_F(MkinstallerSign, WrongSignaturesRefusedByBoth) {
  const std::string image = readFile(inst_), sigText = readFile(inst_ + ".minisig");
  const zv_image_record rec = zvtest::readRecord(inst_);
  const size_t recordAt = zvtest::recordOffset(image);
  ASSERT_NE(recordAt, std::string::npos);
  // Another installer, signed by the same key.
  smallTree(tmp_ / "tree-b", "b");
  ASSERT_EQ(mk({"-q", "--sign", tmp_ / "k.key", tmp_ / "tree-b", tmp_ / "inst-b"}).exitCode(), 0);
  const std::string otherSig = readFile(tmp_ / "inst-b.minisig");
  const std::string id = keyId(tmp_ / "k.pub");

  auto flip = [](std::string s, size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  // Another base64 character, so the line still decodes.
  auto flipB64 = [](std::string s, size_t at) {
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  const size_t sigLine = sigText.find('\n') + 1, trusted = sigText.find("\ntrusted comment: ") + 18,
               global = sigText.rfind('\n', sigText.size() - 2) + 1;
  const std::string anotherFile = " is the signature of another file (by key " + id +
                                  "): fetch the installer and its signature again";
  const std::string altered =
      " is damaged (its signature or trusted comment was altered, or the key's own id was): "
      "fetch it again";
  struct Row {
    const char *what;
    std::string image, sig;  // the installer's and its signature's bytes
    bool noSig;              // no signature file at all
    const char *pub;
    std::string why;         // after "<inst>: not verified: <sig>"
  } rows[] = {
      {"first byte", flip(image, 0), sigText, false, "k.pub", anotherFile},
      {"record", flip(image, recordAt + 20), sigText, false, "k.pub", anotherFile},
      {"unpacker", flip(image, rec.kvap.offset + 100), sigText, false, "k.pub", anotherFile},
      {"payload", flip(image, rec.kvapball.offset + rec.kvapball.size / 2), sigText, false,
       "k.pub", anotherFile},
      {"last byte", flip(image, image.size() - 1), sigText, false, "k.pub", anotherFile},
      {"one byte more", image + "x", sigText, false, "k.pub", anotherFile},
      {"signature", image, flipB64(sigText, sigLine + 40), false, "k.pub", altered},
      {"trusted comment", image, flip(sigText, trusted + 2), false, "k.pub", altered},
      {"global signature", image, flipB64(sigText, global + 30), false, "k.pub", altered},
      {"another installer's signature", image, otherSig, false, "k.pub", anotherFile},
      {"another key", image, sigText, false, "o.pub",
       " is signed by another key (" + id + ", not " + keyId(tmp_ / "o.pub") + ")"},
      {"cut in the signature line", image, sigText.substr(0, sigLine + 50), false, "k.pub",
       " is damaged (no base64 signature line of 74 bytes): fetch it again"},
      {"cut before the trusted comment", image, sigText.substr(0, trusted - 17), false, "k.pub",
       " is damaged (no trusted comment line): fetch it again"},
      {"cut in the global signature", image, sigText.substr(0, global + 40), false, "k.pub",
       " is damaged (no base64 global signature line of 64 bytes): fetch it again"},
      {"empty", image, "", false, "k.pub", " is damaged (no untrusted comment line): fetch it again"},
      {"none", image, "", true, "k.pub", ""},
  };
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const std::string dir = tmp_ / ("row" + std::to_string(n++));
    fs::create_directory(dir);
    const std::string inst = dir + "/inst", sig = inst + ".minisig", pub = tmp_ / r.pub;
    writeFile(inst, r.image, 0755);
    if (!r.noSig) writeFile(sig, r.sig);

    RunResult v = minisignVerify(inst, pub);
    EXPECT_TRUE(v.exited());
    EXPECT_NE(v.exitCode(), 0) << v.out;
    EXPECT_EQ(v.out.find("Signature and comment signature verified"), std::string::npos);

    RunResult c = mk({"--check", "--key", pub, inst});
    EXPECT_EQ(c.exitCode(), 1);
    EXPECT_EQ(c.err, "mkinstaller: " + inst + ": not verified: " +
                         (r.noSig ? "no signature (" + sig + ": No such file or directory)"
                                  : sig + r.why) +
                         "\n");
  }
}

// A signature file's lines read as minisign reads them: each row is
// accepted by both tools or refused by both (line ends, what follows the
// fourth line, NULs, comment lines too long for minisign's buffers).
TEST_F(MkinstallerSign, SignatureLinesReadAsMinisignReadsThem) {
  const std::string sigText = readFile(inst_ + ".minisig"), pub = tmp_ / "k.pub";
  const size_t nl1 = sigText.find('\n'), trustedEnd = sigText.find('\n', sigText.find("\ntrusted comment: ") + 1);
  std::string crlf;
  for (char c : sigText) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string body = sigText.substr(nl1 + 1);
  auto untrusted = [&](size_t len, const std::string &end) {
    return "untrusted comment: " + std::string(len - 19, 'u') + end + body;
  };
  struct Row {
    const char *what;
    std::string sig;
    bool verified;
  } rows[] = {
      {"CRLF line ends", crlf, true},
      {"lines after the fourth", sigText + "more\nand more\n", true},
      {"70000 bytes after the fourth line", sigText + std::string(70000, 'x'), true},
      {"a NUL ending the global signature", sigText.substr(0, sigText.size() - 1) + std::string("\0x\n", 3), true},
      {"text after a CR in the trusted comment",
       sigText.substr(0, trustedEnd) + "\r and more" + sigText.substr(trustedEnd), true},
      {"an untrusted comment line of 1022 bytes", untrusted(1022, "\n"), true},
      {"an untrusted comment line of 1023 bytes", untrusted(1023, "\n"), false},
      {"an untrusted comment line of 1022 bytes and a CR", untrusted(1022, "\r\n"), false},
      {"a NUL in the untrusted comment", sigText.substr(0, nl1) + std::string("\0", 1) + sigText.substr(nl1), false},
      {"a NUL in the trusted comment", sigText.substr(0, trustedEnd) + std::string("\0", 1) + sigText.substr(trustedEnd), false},
      {"a trusted comment line of 8191 bytes",
       sigText.substr(0, trustedEnd) + std::string(8191 - (trustedEnd - sigText.find("\ntrusted comment: ") - 1), ' ') +
           sigText.substr(trustedEnd),
       false},
  };
  const std::string plain = okLine(inst_, pub);
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    const std::string sig = tmp_ / "row.sig";
    writeFile(sig, r.sig);
    RunResult v = minisignVerify(inst_, pub, sig);
    EXPECT_EQ(v.exitCode() == 0, r.verified) << v.out << v.err;
    RunResult c = mk({"--check", "--key", pub, "--sig", sig, inst_});
    EXPECT_EQ(c.exitCode() == 0, r.verified) << c.err;
    if (r.verified) EXPECT_EQ(c.err, plain);
    else EXPECT_NE(c.err.find(": not verified: " + sig + " is damaged ("), std::string::npos) << c.err;
  }
}

// An encrypted key from minisign -G: its passphrase from a file or typed
// on the terminal without echo; a wrong one, or none to be had, refused
// before anything is written.
TEST_F(MkinstallerSign, EncryptedKeys) {
  const std::string key = tmp_ / "e.key", pub = tmp_ / "e.pub";
  RunOptions in;
  in.stdinData = "sesame\nsesame\n";
  RunResult g = zvtest::run({minisign_, "-G", "-p", pub, "-s", key}, in);
  ASSERT_EQ(g.exitCode(), 0) << g.err;
  writeFile(tmp_ / "pass", "sesame\n", 0600);
  writeFile(tmp_ / "wrong", "Sesame\n", 0600);

  const std::string out = tmp_ / "sealed";
  RunResult r = mk({"-q", "--sign", key, "--passphrase-file", tmp_ / "pass", tree_, out});
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(minisignVerify(out, pub).exitCode(), 0);
  RunResult c = mk({"--check", "--key", pub, out});
  EXPECT_EQ(c.exitCode(), 0);
  EXPECT_EQ(c.err, okLine(out, pub));

  // A wrong passphrase: nothing written, for packing or re-signing.
  const std::set<std::string> before = names(tmp_.path());
  const std::string sigBefore = readFile(out + ".minisig");
  r = mk({"-q", "--sign", key, "--passphrase-file", tmp_ / "wrong", tree_, tmp_ / "never"});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "mkinstaller: " + key + ": wrong passphrase; nothing was written\n");
  r = mk({"--sign", key, "--passphrase-file", tmp_ / "wrong", "--resign", out});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "mkinstaller: " + key + ": wrong passphrase; nothing was written\n");
  EXPECT_EQ(names(tmp_.path()), before);
  EXPECT_EQ(readFile(out + ".minisig"), sigBefore);

  // No passphrase file and no terminal to ask on (a session of its own).
  const std::string setsid = which("setsid");
  if (!setsid.empty()) {
    r = zvtest::run({setsid, "-w", zvtest::mkinstaller(), "--sign", key, tree_, tmp_ / "never"});
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.err, "mkinstaller: no terminal to ask for the passphrase of " + key +
                         " (No such device or address): give it with --passphrase-file FILE\n");
    EXPECT_EQ(names(tmp_.path()), before);
  }

  // Typed on the terminal: asked for once, not echoed.
  int status;
  termios modes{};
  const std::string prompt = "Passphrase for " + key + ": ";
  std::string shown = runOnTerminal(
      {zvtest::mkinstaller(), "-q", "--sign", key, tree_, tmp_ / "typed"}, prompt, "sesame\n",
      &status, &modes);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << shown;
  EXPECT_EQ(shown, prompt + "\r\n");
  EXPECT_NE(modes.c_lflag & ECHO, 0u);
  EXPECT_EQ(minisignVerify(tmp_ / "typed", pub).exitCode(), 0);

  // Interrupted while it asks (^C): the echo is back before SIGINT ends
  // the run, and nothing was written.
  // The ^C comes as soon as the prompt shows, often before the program
  // waits for input: a few runs, so a signal lost in between is seen.
  const std::set<std::string> typed = names(tmp_.path());
  for (int run = 0; run < 5; run++) {
    SCOPED_TRACE(run);
    shown = runOnTerminal({zvtest::mkinstaller(), "-q", "--sign", key, tree_, tmp_ / "never"},
                          prompt, "\x03", &status, &modes);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << " " << shown;
    EXPECT_NE(modes.c_lflag & ECHO, 0u);
    EXPECT_EQ(names(tmp_.path()), typed);
  }
  if (setsid.empty()) GTEST_SKIP() << "setsid is not installed: the run without a terminal was not tried";
}

// The same key and inputs give the same installer and signature, packed
// twice or signed again by --resign.
TEST_F(MkinstallerSign, SigningIsReproducible) {
  const std::string key = tmp_ / "k.key";
  for (const char *d : {"one", "two", "three"}) fs::create_directory(tmp_ / d);
  ASSERT_EQ(mk({"-q", "--sign", key, tree_, tmp_ / "one/inst"}).exitCode(), 0);
  ASSERT_EQ(mk({"-q", "-j", "1", "--sign", key, tree_, tmp_ / "two/inst"}).exitCode(), 0);
  EXPECT_EQ(readFile(tmp_ / "one/inst"), readFile(tmp_ / "two/inst"));
  EXPECT_EQ(readFile(tmp_ / "one/inst.minisig"), readFile(tmp_ / "two/inst.minisig"));
  fs::copy_file(tmp_ / "one/inst", tmp_ / "three/inst");
  RunResult r = mk({"--sign", key, "--resign", tmp_ / "three/inst"});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(readFile(tmp_ / "three/inst.minisig"), readFile(tmp_ / "one/inst.minisig"));
}

// Whatever the level and the threads, and however large the tree (a
// payload of several MiB is hashed by the signing thread while the pack
// still writes it), minisign verifies what --sign wrote, and the threads
// change neither the installer nor its signature.
TEST_F(MkinstallerSign, EveryPackVerifies) {
  const std::string key = tmp_ / "k.key", pub = tmp_ / "k.pub", large = tmp_ / "large";
  smallTree(large, "large");
  {
    std::mt19937_64 gen(3);
    std::string noise(size_t{6} << 20, '\0');
    for (size_t i = 0; i < noise.size(); i += 8) {
      const uint64_t v = gen();
      memcpy(&noise[i], &v, 8);
    }
    writeFile(large + "/lib/noise", noise);
    std::string text;
    for (int i = 0; text.size() < (size_t{4} << 20); i++) text += "line " + std::to_string(i) + " of the text\n";
    writeFile(large + "/lib/text", text);
  }
  struct Row {
    std::string tree, level, threads;
  } rows[] = {{tree_, "-1", "1"}, {tree_, "-9", "16"}, {large, "-1", "1"},
              {large, "-1", "16"}, {large, "-9", "1"}, {large, "-9", "16"}};
  std::map<std::string, std::string> first;  // tree and level: where its first pack is
  int n = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.tree + " " + row.level + " -j " + row.threads);
    const std::string out = tmp_ / ("p" + std::to_string(n++)) + "/inst";
    fs::create_directories(fs::path(out).parent_path());
    RunResult r = mk({"-q", row.level, "-j", row.threads, "--sign", key, row.tree, out});
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    RunResult v = minisignVerify(out, pub);
    EXPECT_EQ(v.exitCode(), 0) << v.err;
    RunResult c = mk({"--check", "--key", pub, out});
    EXPECT_EQ(c.exitCode(), 0) << c.err;
    auto [at, fresh] = first.emplace(row.tree + row.level, out);
    if (!fresh) {
      EXPECT_EQ(readFile(out), readFile(at->second));
      EXPECT_EQ(readFile(out + ".minisig"), readFile(at->second + ".minisig"));
    }
  }
}

// With --stamp, the signature is an output and the key an input: the
// signature removed, or another key at the key's name, signs again.
TEST_F(MkinstallerSign, StampedSigning) {
  const std::string key = tmp_ / "k.key", sig = inst_ + ".minisig";
  auto stamped = [&] { return mk({"-q", "--sign", key, "--stamp", tmp_ / "stamp", tree_, inst_}); };
  ASSERT_EQ(stamped().exitCode(), 0);
  struct stat before {};
  ASSERT_EQ(stat(inst_.c_str(), &before), 0);
  ASSERT_EQ(stamped().exitCode(), 0);
  struct stat same {};
  ASSERT_EQ(stat(inst_.c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, before.st_ino);
  fs::remove(sig);
  RunResult r = stamped();
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  ASSERT_TRUE(fs::exists(sig));
  EXPECT_EQ(minisignVerify(inst_, tmp_ / "k.pub").exitCode(), 0);
  fs::copy_file(tmp_ / "o.key", key, fs::copy_options::overwrite_existing);
  r = stamped();
  ASSERT_EQ(r.exitCode(), 0) << r.err;
  EXPECT_EQ(minisignVerify(inst_, tmp_ / "o.pub").exitCode(), 0);
}

// --resign signs what passes --check and nothing else; a signature of
// another key beside the installer is replaced.
TEST_F(MkinstallerSign, Resign) {
  const std::string plain = tmp_ / "plain";
  ASSERT_EQ(mk({"-q", tree_, plain}).exitCode(), 0);
  RunResult check = mk({"--check", plain});
  RunResult r = mk({"--sign", tmp_ / "o.key", "--resign", plain});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.err, check.err);
  EXPECT_EQ(minisignVerify(plain, tmp_ / "o.pub").exitCode(), 0);
  r = mk({"--sign", tmp_ / "k.key", "--resign", plain});
  EXPECT_EQ(r.exitCode(), 0);
  EXPECT_EQ(minisignVerify(plain, tmp_ / "k.pub").exitCode(), 0);
  EXPECT_NE(minisignVerify(plain, tmp_ / "o.pub").exitCode(), 0);

  // A damaged installer is refused as --check refuses it, and not signed.
  const zv_image_record rec = zvtest::readRecord(plain);
  std::string image = readFile(plain);
  image[rec.kvapball.offset + rec.kvapball.size / 2] ^= 0x20;
  const std::string bad = tmp_ / "bad";
  writeFile(bad, image, 0755);
  RunResult badCheck = mk({"--check", bad});
  ASSERT_EQ(badCheck.exitCode(), 1);
  r = mk({"--sign", tmp_ / "k.key", "--resign", bad});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, badCheck.err);
  EXPECT_FALSE(fs::exists(bad + ".minisig"));

  // As when packing, a signature's place that holds no regular file is
  // refused before anything is checked or written: a FIFO, a directory.
  const std::string sig = plain + ".minisig";
  fs::remove(sig);
  ASSERT_EQ(mkfifo(sig.c_str(), 0644), 0) << strerror(errno);
  r = mk({"--sign", tmp_ / "k.key", "--resign", plain});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "mkinstaller: " + sig + " is not a regular file: mkinstaller replaces only regular files\n");
  EXPECT_TRUE(fs::is_fifo(sig));
  fs::remove(sig);
  fs::create_directory(sig);
  r = mk({"--sign", tmp_ / "k.key", "--resign", plain});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "mkinstaller: " + sig + " is not a regular file: mkinstaller replaces only regular files\n");
  EXPECT_TRUE(fs::is_directory(sig));
}

// A new signed OUT replaces the old pair; a pack that fails leaves it
// whole; a signature name that cannot be replaced is refused first.
TEST_F(MkinstallerSign, OldPairReplacedOnlyByANewOne) {
  const std::string key = tmp_ / "k.key", pub = tmp_ / "k.pub";
  smallTree(tmp_ / "tree-b", "b");
  ASSERT_EQ(mk({"-q", "--sign", key, tmp_ / "tree-b", inst_}).exitCode(), 0);
  EXPECT_EQ(minisignVerify(inst_, pub).exitCode(), 0);
  const std::string image = readFile(inst_), sig = readFile(inst_ + ".minisig");

  fs::remove(tmp_ / "tree-b/zv");
  RunResult r = mk({"-q", "--sign", key, tmp_ / "tree-b", inst_});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(readFile(inst_), image);
  EXPECT_EQ(readFile(inst_ + ".minisig"), sig);

  const std::string out = tmp_ / "out";
  fs::create_directory(out + ".minisig");
  r = mk({"-q", "--sign", key, tree_, out});
  EXPECT_EQ(r.exitCode(), 1);
  EXPECT_EQ(r.err, "mkinstaller: " + out +
                       ".minisig is not a regular file: mkinstaller replaces only regular files\n");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(MkinstallerSign, UsageErrorsAndUnusableKeys) {
  const std::string key = tmp_ / "k.key", pub = tmp_ / "k.pub", fifo = tmp_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << strerror(errno);
  struct Row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"--check", "--sig", inst_ + ".minisig", inst_}, "mkinstaller: --sig needs --key PUBKEY\n" + kUsage},
      {{"--check", "--key", pub}, "mkinstaller: --check takes an INSTALLER: none given\n" + kUsage},
      {{"--check", "--key"}, "mkinstaller: --key needs a PUBKEY\n" + kUsage},
      {{"--check", "--key", "", inst_}, "mkinstaller: --key: an empty name\n" + kUsage},
      {{"--check", "--key", pub, inst_, inst_},
       "mkinstaller: --check takes one INSTALLER, not 2\n" + kUsage},
      {{"--passphrase-file", tmp_ / "p", tree_, tmp_ / "x"},
       "mkinstaller: --passphrase-file needs --sign KEY\n" + kUsage},
      {{"--resign", inst_},
       "mkinstaller: --resign takes --sign KEY, --passphrase-file FILE and one INSTALLER\n" + kUsage},
      {{"--sign", key, "--resign", tree_, inst_},
       "mkinstaller: --resign takes --sign KEY, --passphrase-file FILE and one INSTALLER\n" + kUsage},
      {{"--sign", key, "-H", "--resign", inst_},
       "mkinstaller: --resign takes --sign KEY, --passphrase-file FILE and one INSTALLER\n" + kUsage},
      {{"--sign", key, "-L", "--resign", inst_},
       "mkinstaller: --resign takes --sign KEY, --passphrase-file FILE and one INSTALLER\n" + kUsage},
      {{"--sign", "", tree_, tmp_ / "x"},
       "mkinstaller: --sign needs a FILE, not an empty name\n" + kUsage},
      {{tree_, tmp_ / "x", "--sign", key},
       "mkinstaller: --sign after the operands: options come before TREE and OUT\n" + kUsage},
      // A public key where the secret one goes, a missing key, and the
      // other way round.
      {{"--sign", pub, tree_, tmp_ / "x"},
       "mkinstaller: " + pub +
           ": not a minisign secret key (a comment line, then a base64 line of 158 bytes)\n"},
      {{"--sign", tmp_ / "none.key", tree_, tmp_ / "x"},
       "mkinstaller: " + tmp_ / "none.key" + ": No such file or directory\n"},
      {{"--check", "--key", key, inst_},
       "mkinstaller: " + key + ": not a minisign public key (no base64 Ed25519 key line)\n"},
      {{"--check", "--key", tmp_ / "none.pub", inst_},
       "mkinstaller: " + tmp_ / "none.pub" + ": No such file or directory\n"},
      // An installer that is not a regular file, refused before it is
      // hashed (a device never ends), as --check alone refuses it.
      {{"--check", "--key", pub, "--sig", inst_ + ".minisig", "/dev/zero"},
       "mkinstaller: /dev/zero: not a regular file\n"},
      {{"--check", "--key", pub, "--sig", inst_ + ".minisig", fifo},
       "mkinstaller: " + fifo + ": not a regular file\n"},
      {{"--check", "--key", pub, "--sig", inst_ + ".minisig", tree_},
       "mkinstaller: " + tree_ + ": not a regular file\n"},
  };
  const std::set<std::string> before = names(tmp_.path());
  for (const Row &r : rows) {
    std::string shown;
    for (const std::string &a : r.args) shown += a + " ";
    RunResult res = mk(r.args);
    EXPECT_EQ(res.exitCode(), 1) << shown;
    EXPECT_EQ(res.err, r.err) << shown;
  }
  EXPECT_EQ(names(tmp_.path()), before);
}

}  // namespace
