// Where the entries of an archive go: the two forms of target.
//
// The reader parses and verifies entries and asks the target to make
// them. The disk target is the only code that creates, compares, links or
// removes anything, and does all of it through descriptors beneath the
// extraction directory, opened once: each entry's parent is reached from
// it by names, without following a symbolic link, when the entry begins
// (one openat2 call where the kernel has it, which for a new file in an
// existing directory is the call that creates it; otherwise openat and
// mkdirat component by component, reusing a directory kept from the last
// entry only once every name on the way is checked to still lead to it),
// and no name is ever looked up from the working directory or the root. The list target makes nothing; it records the symbolic
// links the disk target would have made, as fixed-size digests, and
// answers every question with the same rules, so that listing refuses
// exactly the entries extraction refuses for the archive's own reasons.
// What only the file system can say (no space, a name it refuses, a file
// that was there before) only extraction meets.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <memory>

#include "kvap/stream.h"

struct kvap_opts;

namespace kvap {

// How a file entry starts.
enum class FileStart {
  New,            // a new file: its body is written
  Compare,        // a regular file of the same size exists: compared
  AlreadyExists,  // something else is there ("already exists.")
  LinkInPath,     // a parent is a symbolic link: refused
  NoParents,      // a missing parent could not be made (errno)
  Failed,         // the file system refused (errno; the caller's report)
};

// How a link entry ended.
enum class LinkMade {
  Ok,
  LinkInPath,    // a parent of the new name is a symbolic link
  LinkInSource,  // a parent of the hard link's source is one
  Failed,        // the second attempt failed too (errno)
};

// One file entry in progress on a target.
struct FileSlot {
  // The new file (disk target): its descriptor, kNoFile, or kClosedHeld
  // after a close that failed (the name still holds the file, which
  // abortFile removes).
  static constexpr int kNoFile = -1;
  static constexpr int kClosedHeld = -2;
  int fd = kNoFile;
  int cmpFd = -1;   // the existing file being compared (disk target)
  int dirFd = -1;   // its directory, borrowed from the target
  // dirFd -1 with a new file: made by its whole name `path` (the caller's,
  // valid until the entry ends), its directory not opened.
  const char *path = nullptr;
  const char *base = nullptr;  // its name in that directory
  unsigned mode = 0;           // the new file's bits as it was made
  dev_t dev = 0;    // the new file's identity, so that a failure removes
  ino_t ino = 0;    // only what this entry made
  off_t at = 0;     // compare position
  off_t cmpSize = 0;             // the compared file's size and change
  struct timespec cmpCtime = {};  // time when the compare began
  bool differs = false;
};

class Target {
 public:
  virtual ~Target() = default;

  // Starts a file entry of `size` body bytes at `path` (checked: relative,
  // no "..", no NUL). For New and Compare the slot is live until
  // finishFile or abortFile.
  virtual FileStart startFile(const char *path, uint32_t size, FileSlot *slot) noexcept = 0;
  // Takes the next `n` body bytes: written to a new file, compared with
  // an existing one. -1 with errno when a write failed or came short.
  virtual int body(FileSlot *slot, const char *p, int n) noexcept = 0;
  // Sets the new file's permission bits and closes it; -1 with errno when
  // the bits could not be set or the close failed (the file is then still
  // there: abortFile removes it). A compared file that changed while it
  // was read is marked as differing.
  virtual int finishFile(FileSlot *slot, unsigned mode) noexcept = 0;
  // Ends a file entry that failed: a new file is closed and removed (only
  // if its name still holds it), an existing one left as it was, and the
  // directories made for it removed again.
  virtual void abortFile(FileSlot *slot) noexcept = 0;

  // Makes the symbolic link `path` holding `text`. With -f, what stands at
  // the name is replaced: a file or link by a rename over it, so that it
  // is never lost when the new link cannot be made; an empty directory
  // removed. A link that fails leaves no directory made for it.
  virtual LinkMade symlink(const char *text, const char *path) noexcept = 0;
  // Makes `path` a second name of `src` (a link is linked itself).
  virtual LinkMade hardlink(const char *src, const char *path) noexcept = 0;
};

// The extraction directory is the working directory at the call. Null
// with errno when it cannot be opened. `force`: -f, remove what stands in
// the way of a link before the second attempt.
std::unique_ptr<Target> diskTarget(bool force) noexcept;
std::unique_ptr<Target> listTarget(bool force) noexcept;

// The reader behind kvap_in, with a target of the caller's: a tool that
// shows or checks an archive runs the very code that extracts it. `extract`
// selects the messages and exit rules of extraction (as kvap_in's).
int readWith(struct kvap_opts *o, int fd, Target &to, bool extract) noexcept;

}  // namespace kvap
