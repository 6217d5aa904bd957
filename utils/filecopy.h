// Copying one file's bytes to another path.
#pragma once

// Copies the contents of `src` to `dst`, first creating the directories
// leading to `dst` that are missing (mode 0777 less the umask; a failure
// there shows up when `dst` is opened). A new `dst` gets the permission
// bits of `src` less the umask; an existing one is truncated and keeps its
// own bits. Returns 0 when the copy is complete, else -1 after reporting on
// standard error, as "utils/filecopy:<site>: <path>: <error>":
//   17 src cannot be opened      21 fstat of src fails
//   25 dst cannot be opened      28 reading src fails
//   30 writing dst fails         34 closing dst fails
// A `dst` too long for a 1024-byte path buffer is refused with site 25
// and ENAMETOOLONG before anything is created. After a read or write
// failure `dst` is left as far as it was written.
int filecopy(const char *src, const char *dst) noexcept;
