// mkkvap: packs a directory tree into a kvap archive.
//
//   mkkvap [-m] [-p PREFIX] [-F] [-o OUT] DIR
//   mkkvap --version
//
// -m writes the mode-carrying variant with each file's permission bits,
// -p puts PREFIX in front of every entry path ("zorvane/"), -F accepts
// regular files only (an installer payload), -o writes OUT atomically
// instead of standard output. Entries come in byte order of names, depth
// first, so the same tree gives the same bytes. What the format cannot
// carry is refused before anything is written: "mkkvap: <path>: <reason>",
// exit status 1; so is a prefix that kvap would refuse in every path
// ("mkkvap: -p PREFIX: <reason>"), and an OUT that exists and is neither a
// regular file nor a symbolic link (a device, FIFO, socket or directory),
// which the rename would replace. A tree that changes while it is packed
// ends with "mkkvap: <path>: changed since the check: pack again": OUT is
// left as it was, standard output gets a stream that kvap refuses.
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
#include "utils/getopt.h"

// The project's version, set for the whole build by the top-level
// CMakeLists.
#ifndef ZV_VERSION
#define ZV_VERSION "unknown"
#endif

namespace {

int usage() {
  fputs("usage: mkkvap [-m] [-p PREFIX] [-F] [-o OUT] DIR\n"
        "       mkkvap --version\n", stderr);
  return 1;
}

int fail(const std::string &what) {
  fprintf(stderr, "mkkvap: %s\n", what.c_str());
  return 1;
}

std::string_view kindName(mode_t m) {
  if (S_ISBLK(m)) return "a block device";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  return "not a file";
}

// OUT is replaced by a rename: only a regular file, or a symbolic link
// (replaced itself, not what it names), may stand there. The reason, or
// "" when OUT may be written.
std::string outProblem(const char *out) {
  struct stat st;
  if (lstat(out, &st) != 0) return errno == ENOENT ? "" : std::string(out) + ": " + strerror(errno);
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return "";
  if (S_ISDIR(st.st_mode)) return std::string(out) + " is a directory: name the archive file to write";
  return std::string(out) + " is " + std::string(kindName(st.st_mode)) +
         ", not a regular file: mkkvap replaces only regular files";
}

}  // namespace

int main(int ac, char **av) {
  if (ac == 2 && strcmp(av[1], "--version") == 0) {
    printf("mkkvap %s\n", ZV_VERSION);
    if (fflush(stdout) != 0) return fail(std::string("standard output: ") + strerror(errno));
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
      default: return usage();
    }
  }
  if (myoptind != ac - 1) return usage();
  const std::string dir = av[myoptind];
  // Refused before OUT or its temporary file exists.
  if (const char *why = kvapwrite::prefixProblem(opt.prefix)) return fail("-p " + opt.prefix + ": " + why);

  std::string err;
  if (out == nullptr) return kvapwrite::packTree(dir, opt, 1, &err) ? 0 : fail(err);

  if (std::string why = outProblem(out); !why.empty()) return fail(why);
  // Written beside OUT and renamed, so OUT is either absent, the old file
  // or the complete new one.
  std::string tmp = std::string(out) + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return fail(std::string(out) + ": " + strerror(errno));
  mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd, 0666 & ~mask) == 0;
  if (!ok) err = tmp + ": " + strerror(errno);
  ok = ok && kvapwrite::packTree(dir, opt, fd, &err);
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
