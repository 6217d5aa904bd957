// mkkvap: packs a directory tree into a kvap archive.
//
//   mkkvap [-m] [-p PREFIX] [-F] [-o OUT] DIR
//   mkkvap --help | --version
//
// -m writes the mode-carrying variant with each file's permission bits,
// -p puts PREFIX in front of every entry path ("zorvane/"), -F accepts
// regular files only (an installer payload), -o writes OUT atomically
// instead of standard output (tools/outfile.h). Entries come in byte order
// of names, depth first, so the same tree gives the same bytes. What the
// format cannot carry is refused before anything is written: "mkkvap:
// <path>: <reason>", exit status 1; so is a prefix that kvap would refuse
// in every path ("mkkvap: -p PREFIX: <reason>"), an OUT that exists and is
// neither a regular file nor a symbolic link (a device, FIFO, socket or
// directory), which the rename would replace, and an OUT inside DIR by
// any route, which the archive would then carry. A tree that changes
// while it is packed ends with "mkkvap: <path>: changed since the check:
// pack again": OUT is left as it was, standard output gets a stream that
// kvap refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tools/kvapwrite.h"
#include "tools/outfile.h"
#include "utils/getopt.h"

// The project's version, set for the whole build by the top-level
// CMakeLists.
#ifndef ZV_VERSION
#define ZV_VERSION "unknown"
#endif

namespace {

constexpr const char kUsage[] =
    "usage: mkkvap [-m] [-p PREFIX] [-F] [-o OUT] DIR\n"
    "       mkkvap --help | --version\n";

constexpr const char kHelp[] =
    "\n"
    "Packs the directory tree DIR into a kvap archive on standard output.\n"
    "\n"
    "  -m         the mode-carrying variant: each file's permission bits\n"
    "  -p PREFIX  put PREFIX in front of every entry path (as \"zorvane/\")\n"
    "  -F         regular files and directories only (an installer payload)\n"
    "  -o OUT     write OUT instead of standard output, replaced only when whole\n"
    "  --help     print this help\n"
    "  --version  print the version\n"
    "\n"
    "See mkkvap(1).\n";

// A command-line mistake: what was wrong, then the usage; status 1.
int usageError(const std::string &what) {
  fprintf(stderr, "mkkvap: %s\n%sTry 'mkkvap --help' for the options.\n", what.c_str(), kUsage);
  return 1;
}

int fail(const std::string &what) {
  fprintf(stderr, "mkkvap: %s\n", what.c_str());
  return 1;
}

std::string sysText(const std::string &what, int err) {
  return what + ": " + (err ? strerror(err) : "failed (no system error code)");
}

}  // namespace

int main(int ac, char **av) {
  if (ac >= 2 && (strcmp(av[1], "--version") == 0 || strcmp(av[1], "--help") == 0)) {
    if (ac != 2) return usageError(std::string(av[1]) + " takes no argument");
    if (av[1][2] == 'h') {
      fputs(kUsage, stdout);
      fputs(kHelp, stdout);
    } else {
      printf("mkkvap %s\n", ZV_VERSION);
    }
    if (fflush(stdout) != 0) return fail(sysText("standard output", errno));
    return 0;
  }
  kvapwrite::PackOptions opt;
  const char *out = nullptr;
  int c;
  while ((c = mygetopt(ac, av, "mp:Fo:")) != -1) {
    switch (c) {
      case 'm': opt.modes = true; break;
      case 'p': opt.prefix = myoptarg; break;
      case 'F': opt.filesOnly = true; break;
      case 'o': out = myoptarg; break;
      default:
        if (myoptopt == 'p' || myoptopt == 'o')
          return usageError(std::string("-") + static_cast<char>(myoptopt) + " needs " +
                            (myoptopt == 'p' ? "a PREFIX" : "an OUT file"));
        if (myoptopt == '-') return usageError(std::string("unknown option ") + av[myoptind]);
        return usageError(std::string("unknown option -") + static_cast<char>(myoptopt));
    }
  }
  const int operands = ac - myoptind;
  if (operands == 0) return usageError("DIR missing: name the directory to pack");
  if (operands > 1) {
    for (int i = myoptind + 1; i < ac; i++)
      if (av[i][0] == '-' && av[i][1] != 0)
        return usageError(std::string(av[i]) + " after DIR: options come before it");
    return usageError(std::to_string(operands) + " operands: mkkvap packs one DIR");
  }
  const std::string dir = av[myoptind];
  // Refused before OUT or its temporary file exists.
  if (const char *why = kvapwrite::prefixProblem(opt.prefix)) return fail("-p " + opt.prefix + ": " + why);

  std::string err;
  if (out == nullptr) return kvapwrite::packTree(dir, opt, 1, &err) ? 0 : fail(err);

  int e;
  if (std::string kind = zv::outKind(out, &e); !kind.empty()) {
    if (kind == "a directory") return fail(std::string(out) + " is a directory: name the archive file to write");
    return fail(std::string(out) + " is " + kind + ", not a regular file: mkkvap replaces only regular files");
  }
  if (e) return fail(sysText(out, e));
  struct stat dst;
  if (stat(dir.c_str(), &dst) != 0) return fail(sysText(dir, errno));
  if (!S_ISDIR(dst.st_mode)) return fail(dir + ": not a directory");
  bool inside = false;
  if (!zv::outInside(dir, out, &inside))
    return fail(sysText(zv::dirOf(out), errno) + " (the directory of " + out + ")");
  if (!inside && !zv::outInsideBelow(dir, out, &inside)) return fail(sysText(dir, errno));
  if (inside)
    return fail(std::string(out) + " lies inside " + dir +
                ", which would then carry it: write the archive elsewhere");

  zv::OutFile::removeOnSignals();
  zv::OutFile file;
  if (!file.open(out)) return fail(sysText(out, errno));
  if (!kvapwrite::packTree(dir, opt, file.fd(), &err)) {
    file.discard();
    return fail(err);
  }
  if (!file.commit(0666)) return fail(sysText(out, errno));
  return 0;
}
