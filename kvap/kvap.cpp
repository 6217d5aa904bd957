// kvap: recreates the files and links of a kvap archive read on standard
// input under the working directory, verifying every entry's checksum;
// -p lists and verifies without making anything.
//
// This module is the command line: options, the environment, the usage
// path. The reading loop is in reader.cpp, the stream in stream.cpp, and
// everything that touches the file system in target_disk.cpp.
#define ZV_MODULE "../kvap"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "kvap/kvap.h"
#include "kvap/stream.h"
#include "utils/getopt.h"
#include "utils/lines.h"
#include "utils/which.h"

struct kvap_opts *opts;

namespace {

constexpr char kOptString[] = "a;A;b;BefHiKlmopP;qr";

// What kvap says of itself when the product's help cannot be run.
constexpr char kSynopsis[] =
    "usage: kvap -i|-o|-p [-mqefrBKHl] [-Pprefix] [-aname] [-Afile] [-bN] [-] < archive\n"
    "options: a;A;b;BefHiKlmopP;qr\n"
    "  -i        extract the archive under the working directory\n"
    "  -p        list and verify the archive; nothing is created\n"
    "  -o        pack: not done by this program (exits 0)\n"
    "  -m        the archive carries permission modes; apply them\n"
    "  -q        no line per entry (errors are always shown)\n"
    "  -e        also print each link entry's path on standard output\n"
    "  -f        remove what is in the way of a link, then make it\n"
    "  -r        progress form: link lines end with a carriage return\n"
    "  -Pprefix  print prefix before each listed path\n"
    "  -B        key-tuple entries (not supported)\n"
    "  -K        allowed only with -o\n"
    "  -H        accepted; not used\n"
    "  -aname    allowed only with -o\n"
    "  -Afile    allowed only with -o\n"
    "  -bN       accepted; not used\n"
    "  -l        accepted; not used\n";

// The product's help command owns the usage text; kvap shows its own
// synopsis when that command is not there or could not run.
void usage() {
  char *zv = which("zv");
  if (zv != nullptr) {
    free(zv);
    fflush(nullptr);
    int st = system("zv help -s kvap");
    // It ran when it exited, whatever it said; not when the shell could
    // not start it (126, 127) or a signal ended it (the shell reports that
    // as 128 and the signal's number).
    if (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) < 126) return;
  }
  fputs(kSynopsis, stderr);
}

// The signals whose default is to end the process (but SIGKILL and
// SIGSTOP's kind, which cannot be caught, and SIGPIPE and SIGXFSZ, which
// are ignored) end the run through the failed-entry path: the handler
// only asks the reader to stop, the entry in progress is removed, and kvap
// then ends by the signal itself. A signal the caller ignores (nohup, a
// background job) stays ignored.
constexpr int kStopSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1,
                                SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};

void askStop(int sig) { kvap::stopSignal = sig; }

// Frees the options' lists when a run ends, however it ends.
struct OptsOwner {
  kvap_opts o{};
  ~OptsOwner() {
    freeLines(o.more, free);
    opts = nullptr;
  }
};

}  // namespace

int kvap_main(int ac, char **av) noexcept {
  OptsOwner owner;
  kvap_opts *o = &owner.o;
  opts = o;
  o->newline = '\n';
  o->recurse = 1;
  o->prefix = "";
  getoptReset();

  bool bad = false;
  int c;
  while (!bad && (c = mygetopt(ac, av, kOptString)) != -1) {
    switch (c) {
      case 'i':
      case 'o':
      case 'p':
        if (o->mode != KVAP_MODE_NONE) bad = true;
        o->mode = c == 'i' ? KVAP_MODE_EXTRACT : c == 'o' ? KVAP_MODE_PACK : KVAP_MODE_LIST;
        break;
      case 'm': o->doModes = 1; break;
      case 'q': o->quiet = 1; break;
      case 'e': o->echo = 1; break;
      case 'f': o->force = 1; break;
      case 'r': o->newline = '\r'; break;
      case 'P': o->prefix = myoptarg; break;
      case 'B': o->bp_tuple = 1; break;
      case 'K': o->key2path = 1; break;
      case 'H': o->hardlinks = 1; break;
      case 'a': o->more = addLine(o->more, strdup(myoptarg)); break;
      case 'A': o->more = file2Lines(o->more, myoptarg); break;
      case 'b': o->todo = 0; break;
      case 'l': o->recurse = 0; break;
      default: bad = true; break;
    }
  }
  if (bad) {
    usage();
    return 1;
  }
  if (getenv("ZV_NO_KVAP_PREFIX") != nullptr) o->prefix = "";
  if (getenv("_ZV_VIA_REMOTE") != nullptr && !o->bp_tuple && !o->key2path) {
    fputs("Remote is limited to keys.\n", stderr);
    return 1;
  }
  o->allowBadCrc = getenv("_ZV_ALLOW_BAD_CRC") != nullptr;
  if (myoptind < ac && strcmp(av[myoptind], "-") == 0) myoptind++;
  if (myoptind < ac || ((nLines(o->more) > 0 || o->key2path) && o->mode != KVAP_MODE_PACK) ||
      o->mode == KVAP_MODE_NONE) {
    usage();
    return 1;
  }
  if (o->mode == KVAP_MODE_PACK) return kvap_out();

  // A closed standard error or output, or the file size limit, must fail
  // the write and so the entry, which then removes what it made: a death
  // by SIGPIPE or SIGXFSZ would leave an unverified or partial file.
  struct sigaction ignore {}, oldPipe {}, oldFsz {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  bool pipeSet = sigaction(SIGPIPE, &ignore, &oldPipe) == 0;
  bool fszSet = sigaction(SIGXFSZ, &ignore, &oldFsz) == 0;
  struct sigaction stop {}, oldStop[std::size(kStopSignals)] {};
  bool stopSet[std::size(kStopSignals)] = {};
  stop.sa_handler = askStop;
  sigemptyset(&stop.sa_mask);
  kvap::stopSignal = 0;
  // No SA_RESTART: a read that waits for the archive is interrupted.
  for (size_t i = 0; i < std::size(kStopSignals); i++)
    stopSet[i] = sigaction(kStopSignals[i], nullptr, &oldStop[i]) == 0 && oldStop[i].sa_handler != SIG_IGN &&
                 sigaction(kStopSignals[i], &stop, nullptr) == 0;
  int status = kvap_in(o, 0, o->mode == KVAP_MODE_EXTRACT);
  if (pipeSet) sigaction(SIGPIPE, &oldPipe, nullptr);
  if (fszSet) sigaction(SIGXFSZ, &oldFsz, nullptr);
  for (size_t i = 0; i < std::size(kStopSignals); i++)
    if (stopSet[i]) sigaction(kStopSignals[i], &oldStop[i], nullptr);
  if (int sig = kvap::stopSignal; sig != 0) {
    kvap::stopSignal = 0;
    // Ended by the signal, as the caller asked; the status a shell
    // would show where it cannot be raised.
    fflush(nullptr);
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    return 128 + sig;
  }
  return status;
}
