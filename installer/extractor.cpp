// The self-extracting installer: unpacks the unpacker and the product tree
// it carries into a private temporary directory, hands over to the
// product's own "zv" command for the installation, then cleans up and exits
// with that command's status.
//
// The temporary directory has one owner: the descriptor opened right after
// it was made and checked. Everything after that goes through it: the
// objects are written with openat, the unpacker runs with it as working
// directory, and kvap and zv are started through /proc/self/fd/<n>, a
// descriptor every child inherits, a name that leads to that very
// directory whatever is renamed meanwhile. The
// clean-up empties it through the descriptor, too.
#define ZV_MODULE "extractor"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "installer/extractor.h"
#include "installer/linklist.h"
#include "installer/objects.h"
#include "utils/concat_path.h"
#include "utils/fullname.h"
#include "utils/internal/clock.h"
#include "utils/internal/io.h"
#include "utils/internal/progress.h"
#include "utils/internal/unique_fd.h"
#include "utils/lines.h"
#include "utils/putenvf.h"
#include "utils/rmtree.h"
#include "utils/spawn.h"
#include "utils/system.h"
#include "utils/utils.h"
#include "utils/which.h"

namespace {

using zv::writeAll;

constexpr size_t kPathMax = 1024;
// Decompression streams through one buffer of this size, with zlib reading
// the compressed copy in pieces of kGzBuffer (measured: see the README's
// figures; 8 KiB pieces cost a sixth of a 2,000-file install in system
// calls alone).
constexpr size_t kGzChunk = 65536;
constexpr unsigned kGzBuffer = 1u << 17;
constexpr const char *kDefaultDest = "/usr/libexec/zorvane";
constexpr const char *kTmpPrefix = "zvsetup";
constexpr int kRmtreeAttempts = 10;
constexpr uint64_t kTreeBlock = 4096;

using PathBuf = std::array<char, kPathMax>;

// The signal that asked the installer to stop, 0 while none did. Set by the
// handler, read at the points where the run can stop cleanly.
volatile sig_atomic_t g_caught = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The temporary directory's descriptor that children inherit: children
// close 3 to 99, so it sits above.
constexpr int kInheritedFd = 100;

const char *signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

[[noreturn]] void die(int site, const char *what) {
  my_perror("extractor", site, what);
  exit(1);
}

[[noreturn]] void outOfMemory() {
  fputs("installer: out of memory\n", stderr);
  exit(1);
}

// snprintf into a fixed buffer; a result that does not fit is refused,
// never cut short.
template <typename... Args>
bool format(PathBuf &buf, const char *fmt, Args... args) {
  int n = snprintf(buf.data(), buf.size(), fmt, args...);
  return n >= 0 && static_cast<size_t>(n) < buf.size();
}

[[noreturn]] void tooLong(const char *what) {
  fprintf(stderr, "installer: %s is longer than %zu bytes\n", what, kPathMax - 1);
  exit(1);
}

// Sizes in messages: KiB, rounded up for what is needed and down for what
// is free, so a refusal never shows two equal figures.
unsigned long long kib(uint64_t bytes, bool up) {
  return static_cast<unsigned long long>(up ? (bytes + 1023) / 1024 : bytes / 1024);
}

// --- The run's state ---

struct Step {
  const char *name;
  double seconds;
};

enum Mode { kGraphical, kInstall, kUpgrade };

// What the command line asked for, decided before anything is made.
struct Plan {
  Mode mode = kGraphical;
  char *installed = nullptr;  // the installation on PATH, absolute, or null
  char *dest = nullptr;       // batch modes
  bool links = false;
  PathBuf handover{};         // the hand-over command line
};

// Everything one run of the installer made and holds, for every step and
// for the removal at its end.
struct InstallerState {
  unsigned pid = 0;
  zv::UniqueFd start;  // the starting directory
  PathBuf base{};      // TMPDIR as checked, symbolic links resolved
  zv::UniqueFd baseFd;
  PathBuf name{};      // zvsetup<pid>
  PathBuf tmpdir{};    // its path, for messages and the first line
  zv::UniqueFd tmp;    // the temporary directory: every step goes through it
  struct stat tmpSt{};
  PathBuf via{};       // /proc/self/fd/<inherited>: the directory, for us and our children
  zv::UniqueFd inherited;  // its descriptor that children keep (not close-on-exec)
  pid_t kvap = 0;      // the unpacker while it runs
  int feed = -1;       // the write end of its input while the payload is decompressed
  bool unpackerStopped = false;  // it stopped reading before the end: it has ended
  int kvapErr = -1;    // what it writes to standard error, held until it is known
                       // whether the payload itself was damaged
  bool save = false;   // ZV_SAVE_INSTALL
  zv::ProgressLine progress{"Unpacking"};  // on a terminal
  double mark = 0;
  std::array<Step, 8> steps{};
  size_t nSteps = 0;
};

// Closes the timing of the step that just ended.
void timed(InstallerState &run, const char *name) {
  double t = zv::now();
  if (run.nSteps < run.steps.size()) run.steps[run.nSteps++] = {name, t - run.mark};
  run.mark = t;
}

// --- Removing the temporary directory ---

// Whether the name zvsetup<pid> still is the directory the run owns.
bool nameIsOurs(const InstallerState &run) {
  struct stat st;
  return fstatat(run.baseFd.get(), run.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_dev == run.tmpSt.st_dev && st.st_ino == run.tmpSt.st_ino;
}

// Empties the directory through its descriptor and removes its name, up to
// kRmtreeAttempts times. A name that no longer leads to it (someone moved
// it) is left alone: the directory, emptied, is named where it is now.
void removeTemp(InstallerState &run) {
  for (int attempt = 1; attempt <= kRmtreeAttempts; attempt++) {
    (void)rmtree_below(run.tmp.get(), run.tmpdir.data());
    if (!nameIsOurs(run)) {
      PathBuf link, where{};
      if (format(link, "/proc/self/fd/%d", run.tmp.get())) {
        ssize_t n = readlink(link.data(), where.data(), where.size() - 1);
        where[n > 0 ? static_cast<size_t>(n) : 0] = 0;
      }
      fprintf(stderr,
              "installer: %s was moved while the installer ran; its contents are removed, "
              "the empty directory is left%s%s\n",
              run.tmpdir.data(), where[0] ? " at " : "", where.data());
      return;
    }
    if (unlinkat(run.baseFd.get(), run.name.data(), AT_REMOVEDIR) == 0) return;
    my_perror("extractor", 521, run.tmpdir.data());
    if (attempt < kRmtreeAttempts) sleep(static_cast<unsigned>(attempt));
  }
}

// Bytes the tree below `fd` takes on disk; closes `fd`.
uint64_t diskUsage(int fd) {
  DIR *d = fdopendir(fd);
  if (!d) {
    close(fd);
    return 0;
  }
  uint64_t total = 0;
  while (dirent *e = readdir(d)) {
    const char *n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    struct stat st;
    if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    total += static_cast<uint64_t>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) total += diskUsage(sub);
    }
  }
  closedir(d);
  return total;
}

