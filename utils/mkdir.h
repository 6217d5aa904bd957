// Creating a directory together with its missing ancestors.
//
// None of these prints; on failure they return -1 and leave errno for the
// caller's report. mkdirp and mkdirf write NUL bytes into their argument
// while they walk it and restore it before returning, so the string must
// be writable and not read by anyone else during the call.
#pragma once

// Creates `dir` and its missing ancestors, each with mode 0777 less the
// umask. 0 if all exist afterwards (an existing name counts whatever kind
// of file it is); else -1 with errno of the first failing step.
int mkdirp(char *dir) noexcept;

// Creates the parent directories of the file path `file`. 0 if the parent
// exists afterwards or `file` has no "/"; else -1 with errno. A name whose
// only "/" is the first character has an empty parent: -1 with ENOENT.
int mkdirf(char *file) noexcept;

// 0 if mkdirp(dir) can be expected to succeed, judged by write access (of
// the real user) to the deepest existing ancestor; else -1. A relative
// name is judged from "./"; a name too long for a 1024-byte path buffer
// gives -1 with ENAMETOOLONG.
int test_mkdirp(const char *dir) noexcept;
