// Finding a program along PATH, the way every started program is found.
#pragma once

// Returns the path name under which `exe` can be executed, malloc'ed (the
// caller frees it), or null when there is none. Prints nothing.
//
// A name beginning with "/", "./" or "../" that is executable (access with
// X_OK, real ids) and not a directory (lstat: a link to a directory counts
// as not a directory) is returned as passed, so a relative one stays
// relative. Any other name, or such a name that fails the test, is looked
// for as "<entry>/<exe>" under each PATH entry from the left: an empty entry
// means the current directory (the result then begins with "./"), and the
// empty entry after a trailing ":" is not searched. With PATH unset the
// search list is "/bin:/usr/bin". A candidate longer than 1023 bytes is
// skipped, never cut short into another name.
char *which(const char *exe) noexcept;
