// Removing a file or a whole directory tree.
#pragma once

// Removes `dir`, whatever it is, and everything below it. Symbolic links
// are removed, never followed. A directory lacking any of its owner's
// read, write and search bits gets them before it is read, so a tree the
// caller owns goes even where it was made unreadable.
// Returns 0 on success; 1 when a file or directory cannot be removed (the
// walk stops at the first file that stays; directories are removed
// deepest first, up to the first that stays); -1 when `dir` cannot be
// examined. On failure the reasons (see walkdir, smartUnlink and
// "utils/rmtree:39: <file>: <error>") are followed by
// "rmtree(<dir>) failed." on standard error.
int rmtree(const char *dir) noexcept;

// Removes everything below the directory open on `dirfd`; the directory
// itself stays, empty, and `dirfd` stays open. Every step is relative to a
// descriptor, so renaming a directory of the tree away, or putting a link
// in its place, cannot steer the removal elsewhere; symbolic links are
// removed, never followed. The directory entry's type decides how an entry
// goes (no status call per entry); only an entry of unknown type is tried
// as a file first. Every directory that lacks any of its owner's read,
// write and search bits gets them (through its descriptor) before it is
// listed; one that cannot even be opened for lack of them gets 0700 by
// name first. `dirfd` serves the top (its offset is moved); at most two
// descriptors more are held at once, however deep the tree: below the
// top, a directory's is given up while a subdirectory is emptied and got
// back through that subdirectory's "..", checked to be the same directory
// (one moved meanwhile ends the removal there, reported as
// "utils/rmtree:151: <top>/<path>: moved out of its directory while it
// was removed"). Memory is bounded however wide the tree: the names of the
// subdirectories waiting to be emptied are held up to 64 KiB in all (one
// name a directory at least), and a directory with more is listed again
// from its start for the rest; what stays is reported once. A directory
// where a file system is mounted (another device, or a bind mount's root)
// is never entered: "utils/rmtree:223: <top>/<path>: a file system is
// mounted there; it is left as it is".
// Returns 0 when everything went; 1 when something stays (each one
// reported as "utils/rmtree:<site>: <top>/<path>: <error>", the removal
// going on with the rest, an unreadable `dirfd` included); -1 when `dirfd`
// cannot be looked at or rewound (reported with `top`). `top` only names
// the directory in messages.
int rmtree_below(int dirfd, const char *top) noexcept;