// A failure before the hand-over: the directory stays for inspection, as
// the run found it, and the last line says where and how big it is.
// Ends the unpacker's run early: its input is closed and it is killed,
// so that it writes nothing more and prints nothing about a stream the
// installer has given up on.
void stopUnpacker(InstallerState &run) {
  int saved = errno;
  // Killed before its input ends, or it would report the cut. SIGKILL:
  // between its fork and its exec the child still has this process's
  // handlers, which would take any other signal for themselves.
  if (run.kvap > 0) {
    (void)kill(run.kvap, SIGKILL);
    while (waitpid(run.kvap, nullptr, 0) < 0 && errno == EINTR) {
    }
    run.kvap = 0;
  }
  if (run.feed >= 0) close(run.feed);
  run.feed = -1;
  // What it said is about a stream the installer has given up on.
  if (run.kvapErr >= 0) close(run.kvapErr);
  run.kvapErr = -1;
  errno = saved;
}

// Passes on what the unpacker wrote to standard error.
void showUnpackerMessages(InstallerState &run) {
  if (run.kvapErr < 0) return;
  std::array<char, 4096> buf;
  off_t at = 0;
  ssize_t n;
  while ((n = pread(run.kvapErr, buf.data(), buf.size(), at)) > 0) {
    (void)!write(2, buf.data(), static_cast<size_t>(n));
    at += n;
  }
  close(run.kvapErr);
  run.kvapErr = -1;
}

