// A whole file seen through a memory mapping, with a read position.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Bits of mmap::flags.
enum {
  MMAP_OWNED = 1,   // the record owns the mapping and `fd` (mopen only)
  MMAP_BINARY = 2,  // opened with "b" in the mode; no operation consults it
};

// A view of bytes [mmap, end) with the current position `where`. The
// caller owns the record from mopen/mrange until mclose.
struct mmap {
  char *mmap;    // start of the data; null when empty
  size_t size;   // number of data bytes
  char *where;   // current position, from mmap to end
  char *end;     // mmap + size
  int flags;     // MMAP_OWNED, MMAP_BINARY
  int fd;        // descriptor kept open while the mapping lives, or -1
};
typedef struct mmap MMAP;

// Maps the whole of `file` (never created): read-write and shared when
// `mode` begins with "w", otherwise read-only. An empty or non-regular file
// gives a record of size 0 that owns nothing (fd -1). On failure prints
// "utils/mmap:<site>: <file>: <error>" (site 35 open, 40 fstat, 67 mmap)
// and returns null, leaving nothing open; null with ENOMEM if the record
// cannot be allocated.
MMAP *mopen(const char *file, const char *mode) noexcept;

// A record over the bytes [start, stop), owning nothing; binary when the
// first character of `mode` is "b". Null with ENOMEM if out of memory.
MMAP *mrange(char *start, char *stop, const char *mode) noexcept;

// Unmaps and closes what the record owns and frees it. Null is ignored.
void mclose(MMAP *m) noexcept;

// Number of data bytes.
size_t msize(const MMAP *m) noexcept;

// The byte at the position as a signed char value, or -1 at the end. The
// position does not move. `m` not null (asserted), as for the calls below.
int mpeekc(const MMAP *m) noexcept;

// Moves the position to offset `off`, unchecked against the size.
void mseekto(MMAP *m, off_t off) noexcept;

// The position as an offset from the start.
off_t mtell(const MMAP *m) noexcept;

// Compares the line at the position with `sf`, which should end in a line
// feed; carriage returns just before a line feed are ignored on both sides.
//   1 matched up to a line feed in the file; position moved past it
//   2 the file ended exactly where `sf` has its line feed; position at end
//   3 the line differs (also: a NUL byte in the line, or `sf` ending
//     without a line feed while the file has more); position unchanged
//   4 the file was already at its end and `sf` is null or empty
//   5 `sf` is null or empty while the file still has bytes
//   6 the file was already at its end and `sf` is not empty
int mcmp(MMAP *gf, const char *sf) noexcept;
