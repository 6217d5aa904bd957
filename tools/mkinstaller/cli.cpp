// mkinstaller's command line: makes an installer from the installer stub,
// the unpacker and a product tree (pack.h), and lists, checks or unpacks
// installers it made (inspect.h). Every option is parsed here.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tools/mkinstaller/common.h"
#include "tools/mkinstaller/inspect.h"
#include "tools/mkinstaller/pack.h"
#include "tools/mkinstaller/sign.h"
#include "tools/outfile.h"
#include "tools/treestamp.h"

#ifndef ZV_VERSION
// A build that sets this must give a string literal, as main joins it to the literals beside it
// for --version.
#define ZV_VERSION "unknown"
#endif

namespace {

using mki::shownName;

// Ends in a newline because usageError prints its hint and main prints kHelp straight after it.
constexpr const char kUsage[] =
    "usage: mkinstaller [-H] [-L] [-1..-9] [-j N] [-q] [--stub FILE]\n"
    "                   [--kvap FILE] [--depfile FILE] [--stamp FILE]\n"
    "                   [--sign KEY [--passphrase-file FILE]] [--] TREE OUT\n"
    "       mkinstaller --sign KEY [--passphrase-file FILE] --resign INSTALLER\n"
    "       mkinstaller --list INSTALLER\n"
    "       mkinstaller --check [--key PUBKEY [--sig FILE]] INSTALLER\n"
    "       mkinstaller --extract INSTALLER DIR\n"
    "       mkinstaller --help | --version\n";

constexpr const char kHelp[] =
    "\n"
    "Makes OUT, an installer of the product tree TREE, from the installer stub and\n"
    "kvap this mkinstaller came with. TREE holds the product's executable zv at its\n"
    "top, regular files and directories, and optionally a link list \"symlinks\".\n"
    "\n"
    "Packing:\n"
    "  -H              carry a file's further names (hard links) as hard links,\n"
    "                  not as copies of the file\n"
    "  -L              carry the tree's symbolic links in its link list instead of\n"
    "                  refusing them\n"
    "  -1 .. -9        compression level (default -9)\n"
    "  -j N            compress with N threads, 1 to 256 (default: one a CPU, at\n"
    "                  most 16); the installer is the same whatever N\n"
    "  -q              no progress line and no summary line\n"
    "  --stub FILE     the installer stub to use instead of the one beside\n"
    "                  mkinstaller\n"
    "  --kvap FILE     the kvap to embed instead of the one beside mkinstaller\n"
    "  --depfile FILE  also write a make-style dependency file naming every input\n"
    "  --stamp FILE    pack only when the tree, the stub, kvap, this program or the\n"
    "                  options changed since the pack that wrote FILE\n"
    "  --sign KEY      sign OUT with the minisign secret key KEY into OUT.minisig\n"
    "  --passphrase-file FILE\n"
    "                  read KEY's passphrase from FILE's first line, not from the\n"
    "                  terminal\n"
    "  --              ends the options\n"
    "\n"
    "Inspecting:\n"
    "  --list INSTALLER         print the objects, every entry of the payload and\n"
    "                           the links the installer makes\n"
    "  --check INSTALLER        say whether the installer is whole and would install\n"
    "  --check --key PUBKEY [--sig FILE] INSTALLER\n"
    "                           verify INSTALLER.minisig (or FILE) first, with\n"
    "                           the minisign public key PUBKEY (a file or the\n"
    "                           key's one-line form)\n"
    "  --sign KEY --resign INSTALLER\n"
    "                           sign an installer that passes --check\n"
    "  --extract INSTALLER DIR  unpack the payload into DIR/zorvane, running\n"
    "                           nothing\n"
    "  --help, -h               print this help\n"
    "  --version                print the version\n"
    "\n"
    "See mkinstaller(1).\n";

// A command-line mistake: what was wrong, then the usage; status 1.
int usageError(const std::string &what) {
  // `what` is printed as it comes, so callers pass text the user typed through shownName first;
  // option names they have already matched need no escaping.
  fprintf(stderr, "mkinstaller: %s\n%sTry 'mkinstaller --help' for the options.\n", what.c_str(),
          kUsage);
  return 1;
}

// Leaves *out alone on failure. Zero is refused, so main can read a nonzero a.threads as "-j was
// given".
bool parseThreads(const char *s, unsigned *out) {
  char *end;
  // strtoul reports overflow only through errno and never clears it, so an older error would
  // otherwise refuse a good number.
  errno = 0;
  unsigned long v = strtoul(s, &end, 10);
  // The first character must be a digit because strtoul itself skips spaces and takes a sign: "+4"
  // would pass as 4. The same test refuses an empty string, and *end refuses a tail, as in "4x".
  if (errno || s[0] < '0' || s[0] > '9' || *end || v < 1 || v > 256) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

// Whether `s` is one of the packing options, for an option given after
// the operands.
bool isPackOption(const std::string &s) {
  // The two-character compare takes both "-j" and "-j8". It starts at position 0, so an empty or
  // one-letter operand simply does not match.
  return s == "-L" || s == "-H" || s == "-q" || (s.size() == 2 && s[1] >= '1' && s[1] <= '9' && s[0] == '-') ||
         s.compare(0, 2, "-j") == 0 || s == "--stub" || s == "--kvap" || s == "--depfile" ||
         s == "--sign" || s == "--passphrase-file" || s == "--resign" || s == "--stamp";
}

// --check --key PUBKEY [--sig FILE] INSTALLER: the signature first.
int checkSigned(const std::vector<std::string> &args) {
  // args[0] is --check, so the pairs start at 1 and may come in either order; a repeated option
  // keeps its last value. The loop leaves i at the first argument that is not part of a pair.
  std::string key, sig;
  size_t i = 1;
  for (; i < args.size() && (args[i] == "--key" || args[i] == "--sig"); i += 2) {
    if (i + 1 >= args.size()) return usageError(args[i] + " needs a " + (args[i] == "--key" ? "PUBKEY" : "FILE"));
    if (args[i + 1].empty()) return usageError(args[i] + ": an empty name");
    (args[i] == "--key" ? key : sig) = args[i + 1];
  }
  // Empty values were refused in the loop, so an empty key here means that only --sig was given.
  if (key.empty()) return usageError("--sig needs --key PUBKEY");
  if (i == args.size()) return usageError("--check takes an INSTALLER: none given");
  // For "--check --key K a b" there are 5 arguments and i is 3, so the message says 2.
  if (args.size() - i > 1)
    return usageError("--check takes one INSTALLER, not " + std::to_string(args.size() - i));
  if (args[i].empty()) return usageError("--check: an empty name");
  // sig may still be empty: checkInstaller then looks for the signature at the installer's path
  // plus ".minisig".
  return mki::checkInstaller(args[i], key, sig);
}

// One of the forms that take an installer: --list, --check, --extract.
int inspect(const std::vector<std::string> &args) {
  // The caller must have found one of the three forms in args[0]; the last return takes whatever
  // is left to be --extract.
  const std::string &form = args[0];
  if (form == "--check" && args.size() > 1 && (args[1] == "--key" || args[1] == "--sig"))
    return checkSigned(args);
  // Counts the form itself: --extract INSTALLER DIR makes 3, the other two make 2.
  const size_t want = form == "--extract" ? 3 : 2;
  // With --extract and one operand the size is 2, which is the one way to reach "DIR missing";
  // size 1 means nothing followed the form.
  if (args.size() < want)
    return usageError(form + (want == 3 ? " takes an INSTALLER and a DIR" : " takes an INSTALLER") +
                      ": " + (args.size() == 1 ? "none given" : "DIR missing"));
  if (args.size() > want)
    return usageError(form + " takes " + (want == 3 ? "two arguments" : "one argument") +
                      ", not " + std::to_string(args.size() - 1) + " (options come only with "
                                                                   "packing)");
  for (size_t i = 1; i < want; i++)
    if (args[i].empty()) return usageError(form + ": an empty name");
  if (form == "--list") return mki::listInstaller(args[1]);
  if (form == "--check") return mki::checkInstaller(args[1]);
  return mki::extractInstaller(args[1], args[2]);
}

// Ends a run that printed on standard output: a reader that left early
// (head) stops it quietly, as a listing does; any other failure is named.
int endStdout() {
  // Cleared so that the code read after the flush is not left over from an earlier call. ferror
  // also catches a write that failed before this flush; when no code comes with the failure, EIO
  // stands in.
  errno = 0;
  if (fflush(stdout) == 0 && !ferror(stdout)) return 0;
  const int e = errno;
  // The closed pipe shows up as an error code only because main ignores SIGPIPE; by default the
  // signal would end the process.
  if (e == EPIPE) return 0;
  return mki::fail(mki::sysText("standard output", e != 0 ? e : EIO));
}

}  // namespace

// Forms that stand alone are settled first, by args[0] only. After them come the packing options
// up to the first operand, then --resign with its single operand, then packing with two. The
// mistakes found in the arguments alone are reported before a key is loaded, so nobody types a
// passphrase for a command that is then refused.
int main(int ac, char **av) {
  // Nothing is run: a reader that stops early only closes a pipe.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(av + 1, av + ac);
  if (!args.empty() && args[0] == "--version") {
    if (args.size() != 1) return usageError("--version takes no argument");
    fputs("mkinstaller " ZV_VERSION "\n", stdout);
    return endStdout();
  }
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    fputs(kUsage, stdout);
    fputs(kHelp, stdout);
    return endStdout();
  }
  if (!args.empty() && (args[0] == "--list" || args[0] == "--check" || args[0] == "--extract"))
    return inspect(args);