[[noreturn]] void leaveForInspection(InstallerState &run) {
  stopUnpacker(run);
  run.progress.interrupt();
  int fd = openat(run.tmp.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  uint64_t used = fd >= 0 ? diskUsage(fd) : 0;
  fprintf(stderr, "installer: %s is left for inspection (%llu KiB); remove it when done.\n",
          run.tmpdir.data(), kib(used, true));
  exit(1);
}

// A signal before the hand-over: stop the unpacker, remove the directory
// (unless ZV_SAVE_INSTALL) and end as the signal asked.
[[noreturn]] void stopOnSignal(InstallerState &run) {
  int sig = g_caught;
  run.progress.interrupt();
  fprintf(stderr, "installer: interrupted by %s, %s %s\n", signalName(sig),
          run.save ? "keeping" : "removing", run.tmpdir.data());
  stopUnpacker(run);
  if (run.start) (void)fchdir(run.start.get());
  if (!run.save) removeTemp(run);
  exit(128 + sig);
}

void checkSignal(InstallerState &run) {
  if (g_caught) stopOnSignal(run);
}

void onSignal(int sig) {
  if (!g_caught) g_caught = sig;
}

// Catches the stop signals (those not ignored when the installer started:
// a run under nohup keeps ignoring SIGHUP). Before the hand-over a signal
// interrupts a wait, so the run stops at once; while zv runs the installer
// waits on (SA_RESTART) and cleans up after it.
void catchSignals(bool restart) {
  for (int sig : kStopSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = restart ? SA_RESTART : 0;
    (void)sigaction(sig, &sa, nullptr);
  }
}

// --- Choosing the plan ---

// Quotes one argument so that the command runner's splitter reads it back
// as exactly one unchanged word. shellquote leaves a text with no special
// character alone, which would lose an empty argument and let a backquote
// reach the splitter, which refuses it; both are wrapped in double quotes
// here (such a text holds no '"' or '\', so nothing needs escaping).
char *quoteArg(const char *s) {
  char *q = shellquote(s);
  if (!q) outOfMemory();
  if (q[0] == '"' || (q[0] && !strchr(q, '`'))) return q;
  free(q);
  size_t n = strlen(s);
  q = static_cast<char *>(malloc(n + 3));
  if (!q) outOfMemory();
  q[0] = '"';
  memcpy(q + 1, s, n);
  q[n + 1] = '"';
  q[n + 2] = 0;
  return q;
}

// Reads the first line of a command's output; 0 if it printed nothing.
int readFirstLine(const char *cmd, PathBuf &line) {
  FILE *f = safe_popen(cmd, "r");
  if (!f) return 0;
  bool got = fgets(line.data(), static_cast<int>(line.size()), f) != nullptr;
  safe_pclose(f);
  if (!got) return 0;
  chomp(line.data());
  return 1;
}

// The outcome of a hand-over command: its exit code when it exited, else 1.
int outcome(int status) {
  if (status == -1 || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}

void usage(const char *prog) {
  fprintf(stderr, "usage: %s [-u || <directory>]\n", prog);
  fprintf(stderr,
          "Installs Zorvane on the system.\n\n"
          "With no arguments this installer will unpack itself in a temp\n"
          "directory and then start a graphical installer to walk through the\n"
          "installation.\n\n"
          "If a directory is provided on the command line then a default\n"
          "installation is written to that directory.\n\n"
          "The -u option is for batch upgrades.  The existing Zorvane is\n"
          "found on your PATH and then this version is installed over the top\n"
          "of it.  If no existing version of Zorvane can be found, then a\n"
          "new installation is written to %s\n\n"
          "Normally symlinks are created in /usr/bin for 'zv' and common SCCS\n"
          "tools.  If the user doesn't have permissions to write in /usr/bin\n"
          "or ZV_NOLINKS is set then this step will be skipped.\n\n"
          "If DISPLAY is not set in the environment, then the destination must\n"
          "be set on the command line.\n",
          kDefaultDest);
}

void noInstallation() {
  fputs("You requested an automatic upgrade, but you don't seem to have\n"
        "Zorvane installed on your machine. Make sure that the directory\n"
        "where you installed Zorvane is in your PATH environment variable\n"
        "and that you can run 'zv version'\n\n"
        "If you need help, contact Zorvane support at support@zorvane.example\n"
        "and include the output of 'zv version' from the machine, if any.\n",
        stderr);
}

// The installation that the "zv" on PATH reports, canonical, or null.
// `bin` gets the line "zv bin" printed and `printed` whether it printed
// one at all (an empty line is a line).
// Only an absolute line counts: "zv pwd" would make an empty or relative
// one absolute against the working directory, and "-rf" is no directory.
char *findInstalled(PathBuf &bin, bool &printed) {
  bin[0] = 0;
  printed = false;
  char *zv = which("zv");
  if (!zv) return nullptr;
  free(zv);
  if (!readFirstLine("zv bin", bin)) {
    bin[0] = 0;
    return nullptr;
  }
  printed = true;
  if (bin[0] != '/') return nullptr;
  // The directory reaches "zv pwd" as one word whatever it contains.
  char *q = quoteArg(bin.data());
  PathBuf cmd;
  bool fits = format(cmd, "zv pwd %s", q);
  free(q);
  if (!fits) return nullptr;
  PathBuf canon;
  if (!readFirstLine(cmd.data(), canon)) return nullptr;
  return strdup(canon.data());
}

// Reads the command line into a plan. Every refusal comes here, before
// anything is made: a usage error, an upgrade with nothing (or nothing
// usable) to upgrade, a command line that cannot be formed.
Plan choosePlan(int ac, char **av) {
  Plan plan;
  // Before anything in the environment or the working directory changes.
  PathBuf bin;
  bool printed;
  char *found = findInstalled(bin, printed);
  const char *arg1 = ac > 1 ? av[1] : nullptr;
  if (arg1 && (strcmp(arg1, "-u") == 0 || strcmp(arg1, "--upgrade") == 0)) {
    if (!found && printed && bin[0] != '/') {
      fprintf(stderr,
              "installer: the installation found on PATH reports its directory as \"%s\", "
              "which is not an absolute path; nothing is upgraded.\n",
              bin.data());
      exit(1);
    }
    if (!found) {
      noInstallation();
      exit(1);
    }
    // It becomes zv install's last argument: "-rf" or a relative name
    // would be read as something else than the installation.
    if (found[0] != '/') {
      fprintf(stderr,
              "installer: the installation found on PATH reports its directory as \"%s\", "
              "which is not an absolute path; nothing is upgraded.\n",
              found);
      exit(1);
    }
    plan.mode = kUpgrade;
    plan.dest = strdup(found);
  } else if (arg1 && !arg1[0]) {
    // An unset variable in a script's `installer "$DEST"`: refusing beats
    // installing into the working directory.
    fputs("installer: the destination directory is an empty argument\n", stderr);
    usage(av[0]);
    exit(1);
  } else if (arg1 && arg1[0] != '-') {
    plan.mode = kInstall;
    // full_name's buffer is overwritten by its next call: keep a copy. It
    // gives "" for a name it cannot make absolute within its buffer.
    const char *abs = full_name(arg1);
    if (!abs[0]) tooLong("the destination");
    plan.dest = strdup(abs);
    plan.links = getenv("ZV_NOLINKS") == nullptr;
  } else if (arg1 && !getenv("DISPLAY")) {
    usage(av[0]);
    exit(1);
  }
  if (plan.mode != kGraphical && !plan.dest) outOfMemory();
  // Only an absolute directory is a place to carry the configuration from.
  if (found && found[0] == '/') {
    plan.installed = found;
  } else {
    free(found);
  }

  // The hand-over command is formed now, so that a line that cannot be
  // formed is refused before anything is unpacked. Every argument is
  // quoted: a blank, a quote, a "|" or a ">" in it must not split it or
  // turn into a redirection.
  if (plan.mode == kGraphical) {
    size_t len = strlen("zv installtool");
    memcpy(plan.handover.data(), "zv installtool", len + 1);
    for (int i = 1; i < ac; i++) {
      char *q = quoteArg(av[i]);
      size_t qn = strlen(q);
      if (len + 1 + qn >= plan.handover.size()) tooLong("the installtool command line");
      plan.handover[len++] = ' ';
      memcpy(plan.handover.data() + len, q, qn + 1);
      len += qn;
      free(q);
    }
  } else {
    char *q = quoteArg(plan.dest);
    bool fits = format(plan.handover, "zv install %s %s %s", plan.links ? "-S" : "",
                       plan.mode == kUpgrade ? "-u" : "", q);
    free(q);
    if (!fits) tooLong("the install command line");
  }
  return plan;
}

// --- Making and entering the temporary directory ---

// Why a directory on the way to the temporary directory would let someone
// else swap what the installer writes there, or null when it would not:
// the rule trusted tools use for their key and socket directories.
const char *untrusted(const struct stat &st, PathBuf &why) {
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    (void)format(why, "it belongs to user %u, neither you nor root", static_cast<unsigned>(st.st_uid));
    return why.data();
  }
  if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX))
    return "group or others may write to it and it has no sticky bit";
  return nullptr;
}

