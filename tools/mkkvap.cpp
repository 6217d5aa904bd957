// mkkvap: packs a directory tree into a kvap archive.
//
//   mkkvap [-m] [-p PREFIX] [-F] [-o OUT] DIR
//
// -m writes the mode-carrying variant with each file's permission bits,
// -p puts PREFIX in front of every entry path ("zorvane/"), -F accepts
// regular files only (an installer payload), -o writes OUT atomically
// instead of standard output. Entries come in byte order of names, depth
// first, so the same tree gives the same bytes. What the format cannot
// carry is refused before anything is written: "mkkvap: <path>: <reason>",
// exit status 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/kvapwrite.h"
#include "utils/getopt.h"

namespace {

int usage() {
  fputs("usage: mkkvap [-m] [-p PREFIX] [-F] [-o OUT] DIR\n", stderr);
  return 1;
}

int fail(const std::string &what) {
  fprintf(stderr, "mkkvap: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int ac, char **av) {
  kvw::PackOptions opt;
  const char *out = nullptr;
  int c;
  while ((c = mygetopt(ac, av, "mp:Fo:")) != -1) {
    switch (c) {
      case 'm': opt.modes = true; break;
      case 'p': opt.prefix = myoptarg; break;
      case 'F': opt.filesOnly = true; break;
      case 'o': out = myoptarg; break;
      default: return usage();
    }
  }
  if (myoptind != ac - 1) return usage();
  const std::string dir = av[myoptind];

  std::string err;
  if (out == nullptr) return kvw::packTree(dir, opt, 1, &err) ? 0 : fail(err);

  // Written beside OUT and renamed, so OUT is either absent, the old file
  // or the complete new one.
  std::string tmp = std::string(out) + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return fail(std::string(out) + ": " + strerror(errno));
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  bool ok = kvw::packTree(dir, opt, fd, &err);
  if (close(fd) != 0 && ok) {
    ok = false;
    err = tmp + ": " + strerror(errno);
  }
  if (ok && rename(tmp.c_str(), out) != 0) {
    ok = false;
    err = std::string(out) + ": " + strerror(errno);
  }
  if (!ok) {
    unlink(tmp.c_str());
    return fail(err);
  }
  return 0;
}
