// The unpack stage; see unpack.h.
#define ZV_MODULE "extractor"
#include "installer/unpack.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "installer/blocks.h"
#include "installer/objects.h"
#include "utils/internal/io.h"
#include "utils/utils.h"

extern char **environ;

namespace zv::installer {

namespace {

using zv::writeAll;

constexpr size_t kChunk = 65536;
// The image is read in slices whose pages are dropped after each one:
// pages of the mapping that inflate touched count as resident, and the
// installer's peak memory stays the same for a 5 MB or a 500 MB payload.
constexpr size_t kSlice = size_t{1} << 20;
constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
// kvap's input pipe, and the sleeps while it is full: about as long as
// kvap takes to read half of it, learnt as it goes, from a tree of small
// files (some 300 MB/s) to one big file in the page cache (some GB/s).
constexpr int kPipeSize = 1 << 20;
// kvap.exe is held whole while it is inflated up to this length (kvap is
// about 1 MB); a longer one is streamed.
constexpr uint64_t kKvapAtOnce = uint64_t{4} << 20;
// kvap is fed in pieces of this size: a pipe's lock is held through the
// whole copy of a write, and each of kvap's reads (two per small file)
// waits for it; a quarter-megabyte write made kvap spin for a twentieth
// of its run.
constexpr size_t kFeedPiece = 16 * 1024;
constexpr long kFullPipeStart = 200 * 1000, kFullPipeMin = 20 * 1000, kFullPipeMax = 2000 * 1000;

// A report naming "<tmpdir>/<file>" with the error of the call just made.
Outcome failAt(Run &run, int site, const char *file) {
  int saved = errno;
  run.progress.interrupt();
  PathBuf path;
  if (!format(path, "%s/%s", run.tmpdir.data(), file)) (void)format(path, "%s", file);
  errno = saved;
  my_perror("extractor", site, path.data());
  return afterFailure(saved);
}

// A report of a call that made no file: the subject alone.
Outcome failOn(Run &run, int site, const char *what) {
  int saved = errno;
  run.progress.interrupt();
  errno = saved;
  my_perror("extractor", site, what);
  return afterFailure(saved);
}

Outcome damaged(Run &run, const char *name, const char *why) {
  if (g_caught) return Outcome::kInterrupted;
  run.progress.interrupt();
  fprintf(stderr,
          "installer: this installer file is damaged: its embedded %s does not unpack (%s).\n"
          "Fetch the installer again; nothing was installed.\n",
          name, why);
  return Outcome::kLeft;
}

// One object inflated from the image: the gzip members one after the
// other, handed out in chunks.
class Inflater {
 public:
  Inflater(const unsigned char *data, uint32_t size, uint64_t length)
      : data_(data), size_(size), length_(length) {
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
    if (!ok_) zerr_ = Z_MEM_ERROR;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater &) = delete;
  Inflater &operator=(const Inflater &) = delete;

  // The next chunk into `buf`: its length, or 0 at the end (or on damage:
  // see why()).
  size_t next(unsigned char *buf, size_t size) {
    if (!ok_ || ended_) return 0;
    zs_.next_out = buf;
    zs_.avail_out = static_cast<uInt>(size);
    while (zs_.avail_out > 0) {
      if (zs_.avail_in == 0) {
        dropRead();
        if (at_ == size_) {
          // The input ran out inside a member.
          ended_ = true;
          break;
        }
        size_t len = std::min<size_t>(kSlice, size_ - at_);
        zs_.next_in = const_cast<unsigned char *>(data_ + at_);
        zs_.avail_in = static_cast<uInt>(len);
        at_ += len;
      }
      zerr_ = inflate(&zs_, Z_NO_FLUSH);
      if (zerr_ == Z_STREAM_END) {
        // Another member may follow; anything else after the last one is
        // damage as well.
        if (zs_.avail_in == 0 && at_ == size_) {
          ended_ = true;
          break;
        }
        if (inflateReset(&zs_) != Z_OK) {
          ended_ = true;
          break;
        }
        zerr_ = Z_OK;
        continue;
      }
      if (zerr_ != Z_OK) {
        ended_ = true;
        break;
      }
    }
    size_t n = size - zs_.avail_out;
    total_ += n;
    if (total_ > length_) {
      overrun_ = true;
      ended_ = true;
    }
    return n;
  }
  const char *why() const {
    return damageOf(zerr_, zs_.msg, overrun_, total_, length_);
  }

