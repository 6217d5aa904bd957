// Writing kvap archive streams (the layout is kvap/format.h's): every
// piece of a stream on its own, so that tests can build valid and
// deliberately faulty archives, and a tree packer for mkkvap and the
// installer's payload. The writer knows the format and the file system,
// nothing of what a payload must hold: a caller that checked a tree by
// its own rules hands in what it approved and what to re-check.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/treewalk.h"

namespace kvapwrite {

// The archive checksum: Adler-32 with both sums starting at 0. Pieces may
// be chained by passing the previous result as `running`.
uint32_t checksum(std::string_view body, uint32_t running = 0);

// "KVAP vm1.4" when `modes`, else "KVAP v 1.4".
std::string header(bool modes);

// A marker in the place of a path length, printf "%4d": 0 ends the
// archive, -7 starts a section, other negatives report a packer failure.
std::string marker(int code);
inline std::string end() { return marker(0); }
// A section marker followed by a fresh header.
std::string section(bool modes);

// Raw replacements for the fields of one entry. Each given text is
// written as is instead of the computed field (any length, so a field can
// also be cut short or made too long); `body` replaces the bytes after the
// kind field while the computed fields still describe the real body.
struct Fields {
  std::optional<std::string> pathLen = std::nullopt;
  std::optional<std::string> path = std::nullopt;
  std::optional<std::string> kind = std::nullopt;
  std::optional<std::string> body = std::nullopt;
  std::optional<std::string> sum = std::nullopt;
  std::optional<std::string> mode = std::nullopt;  // "" leaves the field out
};

// A regular-file entry; the mode field only when `modes`.
std::string file(std::string_view path, std::string_view data, bool modes,
                 unsigned mode = 0644, const Fields &raw = {});
// A symbolic-link entry; it carries a mode field in both variants.
std::string symlink(std::string_view path, std::string_view target,
                    unsigned mode = 0777, const Fields &raw = {});
// A hard-link entry naming the earlier path `source`; the mode field only
// when `modes`.
std::string hardlink(std::string_view path, std::string_view source, bool modes,
                     unsigned mode = 0644, const Fields &raw = {});

// Whether an entry may be written as it is at the moment it is packed:
// `rel` its path below the top, `st` the status of the descriptor it is
// read through. Null when it may; else why not, which ends the packing as
// a change since the check. The text must outlive the call.
using Recheck = std::function<const char *(std::string_view rel, const struct stat &st)>;

struct PackOptions {
  bool modes = false;      // the mode-carrying variant, with permission bits
  std::string prefix = {};  // put in front of every entry path, as is
  bool filesOnly = false;  // refuse everything but regular files and dirs (and skipped links)
  bool skipLinks = false;  // leave symbolic links out (counted, not written)
  // With filesOnly, a second name of an inode is a hard-link entry too,
  // not another copy of the file.
  bool hardLinks = false;
  // When set, the writing walk counts here the names it packed as copies
  // of a file it met before under another name, and their bytes.
  uint64_t *copiedNames = nullptr;
  uint64_t *copiedBytes = nullptr;
  // Text appended to the body of the top-level file `appendTo` (its size
  // and checksum cover both). With no such file in the tree, a non-empty
  // text becomes a file entry "<prefix><appendTo>" of mode 0644 in its
  // byte-order place; an `appendTo` that is not a regular file is then
  // refused.
  std::string appendTo = {};
  std::string appendText = {};
  // What a check of the same tree approved, which then stands in for the
  // packer's own walk before writing: the tree must still be what it
  // approved, entry by entry. Null: the packer checks the tree itself
  // first. It must outlive the call.
  const treewalk::Approved *expect = nullptr;
  // With expect: the bytes the tree's own `appendTo` held when it was
  // approved; the file is read whole and compared before its entry is
  // written. Null: not compared.
  const std::string *appendToHolds = nullptr;
  // Asked of every file, directory and skipped link as it is packed.
  Recheck recheck = {};
};

// Why kvap would refuse every entry path made with `prefix`, or null: an
// absolute prefix, a NUL byte, or a ".." component (one ended by "/";
// what follows the last "/" joins the entry's own name). kvap passes over
// empty and "." components, so "a//b/" and "./x/" are accepted. The text
// is static.
const char *prefixProblem(std::string_view prefix);

// Receives the stream in pieces; returns false with errno set when it
// cannot take them, which ends the packing.
using ByteSink = std::function<bool(std::string_view)>;

// Packs the tree under `dir` into `sink`, in pieces of at most 64 KiB:
// entries in byte order of names, depth first, paths relative to `dir`
// with the prefix, a second name of an inode as a hard link (a regular
// file again with filesOnly), then the end marker. The tree is walked
// through descriptors from one of `dir` (openat, fstatat, readlinkat
// relative to the directory at hand, never following a link below the
// top), and entries are written as they are met, file bodies streamed:
// memory is the directories on the way down with their sorted names, 16
// bytes an entry noted by the check (and without filesOnly the first name
// of each inode with several), whatever the size of the files.
//
// Before anything is written the tree is checked, by a first walk of the
// packer's own or, with opt.expect, by that check: a refusal returns false
// with "<path>: <reason>" in *err ("prefix P: <reason>" for a refused
// prefix) and writes nothing. The check notes every file, directory and
// symbolic link it meets, the top first (Approved::entries, 16 bytes an
// entry); the writing walk meets them in the same order and compares each
// one's status, of the descriptor it reads or descends through, before
// reading or descending: the same st_dev, st_ino and kind, and for a file
// or link the same size. While writing, whatever that check did not
// approve ends the packing with "<path>: changed since the check: pack
// again": an entry that is not the one noted in its place (another inode,
// as a file replaced by a hard link to another, a directory moved in or
// mounted over; an entry added in between shows where it stands), an
// entry of a kind it refuses, a name that is a symbolic link or gone by
// the time it is opened, an entry opt.recheck refuses (with its reason
// in brackets), with appendToHolds an `appendTo` whose bytes are not
// those (all read and compared before its entry is written), a top
// directory that is not the one checked, and at the end
// ("<dir>: ...") entries the walk did not meet or totals of files,
// directories, file bytes, blocks or links that differ from the check's.
// "write: <strerror>" when the sink fails, and "<path>: <strerror>" when
// an entry cannot be looked at, opened or read. At an entry's boundary
// such a failure puts the packer's marker in its place (kvap::kStopLstat
// no status or no names of a directory, kStopReadlink no link target,
// kStopOpen not opened or appendTo not read, kStopChanged changed) so
// that a reader of the stream stops with an error; inside a body (a read error, a file that changed size while
// read) the stream is cut. Either way the caller discards what the sink
// received.
bool packTree(const std::string &dir, const PackOptions &opt, const ByteSink &sink, std::string *err);

// The same onto descriptor `fd`, written in full (zv::writeAll).
bool packTree(const std::string &dir, const PackOptions &opt, int fd, std::string *err);

}  // namespace kvapwrite
