// What every walk of a tree to be packed shares: the sorted names of a
// directory, the identities of the entries met (so that a second walk can
// tell it meets the same ones), and the blocks a file takes unpacked.
// Below both the archive writer and the payload check.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace treewalk {

// The entries a walk met, in walk order, each by its identity: st_dev,
// st_ino, the kind (S_IFMT) and, for a regular file or symbolic link, its
// size. 16 bytes an entry: the st_dev values are kept once each in `devs`,
// the few a tree has, and an entry holds an index into it.
struct EntryIds {
  struct Id {
    uint64_t ino;
    uint64_t rest;  // kind (S_IFMT >> 12) << 60 | index in devs << 44 | size, at most 2^44 - 1
  };
  std::deque<Id> ids;  // a deque: no doubling of a vector's storage as it grows
  std::vector<uint64_t> devs;

  // Appends the entry `st` describes. False, with nothing appended, when
  // `devs` holds kDevsMax file systems already.
  bool add(const struct stat &st);
  // Whether `st` describes the entry appended at `i` (any i: none past the end).
  bool same(size_t i, const struct stat &st) const;
  size_t size() const { return ids.size(); }
  static constexpr size_t kDevsMax = 0xffff;
};

// What a walk counted; a second walk of the same tree arrives at the same.
struct Totals {
  uint64_t blocks = 1;  // 4 KiB blocks unpacked: each file rounded up, one per directory, one for the top
  uint64_t bytes = 0;   // sum of file sizes
  uint64_t files = 0;   // regular files
  uint64_t dirs = 0;    // directories below the top
  uint64_t links = 0;   // symbolic links
  bool operator==(const Totals &) const = default;
};

// A walk that approved a tree, for the walk that packs it to meet again:
// the top, every entry in walk order (the top first), the totals.
struct Approved : Totals {
  uint64_t topDev = 0;
  uint64_t topIno = 0;
  EntryIds entries;
};

// The 4 KiB blocks a file of `size` bytes takes unpacked.
uint64_t unpackedBlocks(uint64_t size);

// The names in the directory open on `fd`, "." and ".." left out, sorted
// in byte order, into *names (replaced). They are read through a
// duplicate of `fd`, which stays open and the caller's, so no directory
// stream outlives the call. False with errno set when the directory
// cannot be read.
bool sortedNames(int fd, std::vector<std::string> *names);

}  // namespace treewalk