 private:
  // Drops the pages of the image read so far.
  void dropRead() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    uintptr_t lo = (reinterpret_cast<uintptr_t>(data_ + dropped_) + page - 1) & ~(page - 1);
    uintptr_t hi = reinterpret_cast<uintptr_t>(data_ + at_) & ~(page - 1);
    if (hi > lo) (void)madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_DONTNEED);
    dropped_ = at_;
  }

  const unsigned char *data_;
  size_t size_;
  uint64_t length_;
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
  bool overrun_ = false;
  int zerr_ = Z_OK;
  size_t at_ = 0;
  size_t dropped_ = 0;
  uint64_t total_ = 0;
};

bool gzipHeaderOk(const unsigned char *data, uint32_t size) {
  // zlib's gzip reader would take anything else for plain data.
  return size >= 18 && data[0] == 0x1f && data[1] == 0x8b && data[2] == 8;
}

// kvap.exe inflated in one call by libdeflate, at several times zlib's
// speed (some milliseconds of every install), when it is small enough to
// be held: *written when it inflated whole to exactly its length and was
// written. Otherwise zlib's stream writes it, or says why it does not
// unpack. False (with errno) only when the write failed.
bool writeKvapAtOnce(int out, bool *written) {
  *written = false;
  if (kvap_length > kKvapAtOnce) return true;
  auto *buf = static_cast<unsigned char *>(malloc(kvap_length ? kvap_length : 1));
  libdeflate_decompressor *d = libdeflate_alloc_decompressor();
  size_t used = 0;
  const bool whole = buf && d &&
                     libdeflate_gzip_decompress_ex(d, kvap_data, kvap_size, buf, kvap_length, &used,
                                                   nullptr) == LIBDEFLATE_SUCCESS &&
                     used == kvap_size;
  if (d) libdeflate_free_decompressor(d);
  bool ok = true;
  if (whole) {
    ok = writeAll(out, buf, kvap_length);
    *written = ok;
  }
  int err = errno;
  free(buf);
  // The image's pages that were read need not stay resident.
  (void)madvise(const_cast<unsigned char *>(kvap_data), kvap_size, MADV_DONTNEED);
  errno = err;
  return ok;
}

// Writes kvap.exe from the image, executable by its owner whatever the
// umask.
Outcome writeKvap(Run &run) {
  const char *name = "kvap.exe";
  if (!gzipHeaderOk(kvap_data, kvap_size)) return damaged(run, name, "its gzip header is wrong");
  zv::UniqueFd out(openat(run.tmp.get(), name, kCreate, 0755));
  if (!out) return failAt(run, 421, name);
  bool written = false;
  if (!writeKvapAtOnce(out.get(), &written)) return failAt(run, 426, name);
  if (!written) {
    Inflater inf(kvap_data, kvap_size, kvap_length);
    std::array<unsigned char, kChunk> buf;
    while (size_t n = inf.next(buf.data(), buf.size())) {
      if (!writeAll(out.get(), buf.data(), n)) return failAt(run, 426, name);
      if (g_caught) return Outcome::kInterrupted;
    }
    if (const char *why = inf.why()) return damaged(run, name, why);
  }
  if (g_caught) return Outcome::kInterrupted;
  struct stat st;
  if (fstat(out.get(), &st) == 0 && (st.st_mode & 0700) != 0700 &&
      fchmod(out.get(), (st.st_mode & 0777) | 0700) != 0)
    return failAt(run, 428, name);
  if (out.close() != 0) return failAt(run, 427, name);
  return Outcome::kDone;
}

// The compressed payload as it lies in the image, for inspection. Read
// through the file: a payload with a block index is not mapped.
Outcome writeSavedCopy(Run &run) {
  const char *name = "kvapball.zz";
  zv::UniqueFd out(openat(run.tmp.get(), name, kCreate, 0755));
  if (!out) return failAt(run, 431, name);
  std::array<unsigned char, kChunk> buf;
  for (uint64_t at = 0; at < kvapball_size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), kvapball_size - at));
    if (!zv::preadAll(image_fd, buf.data(), n, kvapball_offset + at)) {
      if (errno == 0) errno = EIO;
      return failOn(run, 434, "the payload in the installer's own file");
    }
    if (!writeAll(out.get(), buf.data(), n)) return failAt(run, 432, name);
    at += n;
    if (g_caught) return Outcome::kInterrupted;
  }
  if (out.close() != 0) return failAt(run, 433, name);
  return Outcome::kDone;
}

