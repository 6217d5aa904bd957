// Textual normalisation of path names.
#pragma once

// Writes the cleaned form of `path` to `out`, which may be `path` itself
// and must hold 1024 bytes. Purely textual, no file is looked at: repeated
// and trailing slashes, "." components and each ".." with the component
// before it go; leading ".." stay in a relative name and in an absolute
// one that keeps nothing else ("/.."), and are dropped otherwise. A drive
// prefix "X:" is kept in front; the empty result is ".", a bare drive
// gets "/". A name of 1024 characters or more is refused: `out` receives
// the empty string and errno is ENAMETOOLONG.
void cleanPath(const char *path, char *out) noexcept;

// Pointer into `s` just after its last "/", or `s` when there is none; a
// name ending in "/" gives the empty string at its end.
char *basenm(const char *s) noexcept;