// Resolves TMPDIR (or /tmp) and checks it and every directory above it,
// walking down from the root without following links, so that each
// directory checked is the one the next is opened in. Keeps the base open.
void checkBase(InstallerState &run, const char *tmpenv, bool fromEnv) {
  const char *label = fromEnv ? "TMPDIR " : "";
  struct stat st;
  // Resolved into memory of its own size: a link may lead to a name longer
  // than any buffer here, which is refused rather than cut.
  char *resolved = realpath(tmpenv, nullptr);
  if (resolved && strlen(resolved) >= run.base.size()) {
    free(resolved);
    tooLong("TMPDIR with its links resolved");
  }
  if (resolved) {
    memcpy(run.base.data(), resolved, strlen(resolved) + 1);
    free(resolved);
  }
  bool usable = resolved && stat(run.base.data(), &st) == 0;
  if (usable && !S_ISDIR(st.st_mode)) {
    usable = false;
    errno = ENOTDIR;
  }
  if (!usable) {
    int err = errno;
    fprintf(stderr, "installer: %s%s cannot hold the temporary directory: %s\n", label, tmpenv,
            strerror(err));
    fputs(fromEnv ? "Set TMPDIR to an existing directory, or unset it to use /tmp.\n"
                  : "Set TMPDIR to an existing directory for the installer's temporary files.\n",
          stderr);
    exit(1);
  }
  zv::UniqueFd cur(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) die(165, "/");
  std::string_view rest(run.base.data());
  size_t at = 0;  // end of the part of base checked so far
  for (;;) {
    struct stat st;
    if (fstat(cur.get(), &st) != 0) die(166, run.base.data());
    PathBuf why, where;
    if (const char *reason = untrusted(st, why)) {
      (void)format(where, "%.*s", static_cast<int>(at ? at : 1), run.base.data());
      fprintf(stderr, "installer: %s%s is not safe for the temporary directory: %s %s.\n",
              label, tmpenv, where.data(), reason);
      fputs("Another user could swap the installer's files there. Set TMPDIR to a directory "
            "that only you or root can change.\n",
            stderr);
      exit(1);
    }
    size_t from = rest.find_first_not_of('/', at);
    if (from == std::string_view::npos) break;
    size_t to = rest.find('/', from);
    if (to == std::string_view::npos) to = rest.size();
    PathBuf comp;
    (void)format(comp, "%.*s", static_cast<int>(to - from), rest.data() + from);
    at = to;
    zv::UniqueFd next(openat(cur.get(), comp.data(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      PathBuf where2;
      (void)format(where2, "%.*s", static_cast<int>(at), run.base.data());
      die(167, where2.data());
    }
    cur = std::move(next);
  }
  run.baseFd = std::move(cur);
}

// Compares what the unpack needs at its peak with the room on the base's
// file system. Sizes come from the installer's record: the objects'
// compressed and unpacked lengths and the tree's blocks and inodes,
// counted when the installer was made.
void checkRoom(const InstallerState &run) {
  struct statvfs vfs;
  if (fstatvfs(run.baseFd.get(), &vfs) != 0) die(168, run.base.data());
  const uint64_t bs = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  auto blocks = [bs](uint64_t bytes) { return (bytes + bs - 1) / bs * bs; };
  const uint64_t kz = blocks(kvap_size), k = blocks(kvap_length);
  const uint64_t bz = blocks(kvapball_size), b = blocks(kvapball_length);
  const uint64_t tree = blocks(payload_tree_blocks * kTreeBlock);
  // The unpacker's compressed copy goes once it is written out; the tree
  // is unpacked while the payload is decompressed, so the payload's
  // compressed copy, the payload and the tree are there together.
  const uint64_t needBytes = bs + std::max(kz + k, k + bz + b + tree);
  // The directory, the two outputs beside a compressed copy, the tree and
  // the carried configuration.
  const uint64_t needInodes = 1 + 3 + uint64_t{payload_tree_inodes} + 1;
  const bool root = geteuid() == 0;
  const uint64_t freeBytes = uint64_t{root ? vfs.f_bfree : vfs.f_bavail} * vfs.f_frsize;
  const uint64_t freeInodes = root ? vfs.f_ffree : vfs.f_favail;
  // A file system without an inode limit reports none at all.
  const bool inodesCount = vfs.f_files != 0;
  if (freeBytes >= needBytes && (!inodesCount || freeInodes >= needInodes)) return;
  fprintf(stderr,
          "installer: not enough room in %s: %llu KiB and %llu inodes free, the unpack needs "
          "%llu KiB and %llu inodes.\n"
          "Set TMPDIR to a directory on a file system with more room.\n",
          run.base.data(), kib(freeBytes, false), static_cast<unsigned long long>(freeInodes),
          kib(needBytes, true), static_cast<unsigned long long>(needInodes));
  exit(1);
}

// Refuses a leftover zvsetup<pid> it must not trust, saying why and what
// to do; nothing inside it is touched.
[[noreturn]] void unsafeLeftover(const InstallerState &run, const char *why) {
  fprintf(stderr,
          "installer: %s is left from an earlier run and is not safe to use: %s.\n"
          "Remove it, or set TMPDIR to another directory.\n",
          run.tmpdir.data(), why);
  exit(1);
}

// Creates the temporary directory, or accepts a leftover of an earlier run
// only when nobody else could have prepared it: a real directory (not a
// link), ours, closed to group and others; opens it and enters it.
void makeTempDir(InstallerState &run) {
  const char *tmpenv = getenv("TMPDIR");
  const bool fromEnv = tmpenv != nullptr;
  PathBuf abs;
  if (!tmpenv) {
    tmpenv = "/tmp";
  } else if (tmpenv[0] && tmpenv[0] != '/') {
    // A relative name stops naming the directory once the installer
    // changes directory: the first line shows it absolute.
    const char *full = full_name(tmpenv);
    if (!full[0] || strlen(full) >= abs.size()) tooLong("TMPDIR");
    memcpy(abs.data(), full, strlen(full) + 1);
    tmpenv = abs.data();
  }
  if (!format(run.name, "%s%u", kTmpPrefix, run.pid)) tooLong("the temporary directory");
  // An empty TMPDIR puts the directory right under the root.
  if (!format(run.tmpdir, "%s/%s", tmpenv, run.name.data())) tooLong("the temporary directory");
  if (strchr(run.tmpdir.data(), ':')) {
    fprintf(stderr,
            "installer: the temporary directory %s contains ':', which would put "
            "other directories on PATH.\nSet TMPDIR to a directory without ':'.\n",
            run.tmpdir.data());
    exit(1);
  }
  checkBase(run, tmpenv[0] ? tmpenv : "/", fromEnv);

  fprintf(stderr, "Please wait while we unpack in %s ...\n", run.tmpdir.data());
  checkRoom(run);

  // What running through /proc/self/fd needs, checked before anything is
  // made: /proc, and room for a descriptor above those children close.
  PathBuf self{};
  if (readlink("/proc/self", self.data(), self.size() - 1) <= 0) {
    fputs("installer: /proc is not mounted; the installer runs what it unpacks through "
          "/proc/self/fd, so that nobody can swap it.\nMount /proc, then run the installer "
          "again.\n", stderr);
    exit(1);
  }
  if (zv::UniqueFd probe(fcntl(run.baseFd.get(), F_DUPFD_CLOEXEC, kInheritedFd)); !probe) {
    fprintf(stderr, "installer: cannot keep a descriptor numbered %d or above open: %s\n"
                    "Raise the limit on open files (ulimit -n) above %d.\n",
            kInheritedFd, strerror(errno), kInheritedFd);
    exit(1);
  }

  // From here a signal stops the run with the directory removed.
  catchSignals(false);
  const int base = run.baseFd.get();
  if (mkdirat(base, run.name.data(), 0700) != 0 && errno != EEXIST) die(171, run.tmpdir.data());
  run.tmp.reset(openat(base, run.name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!run.tmp) {
    // Only to say what it is: the refusal does not depend on this look.
    struct stat st;
    if ((errno == ELOOP || errno == ENOTDIR) &&
        fstatat(base, run.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      unsafeLeftover(run, S_ISLNK(st.st_mode) ? "it is a symbolic link" : "it is not a directory");
    die(171, run.tmpdir.data());
  }
  if (fstat(run.tmp.get(), &run.tmpSt) != 0) die(172, run.tmpdir.data());
  if (run.tmpSt.st_uid != geteuid()) {
    PathBuf why;
    (void)format(why, "it belongs to user %u", static_cast<unsigned>(run.tmpSt.st_uid));
    unsafeLeftover(run, why.data());
  }
  if (run.tmpSt.st_mode & 077) {
    PathBuf why;
    (void)format(why, "its mode %04o lets group or others in",
                 static_cast<unsigned>(run.tmpSt.st_mode & 07777));
    unsafeLeftover(run, why.data());
  }
  checkSignal(run);

  // The programs are run, and PATH leads, through a descriptor of the
  // directory that every child inherits, above the range children close:
  // /proc/self/fd/<n> names it in each process through that process's own
  // descriptor, so nobody else can redirect it, and in a process that
  // outlives the installer it leads to the removed directory or nowhere,
  // never into another process (as /proc/<pid> would once the pid is
  // reused).
  run.inherited.reset(fcntl(run.tmp.get(), F_DUPFD, kInheritedFd));
  if (!run.inherited) {
    my_perror("extractor", 173, "a descriptor of the temporary directory");
    leaveForInspection(run);
  }
  if (!format(run.via, "/proc/self/fd/%d", run.inherited.get())) tooLong("/proc/self");
  if (fchdir(run.tmp.get()) != 0) die(406, run.tmpdir.data());

  const char *oldpath = getenv("PATH");
  putenvf("_ZV_ITOOL_OPATH=%s", oldpath ? oldpath : "");
  putenvf("ZV_OLDPATH=");
  if (oldpath)
    putenvf("PATH=%s%c%s/zorvane%c%s", run.via.data(), ':', run.via.data(), ':', oldpath);
  else
    putenvf("PATH=%s%c%s/zorvane", run.via.data(), ':', run.via.data());
}

// --- Writing the objects ---

// Writes an embedded object straight from the image, never copying it in
// memory. Pages of the image that a write touched count as resident, so the
// object goes out in slices whose pages are dropped again after each one:
// the installer's peak memory stays the same for a 5 MB or a 500 MB payload.
bool writeFromImage(InstallerState &run, int fd, const unsigned char *data, uint32_t size) {
  constexpr size_t kSlice = size_t{1} << 20;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t done = 0;
  while (done < size) {
    size_t len = std::min<size_t>(kSlice, size - done);
    if (!writeAll(fd, data + done, len)) return false;
    // Only whole pages inside the slice: the image's data is read-only and
    // comes back from the file if it is ever touched again.
    uintptr_t lo = (reinterpret_cast<uintptr_t>(data + done) + page - 1) & ~(page - 1);
    uintptr_t hi = reinterpret_cast<uintptr_t>(data + done + len) & ~(page - 1);
    if (hi > lo) (void)madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_DONTNEED);
    done += len;
    run.progress.advance(len);
    checkSignal(run);
  }
  return true;
}

// A report naming "<tmpdir>/<file>" with the error of the call just made.
bool failAt(InstallerState &run, int site, const char *file) {
  int saved = errno;
  run.progress.interrupt();
  PathBuf path;
  if (!format(path, "%s/%s", run.tmpdir.data(), file)) (void)format(path, "%s", file);
  errno = saved;
  my_perror("extractor", site, path.data());
  return false;
}

// The object's bytes are not what the build packed: say so plainly, the
// cure is a fresh copy of the installer.
bool damaged(InstallerState &run, const char *name, const char *why) {
  stopUnpacker(run);
  run.progress.interrupt();
  fprintf(stderr,
          "installer: this installer file is damaged: its embedded %s does not unpack (%s).\n"
          "Fetch the installer again; nothing was installed.\n",
          name, why);
  return false;
}

// Writes the embedded object `data` to "<name>.zz" in the temporary
// directory, decompresses it into "<name>" (created exclusively, mode 0755
// less the umask) and removes the compressed copy. False after a report;
// whatever was written stays.
bool write_embedded(InstallerState &run, const char *name, const unsigned char *data, uint32_t size,
                    uint64_t length, bool feed) {
  PathBuf zname;
  if (!format(zname, "%s.zz", name)) tooLong("the compressed copy's path");
  const int dir = run.tmp.get();
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  // zlib copies anything without a gzip header through unchanged: an
  // object whose first bytes were damaged would come out as it is.
  if (size < 18 || data[0] != 0x1f || data[1] != 0x8b || data[2] != 8)
    return damaged(run, name, "its gzip header is wrong");
  {
    zv::UniqueFd fd(openat(dir, zname.data(), kCreate, 0755));
    if (!fd) return failAt(run, 421, zname.data());
    if (!writeFromImage(run, fd.get(), data, size)) return failAt(run, 426, zname.data());
    if (fd.close() != 0) return failAt(run, 427, zname.data());
  }

  int zfd = openat(dir, zname.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (zfd < 0) return failAt(run, 431, zname.data());
  gzFile gz = gzdopen(zfd, "rb");
  if (!gz) {
    close(zfd);
    return failAt(run, 432, zname.data());
  }
  (void)gzbuffer(gz, kGzBuffer);
  // Every way out from here closes the compressed stream first.
  auto giveUp = [&](bool result) {
    int saved = errno;
    gzclose(gz);
    stopUnpacker(run);
    errno = saved;
    return result;
  };
  zv::UniqueFd out(openat(dir, name, kCreate, 0755));
  if (!out) return giveUp(failAt(run, 436, name));

  std::array<char, kGzChunk> buf;
  uint64_t total = 0;
  for (;;) {
    int n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
    if (n == 0) break;
    // The room was checked for the recorded length: an object that unpacks
    // to more is damaged, and is not followed to its end.
    if (n > 0 && (total += static_cast<uint64_t>(n)) > length) {
      gzclose(gz);
      return damaged(run, name, "it unpacks to more than was recorded");
    }
    if (n < 0) {
      int zerr;
      const char *msg = gzerror(gz, &zerr);
      if (zerr == Z_ERRNO) return giveUp(failAt(run, 446, zname.data()));
      // zlib puts the stream's name in front of its text.
      if (const char *colon = strstr(msg, ": ")) msg = colon + 2;
      PathBuf why;
      (void)format(why, "%s", msg);
      gzclose(gz);
      return damaged(run, name, why.data());
    }
    // Once the unpacker has ended early the rest is only read through, to
    // learn whether the payload itself was damaged: writing it out would
    // only meet the full disk that may have stopped the unpacker.
    if (run.unpackerStopped && feed) {
      run.progress.advance(static_cast<uint64_t>(n));
      checkSignal(run);
      continue;
    }
    if (!writeAll(out.get(), buf.data(), static_cast<size_t>(n))) {
      // The unpacker goes first, so that one report tells of the full disk.
      stopUnpacker(run);
      return giveUp(failAt(run, 441, name));
    }
    // The unpacker takes the payload as it comes; one that stopped reading
    // has ended, and its status says why.
    if (feed && run.feed >= 0 && !writeAll(run.feed, buf.data(), static_cast<size_t>(n))) {
      if (errno != EPIPE) return giveUp(failAt(run, 442, "the unpacker's input"));
      close(run.feed);
      run.feed = -1;
      run.unpackerStopped = true;
    }
    run.progress.advance(static_cast<uint64_t>(n));
    checkSignal(run);
  }
  if (out.close() != 0) return giveUp(failAt(run, 443, name));
  int zrc = gzclose(gz);
  if (zrc != Z_OK) stopUnpacker(run);
  if (zrc == Z_ERRNO) return failAt(run, 448, zname.data());
  if (zrc != Z_OK) return damaged(run, name, zrc == Z_BUF_ERROR ? "it ends early" : zError(zrc));
  if (total != length) return damaged(run, name, "it unpacks to less than was recorded");
  if (unlinkat(dir, zname.data(), 0) != 0) return failAt(run, 451, zname.data());
  return true;
}

bool startUnpacker(InstallerState &run);

// The unpacker first; then the payload, which it unpacks while it is being
// decompressed (written to kvapball as well, for inspection).
bool writeObjects(InstallerState &run) {
  if (!write_embedded(run, "kvap.exe", kvap_data, kvap_size, kvap_length, false)) return false;
  if (!startUnpacker(run)) return false;
  if (!write_embedded(run, "kvapball", kvapball_data, kvapball_size, kvapball_length, true))
    return false;
  // The end of its input: what kvap reads after this is the end.
  if (run.feed >= 0) close(run.feed);
  run.feed = -1;
  return true;
}

// --- Unpacking ---

// A noexec mount makes the unpacker unexecutable: the search finds
// nothing, or the started child cannot exec it.
bool unpackerNotRun(InstallerState &run) {
  fprintf(stderr,
          "zv install failed because it was unabled to execute kvap in %s.\n"
          "On some systems this might be /tmp does not have execute permissions.\n"
          "In that case try rerunning with TMPDIR set to a new directory.\n",
          run.tmpdir.data());
  return false;
}

// Starts "kvap.exe -iqm" in the temporary directory with a pipe as its
// standard input, which the payload's decompression then fills.
bool startUnpacker(InstallerState &run) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return failAt(run, 195, "the unpacker's input");
  zv::UniqueFd in(p[0]);
  run.feed = p[1];
  // A larger pipe lets decompression run ahead of the unpacker's writes.
  (void)fcntl(run.feed, F_SETPIPE_SZ, 1 << 20);
  PathBuf exe;
  if (!format(exe, "%s/kvap.exe", run.via.data())) tooLong("the unpacker's path");
  // Its messages wait in memory until the payload is known to be whole: a
  // damaged payload is one report, the installer's. (Not in the temporary
  // directory, whose file system may be the full one they tell of.)
  run.kvapErr = memfd_create("kvap messages", MFD_CLOEXEC);
  if (run.kvapErr < 0) run.kvapErr = openat(run.tmp.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (run.kvapErr < 0) {
    run.kvapErr = openat(run.tmp.get(), "kvap.err", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (run.kvapErr < 0) return failAt(run, 196, "kvap.err");
    (void)unlinkat(run.tmp.get(), "kvap.err", 0);
  }
  // Descriptors 0 and 2 are lent to the unpacker for as long as it takes to
  // start it.
  zv::UniqueFd saved(fcntl(0, F_DUPFD_CLOEXEC, 3));
  if (!saved && errno != EBADF) return failAt(run, 197, "the unpacker's input");
  zv::UniqueFd savedErr(fcntl(2, F_DUPFD_CLOEXEC, 3));
  if (!savedErr) return failAt(run, 197, "the unpacker's messages");
  if (dup2(in.get(), 0) != 0) return failAt(run, 198, "the unpacker's input");
  if (dup2(run.kvapErr, 2) != 2) {
    int e = errno;
    (void)(saved ? dup2(saved.get(), 0) : close(0));
    errno = e;
    return failAt(run, 198, "the unpacker's messages");
  }
  char arg0[] = "kvap.exe", arg1[] = "-iqm";
  char *av[] = {arg0, arg1, nullptr};
  run.kvap = zv_spawnvp(P_NOWAIT, exe.data(), av);
  if (dup2(savedErr.get(), 2) != 2) _exit(1);
  if (saved ? dup2(saved.get(), 0) != 0 : close(0) != 0) die(199, "stdin");
  if (run.kvap <= 0) {
    run.kvap = 0;
    showUnpackerMessages(run);
    stopUnpacker(run);
    run.progress.interrupt();
    return unpackerNotRun(run);
  }
  return true;
}

// Waits for the unpacker to finish the payload; a signal stops the run.
bool unpack(InstallerState &run) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(run.kvap, &status, 0);
    if (r == run.kvap) break;
    if (errno != EINTR) {
      status = -1;
      break;
    }
    checkSignal(run);
  }
  run.kvap = 0;
  if (status == 0) {
    // A run that succeeded may still have said something.
    showUnpackerMessages(run);
    return true;
  }
  run.progress.interrupt();
  showUnpackerMessages(run);
  bool notRun = status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == SPAWN_EXEC_FAILED) ||
                faccessat(run.tmp.get(), "kvap.exe", X_OK, 0) != 0;
  if (notRun) return unpackerNotRun(run);
  if (WIFEXITED(status)) {
    fprintf(stderr, "installer: unpacking the payload failed: kvap exited with status %d\n",
            WEXITSTATUS(status));
  } else {
    fprintf(stderr, "installer: unpacking the payload failed: kvap was killed by signal %d (%s)\n",
            WTERMSIG(status), strsignal(WTERMSIG(status)));
  }
  return false;
}

// --- Configuration ---

// Carries the existing installation's config into the new tree: only a
// regular file, opened without following a link and without blocking (a
// FIFO or a device in its place is skipped, named), and with no wider
// permission bits than it had. A failure is reported and the run goes on.
void copyConfig(InstallerState &run, int zorvane, const char *installed) {
  PathBuf src;
  concat_path(src.data(), installed, "config");
  if (!src[0]) return;
  struct stat ls;
  if (lstat(src.data(), &ls) != 0) {
    if (errno != ENOENT) my_perror("extractor", 301, src.data());
    return;
  }
  if (!S_ISREG(ls.st_mode)) {
    fprintf(stderr, "installer: %s is not a regular file; it is not carried into the new "
                    "installation\n", src.data());
    return;
  }
  zv::UniqueFd in(open(src.data(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) {
    my_perror("extractor", 307, src.data());
    return;
  }
  struct stat st;
  if (fstat(in.get(), &st) != 0) {
    my_perror("extractor", 311, src.data());
    return;
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != ls.st_dev || st.st_ino != ls.st_ino) {
    fprintf(stderr, "installer: %s changed while it was opened; it is not carried into the new "
                    "installation\n", src.data());
    return;
  }
  zv::UniqueFd out(openat(zorvane, "config", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0600));
  if (!out) {
    failAt(run, 318, "zorvane/config");
    return;
  }
  // A copy that fails is removed: a cut configuration is worse than none.
  auto drop = [&](int site, const char *what, bool inside) {
    if (inside)
      failAt(run, site, what);
    else
      my_perror("extractor", site, what);
    out.reset();
    (void)unlinkat(zorvane, "config", 0);
    fputs("installer: the configuration is not carried into the new installation\n", stderr);
  };
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = zv::readSome(in.get(), buf.data(), buf.size());
    if (n < 0) return drop(324, src.data(), false);
    if (n == 0) break;
    if (!writeAll(out.get(), buf.data(), static_cast<size_t>(n)))
      return drop(329, "zorvane/config", true);
  }
  if (fchmod(out.get(), st.st_mode & 0777) != 0) return drop(333, "zorvane/config", true);
  if (out.close() != 0) return drop(334, "zorvane/config", true);
}

bool linksAndConfig(InstallerState &run, const Plan &plan) {
  zv::UniqueFd zorvane(openat(run.tmp.get(), "zorvane", O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                            O_CLOEXEC));
  if (!zorvane) return failAt(run, 290, "zorvane");
  zv::linklist::applyLinkList(zorvane.get());
  if (plan.installed) copyConfig(run, zorvane.get(), plan.installed);
  // Through a descriptor of gnu/, which a listed link could have replaced.
  zv::UniqueFd gnu(openat(zorvane.get(), "gnu", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (gnu) (void)mkdirat(gnu.get(), "tmp", 0777);
  checkSignal(run);
  return true;
}

// --- Hand-over and clean-up ---

int handOver(InstallerState &run, const Plan &plan) {
  if (fchdir(run.start.get()) != 0) die(406, "the starting directory");
  // zv runs to its end whatever signal comes; the clean-up follows it.
  catchSignals(true);
  if (plan.mode == kGraphical) return outcome(safe_system(plan.handover.data()));
  putenvf("ZV_NO_GUI_PROMPT=1");
  fprintf(stderr, "Installing Zorvane in %s\n", plan.dest);
  int raw = safe_system(plan.handover.data());
  int status = outcome(raw);
  // zv has said what went wrong; this line says that it did.
  if (raw != -1 && WIFSIGNALED(raw))
    fprintf(stderr, "installer: the installation in %s did not finish: zv install was killed by "
                    "signal %d (%s)\n", plan.dest, WTERMSIG(raw), strsignal(WTERMSIG(raw)));
  else if (status != 0)
    fprintf(stderr, "installer: the installation in %s did not finish: zv install exited with "
                    "status %d\n", plan.dest, status);
  if (status == 0) {
    PathBuf zv, cmd;
    if (!format(zv, "%s/zv", plan.dest)) tooLong("the installed command's path");
    char *q = quoteArg(zv.data());
    fputs("\nInstalled version information:\n\n", stderr);
    if (format(cmd, "%s version", q)) (void)safe_system(cmd.data());
    fputs("\nInstallation directory: ", stderr);
    if (format(cmd, "%s bin", q)) (void)safe_system(cmd.data());
    fputs("\n", stderr);
    free(q);
  }
  return status;
}

void cleanUp(InstallerState &run) {
  if (run.save) return;
  fprintf(stderr, "Cleaning up temp files in %s ...\n", run.name.data());
  removeTemp(run);
}

// ZV_TIMINGS=FILE: one line per step, "<step> <seconds>", for measuring
// where an install spends its time. A file that cannot be written is
// reported; the run's status stays zv's.
void writeTimings(const InstallerState &run) {
  const char *file = getenv("ZV_TIMINGS");
  if (!file || !file[0]) return;
  FILE *f = fopen(file, "we");
  if (!f) {
    my_perror("extractor", 601, file);
    return;
  }
  for (size_t i = 0; i < run.nSteps; i++)
    fprintf(f, "%s %.6f\n", run.steps[i].name, run.steps[i].seconds);
  // The installer's own peak, from its mapping alone: the resource usage
  // figures would also count whatever the process that started it had in
  // memory when it forked.
  if (FILE *st = fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned long kib = 0;
    while (fgets(line, sizeof line, st))
      if (sscanf(line, "VmHWM: %lu kB", &kib) == 1) break;
    fclose(st);
    if (kib) fprintf(f, "peak-kib %lu\n", kib);
  }
  if (fclose(f) != 0) my_perror("extractor", 605, file);
}

void ignorePipe(int) {}

void begin(InstallerState &run) {
  run.mark = zv::now();
  run.pid = static_cast<unsigned>(getpid());
  // A closed standard descriptor would be taken by the first file opened,
  // and handed to kvap or zv as their input or output.
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null != fd) exit(1);
  }
  // Messages to a closed pipe (a log reader gone) must not kill the run
  // before it cleans up: a caught signal, unlike an ignored one, is back
  // to its default in every program the installer starts.
  struct sigaction pipe {};
  pipe.sa_handler = ignorePipe;
  sigemptyset(&pipe.sa_mask);
  (void)sigaction(SIGPIPE, &pipe, nullptr);
  setvbuf(stderr, nullptr, _IONBF, 0);
  setvbuf(stdout, nullptr, _IONBF, 0);
  run.start.reset(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!run.start) die(160, "the working directory");
  run.save = getenv("ZV_SAVE_INSTALL") != nullptr;
}

// On a terminal: everything the objects and the unpack move, in bytes.
void startProgress(InstallerState &run) {
  if (!isatty(2)) return;
  run.progress.start(kvap_size + kvap_length + kvapball_size + kvapball_length);
}

}  // namespace

char *find_installed() noexcept {
  PathBuf bin;
  bool printed;
  return findInstalled(bin, printed);
}

int main(int ac, char **av) {
  InstallerState run;
  begin(run);
  open_objects();
  Plan plan = choosePlan(ac, av);
  timed(run, "plan");
  makeTempDir(run);
  timed(run, "tempdir");
  startProgress(run);
  if (!writeObjects(run)) leaveForInspection(run);
  timed(run, "objects");
  if (!unpack(run)) leaveForInspection(run);
  run.progress.finish();
  timed(run, "unpack");
  if (!linksAndConfig(run, plan)) leaveForInspection(run);
  timed(run, "links");
  int status = handOver(run, plan);
  timed(run, "handover");
  cleanUp(run);
  timed(run, "cleanup");
  writeTimings(run);
  free(plan.dest);
  free(plan.installed);
  return status;
}
