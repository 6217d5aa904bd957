#define ZV_MODULE "utils/mmap"
#include "utils/mmap.h"

#include "utils/internal/check.h"

// The checks of the position queries sit on fixed lines of this file:
// assertion reports name module and line, and scripts that look for them
// should keep matching, so mind the line count when editing above them.
int mpeekc(const MMAP *m) noexcept {
  ZV_ASSERT(m);
  if (m->where >= m->end) return -1;
  return static_cast<signed char>(*m->where);
}

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utils/internal/unique_fd.h"
#include "utils/utils.h"

namespace {

MMAP *new_record() noexcept {
  auto *m = static_cast<MMAP *>(std::calloc(1, sizeof(MMAP)));
  if (m == nullptr) errno = ENOMEM;
  return m;
}

}  // namespace

MMAP *mopen(const char *file, const char *mode) noexcept {
  bool rw = mode[0] == 'w';
  zv::UniqueFd fd(open(file, (rw ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (!fd) {
    my_perror("utils/mmap", 35, file);
    return nullptr;
  }
  struct stat sb;
  if (fstat(fd.get(), &sb) != 0) {
    my_perror("utils/mmap", 40, file);
    return nullptr;
  }
  MMAP *m = new_record();
  if (m == nullptr) return nullptr;
  if (std::strchr(mode, 'b') != nullptr) m->flags |= MMAP_BINARY;
  // Nothing to map: an empty view that owns nothing.
  if (!S_ISREG(sb.st_mode) || sb.st_size == 0) {
    m->fd = -1;
    return m;
  }
  size_t len = static_cast<size_t>(sb.st_size);
  void *p = ::mmap(nullptr, len, rw ? PROT_READ | PROT_WRITE : PROT_READ,
                   MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) {
    my_perror("utils/mmap", 67, file);
    std::free(m);
    return nullptr;
  }
  m->mmap = static_cast<char *>(p);
  m->where = m->mmap;
  m->size = len;
  m->end = m->mmap + len;
  m->flags |= MMAP_OWNED;
  m->fd = fd.release();
  return m;
}

MMAP *mrange(char *start, char *stop, const char *mode) noexcept {
  MMAP *m = new_record();
  if (m == nullptr) return nullptr;
  if (mode[0] == 'b') m->flags |= MMAP_BINARY;
  if (start == stop) return m;
  m->mmap = start;
  m->where = start;
  m->end = stop;
  m->size = static_cast<size_t>(stop - start);
  m->fd = -1;
  return m;
}

void mclose(MMAP *m) noexcept {
  if (m == nullptr) return;
  if (m->flags & MMAP_OWNED) {
    if (m->mmap != nullptr) munmap(m->mmap, m->size);
    if (m->fd != -1) close(m->fd);
  }
  std::free(m);
}

size_t msize(const MMAP *m) noexcept { return m->size; }

// The position is a plain pointer into the view. Moving it is not checked
// against the size: callers seek to offsets they read from the data itself
// and check them there, and a position at or past the end reads as the
// end (mpeekc gives -1, mcmp sees the file exhausted).
//
// Offsets are file offsets, so that a position can be handed to calls
// that take one (pread, lseek) and back again without a cast at every
// call site.
//
// mseekto, mtell and mcmp assert on their record like mpeekc does: a null
// record is a caller's mistake, not a condition to report, and carrying on
// with it would only move the fault to a later, less telling place.

void mseekto(MMAP *m, off_t off) noexcept {
  ZV_ASSERT(m);
  m->where = m->mmap + off;
}

// Distance from the start of the view; an empty view is always at 0.

off_t mtell(const MMAP *m) noexcept {
  ZV_ASSERT(m);
  return m->where - m->mmap;
}

// Line comparison for text read through the view: the file may have DOS
// line ends while the expected line has Unix ones, or the other way round,
// so a run of carriage returns directly before a line feed is skipped on
// either side. The file's last line may lack its line feed (result 2).
//
// A NUL byte common to both ends the walk as a difference: either the
// file's line holds a NUL, or the string ended without its line feed while
// the file goes on; neither is a matching line, nor a reason to stop.
// The walk also stops at a line feed common to both: only one line is
// compared, whatever follows in the string.
int mcmp(MMAP *gf, const char *sf) noexcept {
  ZV_ASSERT(gf);
  const char *g = gf->where;
  const char *e = gf->end;
  if (g >= e) return sf != nullptr && *sf != '\0' ? 6 : 4;
  if (sf == nullptr || *sf == '\0') return 5;

  const char *s = sf;
  while (g < e && *g == *s && *g != '\n') {
    // A NUL common to both is either a NUL inside the file's line or the
    // string's end meeting one: not a line either way.
    if (*g == '\0') return 3;
    ++g;
    ++s;
  }
  // Carriage returns before a line feed do not count, on either side.
  if (g < e && *g == '\r') {
    const char *p = g;
    while (p < e && *p == '\r') ++p;
    if (p < e && *p == '\n') g = p;
  }
  if (*s == '\r') {
    const char *q = s;
    while (*q == '\r') ++q;
    if (*q == '\n') s = q;
  }
  if (g == e) {
    if (*s != '\n') return 3;
    gf->where = gf->end;
    return 2;
  }
  if (*g == '\n' && *s == '\n') {
    gf->where = const_cast<char *>(g) + 1;
    return 1;
  }
  return 3;
}