// kvap while it runs: killed and reaped when the stage ends without
// having waited for it.
struct Unpacker {
  pid_t pid = 0;
  zv::UniqueFd feed;      // its standard input's write end
  zv::UniqueFd messages;  // what it writes to standard error, held
  int execErr = 0;        // why it could not be started
  bool nonBlocking = false;  // `feed` is: a full pipe is waited out by a sleep
  int pipeSize = 0;
  long sleepNanos = kFullPipeStart;  // the next such sleep

  ~Unpacker() {
    if (pid > 0) {
      // SIGKILL: between its fork and its exec the child still has this
      // process's handlers, which would take any other signal themselves.
      // Killed before its input is closed: after damage it must never see
      // an end of input that looks like a whole payload.
      (void)kill(pid, SIGKILL);
      feed.reset();
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    feed.reset();
  }

  // Passes on what it wrote to standard error.
  void show() {
    if (!messages) return;
    std::array<char, 4096> buf;
    off_t at = 0;
    ssize_t n;
    while ((n = zv::preadSome(messages.get(), buf.data(), buf.size(), static_cast<uint64_t>(at))) > 0) {
      if (!zv::writeAll(2, buf.data(), static_cast<size_t>(n))) break;
      at += n;
    }
    messages.reset();
  }
};

// Starts "kvap.exe -iqm" from the temporary directory with a pipe as its
// input. The child only sets its parent-death signal, checks that its
// parent is still the installer, puts its descriptors in place and execs.
// A fork refused for want of processes (EAGAIN: the block workers count
// against the limit on processes, ulimit -u) is tried once more after the
// workers of `inf` (when it holds a decoder that runs some) are given up.
Outcome startUnpacker(Run &run, Unpacker &u, std::optional<zv::blocks::Inflater> &inf) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return failOn(run, 195, "the pipe to kvap");
  zv::UniqueFd in(p[0]);
  u.feed.reset(p[1]);
  // A larger pipe lets decompression run ahead of kvap's writes.
  (void)fcntl(u.feed.get(), F_SETPIPE_SZ, kPipeSize);
  // A writer blocked on the full pipe is woken by each of kvap's reads,
  // and the wake-up is paid by kvap, whose time is the unpack's (a tenth
  // and more of it for a tree of small files). A pipe that large
  // is fed without blocking instead, a full pipe waited out by short
  // sleeps.
  u.pipeSize = fcntl(u.feed.get(), F_GETPIPE_SZ);
  int fl = fcntl(u.feed.get(), F_GETFL);
  u.nonBlocking = u.pipeSize >= kPipeSize / 2 && fl >= 0 &&
                  fcntl(u.feed.get(), F_SETFL, fl | O_NONBLOCK) == 0;
  // Its messages wait in memory (not in the temporary directory, whose
  // file system may be the full one they tell of).
  u.messages.reset(memfd_create("kvap messages", MFD_CLOEXEC));
  if (!u.messages) u.messages.reset(openat(run.tmp.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!u.messages) return failOn(run, 196, "the file for kvap's messages");
  int rep[2];
  if (pipe2(rep, O_CLOEXEC) != 0) return failOn(run, 197, "the pipe for kvap's start");
  zv::UniqueFd repRead(rep[0]), repWrite(rep[1]);

  char arg0[] = "kvap.exe", arg1[] = "-iqm";
  char *av[] = {arg0, arg1, nullptr};
  const pid_t parent = getpid();
  const mode_t mask = umask(0);
  umask(mask);
  const int dir = run.tmp.get(), inFd = in.get(), errFd = u.messages.get(), repFd = repWrite.get();
  pid_t pid = fork();
  if (pid < 0 && errno == EAGAIN && inf && inf->threads() > 0) {
    inf.reset();
    pid = fork();
  }
  if (pid < 0) return failOn(run, 198, "the process for kvap");
  if (pid == 0) {
    int err = 0;
    // It must not outlive the installer, killed or not; a parent that died
    // before the call is seen by the check after it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    if (dup2(inFd, 0) != 0 || dup2(errFd, 2) != 2) err = errno;
    // The tree's own modes, the owner's bits never taken away: the
    // installer must be able to read and remove what kvap makes.
    umask(mask & 077);
    if (!err && close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0)
      for (int fd = 3; fd < 1024; fd++) (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (!err) {
      execveat(dir, "kvap.exe", av, environ, 0);
      err = errno;
    }
    (void)!write(repFd, &err, sizeof err);
    _exit(127);
  }
  u.pid = pid;
  repWrite.reset();
  in.reset();
  ssize_t n;
  while ((n = read(repRead.get(), &u.execErr, sizeof u.execErr)) < 0 && errno == EINTR) {
  }
  if (n <= 0) u.execErr = 0;
  return Outcome::kDone;
}

Outcome notRun(Run &run, int err) {
  run.progress.interrupt();
  // A noexec mount, or a file system that takes no execute bit.
  if (err == EACCES || err == EPERM) {
    fprintf(stderr,
            "zv install failed because it was unabled to execute kvap in %s.\n"
            "On some systems this might be /tmp does not have execute permissions.\n"
            "In that case try rerunning with TMPDIR set to a new directory.\n",
            run.tmpdir.data());
  } else {
    errno = err;
    failAt(run, 202, "kvap.exe");
  }
  return Outcome::kLeft;
}

// Waits for kvap; the installer's own signal is judged before its status.
Outcome waitUnpacker(Run &run, Unpacker &u) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(u.pid, &status, 0);
    if (r == u.pid) break;
    if (errno != EINTR) {
      int err = errno;
      u.pid = 0;
      if (g_caught) return Outcome::kInterrupted;
      errno = err;
      return failAt(run, 203, "kvap.exe");
    }
    if (g_caught) return Outcome::kInterrupted;
  }
  u.pid = 0;
  if (g_caught) return Outcome::kInterrupted;
  run.progress.interrupt();
  u.show();
  if (status == 0) return Outcome::kDone;
  if (WIFEXITED(status))
    fprintf(stderr, "installer: unpacking the payload failed: kvap exited with status %d\n",
            WEXITSTATUS(status));
  else
    fprintf(stderr, "installer: unpacking the payload failed: kvap was killed by signal %d (%s)\n",
            WTERMSIG(status), strsignal(WTERMSIG(status)));
  return Outcome::kLeft;
}

