// The installer payload's rules: the check of a product tree before it
// becomes a payload (everything the payload cannot carry, or would carry
// differently, named in one run before anything is written, each with
// what to do about it), and the pack of the tree the check approved.
//
// The payload is packed files only (regular files, directories as their
// parents), every entry under a prefix, and the installer then makes the
// symbolic links listed in the top-level file "symlinks", as
// installer/linklist.h reads and judges them. With carryLinks the tree's
// own symbolic links are turned into such lines, to be appended to that
// list. Above the archive writer (tools/kvapwrite.h), which knows nothing
// of these rules.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/linklist.h"
#include "tools/kvapwrite.h"
#include "tools/treewalk.h"

namespace payload {

// The tree's own link list is kept whole by the check, for the pack to
// compare with what it reads; a longer one is refused.
inline constexpr uint64_t kListMax = zv::linklist::kListMax;

struct Problem {
  // The tree-relative path ("" for the tree itself), or "symlinks:N" for
  // line N (from 1) of the link list with the carried lines appended.
  // Control characters are shown as \xHH and a backslash as \\.
  std::string path;
  std::string reason;  // what is wrong, e.g. "symbolic link"
  std::string fix;     // what to do about it
  bool warning = false;  // packed anyway, but the installed tree will differ
};

// What the check found, and what a pack of the same tree must meet again
// (the entries, the top and the totals of treewalk::Approved: blocks 4 KiB
// blocks unpacked, each file rounded up, one per directory, one for the
// top; bytes the sum of file sizes, the link list with linkLines
// appended; files the regular files, a link list made of linkLines alone
// included; dirs the directories below the top; links the lines of
// linkLines).
struct TreeReport : treewalk::Approved {
  // Refusals and warnings: the tree's entries in the order of the walk (a
  // directory before what is in it, names in byte order; a missing zv in
  // its place among the top names), then a link list made of linkLines
  // alone, then the link list's lines.
  std::vector<Problem> problems;
  // With carryLinks: "target|path\n" for each symbolic link that can be
  // written so, in walk order.
  std::string linkLines;
  uint64_t inodes = 1;  // every file and directory, plus the top (links not counted)
  // Of those files, the further names of a file met earlier in the walk
  // (its other names below the tree), and their blocks: what a pack that
  // carries hard links (-H) makes links of, which take neither.
  uint64_t sharedNames = 0;
  uint64_t sharedBlocks = 0;
  // The tree's own link list as read and checked, when it was (empty
  // without one, or when it is refused as longer than kListMax).
  std::string list;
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

// The writer's options for a payload of the tree that checkPayloadTree
// approved into `approved` (with the same prefix and carryLinks): the
// mode-carrying variant, regular files only under the prefix, the carried
// lines appended to the link list, the tree met again entry by entry as
// the check saw it, and at the moment each entry is packed what the
// installer depends on checked again: zv a regular file its owner can
// execute, no file with a set-user-ID, set-group-ID or sticky bit. They
// point into `approved`, which must outlive them.
kvapwrite::PackOptions packOptions(const std::string &prefix, bool carryLinks, const TreeReport &approved);

// Packs the tree `tree`, which checkPayloadTree approved into `approved`
// (with the same prefix and carryLinks), as the installer's payload into
// `sink` with packOptions. False with the writer's message in *err
// (kvapwrite::packTree).
bool packPayload(const std::string &tree, const std::string &prefix, bool carryLinks,
                 const TreeReport &approved, const kvapwrite::ByteSink &sink, std::string *err);

}  // namespace payload
