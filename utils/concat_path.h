// Joining two path names.
#pragma once

// Writes `first`, one "/" and `second` to `buf`, which may be `first`
// itself (but not `second`). One leading "/" of `second` is skipped and no
// "/" is added after a `first` that ends in one; a final "/." of `first`
// loses its ".". An empty or null `first` gives a copy of `second` (then
// not null); an empty or null `second` gives `first`. The result must fit
// the 1024-byte buffers of the library: a longer one is refused, leaving
// the empty string in `buf` and errno ENAMETOOLONG.
void concat_path(char *buf, const char *first, const char *second) noexcept;