  mki::PackArgs a;
  std::string stampFile;  // --stamp: pack only when the tree or the inputs changed
  size_t i = 0;
  bool dashdash = false, resign = false;
  for (; i < args.size(); i++) {
    // Still names the option after a value has moved i on, since it refers to the element and args
    // is not changed.
    const std::string &s = args[i];
    auto value = [&](std::string *to) {
      // Takes the next argument whatever it looks like: "--stub -q" names a stub "-q". With
      // nothing left, i stays where it is.
      if (i + 1 >= args.size()) return false;
      *to = args[++i];
      return true;
    };
    // The break skips the loop's own increment, so i is moved past "--" by hand.
    if (s == "--") {
      i++;
      dashdash = true;
      break;
    }
    // A lone "-" or an empty string counts as an operand and ends the options.
    if (s.size() < 2 || s[0] != '-') break;
    if (s == "-L") {
      a.carryLinks = true;
    } else if (s == "-H") {
      a.hardLinks = true;
    } else if (s == "-q") {
      a.quiet = true;
    } else if (s.size() == 2 && s[1] >= '1' && s[1] <= '9') {
      a.level = s[1] - '0';
    } else if (s.compare(0, 2, "-j") == 0) {
      // "-j8" carries its number, "-j 8" takes the next argument. A final bare "-j" leaves v
      // empty, which parseThreads refuses.
      std::string v = s.substr(2);
      if (v.empty() && i + 1 < args.size()) v = args[++i];
      if (!parseThreads(v.c_str(), &a.threads))
        return usageError("-j takes a number of threads from 1 to 256, not \"" + shownName(v) + "\"");
    } else if (s == "--resign") {
      resign = true;
    } else if (s == "--stub" || s == "--kvap" || s == "--depfile" || s == "--sign" ||
               s == "--passphrase-file" || s == "--stamp") {
      // The last branch is the fallback: an option added to the condition above but not here would
      // be stored as the passphrase file.
      std::string *to = s == "--stub" ? &a.stub : s == "--kvap" ? &a.kvap
                        : s == "--depfile" ? &a.depfile : s == "--sign" ? &a.sign
                        : s == "--stamp" ? &stampFile : &a.passphraseFile;
      if (!value(to)) return usageError(s + " needs a FILE");
      // An empty string means "not given" in the tests further down, so an empty name must not get
      // through as a value.
      if (to->empty()) return usageError(s + " needs a FILE, not an empty name");
    } else if (s == "--list" || s == "--check" || s == "--extract" || s == "--version" ||
               s == "--help") {
      return usageError(s + " comes alone, without the packing options");
    } else {
      // Values are taken only as separate arguments, so "--stub=FILE" ends here too.
      return usageError("unknown option " + shownName(s));
    }
  }
  // Cannot wrap: i is never moved beyond args.size().
  const size_t operands = args.size() - i;
  if (!a.passphraseFile.empty() && a.sign.empty())
    return usageError("--passphrase-file needs --sign KEY");
  // The key is unlocked before anything is read or written.
  msig::SecretKey key;
  std::string keyErr;
  if (resign) {
    // Options are recognised by fields that differ from their defaults, so a new packing option
    // needs its own test here.
    if (a.sign.empty() || operands != 1 || a.carryLinks || a.hardLinks || a.quiet || a.level != 9 ||
        a.threads || !a.stub.empty() || !a.kvap.empty() || !a.depfile.empty() || !stampFile.empty() || dashdash)
      return usageError("--resign takes --sign KEY, --passphrase-file FILE and one INSTALLER");
    if (!mki::loadSecretKey(a.sign, a.passphraseFile, &key, &keyErr)) return mki::fail(keyErr);
    zv::OutFile::removeOnSignals();
    return mki::resignInstaller(args[i], key);
  }
  // An option among the operands was meant as an option: say so rather
  // than take it for a name.
  for (size_t k = i; k < args.size() && !dashdash; k++)
    if (isPackOption(args[k]))
      return usageError(shownName(args[k]) + " after the operands: options come before TREE and OUT");
  if (operands == 0) return usageError("TREE and OUT missing: name the product tree and the installer to write");
  if (operands == 1)
    return usageError("only one operand (" + shownName(args[i]) +
                      "): name the product tree, then the installer file to write");
  if (operands > 2)
    return usageError(std::to_string(operands) + " operands: packing takes two, TREE and OUT");
  a.tree = args[i];
  a.out = args[i + 1];
  // Tested before the loop below strips trailing slashes: "dir//" becomes "dir", while "/" keeps
  // its only one.
  if (a.tree.empty() || a.out.empty()) return usageError("TREE and OUT must not be empty");
  while (a.tree.size() > 1 && a.tree.back() == '/') a.tree.pop_back();
  if (!a.sign.empty()) {
    if (!mki::loadSecretKey(a.sign, a.passphraseFile, &key, &keyErr)) return mki::fail(keyErr);
    // Only a pointer is handed over; key is a local of main and outlives the pack.
    a.key = &key;
  }

