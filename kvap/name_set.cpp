#include "kvap/name_set.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace kvap {

namespace {

constexpr uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

struct Key {
  uint64_t k0, k1;
};

// The digest's key, drawn once a process: names that collide under it
// cannot be made in advance, as they can for any fixed function, so a
// crafted archive cannot pass one name off as another.
Key drawKey() noexcept {
  Key key{0x736f6d6570736575ULL, 0x646f72616e646f6dULL};
  unsigned char raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  uint64_t mix[2] = {0, 0};
  memcpy(mix, raw, got);
  // Without the system's randomness (no getrandom), the time and the
  // process stand in: still unknown to whoever made the archive.
  if (got < sizeof raw) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    mix[0] ^= static_cast<uint64_t>(ts.tv_nsec) * 0x9e3779b97f4a7c15ULL ^ static_cast<uint64_t>(ts.tv_sec);
    mix[1] ^= static_cast<uint64_t>(getpid()) << 32 ^ reinterpret_cast<uintptr_t>(&key);
  }
  key.k0 ^= mix[0];
  key.k1 ^= mix[1];
  return key;
}

inline void sipRound(uint64_t &v0, uint64_t &v1, uint64_t &v2, uint64_t &v3) noexcept {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

}  // namespace

// SipHash-2-4 with its 128-bit output, keyed per process.
Digest digest(const char *p, size_t n) noexcept {
  static const Key key = drawKey();
  uint64_t v0 = 0x736f6d6570736575ULL ^ key.k0, v1 = 0x646f72616e646f6dULL ^ key.k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ key.k0, v3 = 0x7465646279746573ULL ^ key.k1;
  v1 ^= 0xee;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m;
    memcpy(&m, p + i, 8);
    v3 ^= m;
    sipRound(v0, v1, v2, v3);
    sipRound(v0, v1, v2, v3);
    v0 ^= m;
  }
  uint64_t m = static_cast<uint64_t>(n) << 56;
  for (size_t j = 0; j < n - i; j++) m |= static_cast<uint64_t>(static_cast<unsigned char>(p[i + j])) << (8 * j);
  v3 ^= m;
  sipRound(v0, v1, v2, v3);
  sipRound(v0, v1, v2, v3);
  v0 ^= m;
  v2 ^= 0xee;
  for (int r = 0; r < 4; r++) sipRound(v0, v1, v2, v3);
  const uint64_t hi = v0 ^ v1 ^ v2 ^ v3;
  v1 ^= 0xdd;
  for (int r = 0; r < 4; r++) sipRound(v0, v1, v2, v3);
  const uint64_t lo = v0 ^ v1 ^ v2 ^ v3;
  return Digest{hi, lo | 1};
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
