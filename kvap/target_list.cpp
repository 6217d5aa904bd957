// The list target: makes nothing, and answers as the disk target would
// for what the archive itself made.
#define ZV_MODULE "../kvap"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kvap/target.h"
#include "utils/internal/check.h"

namespace kvap {
namespace {

// A normalised name's fixed-size digest. Names are kept only this way,
// so the memory of a listing grows by 16 bytes per symbolic link,
// whatever the names' length. Bit 0 of `lo` is always set: an all-zero
// digest marks a free slot.
struct Digest {
  uint64_t hi, lo;
  bool operator==(const Digest &o) const noexcept { return hi == o.hi && lo == o.lo; }
  // Ordered by the name alone: bit 0 of `lo` marks, in the sorted array,
  // a digest erased in place (cleared) or live (set).
  bool operator<(const Digest &o) const noexcept {
    return hi != o.hi ? hi < o.hi : (lo | 1) < (o.lo | 1);
  }
  bool same(const Digest &o) const noexcept { return hi == o.hi && (lo | 1) == (o.lo | 1); }
};

constexpr uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
constexpr uint64_t fmix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Two 64-bit lanes that mix into each other after every 8 bytes.
Digest digest(const char *p, size_t n) noexcept {
  constexpr uint64_t c1 = 0x87c37b91114253d5ULL, c2 = 0x4cf5ad432745937fULL;
  uint64_t h1 = 0x9e3779b97f4a7c15ULL ^ n, h2 = 0x6a09e667f3bcc909ULL;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t k;
    memcpy(&k, p + i, 8);
    h1 ^= rotl(k * c1, 31) * c2;
    h1 = rotl(h1, 27) + h2;
    h1 = h1 * 5 + 0x52dce729;
    h2 ^= rotl(k * c2, 33) * c1;
    h2 = rotl(h2, 31) + h1;
    h2 = h2 * 5 + 0x38495ab5;
  }
  uint64_t k = 0;
  memcpy(&k, p + i, n - i);
  h1 ^= rotl(k * c1, 31) * c2;
  h2 ^= rotl(k * c2, 33) * c1;
  h1 += h2;
  h2 += h1;
  h1 = fmix(h1);
  h2 = fmix(h2);
  h1 += h2;
  h2 += h1;
  return Digest{h1, h2 | 1};
}

// A set of digests in 16 bytes each: a sorted array, and a small hash
// table of fixed size in front of it that is merged into the array when
// half full. The array grows by realloc and is merged from its end, so no
// second copy of it is ever held. An erased digest stays in the array as
// a mark, so that erasing costs no more than finding: a listing that
// replaces many links stays linear.
class LinkSet {
 public:
  ~LinkSet() { free(sorted_); }
  bool empty() const noexcept { return n_ == 0 && recent_ == 0; }
  bool contains(const Digest &d) const noexcept;
  bool insert(const Digest &d) noexcept;
  void erase(const Digest &d) noexcept;

 private:
  static constexpr size_t kSlots = 4096;
  size_t slot(const Digest &d) const noexcept { return d.lo >> 1 & (kSlots - 1); }
  bool merge() noexcept;
  Digest *find(const Digest &d) const noexcept;

