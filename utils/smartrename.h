// Directory creation, removal and renaming that tolerate what a second try
// can fix.
#pragma once

#include <sys/types.h>

// 0 if `dir` already is a directory (lstat: a link to one is not) or mkdir
// created it with `mode` (less the umask); otherwise -1 with mkdir's errno.
// Prints nothing.
int smartMkdir(const char *dir, mode_t mode) noexcept;

// Removes `file`. If the first unlink fails and the directory is writable,
// makes the file 0700 and tries again. Returns 0 on success, else -1 with
// errno of the first attempt. Prints on standard error when the directory
// exists but is not writable ("Unable to unlink ...") or when the file is
// still there after the retry ("unlink: cannot unlink ..."); a file that
// does not exist fails silently, and so does a name too long for a 1024-byte
// path buffer (no retry). May overwrite the result of full_name.
int smartUnlink(const char *file) noexcept;

// Renames `old` to `new`; if that fails, makes `new` 0700 and tries again.
// Returns 0 on success, when both names are the same string, or when both
// resolve to the same full name; else prints "rename: cannot rename ..."
// and returns -1 with errno of the first attempt (no message when the chmod
// of `new` fails). May overwrite the result of full_name.
int smartRename(const char *old, const char *new_name) noexcept;
