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

#include <cstdint>
#include <string>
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
  // Every file, directory and other entry on disk, as `tree` + "/" + the
  // relative path (unescaped), the tree itself first: a build's depfile.
  std::vector<std::string> paths;
};

// Walks `tree` (depth first, names in byte order, never following a link
// below the top) and fills *out, replacing what it held. `prefix` is what
// the entries get in front in the payload ("zorvane/"), for the path
// length limit. Returns false only when the walk cannot be done at all
// (the tree is missing or not a directory, or a descriptor cannot be
// had), with "<tree>: <reason>" in *err; an unreadable directory or file,
// the tree itself included, is a Problem.
bool checkPayloadTree(const std::string &tree, const std::string &prefix, bool carryLinks,
                      TreeReport *out, std::string *err);

// True when the report holds a problem that is not a warning.
bool refused(const TreeReport &r);

}  // namespace kvw
