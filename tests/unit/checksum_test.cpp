// The archive checksum from libdeflate must be the one zlib's adler32
// gives with 0 as the running value, whole or in pieces: archives written
// with one are read with the other.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "kvap/checksum.h"

namespace {

uint32_t zlibSum(uint32_t running, const std::string &s) {
  return static_cast<uint32_t>(
      adler32(running, reinterpret_cast<const Bytef *>(s.data()), static_cast<uInt>(s.size())));
}

TEST(Checksum, FormatExample) {
  EXPECT_EQ(kvap::checksum(0, "abc", 3), 38404390u);
  EXPECT_EQ(kvap::checksum(0, "", 0), 0u);
}

TEST(Checksum, SameAsZlibOnRandomPieces) {
  std::mt19937 rng(20261224);
  // Lengths around the points where a vectorised sum changes its path
  // (its block sizes and the 5552-byte modulo interval), and large ones.
  std::vector<size_t> lengths = {1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 5551, 5552, 5553,
                                 65536, 1 << 20};
  for (int i = 0; i < 40; i++) lengths.push_back(rng() % 200000);
  for (size_t len : lengths) {
    std::string data(len, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    if (len % 3 == 0) std::fill(data.begin(), data.end(), '\xff');  // the largest sums
    SCOPED_TRACE(len);
    EXPECT_EQ(kvap::checksum(0, data.data(), data.size()), zlibSum(0, data));
    // In pieces of random sizes, each result fed back in.
    uint32_t mine = 0, theirs = 0;
    for (size_t at = 0; at < len;) {
      size_t n = std::min<size_t>(len - at, 1 + rng() % 70000);
      std::string piece = data.substr(at, n);
      mine = kvap::checksum(mine, piece.data(), piece.size());
      theirs = zlibSum(theirs, piece);
      at += n;
    }
    EXPECT_EQ(mine, theirs);
  }
}

}  // namespace
