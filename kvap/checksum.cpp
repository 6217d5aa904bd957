#include "kvap/checksum.h"

#include <libdeflate.h>

namespace kvap {

uint32_t checksum(uint32_t sum, const void *p, size_t n) noexcept {
  // Given the running value, libdeflate goes on from it, 0 included.
  return n == 0 ? sum : libdeflate_adler32(sum, p, n);
}

}  // namespace kvap
