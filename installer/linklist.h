// The payload's link list, "zorvane/symlinks": the one statement of how
// the installer reads it and which of its lines become links. The
// installer applies it (applyLinkList); the packer's check and the
// inspection of an installer judge it (Judge) with the same reading and
// the same rules, so that what they say is what an install makes.
//
// Format: one link a line, "target|path\n" (a "\r" before the "\n" is
// dropped); the path is relative to zorvane/ and may hold "|" (only the
// first one splits). The first line without "|" ends the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::linklist {

// The list's name in the payload's top directory.
constexpr char kFileName[] = "symlinks";
// The installer reads lines into a buffer of this size: a line of more
// than kLineMax bytes (its newline included) arrives in pieces of at most
// kLineMax bytes, each read as a line of its own.
constexpr size_t kReadSize = 2048;
constexpr size_t kLineMax = kReadSize - 1;
// The longest name a link can have in a directory (the file systems'
// component limit): a longer last component is never made.
constexpr size_t kNameMax = 255;
// The largest list the packer writes and inspection reads whole.
constexpr uint64_t kListMax = uint64_t{16} << 20;

// One line as the installer reads it.
struct Line {
  std::string_view text;    // up to its first NUL, the line end dropped
  bool hasBar = false;      // false: this line ends the list
  std::string_view target;  // before the first "|"
  std::string_view path;    // after it
  std::string_view raw;     // the piece as read, NUL bytes and line end included
  size_t bytes = 0;         // the piece's length as read, newline included
  bool newline = false;     // the piece ended with "\n"
};

// Splits a list into the lines the installer reads, fed in pieces of any
// size. next() hands out one line at a time; finish() the last piece
// when the input did not end with a newline.
class Reader {
 public:
  // Adds input; lines become available through next().
  void feed(std::string_view bytes);
  // Marks the end of the input.
  void finish() { done_ = true; }
  // The next line, or false when none is complete yet (or, after finish,
  // none is left). The line's views live until the next call.
  bool next(Line *line);

 private:
  std::string buf_;
  size_t at_ = 0;
  bool done_ = false;
  std::string piece_;
};

// The path's components as symlinkat resolves them below zorvane/:
// empty and "." components stand for nothing. False for a path that may
// leave the tree: empty, absolute, or with a ".." component.
struct Path {
  std::string clean;       // the components joined by "/"
  std::string_view parent; // view into clean: all but the last component
  std::string_view name;   // view into clean: the last component
  bool endsInName = false; // the path's last component is a name
};
bool splitPath(std::string_view path, Path *out);

// What an install does with one line.
enum class Verdict {
  kMade,          // the link is made
  kAbsolute,      // not made: an absolute path
  kEmpty,         // not made: an empty path
  kEmptyTarget,   // not made: an empty target
  kDotDot,        // not made: a ".." in the path
  kNoName,        // not made: the path does not end in a name
  kNameTooLong,   // not made: the last component is over kNameMax bytes
  kThroughLink,   // not made: a directory of the path is an earlier line's link
  kNoDirectory,   // not made: a directory of the path is not in the payload
  kTaken,         // not made: the payload or an earlier line has the name
};

// Why a line is not made, in the words the tools print; "" for kMade.
const char *verdictText(Verdict v);
// Whether a line with this verdict is one the packer refuses to write
// (every verdict but kMade: a line the installer skips is a mistake).
inline bool isMade(Verdict v) { return v == Verdict::kMade; }

// What the judge asks of the payload and of the lines before.
class Names {
 public:
  enum class Kind { kNone, kDirectory, kOther, kLink };
  virtual ~Names() = default;
  // What stands at `path` (clean, relative to zorvane/, never empty):
  // a directory or other entry of the payload, a link an earlier line
  // made, or nothing.
  virtual Kind kind(std::string_view path) = 0;
  // A link now stands at `path`.
  virtual void made(std::string_view path) = 0;
};

// Judges one line as an install would make it, in list order: the caller
// feeds the lines with a "|" one by one and Names remembers what was
// made. `split` receives the path as made (when it could be split).
Verdict judge(Names &names, const Line &line, Path *split);

// Applies the list in zorvane/ (a descriptor of that directory): each
// line's link is made if its verdict is kMade against the tree as it is
// on disk, with every parent reached without following a link. Reports
// nothing; a link that cannot be made is skipped.
void applyLinkList(int zorvane) noexcept;

}  // namespace zv::linklist