  // A signal that ends the run removes the temporary outputs first.
  zv::OutFile::removeOnSignals();
  if (!stampFile.empty()) {
    // Comes before the comparisons and the inputs list, which both read a.stub and a.kvap.
    mki::locateCompanions(a);
    // The stamp is written over its name: never over what the pack
    // writes or reads.
    const std::string sig = a.out + ".minisig";
    // Holds pointers, not copies, to the names to compare; those that are empty are skipped in the
    // loop.
    const std::pair<const std::string *, const char *> others[] = {
        {&a.out, "the installer to write"},   {&a.stub, "the stub or the kvap packed from"},
        {&a.kvap, "the stub or the kvap packed from"}, {&a.depfile, "the depfile"},
        {&a.sign, "the signing key"},          {&sig, "the installer's signature"}};
    for (const auto &[other, what] : others)
      if (!other->empty() && mki::isSameFile(stampFile, *other))
        return usageError("--stamp " + shownName(stampFile) + " is " + what +
                          ": name a stamp file of its own");
    // On Linux this link leads to the running program, whatever path it was started by.
    if (mki::isSameFile(stampFile, "/proc/self/exe"))
      return usageError("--stamp " + shownName(stampFile) + " is this mkinstaller: name a stamp file of its own");
    // When signing, the key is an input (another key signs another way)
    // and the signature beside OUT an output.
    std::vector<std::string> inputs{"/proc/self/exe", a.stub, a.kvap}, outs{a.out};
    if (!a.sign.empty()) {
      inputs.push_back(a.sign);
      outs.push_back(a.out + ".minisig");
    }
    // args goes in whole so that changed options also call for a new pack. The lambda refers to a,
    // and through it to key, both alive until main returns.
    return zv::packUnlessCurrent(stampFile, a.tree, outs, inputs, args,
                                 a.quiet, [&] { return mki::pack(a); });
  }
  return mki::pack(a);
}
