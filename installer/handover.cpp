// The handover stage; see handover.h.
#define ZV_MODULE "extractor"
#include "installer/handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "installer/linklist.h"
#include "installer/tempdir.h"
#include "utils/concat_path.h"
#include "utils/internal/io.h"
#include "utils/putenvf.h"
#include "utils/system.h"
#include "utils/utils.h"

namespace zv::installer {

namespace {

Outcome failAt(Run &run, int site, const char *file) {
  int saved = errno;
  PathBuf path;
  if (!format(path, "%s/%s", run.tmpdir.data(), file)) (void)format(path, "%s", file);
  errno = saved;
  my_perror("extractor", site, path.data());
  return afterFailure(saved);
}

// Carries the existing installation's config into the new tree: only a
// regular file, opened without following a link and without blocking (a
// FIFO or a device in its place is skipped, named), and with no wider
// permission bits than it had. A failure is reported and the run goes on.
void copyConfig(Run &run, int zorvane, const char *installed) {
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
    ssize_t n = read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drop(324, src.data(), false);
    if (n == 0) break;
    if (!zv::writeAll(out.get(), buf.data(), static_cast<size_t>(n)))
      return drop(329, "zorvane/config", true);
  }
  if (fchmod(out.get(), st.st_mode & 0777) != 0) return drop(333, "zorvane/config", true);
  if (out.close() != 0) return drop(334, "zorvane/config", true);
}

// The outcome of a hand-over command: its exit code when it exited, else 1.
int outcome(int status) {
  if (status == -1 || !WIFEXITED(status)) return 1;
  return WEXITSTATUS(status);
}

// Right before a start by the directory's name: the name must still be
// the directory the run holds. Along a parent chain checked to be root's
// or the user's, sticky where others may write, nobody else can swap it.
bool stillOurs(const Run &run) {
  if (nameIsOurs(run)) return true;
  fprintf(stderr,
          "installer: %s no longer leads to the directory the installer unpacked; "
          "nothing more is started from it.\n",
          run.tmpdir.data());
  return false;
}

}  // namespace

Outcome prepareTree(Run &run, const Plan &plan) noexcept {
  zv::UniqueFd zorvane(openat(run.tmp.get(), "zorvane", O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                            O_CLOEXEC));
  if (!zorvane) return failAt(run, 290, "zorvane");
  zv::linklist::applyLinkList(zorvane.get());
  if (!plan.installed.empty()) copyConfig(run, zorvane.get(), plan.installed.c_str());
  // Through a descriptor of gnu/, which a listed link could have replaced.
  zv::UniqueFd gnu(openat(zorvane.get(), "gnu", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (gnu) (void)mkdirat(gnu.get(), "tmp", 0777);
  return g_caught ? Outcome::kInterrupted : Outcome::kDone;
}

Outcome handOver(Run &run, const Plan &plan, int *status) noexcept {
  *status = 1;
  if (fchdir(run.start.get()) != 0) {
    my_perror("extractor", 406, "the starting directory");
    return Outcome::kLeft;
  }
  const char *old = getenv("PATH");
  std::string path;
  if (!handoverPath(run.tmpdir.data(), old, &path)) {
    my_perror("extractor", 410, "confstr(_CS_PATH)");
    return Outcome::kLeft;
  }
  putenvf("_ZV_ITOOL_OPATH=%s", old ? old : "");
  putenvf("ZV_OLDPATH=");
  putenvf("PATH=%s", path.c_str());
  // zv runs to its end whatever signal comes; the clean-up follows it. A
  // signal that came before this point, even just before, stops the run.
  catchSignals(true);
  if (g_caught) return Outcome::kInterrupted;
  // zv by its path in the tree, not by a search of PATH: its argv[0] (the
  // $0 of a compiled zv) then names the tree too.
  PathBuf own;
  if (!format(own, "%s/zorvane/zv", run.tmpdir.data())) {
    fputs("installer: the path of zv in the temporary directory is too long\n", stderr);
    return Outcome::kLeft;
  }
  char *quoted = quoteArg(own.data());
  if (!quoted) {
    fputs("installer: out of memory\n", stderr);
    return Outcome::kLeft;
  }
  // The plan's line begins with "zv", the command looked up.
  std::string line = quoted + plan.handover.substr(2);
  free(quoted);
  if (!stillOurs(run)) return Outcome::kDone;
  if (plan.mode == Mode::kGraphical) {
    *status = outcome(safe_system(line.c_str()));
    return Outcome::kDone;
  }
  putenvf("ZV_NO_GUI_PROMPT=1");
  const char *dest = plan.dest.c_str();
  fprintf(stderr, "Installing Zorvane in %s\n", dest);
  int raw = safe_system(line.c_str());
  *status = outcome(raw);
  // zv has said what went wrong; this line says that it did.
  if (raw != -1 && WIFSIGNALED(raw))
    fprintf(stderr, "installer: the installation in %s did not finish: zv install was killed by "
                    "signal %d (%s)\n", dest, WTERMSIG(raw), strsignal(WTERMSIG(raw)));
  else if (*status != 0)
    fprintf(stderr, "installer: the installation in %s did not finish: zv install exited with "
                    "status %d\n", dest, *status);
  if (*status != 0) return Outcome::kDone;
  PathBuf zv, cmd;
  if (!format(zv, "%s/zv", dest)) return Outcome::kDone;
  char *q = quoteArg(zv.data());
  if (!q) return Outcome::kDone;
  // The reports run with the same PATH: a name that stopped leading to
  // the directory (zv may have removed it) stops them, said once.
  if (stillOurs(run) && format(cmd, "%s version", q)) {
    fputs("\nInstalled version information:\n\n", stderr);
    (void)safe_system(cmd.data());
    if (stillOurs(run) && format(cmd, "%s bin", q)) {
      fputs("\nInstallation directory: ", stderr);
      (void)safe_system(cmd.data());
      fputs("\n", stderr);
    }
  }
  free(q);
  return Outcome::kDone;
}

}  // namespace zv::installer
