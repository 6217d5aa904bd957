// Walking a directory tree, and listing one directory.
//
// The walk never follows symbolic links: entries are examined with lstat,
// so a link to a directory is reported as a link and not entered. It reads
// each directory's link count (2 plus its subdirectories on usual file
// systems): once every subdirectory has been met, the remaining entries are
// reported without being examined. Not thread-safe.
#pragma once

#include <sys/stat.h>

// Longest path the walk handles, its terminating NUL included.
#define WALKDIR_PATH_MAX 1024

// Called for every entry, the start path included. `path` is the walk's
// own buffer, overwritten for the next entry (copy it to keep it). `st` is
// the entry's lstat record, or a record with st_mode 0 when the entry was
// not examined (link-count rule) or vanished before its lstat; the callback
// may change it, and whether the entry is walked into as a directory is
// read from it afterwards. `data` is walkdir's argument, passed through.
// The result steers the walk:
//    0  go on (a directory is walked into after all its siblings)
//   -1  go on, but do not walk into this entry (for the start path:
//       walkdir returns 0 at once)
//   -2  skip the rest of the directory holding this entry, and all its
//       subdirectories; the parent goes on (for the start path: as 0)
//   >0  stop the whole walk; walkdir returns the value
//   other negative values: stop the whole walk and walkdir returns the
//       value (for the start path: as 0)
typedef int (*walkfn)(const char *path, struct stat *st, void *data);

// Calls fn(path, record, data) for `dir` and then for everything below it:
// each directory's entries in walkdir_order, all of them before any of its
// subdirectories, which are walked in the same order, each completely
// before the next. Returns 0 when the walk completed, the value with which
// a callback stopped it, or -1 when `dir` cannot be examined (reported as
// "utils/dirs:42: <dir>: <error>"; a `dir` of WALKDIR_PATH_MAX characters
// or more gives ENAMETOOLONG).
// Directories that cannot be read are reported by listDir and their
// entries skipped; an entry whose path would not fit the buffer is
// reported as "utils/dirs:95: <directory>: File name too long" and gets no
// call. Either way the walk goes on.
// Fatal: a directory whose link count promised more subdirectories than it
// holds prints "walkdir() hit unexpected condition:" with the counts and
// exits the process with status 1.
int walkdir(const char *dir, walkfn fn, void *data) noexcept;

// The walk of one directory level, as walkdir does below its start path.
// `path` is a writable buffer of WALKDIR_PATH_MAX bytes holding the
// directory's path; its contents after the call are not defined. `st` is
// the directory's status record, taken earlier (listDir may refresh it).
// Returns as walkdir, except that -2 from a callback gives 0 here.
int walkdir_level(char *path, struct stat *st, walkfn fn, void *data) noexcept;

// The order of names within a directory, a qsort comparator over pointers
// to line-array slots: "SCCS" first, then names without ".", then names
// with one; strcmp order within each group.
int walkdir_order(const void *a, const void *b) noexcept;

// The names in directory `path` without "." and "..", in strcmp order and
// without duplicates, as a line array of malloc'd strings (an array with no
// entries for an empty directory); release it with freeLines(list, free).
// `st` is a status record of `path` taken earlier. If the directory's
// modification time or size has changed since, the listing is taken again
// and `st` is updated to the newer record.
// Returns null when the directory cannot be read, after reporting
// "utils/dirs:190: <path>: <error>" (opendir) or "utils/dirs:201: ..."
// (lstat) unless the error is ENOENT; and after 100 readings that all saw
// the directory change, with "utils/dirs:214: <path>: <EAGAIN text>".
char **listDir(const char *path, struct stat *st) noexcept;

// listDir for a path alone: takes the status record with lstat first (a
// failure other than ENOENT is reported as "utils/dirs:174: ..."; the
// result is then null).
char **listDirPath(const char *path) noexcept;
