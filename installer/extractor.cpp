// The self-extracting installer: unpacks the unpacker and the product tree
// it carries into a private temporary directory, hands over to the
// product's own "zv" command for the installation, then cleans up and exits
// with that command's status.
#define ZV_MODULE "extractor"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "installer/extractor.h"
#include "utils/concat_path.h"
#include "utils/filecopy.h"
#include "utils/fileinfo.h"
#include "utils/fullname.h"
#include "utils/internal/unique_fd.h"
#include "utils/lines.h"
#include "utils/putenvf.h"
#include "utils/rmtree.h"
#include "utils/smartrename.h"
#include "utils/system.h"
#include "utils/utils.h"
#include "utils/which.h"

// The two embedded objects, placed in the image by the build (see
// installer/CMakeLists.txt): complete gzip files and their byte counts.
extern "C" {
extern const unsigned char kvap_data[];
extern const uint32_t kvap_size;
extern const unsigned char kvapball_data[];
extern const uint32_t kvapball_size;
}

namespace {

constexpr size_t kPathMax = 1024;
constexpr size_t kLinkLine = 2048;
// Decompression streams through one buffer of this size, with zlib reading
// the compressed copy in pieces of kGzBuffer: 8 KiB pieces cost a sixth of
// a 2,000-file install in system calls alone.
constexpr size_t kGzChunk = 65536;
constexpr unsigned kGzBuffer = 1u << 17;
constexpr const char *kDefaultDest = "/usr/libexec/zorvane";
constexpr const char *kTmpPrefix = "zvsetup";
constexpr int kRmtreeAttempts = 10;
// zv_spawnvp's child exits with this code when the program it found could
// not be executed.
constexpr int kExecFailedCode = 19;

using PathBuf = std::array<char, kPathMax>;

[[noreturn]] void die(int site, const char *what) {
  my_perror("extractor", site, what);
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

// Quotes one argument so that the command runner's splitter reads it back
// as exactly one unchanged word. shellquote leaves a text with no special
// character alone, which would lose an empty argument and let a backquote
// reach the splitter, which refuses it; both are wrapped in double quotes
// here (such a text holds no '"' or '\', so nothing needs escaping).
char *quoteArg(const char *s) {
  char *q = shellquote(s);
  if (!q) {
    fputs("installer: out of memory\n", stderr);
    exit(1);
  }
  if (q[0] == '"' || (q[0] && !strchr(q, '`'))) return q;
  free(q);
  size_t n = strlen(s);
  q = static_cast<char *>(malloc(n + 3));
  if (!q) {
    fputs("installer: out of memory\n", stderr);
    exit(1);
  }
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

// Creates the temporary directory, or accepts a leftover of an earlier run
// only when nobody else could have prepared it: a real directory (not a
// link), ours, closed to group and others. Returns its identity for the
// check after entering it; any refusal is reported at site 171.
struct stat makeTempDir(const char *dir) {
  if (smartMkdir(dir, 0700) != 0) die(171, dir);
  struct stat st;
  if (lstat(dir, &st) != 0) die(171, dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    errno = EEXIST;
    die(171, dir);
  }
  return st;
}

// Writes all `len` bytes; a short write is followed by another for the
// rest, so a full disk is reported as ENOSPC rather than as a bare short
// count. False with errno set (EIO if the system returned 0).
bool writeAll(int fd, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Writes an embedded object straight from the image, never copying it in
// memory. Pages of the image that a write touched count as resident, so the
// object goes out in slices whose pages are dropped again after each one:
// the installer's peak memory stays the same for a 5 MB or a 500 MB payload.
bool writeFromImage(int fd, const unsigned char *data, uint32_t size) {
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
  }
  return true;
}

}  // namespace

void chdir_or_exit(const char *dir) noexcept {
  if (chdir(dir) != 0) die(406, dir);
}

int write_embedded(const char *name, const unsigned char *data, uint32_t size,
                   const char *dir) noexcept {
  PathBuf zpath, out;
  if (!format(zpath, "%s/%s.zz", dir, name)) tooLong("the compressed copy's path");
  if (!format(out, "%s/%s", dir, name)) tooLong("the output path");

  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC;
  {
    zv::UniqueFd fd(open(zpath.data(), kCreate, 0755));
    if (!fd) die(421, zpath.data());
    if (!writeFromImage(fd.get(), data, size)) die(426, zpath.data());
    if (fd.close() != 0) die(427, zpath.data());
  }

  gzFile gz = gzopen(zpath.data(), "rb");
  if (!gz) die(431, zpath.data());
  (void)gzbuffer(gz, kGzBuffer);
  // The run ends on any failure from here on, but closes the compressed
  // stream first: nothing it allocated is left behind.
  auto giveUp = [&gz](int site, const char *what) {
    int saved = errno;
    gzclose(gz);
    errno = saved;
    die(site, what);
  };
  zv::UniqueFd ofd(open(out.data(), kCreate, 0755));
  if (!ofd) giveUp(436, out.data());

  std::array<char, kGzChunk> buf;
  for (;;) {
    int n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()));
    if (n == 0) break;
    if (n < 0) {
      // A truncated or corrupted object: unpacking what came out would only
      // fail later with a less useful message.
      int zerr;
      const char *msg = gzerror(gz, &zerr);
      // zlib puts the file's name in front of its text; ours is there already.
      size_t plen = strlen(zpath.data());
      if (strncmp(msg, zpath.data(), plen) == 0 && strncmp(msg + plen, ": ", 2) == 0)
        msg += plen + 2;
      fprintf(stderr, "extractor:446: %s: decompression failed: %s\n", zpath.data(),
              zerr == Z_ERRNO ? strerror(errno) : msg);
      gzclose(gz);
      exit(1);
    }
    if (!writeAll(ofd.get(), buf.data(), static_cast<size_t>(n))) giveUp(441, out.data());
  }
  if (ofd.close() != 0) giveUp(443, out.data());
  int zrc = gzclose(gz);
  if (zrc != Z_OK) {
    fprintf(stderr, "extractor:448: %s: decompression failed: %s\n", zpath.data(),
            zrc == Z_BUF_ERROR ? "unexpected end of data" : zError(zrc));
    exit(1);
  }
  return smartUnlink(zpath.data());
}

