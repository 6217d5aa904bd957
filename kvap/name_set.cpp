#include "kvap/name_set.h"

#include <algorithm>
#include <cstdlib>

namespace kvap {

namespace {

constexpr uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
constexpr uint64_t fmix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

}  // namespace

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

bool NameSet::contains(const Digest &d) const noexcept {
  for (size_t i = slot(d);; i = (i + 1) & (kSlots - 1)) {
    if (table_[i] == d) return true;
    if (table_[i].lo == 0) break;
  }
  const Digest *at = find(d);
  return at != nullptr && (at->lo & 1) != 0;
}

Digest *NameSet::find(const Digest &d) const noexcept {
  Digest *at = std::lower_bound(sorted_, sorted_ + n_, d);
  return at != sorted_ + n_ && at->same(d) ? at : nullptr;
}

bool NameSet::insert(const Digest &d) noexcept {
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

bool NameSet::merge() noexcept {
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

void NameSet::erase(const Digest &d) noexcept {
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
  // In the array it stays, marked erased: erasing costs no more than
  // finding, so a listing that replaces many links stays linear.
  if (Digest *at = find(d)) at->lo &= ~uint64_t{1};
}

NameSet::~NameSet() { free(sorted_); }

}  // namespace kvap