// Hands kvap `n` bytes. kvap takes the payload as it comes; one that
// stopped reading has ended, and its status says why: its feed is closed
// and the rest is only read through, to learn whether the payload itself
// was damaged. A stop signal cuts a write kvap is slow to take.
Outcome feedKvap(Run &run, Unpacker &u, const unsigned char *p, size_t n) {
  while (u.feed && n > 0) {
    ssize_t w = write(u.feed.get(), p, std::min(n, kFeedPiece));
    if (w < 0 && errno == EAGAIN && u.nonBlocking) {
      struct timespec ts = {0, u.sleepNanos};
      (void)nanosleep(&ts, nullptr);
      if (g_caught) return Outcome::kInterrupted;
      // Sooner after kvap ran dry, later when it took less than half.
      int queued = 0;
      if (ioctl(u.feed.get(), FIONREAD, &queued) == 0) {
        if (queued == 0)
          u.sleepNanos = std::max(u.sleepNanos / 2, kFullPipeMin);
        else if (queued > u.pipeSize / 2)
          u.sleepNanos = std::min(u.sleepNanos * 2, kFullPipeMax);
      }
      continue;
    }
    if (w < 0 && errno == EINTR && !g_caught) continue;
    if (w < 0 && errno == EINTR) return Outcome::kInterrupted;
    if (w < 0 && errno == EPIPE) {
      u.feed.reset();
      break;
    }
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return failOn(run, 442, "the pipe to kvap");
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Outcome::kDone;
}

// The payload inflated as one stream with zlib: an installer without a
// block index, or one whose kvapball is written beside as well. The
// damage report comes before kvap's input ends.
Outcome feedStream(Run &run, Unpacker &u, zv::UniqueFd &saved) {
  Inflater inf(kvapball_data, kvapball_size, kvapball_length);
  std::array<unsigned char, kChunk> buf;
  while (size_t n = inf.next(buf.data(), buf.size())) {
    if (saved && !writeAll(saved.get(), buf.data(), n)) {
      // kvap goes first, so that one report tells of the full disk.
      u.feed.reset();
      return failAt(run, 441, "kvapball");
    }
    if (Outcome o = feedKvap(run, u, buf.data(), n); o != Outcome::kDone) return o;
    run.progress.advance(n);
    if (g_caught) return Outcome::kInterrupted;
  }
  if (g_caught) return Outcome::kInterrupted;
  // A damaged payload is the installer's one report; kvap's messages are
  // about a stream it was given up on.
  if (const char *why = inf.why()) return damaged(run, "kvapball", why);
  return Outcome::kDone;
}

// The payload's blocks, inflated by the workers `inf` started (`started`
// false: it found damage), handed to kvap in order and written to `saved`
// when it is open.
Outcome feedBlocks(Run &run, Unpacker &u, zv::UniqueFd &saved, zv::blocks::Inflater &inf,
                   bool started) {
  const unsigned char *p;
  size_t n;
  if (started) {
    while (inf.next(&p, &n)) {
      if (saved && !writeAll(saved.get(), p, n)) {
        u.feed.reset();
        return failAt(run, 441, "kvapball");
      }
      if (Outcome o = feedKvap(run, u, p, n); o != Outcome::kDone) return o;
      run.progress.advance(n);
      if (g_caught) return Outcome::kInterrupted;
    }
  }
  if (g_caught) return Outcome::kInterrupted;
  if (const char *why = inf.why()) return damaged(run, "kvapball", why);
  return Outcome::kDone;
}

}  // namespace

