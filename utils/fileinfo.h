// Questions about one file: its type, size, link count, mode and time.
//
// Every query takes one status record (lstat unless noted, so a symbolic
// link is looked at itself) and answers from its type bits, size, link
// count, permission bits or modification time. A failing status call gives
// 0, the answer "no". None of them prints; errno is whatever the status
// call left.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

// Modification time of `s`; 0 if lstat fails.
time_t mtime(const char *s) noexcept;

// 1 if anything is at `s`, a dangling symbolic link included.
int exists(const char *s) noexcept;

// 1 if `s` is a directory; a symbolic link to one is not.
int isdir(const char *s) noexcept;

// 1 if `s` is a directory or a symbolic link leading to one (stat).
int isdir_follow(const char *s) noexcept;

// 1 if `s` is a regular file (not a link to one).
int isreg(const char *s) noexcept;

// 1 if `s` is a symbolic link. On failure errno is lstat's.
int isSymlnk(const char *s) noexcept;

// 1 if stat succeeds on both names, their sizes are equal and their link
// counts are equal and at least 2. Device and inode are not compared, so
// this is a cheap hint, not a proof of one inode.
int hardlinked(const char *a, const char *b) noexcept;

// 1 for any symbolic link, else 1 if any of the write bits 0222 is set.
// The caller's identity plays no part; 0 if lstat fails.
int writable(const char *s) noexcept;

// Size of the regular file open on `fd` (fstat); 0 for anything else.
off_t fsize(int fd) noexcept;

// Size of the regular file `s`; 0 for anything else, a link included.
off_t size(const char *s) noexcept;

// 1 if stat succeeds and the link count is exactly 1.
int onelink(const char *s) noexcept;

// 1 if the directory open on `fd`, whose status is `st` and which lies in
// a directory on device `parentDev`, is where a file system is mounted:
// another device, or, for a bind mount within one file system, the
// kernel's mount-root mark (statx; without it the device test alone).
int isMountPoint(int fd, const struct stat *st, dev_t parentDev) noexcept;
