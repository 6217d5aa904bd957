// Names held as fixed-size keyed digests: the memory of a set of names grows
// by 16 bytes a name, whatever the names' length. kvap's list target keeps
// the links an archive made so; mkinstaller's inspection keeps a payload's
// names and the links of its link list so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kvap/stream.h"

namespace kvap {

// A normalised name's fixed-size digest, keyed afresh in each process so
// that no archive can be made whose names collide. Digests are compared
// only within one run, never stored. Bit 0 of `lo` is always set: an
// all-zero digest marks a free slot. The other bits are free for a
// caller's tag (NameSet does not look at them).
struct Digest {
  uint64_t hi, lo;
  bool operator==(const Digest &o) const noexcept { return hi == o.hi && lo == o.lo; }
  // Ordered by the name alone: in NameSet's sorted array bit 0 of `lo`
  // marks a digest erased in place (cleared) or live (set).
  bool operator<(const Digest &o) const noexcept {
    return hi != o.hi ? hi < o.hi : (lo | 1) < (o.lo | 1);
  }
  bool same(const Digest &o) const noexcept { return hi == o.hi && (lo | 1) == (o.lo | 1); }
};

Digest digest(const char *p, size_t n) noexcept;

// A set of digests in 16 bytes each: a sorted array, and a small hash
// table of fixed size in front of it that is merged into the array when
// half full. The array grows by realloc and is merged from its end, so no
// second copy of it is ever held.
class NameSet {
 public:
  NameSet() = default;
  NameSet(const NameSet &) = delete;
  NameSet &operator=(const NameSet &) = delete;
  ~NameSet();
  bool empty() const noexcept { return n_ == 0 && recent_ == 0; }
  // The digests held, erased ones still in the array included.
  size_t size() const noexcept { return n_ + recent_; }
  bool contains(const Digest &d) const noexcept;
  // False (nothing added) when memory runs out.
  bool insert(const Digest &d) noexcept;
  void erase(const Digest &d) noexcept;

 private:
  static constexpr size_t kSlots = 4096;
  size_t slot(const Digest &d) const noexcept { return d.lo >> 1 & (kSlots - 1); }
  bool merge() noexcept;
  // The digest's place in the sorted array, live or erased; null if none.
  Digest *find(const Digest &d) const noexcept;

  Digest *sorted_ = nullptr;
  size_t n_ = 0;
  Digest table_[kSlots] = {};
  size_t recent_ = 0;
};

// Walks the normalised components of `path` (empty and "." components
// left out): fn(prefix, length, last) for each, the whole name last;
// stops when fn returns true. The path is at most kPathMax bytes (the
// reader's limit).
template <typename Fn>
bool eachPrefix(const char *path, Fn fn) {
  char norm[kPathMax + 1];
  size_t len = 0;
  const char *p = path;
  for (;;) {
    const char *e = strchr(p, '/');
    size_t n = e != nullptr ? static_cast<size_t>(e - p) : strlen(p);
    if (n > 0 && !(n == 1 && *p == '.')) {
      if (len > 0) norm[len++] = '/';
      memcpy(norm + len, p, n);
      len += n;
      if (fn(norm, len, e == nullptr)) return true;
    } else if (e == nullptr && len > 0 && fn(norm, len, true)) {
      return true;
    }
    if (e == nullptr) return false;
    p = e + 1;
  }
}

}  // namespace kvap
