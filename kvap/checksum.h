// The archive checksum: Adler-32 with both running sums starting at 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvap {

// Continues the checksum `sum` (0 to start) over `n` bytes at `p`. The
// same value as zlib's adler32 called with 0 as the running value, from a
// vectorised implementation: a file body is checksummed at memory speed.
uint32_t checksum(uint32_t sum, const void *p, size_t n) noexcept;

}  // namespace kvap