char *find_installed() noexcept {
  char *zv = which("zv");
  if (!zv) return nullptr;
  free(zv);

  PathBuf dir;
  if (!readFirstLine("zv bin", dir)) return nullptr;
  // The directory reaches "zv pwd" as one word whatever it contains.
  char *q = quoteArg(dir.data());
  PathBuf cmd;
  bool fits = format(cmd, "zv pwd %s", q);
  free(q);
  if (!fits) return nullptr;
  PathBuf canon;
  if (!readFirstLine(cmd.data(), canon)) return nullptr;
  return strdup(canon.data());
}

void install_links() noexcept {
  if (size("zorvane/symlinks") == 0) return;
  chdir_or_exit("zorvane");
  if (FILE *f = fopen("symlinks", "r")) {
    std::array<char, kLinkLine> line;
    while (fgets(line.data(), static_cast<int>(line.size()), f)) {
      chomp(line.data());
      char *bar = strchr(line.data(), '|');
      if (!bar) break;  // a line without "|" ends the list
      *bar = 0;
      // A link that cannot be made (say, its path exists) is skipped: the
      // list names conveniences, not parts the product needs to run.
      (void)symlink(line.data(), bar + 1);
    }
    safe_fclose(f);
  }
  chdir_or_exit("..");
}

int main(int ac, char **av) {
  const unsigned pid = static_cast<unsigned>(getpid());
  setvbuf(stderr, nullptr, _IONBF, 0);
  setvbuf(stdout, nullptr, _IONBF, 0);

  PathBuf start;
  if (!getcwd(start.data(), start.size())) die(160, "getcwd");

  // Before anything in the environment or the working directory changes.
  char *installed = find_installed();

  enum { kGraphical, kInstall, kUpgrade } mode = kGraphical;
  const char *arg1 = ac > 1 ? av[1] : nullptr;
  char *dest = nullptr;
  bool links = false;
  if (arg1 && (strcmp(arg1, "-u") == 0 || strcmp(arg1, "--upgrade") == 0)) {
    if (!installed) {
      noInstallation();
      exit(1);
    }
    mode = kUpgrade;
    dest = strdup(installed);
  } else if (arg1 && arg1[0] != '-') {
    mode = kInstall;
    // full_name's buffer is overwritten by its next call: keep a copy. It
    // gives "" for a name it cannot make absolute within its buffer.
    const char *abs = full_name(arg1);
    if (!abs[0]) tooLong("the destination");
    dest = strdup(abs);
    links = getenv("ZV_NOLINKS") == nullptr;
  } else if (arg1 && !getenv("DISPLAY")) {
    usage(av[0]);
    exit(1);
  }
  if (mode != kGraphical && !dest) {
    fputs("installer: out of memory\n", stderr);
    exit(1);
  }

  // The hand-over command is formed now, so that a line that cannot be
  // formed is refused before anything is unpacked. Every argument is
  // quoted: a blank, a quote, a "|" or a ">" in it must not split it or
  // turn into a redirection.
  PathBuf handover;
  if (mode == kGraphical) {
    size_t len = strlen("zv installtool");
    memcpy(handover.data(), "zv installtool", len + 1);
    for (int i = 1; i < ac; i++) {
      char *q = quoteArg(av[i]);
      size_t qn = strlen(q);
      if (len + 1 + qn >= handover.size()) tooLong("the installtool command line");
      handover[len++] = ' ';
      memcpy(handover.data() + len, q, qn + 1);
      len += qn;
      free(q);
    }
  } else {
    char *q = quoteArg(dest);
    bool fits = format(handover, "zv install %s %s %s", links ? "-S" : "",
                       mode == kUpgrade ? "-u" : "", q);
    free(q);
    if (!fits) tooLong("the install command line");
  }

  // The temporary directory heads PATH, so its name must be absolute (a
  // relative one stops naming it once the installer changes directory) and
  // must not contain the list separator.
  const char *tmpenv = getenv("TMPDIR");
  PathBuf base;
  if (!tmpenv) {
    tmpenv = "/tmp";
  } else if (tmpenv[0] && tmpenv[0] != '/') {
    const char *abs = full_name(tmpenv);
    if (strlen(abs) >= base.size()) tooLong("TMPDIR");
    memcpy(base.data(), abs, strlen(abs) + 1);
    tmpenv = base.data();
  }
  PathBuf tmpdir;
  if (!format(tmpdir, "%s/%s%u", tmpenv, kTmpPrefix, pid)) tooLong("the temporary directory");
  if (strchr(tmpdir.data(), ':')) {
    fprintf(stderr,
            "installer: the temporary directory %s contains ':', which would put "
            "other directories on PATH.\nSet TMPDIR to a directory without ':'.\n",
            tmpdir.data());
    exit(1);
  }

  fprintf(stderr, "Please wait while we unpack in %s ...\n", tmpdir.data());
  struct stat made = makeTempDir(tmpdir.data());
  chdir_or_exit(tmpdir.data());
  // Between the check and the chdir the name could have been swapped for
  // someone else's directory: make sure we are where we checked.
  struct stat here;
  if (stat(".", &here) != 0) die(173, tmpdir.data());
  if (here.st_dev != made.st_dev || here.st_ino != made.st_ino) {
    fprintf(stderr, "extractor:174: %s: replaced while the installer entered it\n",
            tmpdir.data());
    exit(1);
  }

  const char *oldpath = getenv("PATH");
  putenvf("_ZV_ITOOL_OPATH=%s", oldpath ? oldpath : "");
  putenvf("ZV_OLDPATH=");
  if (oldpath)
    putenvf("PATH=%s%c%s/zorvane%c%s", tmpdir.data(), ':', tmpdir.data(), ':', oldpath);
  else
    putenvf("PATH=%s%c%s/zorvane", tmpdir.data(), ':', tmpdir.data());

  write_embedded("kvap.exe", kvap_data, kvap_size, tmpdir.data());
  write_embedded("kvapball", kvapball_data, kvapball_size, tmpdir.data());

  int rc = safe_system("kvap.exe -iqm < kvapball");
  if (rc != 0) {
    // A noexec mount makes the unpacker unexecutable: the search then finds
    // nothing (-1), or the started child cannot exec it.
    bool notRun = rc == -1 || (WIFEXITED(rc) && WEXITSTATUS(rc) == kExecFailedCode) ||
                  access("kvap.exe", X_OK) != 0;
    if (notRun) {
      fprintf(stderr,
              "zv install failed because it was unabled to execute kvap in %s.\n"
              "On some systems this might be /tmp does not have execute permissions.\n"
              "In that case try rerunning with TMPDIR set to a new directory.\n",
              tmpdir.data());
    } else {
      my_perror("extractor", 202, "kvap");
    }
    exit(1);
  }

  install_links();

  if (installed) {
    PathBuf config;
    if (strlen(installed) + strlen("/config") < config.size()) {
      concat_path(config.data(), installed, "config");
      if (exists(config.data()) && filecopy(config.data(), "zorvane/config") == 0)
        chmod("zorvane/config", 0666);
    }
  }
  (void)smartMkdir("zorvane/gnu/tmp", 0777);

  chdir_or_exit(start.data());

  int status;
  if (mode == kGraphical) {
    status = outcome(safe_system(handover.data()));
  } else {
    putenvf("ZV_NO_GUI_PROMPT=1");
    fprintf(stderr, "Installing Zorvane in %s\n", dest);
    status = outcome(safe_system(handover.data()));
    if (status == 0) {
      PathBuf zv, cmd;
      if (!format(zv, "%s/zv", dest)) tooLong("the installed command's path");
      char *q = quoteArg(zv.data());
      fputs("\nInstalled version information:\n\n", stderr);
      if (format(cmd, "%s version", q)) (void)safe_system(cmd.data());
      fputs("\nInstallation directory: ", stderr);
      if (format(cmd, "%s bin", q)) (void)safe_system(cmd.data());
      fputs("\n", stderr);
      free(q);
    }
  }

  chdir_or_exit(tmpdir.data());
  chdir_or_exit("..");
  if (!getenv("ZV_SAVE_INSTALL")) {
    PathBuf name;
    if (!format(name, "%s%u", kTmpPrefix, pid)) tooLong("the temporary directory");
    fprintf(stderr, "Cleaning up temp files in %s ...\n", name.data());
    for (int attempt = 1; attempt <= kRmtreeAttempts; attempt++) {
      rmtree(name.data());
      if (!isdir(name.data())) break;
      sleep(static_cast<unsigned>(attempt));
    }
  }
  free(dest);
  free(installed);
  return status;
}
