// Writing kvap archive streams: every piece of a stream on its own, so
// that tests can build valid and deliberately faulty archives, and a tree
// packer for the build (mkkvap).
//
// Stream: a 10-byte header, entries, then the end marker "   0". An entry
// is a 4-digit path length, the path, a 10-byte kind-and-length field
// (a %010u body length, or "SLNK00"/"HLNK00" and a %04d length), the body,
// a %010u checksum of the body, and a %03o mode where the variant and
// kind carry one: files and hard links only in the mode-carrying
// variant, symbolic links in both.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kvw {

inline constexpr std::string_view kHeaderPlain = "KVAP v 1.4";
inline constexpr std::string_view kHeaderModes = "KVAP vm1.4";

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

struct PackOptions {
  bool modes = false;      // the mode-carrying variant, with permission bits
  std::string prefix = {};  // put in front of every entry path, as is
  bool filesOnly = false;  // refuse everything but regular files and dirs (and skipped links)
  bool skipLinks = false;  // leave symbolic links out (carried in a link list instead)
  // Appended to the body of the top-level file "symlinks" (its size and
  // checksum cover both). With no such file in the tree, a non-empty text
  // becomes a file entry "<prefix>symlinks" of mode 0644 in its byte-order
  // place; a "symlinks" that is not a regular file is then refused.
  std::string linksExtra = {};
};

// Why kvap would refuse every entry path made with `prefix`, or null: an
// absolute prefix, a NUL byte, or a ".." component (one ended by "/";
// what follows the last "/" joins the entry's own name). kvap passes over
// empty and "." components, so "a//b/" and "./x/" are accepted. The text
// is static.
const char *prefixProblem(std::string_view prefix);

// Receives the stream in pieces; returns false with errno set when it
// cannot take them, which ends the packing.
using Sink = std::function<bool(std::string_view)>;

// Packs the tree under `dir` into `sink`, in pieces of at most 64 KiB:
// entries in byte order of names, depth first, paths relative to `dir`
// with the prefix, a second name of an inode as a hard link (a regular
// file again with filesOnly), then the end marker. File bodies are
// streamed, so memory does not grow with file sizes. The tree is checked
// before anything is written; a refusal or failure returns false with
// "<path>: <reason>" in *err ("prefix P: <reason>" for a refused prefix,
// "write: <strerror>" when the sink fails). A file that cannot be opened,
// or whose size differs from the walk's by then, ends the stream with
// marker -4 or -5 in the place of its entry.
bool packTree(const std::string &dir, const PackOptions &opt, const Sink &sink, std::string *err);

// The same onto descriptor `fd`, written in full (EINTR retried).
bool packTree(const std::string &dir, const PackOptions &opt, int fd, std::string *err);

}  // namespace kvw
