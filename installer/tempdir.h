// The tempdir stage: the only owner of the temporary directory's life.
// It checks TMPDIR and every directory above it, checks the room the
// unpack needs, creates the directory (or adopts a leftover of this
// user's that nobody uses), locks it, and in the end removes it. Every
// other stage reaches the directory through the descriptor held here.
#pragma once

#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>

#include "installer/run.h"

namespace zv::installer {

// Why a directory on the way to the temporary directory would let
// someone other than `me` swap what the installer writes there, written
// into `why` (returned), or null when it would not: it belongs to `me`
// or root, and if group or others may write to it, it is sticky.
const char *untrusted(uid_t owner, mode_t mode, uid_t me, PathBuf &why) noexcept;

// Opens `path` (absolute, links already resolved) from the root down,
// never following a link, checking each directory with untrusted().
// Returns the descriptor (O_PATH), or -1 with `bad` naming the first
// directory that fails and `why` the reason (errno set when it could
// not be opened, `why` then empty).
int trustWalk(const char *path, uid_t me, PathBuf &bad, PathBuf &why) noexcept;

// What the unpack takes at its peak, from the installer's record.
struct RoomNeed {
  uint64_t bytes = 0;
  uint64_t inodes = 0;
};
// The payload streams into kvap: only kvap.exe and the tree are written;
// with `save` the compressed payload and the payload are written beside.
// `bs` is the file system's block size.
RoomNeed roomNeeded(uint64_t kvapLength, uint64_t ballSize, uint64_t ballLength,
                    uint64_t treeBytes, uint64_t treeInodes, uint64_t bs, bool save) noexcept;
// Whether `vfs` has that room. A file system that counts no blocks or no
// inodes (f_blocks or f_files 0, as ramfs) sets no limit for them. `freeBytes`
// and `freeInodes` get what it has for this user (root: the reserve too).
bool roomEnough(const struct statvfs &vfs, const RoomNeed &need, bool root, uint64_t *freeBytes,
                uint64_t *freeInodes) noexcept;

// Forms the directory's name from TMPDIR (or /tmp), checks the way to
// it and the room, writes "Please wait while we unpack in DIR ...",
// then creates or adopts the directory, locks it and enters it.
// kRefused (nothing made, or a locked or foreign directory left alone),
// kInterrupted, kLeft or kDone.
Outcome makeTempDir(Run &run) noexcept;

// Whether the directory's name still leads to the directory the run
// holds (same device and inode): checked right before zv is started by
// that name.
bool nameIsOurs(const Run &run) noexcept;

// Bytes the tree below the directory takes on disk.
uint64_t tempDirUsage(const Run &run) noexcept;

// Empties the directory through its descriptor and removes its name, up
// to ten attempts. A name that no longer leads to it is left alone.
void removeTempDir(Run &run) noexcept;

}  // namespace zv::installer
