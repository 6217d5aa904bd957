// The plan stage; see plan.h.
#include "installer/plan.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/fullname.h"
#include "utils/lines.h"
#include "utils/system.h"
#include "utils/utils.h"
#include "utils/which.h"

namespace zv::installer {

namespace {

constexpr const char *kDefaultDest = "/usr/libexec/zorvane";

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

Outcome outOfMemory() {
  fputs("installer: out of memory\n", stderr);
  return Outcome::kRefused;
}

Outcome tooLong(const char *what) {
  fprintf(stderr, "installer: %s is longer than %zu bytes\n", what, kPathMax - 1);
  return Outcome::kRefused;
}

Outcome notAbsolute(const char *what) {
  fprintf(stderr,
          "installer: the installation found on PATH reports its directory as \"%s\", "
          "which is not an absolute path; nothing is upgraded.\n",
          what);
  return Outcome::kRefused;
}

// Reads the first line of a command's output; false if it printed nothing.
bool readFirstLine(const char *cmd, PathBuf &line) {
  FILE *f = safe_popen(cmd, "r");
  if (!f) return false;
  bool got = fgets(line.data(), static_cast<int>(line.size()), f) != nullptr;
  safe_pclose(f);
  if (!got) return false;
  chomp(line.data());
  return true;
}

// The destination named on the command line, made absolute against the
// starting directory. zv install is given nothing else: a name that
// cannot be made absolute is refused with the reason.
Outcome absoluteDest(const PlanInput &in, const char *arg, std::string *dest) {
  if (arg[0] != '/' && in.cwdError) {
    const char *why = in.cwdError == ENOENT ? "the working directory was removed"
                      : in.cwdError == ERANGE || in.cwdError == ENAMETOOLONG
                          ? "the working directory's name is longer than 1023 bytes"
                          : strerror(in.cwdError);
    fprintf(stderr,
            "installer: cannot make the destination \"%s\" absolute: %s.\n"
            "Name the destination by its absolute path.\n",
            arg, why);
    return Outcome::kRefused;
  }
  if (strlen(arg) >= kPathMax) return tooLong("the destination");
  // full_name's buffer is overwritten by its next call: keep a copy.
  const char *abs = full_name(arg);
  if (!abs[0] && arg[0] != '/') return tooLong("the destination made absolute");
  if (abs[0] != '/') {
    fprintf(stderr, "installer: cannot make the destination \"%s\" absolute.\n"
                    "Name the destination by its absolute path.\n", arg);
    return Outcome::kRefused;
  }
  dest->assign(abs);
  return Outcome::kDone;
}

}  // namespace

char *quoteArg(const char *s) noexcept {
  // shellquote leaves a text with no special character alone, which would
  // lose an empty argument and let a backquote reach the splitter, which
  // refuses it; both are wrapped in double quotes here (such a text holds
  // no '"' or '\', so nothing needs escaping).
  char *q = shellquote(s);
  if (!q) return nullptr;
  if (q[0] == '"' || (q[0] && !strchr(q, '`'))) return q;
  free(q);
  size_t n = strlen(s);
  q = static_cast<char *>(malloc(n + 3));
  if (!q) return nullptr;
  q[0] = '"';
  memcpy(q + 1, s, n);
  q[n + 1] = '"';
  q[n + 2] = 0;
  return q;
}

char *findInstalled(PathBuf &bin, bool &printed) noexcept {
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
  // "zv pwd" would make an empty or relative line absolute against the
  // working directory, and "-rf" is no directory.
  if (bin[0] != '/') return nullptr;
  char *q = quoteArg(bin.data());
  if (!q) return nullptr;
  PathBuf cmd;
  bool fits = format(cmd, "zv pwd %s", q);
  free(q);
  if (!fits) return nullptr;
  PathBuf canon;
  if (!readFirstLine(cmd.data(), canon)) return nullptr;
  return strdup(canon.data());
}

Outcome choosePlan(const PlanInput &in, Plan *plan) noexcept {
  *plan = Plan{};
  const char *arg1 = in.argc > 1 ? in.argv[1] : nullptr;
  const char *prog = in.argc > 0 ? in.argv[0] : "installer";
  if (arg1 && (strcmp(arg1, "-u") == 0 || strcmp(arg1, "--upgrade") == 0)) {
    if (!in.installed && in.binPrinted && in.bin[0] != '/') return notAbsolute(in.bin);
    if (!in.installed) {
      noInstallation();
      return Outcome::kRefused;
    }
    // It becomes zv install's last argument: "-rf" or a relative name
    // would be read as something else than the installation.
    if (in.installed[0] != '/') return notAbsolute(in.installed);
    plan->mode = Mode::kUpgrade;
    plan->dest = in.installed;
  } else if (arg1 && !arg1[0]) {
    // An unset variable in a script's `installer "$DEST"`: refusing beats
    // installing into the working directory.
    fputs("installer: the destination directory is an empty argument\n", stderr);
    usage(prog);
    return Outcome::kRefused;
  } else if (arg1 && arg1[0] != '-') {
    plan->mode = Mode::kInstall;
    if (Outcome o = absoluteDest(in, arg1, &plan->dest); o != Outcome::kDone) return o;
    plan->links = !in.nolinks;
  } else if (arg1 && !in.display) {
    usage(prog);
    return Outcome::kRefused;
  }
  // Only an absolute directory is a place to carry the configuration from.
  if (in.installed && in.installed[0] == '/') plan->installed = in.installed;

  // Every argument is quoted: a blank, a quote, a "|" or a ">" in it must
  // not split it or turn into a redirection.
  if (plan->mode == Mode::kGraphical) {
    plan->handover = "zv installtool";
    for (int i = 1; i < in.argc; i++) {
      char *q = quoteArg(in.argv[i]);
      if (!q) return outOfMemory();
      plan->handover += ' ';
      plan->handover += q;
      free(q);
    }
    if (plan->handover.size() >= kPathMax) return tooLong("the installtool command line");
  } else {
    char *q = quoteArg(plan->dest.c_str());
    if (!q) return outOfMemory();
    PathBuf line;
    bool fits = format(line, "zv install %s %s %s", plan->links ? "-S" : "",
                       plan->mode == Mode::kUpgrade ? "-u" : "", q);
    free(q);
    if (!fits) return tooLong("the install command line");
    plan->handover = line.data();
  }
  return Outcome::kDone;
}

bool handoverPath(const char *real, const char *oldPath, std::string *out) noexcept {
  out->assign(real);
  *out += ':';
  *out += real;
  *out += "/zorvane:";
  if (oldPath && oldPath[0]) {
    *out += oldPath;
    return true;
  }
  // Without a PATH of its own zv still needs the system's commands.
  size_t n = confstr(_CS_PATH, nullptr, 0);
  if (n == 0) return false;
  std::string def(n, '\0');
  if (confstr(_CS_PATH, def.data(), n) == 0) return false;
  def.resize(n - 1);
  *out += def;
  return true;
}

}  // namespace zv::installer