  Digest *sorted_ = nullptr;
  size_t n_ = 0;
  Digest table_[kSlots] = {};
  size_t recent_ = 0;
};

// The digest's place in the sorted array, live or erased; null if none.
Digest *LinkSet::find(const Digest &d) const noexcept {
  Digest *at = std::lower_bound(sorted_, sorted_ + n_, d);
  return at != sorted_ + n_ && at->same(d) ? at : nullptr;
}

bool LinkSet::contains(const Digest &d) const noexcept {
  for (size_t i = slot(d);; i = (i + 1) & (kSlots - 1)) {
    if (table_[i] == d) return true;
    if (table_[i].lo == 0) break;
  }
  const Digest *at = find(d);
  return at != nullptr && (at->lo & 1) != 0;
}

bool LinkSet::insert(const Digest &d) noexcept {
  if (contains(d)) return true;
  if (Digest *at = find(d)) {
    at->lo |= 1;
    return true;
  }
  if (recent_ == kSlots / 2 && !merge()) return false;
  size_t i = slot(d);
  while (table_[i].lo != 0) i = (i + 1) & (kSlots - 1);
  table_[i] = d;
  recent_++;
  return true;
}

bool LinkSet::merge() noexcept {
  Digest fresh[kSlots / 2];
  size_t k = 0;
  for (const Digest &d : table_)
    if (d.lo != 0) fresh[k++] = d;
  std::sort(fresh, fresh + k);
  void *grown = realloc(sorted_, (n_ + k) * sizeof(Digest));
  if (grown == nullptr) return false;
  sorted_ = static_cast<Digest *>(grown);
  size_t a = n_, b = k, out = n_ + k;
  while (b > 0) {
    if (a > 0 && fresh[b - 1] < sorted_[a - 1])
      sorted_[--out] = sorted_[--a];
    else
      sorted_[--out] = fresh[--b];
  }
  n_ += k;
  memset(table_, 0, sizeof table_);
  recent_ = 0;
  return true;
}

void LinkSet::erase(const Digest &d) noexcept {
  for (size_t i = slot(d);; i = (i + 1) & (kSlots - 1)) {
    if (table_[i].lo == 0) break;
    if (table_[i] == d) {
      // Linear probing: the entries after it in its run go back in.
      table_[i] = Digest{0, 0};
      recent_--;
      for (size_t j = (i + 1) & (kSlots - 1); table_[j].lo != 0; j = (j + 1) & (kSlots - 1)) {
        Digest moved = table_[j];
        table_[j] = Digest{0, 0};
        size_t t = slot(moved);
        while (table_[t].lo != 0) t = (t + 1) & (kSlots - 1);
        table_[t] = moved;
      }
      return;
    }
  }
  if (Digest *at = find(d)) at->lo &= ~uint64_t{1};
}

// Walks the normalised components of `path`: fn(prefix, length, last)
// for each, the whole name last; stops when fn returns true.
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

class ListTarget final : public Target {
 public:
  explicit ListTarget(bool force) noexcept : force_(force) {}

  FileStart startFile(const char *path, uint32_t, FileSlot *s) noexcept override {
    *s = FileSlot{};
    if (linkInParents(path)) return FileStart::LinkInPath;
    // A name ending in "." is a directory, which is always there.
    const char *slash = strrchr(path, '/');
    if (strcmp(slash != nullptr ? slash + 1 : path, ".") == 0) return FileStart::AlreadyExists;
    if (isLink(path)) return FileStart::AlreadyExists;
    return FileStart::New;
  }
  int body(FileSlot *, const char *, int) noexcept override { return 0; }
  int finishFile(FileSlot *, unsigned) noexcept override { return 0; }
  void abortFile(FileSlot *) noexcept override {}

  LinkMade symlink(const char *, const char *path) noexcept override {
    if (linkInParents(path)) return LinkMade::LinkInPath;
    if (isLink(path) && !force_) {
      errno = EEXIST;
      return LinkMade::Failed;
    }
    return record(path, true);
  }

  LinkMade hardlink(const char *src, const char *path) noexcept override {
    if (linkInParents(src)) return LinkMade::LinkInSource;
    if (linkInParents(path)) return LinkMade::LinkInPath;
    if (isLink(path) && !force_) {
      errno = EEXIST;
      return LinkMade::Failed;
    }
    // A second name of a link is a link; one of anything else replaces
    // a link only where -f cleared the way.
    return record(path, isLink(src));
  }

 private:
  static Digest nameOf(const char *path, bool *any) {
    Digest d{0, 0};
    *any = false;
    eachPrefix(path, [&](const char *norm, size_t len, bool last) {
      if (last) {
        d = digest(norm, len);
        *any = true;
      }
      return false;
    });
    return d;
  }

  bool linkInParents(const char *path) const noexcept {
    if (links_.empty()) return false;
    return eachPrefix(path, [&](const char *norm, size_t len, bool last) {
      return !last && links_.contains(digest(norm, len));
    });
  }

  bool isLink(const char *path) const noexcept {
    if (links_.empty()) return false;
    bool any;
    Digest d = nameOf(path, &any);
    return any && links_.contains(d);
  }

  LinkMade record(const char *path, bool link) noexcept {
    bool any;
    Digest d = nameOf(path, &any);
    if (!any) return LinkMade::Ok;
    if (!link) {
      if (links_.contains(d)) links_.erase(d);
      return LinkMade::Ok;
    }
    if (!links_.insert(d)) {
      errno = ENOMEM;
      return LinkMade::Failed;
    }
    return LinkMade::Ok;
  }

  bool force_;
  LinkSet links_;
};

}  // namespace

std::unique_ptr<Target> listTarget(bool force) noexcept {
  std::unique_ptr<Target> t(new (std::nothrow) ListTarget(force));
  if (!t) errno = ENOMEM;
  return t;
}

}  // namespace kvap
