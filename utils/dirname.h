// The directory part of a path name.
#pragma once

// Returns the directory part of `path`, cutting `path` in place: trailing
// slashes go, then the last component with the slashes before it. The
// result is `path` itself, or one of the constant strings "." (no
// directory part, or the empty name) and "/" (only the root is left);
// constants must not be modified or freed. `path` is changed even when a
// constant is returned, so pass a copy to keep the name.
const char *dirname(char *path) noexcept;

// Like dirname, on a copy: `path` is untouched and the result is always a
// new malloc'd string that the caller frees. Null with ENOMEM if out of
// memory.
char *dirname_alloc(const char *path) noexcept;
