/*
 * Writes an output under a temporary name, and tells whether an output path may be replaced or
 * lies inside the tree being packed. open() creates the file and enters its name in a slot table,
 * the state shared with the signal handler. commit() renames it into place, discard() unlinks it,
 * and both free the slot. The path checks compare device and inode: outInside() climbs from OUT's
 * directory towards the root, while outInsideBelow() descends through the tree.
 */
#include "tools/outfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "utils/internal/unique_fd.h"

namespace zv {

namespace {

// The temporary files a signal must remove: a fixed table the handler
// reads without allocating. A slot is claimed by its flag and its name
// written before the flag says it is live.
constexpr int kSlots = 4;
// The 8 extra bytes hold the seven characters of ".XXXXXX" and the terminating NUL.
char g_names[kSlots][PATH_MAX + 8];
std::atomic<int> g_live[kSlots];

int claim(const std::string &name) {
  if (name.size() >= sizeof g_names[0]) return -1;
  for (int i = 0; i < kSlots; i++) {
    if (g_live[i].load() != 0) continue;
    memcpy(g_names[i], name.c_str(), name.size() + 1);
    g_live[i].store(1);
    return i;
  }
  return -1;
}

// Accepts -1, so discard() may run when no file is open.
void release(int slot) {
  if (slot >= 0) g_live[slot].store(0);
}

void onSignal(int sig) {
  for (int i = 0; i < kSlots; i++)
    if (g_live[i].load()) unlink(g_names[i]);
  signal(sig, SIG_DFL);
  // The signal is blocked while its handler runs, so this one is delivered on return, with the
  // default action now in place.
  raise(sig);
}

}  // namespace

bool OutFile::open(const std::string &path) {
  discard();
  std::string tmp = path + ".XXXXXX";
  // Fills in the X's inside `tmp` itself, which from here on holds the real name.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  int slot = claim(tmp);
  if (slot < 0) {
    // A name the handler cannot hold: no output it could not remove.
    unlink(tmp.c_str());
    ::close(fd);
    errno = ENAMETOOLONG;
    return false;
  }
  fd_ = fd;
  slot_ = slot;
  tmp_ = std::move(tmp);
  path_ = path;
  return true;
}

bool OutFile::commit(mode_t mode) {
  // The umask can only be read by setting it, so it is put back at once. Mode 0666 under umask 022
  // gives 0644.
  mode_t mask = umask(0);
  umask(mask);
  bool ok = fchmod(fd_, mode & ~mask) == 0;
  int err = errno;
  int fd = fd_;
  // Cleared before the close, so that discard() on a failure path does not close the same number
  // twice.
  fd_ = -1;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(tmp_.c_str(), path_.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    discard();
    errno = err ? err : EIO;
    return false;
  }
  // The temporary name is gone after the rename; forgetting it keeps the destructor's discard()
  // from unlinking anything.
  release(slot_);
  slot_ = -1;
  tmp_.clear();
  return true;
}

void OutFile::discard() {
  int saved = errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) unlink(tmp_.c_str());
  tmp_.clear();
  // Freed only after the unlink, so a signal arriving in between still finds the name.
  release(slot_);
  slot_ = -1;
  errno = saved;
}

void OutFile::removeOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGPIPE}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
  }
  signal(SIGXFSZ, SIG_IGN);
}

std::string outKind(const std::string &path, int *err) {
  *err = 0;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) *err = errno ? errno : EIO;
    return "";
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return "";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a regular file";
}

// For `dir` /a and `out` /a/b/x the climb starts at /a/b, finds no match, and matches at "..",
// which is /a.
bool outInside(const std::string &dir, const std::string &out, bool *inside) {
  struct stat top;
  if (stat(dir.c_str(), &top) != 0) return false;
  UniqueFd at(::open(dirOf(out).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return false;
  for (;;) {
    struct stat st;
    if (fstat(at.get(), &st) != 0) return false;
    if (st.st_dev == top.st_dev && st.st_ino == top.st_ino) {
      *inside = true;
      return true;
    }
    UniqueFd up(openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return false;
    struct stat ust;
    if (fstat(up.get(), &ust) != 0) return false;
    // The root is its own parent.
    if (ust.st_dev == st.st_dev && ust.st_ino == st.st_ino) {
      *inside = false;
      return true;
    }
    at = std::move(up);
  }
}

namespace {

// Looks for the directory `want` below the directory open on `fd`
// (which the call takes over).
bool findDir(int fd, const struct stat &want, bool *found) {
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    errno = e;
    return false;
  }
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells them apart.
    errno = 0;
    struct dirent *de = readdir(d);
    if (de == nullptr) {
      ok = errno == 0;
      break;
    }
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    // Some file systems report no type; fstatat below settles those.
    if (de->d_type != DT_DIR && de->d_type != DT_UNKNOWN) continue;
    struct stat st;
    if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
      break;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    if (st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
      *found = true;
      break;
    }
    int sub = openat(dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // One that cannot be opened cannot be written in through the tree
    // either; the packer names it.
    if (sub < 0) continue;
    if (!findDir(sub, want, found)) {
      ok = false;
      break;
    }
    if (*found) break;
  }
  int e = errno;
  closedir(d);
  errno = e;
  return ok;
}

}  // namespace

bool outInsideBelow(const std::string &dir, const std::string &out, bool *inside) {
  struct stat want;
  if (stat(dirOf(out).c_str(), &want) != 0) return false;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  *inside = false;
  // Compares only directories below `dir`, not `dir` itself, which outInside() covers.
  return findDir(fd, want, inside);
}

// "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string dirOf(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace zv
