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
