// Helpers shared by the fuzz targets: running a check in a forked child
// with its standard error captured, and a scratch directory per process.
//
// The targets are built two ways: with libFuzzer and the sanitizers by
// fuzz/run, and by the ordinary g++ build into the corpus replay test.
// Everything here is header-only so that both builds need no extra
// library.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// The death callback exists only where a sanitizer runtime is linked.
#if defined(__SANITIZE_ADDRESS__)
#define ZV_FUZZ_HAVE_SANITIZER_API 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_FUZZ_HAVE_SANITIZER_API 1
#endif
#endif
#ifdef ZV_FUZZ_HAVE_SANITIZER_API
#include <sanitizer/common_interface_defs.h>
#endif

namespace zvfuzz {

// A broken property: says which and stops, so that the fuzzer keeps the
// input and the replay test sees a killed child.
[[noreturn]] inline void fail(const char *what, std::string_view detail = {}) {
  fprintf(stderr, "fuzz property violated: %s\n", what);
  if (!detail.empty()) {
    fputs("  detail: «", stderr);
    fwrite(detail.data(), 1, detail.size(), stderr);
    fputs("»\n", stderr);
  }
  abort();
}

inline void check(bool ok, const char *what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// An anonymous in-memory file, for a child's standard input or error.
inline int memFile(const char *name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  check(fd >= 0, "memfd_create failed");
  return fd;
}

inline void memFileSet(int fd, const void *data, size_t n) {
  check(ftruncate(fd, 0) == 0, "ftruncate failed");
  const char *p = static_cast<const char *>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t w = pwrite(fd, p + done, n - done, static_cast<off_t>(done));
    check(w > 0, "pwrite failed");
    done += static_cast<size_t>(w);
  }
  check(lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
}

inline std::string memFileGet(int fd) {
  struct stat st;
  check(fstat(fd, &st) == 0, "fstat failed");
  std::string s(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < s.size()) {
    ssize_t r = pread(fd, s.data() + done, s.size() - done, static_cast<off_t>(done));
    check(r > 0, "pread failed");
    done += static_cast<size_t>(r);
  }
  return s;
}

// A child's exit status is the code it gave to exit(): a handler that
// runs first ends the process before any inherited exit handler (the
// fuzzer's own would turn every exit into a crash report of the parent).
inline void exitAsIs(int status, void *) { _exit(status); }

// Prepares a freshly forked child: exit() keeps its status; an assertion
// or a sanitizer report kills it with SIGABRT, whatever handler the
// parent had, since every exit status is one that kvap can give.
inline void childDied() { abort(); }
inline void childStart() {
  signal(SIGABRT, SIG_DFL);
  on_exit(exitAsIs, nullptr);
#ifdef ZV_FUZZ_HAVE_SANITIZER_API
  __sanitizer_set_death_callback(childDied);
#endif
}

// Waits for `pid` and returns its exit status; a child killed by a signal
// is a finding, shown with what it wrote to `errFd`.
inline int waitChild(pid_t pid, int errFd) {
  int st;
  pid_t r;
  do {
    r = waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  check(r == pid, "waitpid failed");
  if (WIFSIGNALED(st))
    fail(strsignal(WTERMSIG(st)), "child killed; it wrote: " + memFileGet(errFd));
  check(WIFEXITED(st), "child neither exited nor was killed");
  return WEXITSTATUS(st);
}

// A fresh directory under $ZV_FUZZ_TMPDIR, else $TMPDIR, else /tmp; the
// caller removes it (removeTree).
inline std::string makeScratch(const char *tag) {
  const char *base = getenv("ZV_FUZZ_TMPDIR");
  if (base == nullptr || *base == '\0') base = getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  std::string tmpl = std::string(base) + "/" + tag + ".XXXXXX";
  check(mkdtemp(tmpl.data()) != nullptr, "mkdtemp failed", tmpl);
  return tmpl;
}

// Removes `path` and everything below it, without following links.
// Directory modes are widened first so that an unprivileged run can
// empty what the code under test made read-only.
inline void removeTree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      DIR *d = fdopendir(fd);
      if (d != nullptr) {
        while (struct dirent *e = readdir(d)) {
          if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
          removeTree(path + "/" + e->d_name);
        }
        closedir(d);
      } else {
        close(fd);
      }
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

}  // namespace zvfuzz
