// The check of a product tree before it becomes an installer payload:
// everything the payload cannot carry, or would carry differently, named
// in one run before anything is written, each with what to do about it.
//
// The payload is packed files only (regular files, directories as their
// parents), every entry under a prefix, and the installer then makes the
// symbolic links listed in the top-level file "symlinks", one
// "target|path" a line, read in pieces of at most 2047 bytes. With
// carryLinks the tree's own symbolic links are turned into such lines, to
// be appended to that list (PackOptions::linksExtra).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvw {

struct Problem {
  // The tree-relative path ("" for the tree itself), or "symlinks:N" for
  // line N (from 1) of the link list with the carried lines appended.
  // Control characters are shown as \xHH and a backslash as \\.
  std::string path;
  std::string reason;  // what is wrong, e.g. "symbolic link"
  std::string fix;     // what to do about it
  bool warning = false;  // packed anyway, but the installed tree will differ
};

// The tree's own link list is kept whole by the check, for the pack to
// compare with what it reads; a longer one is refused.
inline constexpr uint64_t kListMax = uint64_t{16} << 20;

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

// What the check found, and the totals a pack of the same tree must
// arrive at (PackOptions::expect).
struct TreeReport {
  // Refusals and warnings: the tree's entries in the order of the walk (a
  // directory before what is in it, names in byte order; a missing zv in
  // its place among the top names), then a link list made of linkLines
  // alone, then the link list's lines.
  std::vector<Problem> problems;
  // With carryLinks: "target|path\n" for each symbolic link that can be
  // written so, in walk order.
  std::string linkLines;
  uint64_t blocks = 1;  // 4 KiB blocks unpacked: each file rounded up, one per directory, one for the top
  uint64_t inodes = 1;  // every file and directory, plus the top (links not counted)
  uint64_t bytes = 0;   // sum of file sizes, the link list with linkLines appended
  uint64_t files = 0;   // regular files, a link list made of linkLines alone included
  uint64_t dirs = 0;    // directories below the top
  uint64_t links = 0;   // the lines of linkLines
  // The tree's own link list as read and checked, when it was (empty
  // without one, or when it is refused as longer than kListMax).
  std::string list;
  uint64_t topDev = 0;   // the top directory that was walked
  uint64_t topIno = 0;
  // Every file, directory and symbolic link the walk looked at, the top
  // first, in walk order; the pack meets the same ones in the same order.
  EntryIds entries;
};

// Receives a path the check looked at.
using PathFn = std::function<void(std::string_view path)>;

// Walks `tree` (depth first, names in byte order, never following a link
// below the top) and fills *out, replacing what it held. `prefix` is what
// the entries get in front in the payload ("zorvane/"), for the path
// length limit. Unless `onPath` is empty it is called with `tree` (its
// trailing slashes dropped), then with `tree` + "/" + the relative path
// (unescaped) of every file, directory and other entry on disk in walk
// order: a build's depfile. Memory is the directories on the way down
// with their sorted names, the problems, linkLines and the paths the link
// list names, never a list of the tree. Returns false only when the walk
// cannot be done at all (the tree is missing or not a directory, or a
// descriptor cannot be had), with "<tree>: <reason>" in *err; an
// unreadable directory or file, the tree itself included, is a Problem.
bool checkPayloadTree(const std::string &tree, const std::string &prefix, bool carryLinks,
                      const PathFn &onPath, TreeReport *out, std::string *err);

// True when the report holds a problem that is not a warning.
bool refused(const TreeReport &r);

// The 4 KiB blocks a file of `size` bytes takes unpacked (TreeReport::blocks).
uint64_t unpackedBlocks(uint64_t size);

// The names in the directory open on `fd`, "." and ".." left out, sorted
// in byte order, into *names (replaced). They are read through a
// duplicate of `fd`, which stays open and the caller's, so no directory
// stream outlives the call. False with errno set when the directory
// cannot be read.
bool sortedNames(int fd, std::vector<std::string> *names);

}  // namespace kvw