const char *damageOf(int zerr, const char *msg, bool overrun, uint64_t total,
                     uint64_t length) noexcept {
  if (overrun || total > length) return "it unpacks to more than was recorded";
  if (zerr == Z_DATA_ERROR) return msg && msg[0] ? msg : "invalid data";
  if (zerr == Z_MEM_ERROR) return "out of memory";
  if (zerr != Z_STREAM_END) return "it ends early";
  if (total < length) return "it unpacks to less than was recorded";
  return nullptr;
}

void startProgress(Run &run) noexcept {
  if (!isatty(2)) return;
  struct winsize ws {};
  int columns = ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col ? ws.ws_col : 80;
  run.progress.start(kvapball_length, 0, columns);
}

Outcome unpackPayload(Run &run) noexcept {
  // The block decoder's workers start first: the payload's first blocks
  // are inflated while kvap.exe is written and started. They are stopped
  // and joined when this returns. Damage it finds now is told where the
  // payload is fed, after the files kept for inspection are written.
  // Where the limit on processes leaves no room for kvap beside them, they
  // are given up and started again once kvap runs, as many as can be had.
  const bool blocks = kvapball_index_size != 0;
  const zv::blocks::Source src{image_fd,        kvapball_offset,       kvapball_size,
                               kvapball_length, kvapball_index_offset, kvapball_index_size};
  std::optional<zv::blocks::Inflater> inf(std::in_place, src, zv::blocks::threadsForCpus());
  bool started = blocks && inf->start();
  if (Outcome o = writeKvap(run); o != Outcome::kDone) return o;
  timed(run, "objects");
  // The block decoder judges its own header, in the same words.
  if (!blocks && !gzipHeaderOk(kvapball_data, kvapball_size))
    return damaged(run, "kvapball", "its gzip header is wrong");
  zv::UniqueFd saved;
  if (run.save) {
    if (Outcome o = writeSavedCopy(run); o != Outcome::kDone) return o;
    saved.reset(openat(run.tmp.get(), "kvapball", kCreate, 0755));
    if (!saved) return failAt(run, 436, "kvapball");
  }
  Unpacker u;
  if (Outcome o = startUnpacker(run, u, inf); o != Outcome::kDone) return o;
  if (u.execErr) {
    // It ended by itself; reaped here.
    const pid_t child = u.pid;
    u.pid = 0;
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (g_caught) return Outcome::kInterrupted;
    return notRun(run, u.execErr);
  }
  if (g_caught) return Outcome::kInterrupted;
  if (!inf) {
    inf.emplace(src, zv::blocks::threadsForCpus());
    started = inf->start();
  }
  startProgress(run);

  // Blocks in parallel when the image has their index, kvapball written
  // beside from them too: what is judged damage must not depend on
  // whether the files are kept.
  if (Outcome o = blocks ? feedBlocks(run, u, saved, *inf, started) : feedStream(run, u, saved);
      o != Outcome::kDone)
    return o;
  // The end of its input, once the payload is known to be whole: what
  // kvap reads after this is the end.
  u.feed.reset();
  if (g_caught) return Outcome::kInterrupted;
  if (saved && saved.close() != 0) return failAt(run, 443, "kvapball");
  if (Outcome o = waitUnpacker(run, u); o != Outcome::kDone) return o;
  run.progress.finish();
  return Outcome::kDone;
}

}  // namespace zv::installer
