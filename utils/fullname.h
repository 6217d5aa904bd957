// Absolute names: the current directory with a cache, and the full name of
// a file with the symbolic links of its directory part resolved.
//
// Not reentrant: pwd, pwd_sb and the result buffer of full_name are
// process-wide, and full_name changes the working directory during a call.
#pragma once

#include <sys/stat.h>

// The name fast_getcwd last returned, or the empty string.
extern char pwd[1024];
// Device and inode of `pwd` (lstat); both 0 when not taken yet.
extern struct stat pwd_sb;

// Writes the current directory's absolute name to `buf` (size `len`) and
// returns `buf`; the empty string when the name cannot be found. The cached
// `pwd` is used while "." is still the same directory, then $PWD when it
// is absolute, fits, names "." and goes through no symbolic link, else
// getcwd. Costs one lstat of "." while the directory stays the same.
// Asserts that the name fits `len`.
char *fast_getcwd(char *buf, int len) noexcept;

// The absolute, cleaned name of `xfile`: symbolic links in its directory
// part are resolved down to the deepest directory that can be entered;
// the components below it and the last component are kept as written.
// Returns a process-wide buffer overwritten by the next call (also through
// smartUnlink and smartRename). A name without links is completed without
// changing directory; otherwise the working directory is changed during
// the call and restored before it returns. When the current directory's
// name cannot be found the result is the cleaned name, maybe relative. A
// name or result over 1023 characters is refused: the empty string, with
// errno ENAMETOOLONG.
char *full_name(const char *xfile) noexcept;

// 1 if `path` or a leading part of it is a symbolic link, else 0. Stops at
// the first missing part (ENOENT). A name of 1024 characters or more cannot
// be checked and counts as having a link, with errno ENAMETOOLONG.
int hasSymlink(const char *path) noexcept;

// 1 if `a` and `b` are the same file by device and inode. A record whose
// device and inode are both 0 is filled with lstat of its name first (and
// left cleared if that fails, giving 0); a filled record is trusted.
int samefile(const char *a, const char *b, struct stat *sa,
             struct stat *sb) noexcept;
