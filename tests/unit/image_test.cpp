// How an installer's readers judge a file from its stub record and its
// last bytes: whole, cut short, grown, or with a wrong table of contents.
#include "installer/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr uint64_t kKvapAt = 8192, kKvapSize = 1000, kBallAt = 12288, kBallSize = 5000;

zv_image_record head() {
  zv_image_record r{};
  memcpy(r.magic, ZV_IMAGE_MAGIC, sizeof ZV_IMAGE_MAGIC);
  r.fileLength = ZV_IMAGE_AT_END;
  r.kvap = {kKvapAt, kKvapSize, 4000};
  r.kvapball = {kBallAt, 0, 0};
  return r;
}

// A whole file: payload, then the end record.
std::string file() {
  std::string f(kBallAt + kBallSize, 'p');
  zv_image_end e{};
  memcpy(e.magic, ZV_IMAGE_END_MAGIC, sizeof ZV_IMAGE_END_MAGIC);
  e.fileLength = f.size() + sizeof e;
  e.kvapballOffset = kBallAt;
  e.kvapballSize = kBallSize;
  e.kvapballLength = 20000;
  f.append(reinterpret_cast<const char *>(&e), sizeof e);
  return f;
}

zv_image_state judge(const std::string &f, zv_image_record *r, uint64_t *want) {
  const size_t tail = std::min<size_t>(f.size(), ZV_IMAGE_END_SEARCH);
  return zv_image_complete(r, reinterpret_cast<const unsigned char *>(f.data()) + f.size() - tail, tail,
                           f.size(), want);
}

TEST(ImageRecord, JudgedByTheEndRecord) {
  const std::string whole = file();
  const uint64_t size = whole.size();
  const size_t end = whole.size() - sizeof(zv_image_end);
  auto with = [&](size_t at, uint64_t v) {
    std::string f = whole;
    memcpy(&f[at], &v, sizeof v);
    return f;
  };
  struct Row {
    const char *what;
    std::string bytes;
    zv_image_state state;
    uint64_t want;  // what *want says, where it says anything
    uint64_t ballAt = kBallAt;  // the payload's offset in the stub's record
  } rows[] = {
      {"whole", whole, ZV_IMAGE_WHOLE, size},
      {"cut by one byte", whole.substr(0, whole.size() - 1), ZV_IMAGE_NO_END, 0},
      {"cut inside the payload", whole.substr(0, kBallAt + 10), ZV_IMAGE_NO_END, 0},
      {"shorter than an end record", whole.substr(0, 10), ZV_IMAGE_NO_END, 0},
      {"one byte appended", whole + "x", ZV_IMAGE_LONG, size},
      {"a copy of itself appended", whole + whole, ZV_IMAGE_LONG, size},
      // Too far past its end to be found: only a cut is told.
      {"more than the search appended", whole + std::string(ZV_IMAGE_END_SEARCH, 'x'), ZV_IMAGE_NO_END, 0},
      {"payload into the end record", with(end + offsetof(zv_image_end, kvapballSize), kBallSize + 1),
       ZV_IMAGE_BAD_TABLE, size},
      {"end record of another payload", with(end + offsetof(zv_image_end, kvapballOffset), 4096),
       ZV_IMAGE_BAD_TABLE, size},
      {"length beyond what deflate makes", with(end + offsetof(zv_image_end, kvapballLength), kBallSize * 1033),
       ZV_IMAGE_BAD_TABLE, size},
      {"its length wrong", with(end + offsetof(zv_image_end, fileLength), size + 1), ZV_IMAGE_NO_END, 0},
      {"a byte of its mark after the text", [&] {
         std::string f = whole;
         f[end + sizeof ZV_IMAGE_END_MAGIC] = 'x';
         return f;
       }(), ZV_IMAGE_NO_END, 0},
      {"an index that begins inside the stub", with(end + offsetof(zv_image_end, indexOffset), 1), ZV_IMAGE_BAD_TABLE, size},
      {"an index of a size and no place", with(end + offsetof(zv_image_end, indexSize), 20), ZV_IMAGE_BAD_TABLE, size},
      {"its payload ending before it", with(end + offsetof(zv_image_end, kvapballSize), kBallSize - 1),
       ZV_IMAGE_BAD_TABLE, size},
      // Figures whose sums wrap past 2^64 or reach past 32 bits.
      {"a payload size that wraps to its offset",
       with(end + offsetof(zv_image_end, kvapballSize), 0 - kBallAt), ZV_IMAGE_BAD_TABLE, size},
      {"a payload size 2^32 too large",
       with(end + offsetof(zv_image_end, kvapballSize), (uint64_t{1} << 32) + kBallSize), ZV_IMAGE_BAD_TABLE, size},
      {"a payload offset that wraps", with(end + offsetof(zv_image_end, kvapballOffset), 0 - uint64_t{4096}),
       ZV_IMAGE_BAD_TABLE, size, 0 - uint64_t{4096}},
      {"a payload over the unpacker", with(end + offsetof(zv_image_end, kvapballOffset), kKvapAt),
       ZV_IMAGE_BAD_TABLE, size, kKvapAt},
      {"a payload over the stub", with(end + offsetof(zv_image_end, kvapballOffset), 0), ZV_IMAGE_BAD_TABLE,
       size, 0},
      {"its length the largest", with(end + offsetof(zv_image_end, fileLength), UINT64_MAX), ZV_IMAGE_NO_END, 0},
      // Files of an end record's length or less.
      {"the end record alone", whole.substr(end), ZV_IMAGE_NO_END, 0},
      {"an end record alone that counts itself", [&] {
         std::string f = whole.substr(end);
         const uint64_t n = f.size();
         memcpy(&f[offsetof(zv_image_end, fileLength)], &n, sizeof n);
         return f;
       }(), ZV_IMAGE_BAD_TABLE, sizeof(zv_image_end)},
      {"one byte less than an end record", whole.substr(end + 1), ZV_IMAGE_NO_END, 0},
      {"empty", "", ZV_IMAGE_NO_END, 0},
      // Grown until the end record reaches the edge of the search, then
      // past it: only a cut is told.
      {"the end record at the edge of the search",
       whole + std::string(ZV_IMAGE_END_SEARCH - sizeof(zv_image_end), 'x'), ZV_IMAGE_LONG, size},
      {"the end record across the edge of the search",
       whole + std::string(ZV_IMAGE_END_SEARCH - sizeof(zv_image_end) + 1, 'x'), ZV_IMAGE_NO_END, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    zv_image_record r = head();
    r.kvapball.offset = row.ballAt;
    uint64_t want = 0;
    EXPECT_EQ(judge(row.bytes, &r, &want), row.state);
    if (row.state != ZV_IMAGE_NO_END) {
      EXPECT_EQ(want, row.want);
    }
    if (row.state == ZV_IMAGE_WHOLE) {
      EXPECT_EQ(r.fileLength, size);
      EXPECT_EQ(r.kvapball.size, kBallSize);
      EXPECT_EQ(r.kvapball.length, 20000u);
    }
  }
}

// No single flipped bit of the end record, nor of the stub's record where
// the file itself can tell, makes the file whole: each bit is either
// compared or bounded. Left out are the figures only the unpacking can
// check (the unpacker's place and lengths and the payload's unpacked
// length, caught by the gzip reading) and the tree's figures, which any
// tree may have.
TEST(ImageRecord, NoFlippedBitOfTheRecordsIsWhole) {
  const std::string whole = file();
  const size_t end = whole.size() - sizeof(zv_image_end);
  const size_t endLength = end + offsetof(zv_image_end, kvapballLength);
  for (size_t at = end; at < whole.size(); at++) {
    if (at >= endLength && at < endLength + 8) continue;
    for (int bit = 0; bit < 8; bit++) {
      std::string f = whole;
      f[at] = static_cast<char>(f[at] ^ (1 << bit));
      zv_image_record r = head();
      uint64_t want = 0;
      EXPECT_NE(judge(f, &r, &want), ZV_IMAGE_WHOLE) << "end record byte " << at - end << " bit " << bit;
    }
  }
  const size_t unchecked[][2] = {
      {offsetof(zv_image_record, kvap), sizeof(zv_image_object)},
      {offsetof(zv_image_record, treeBlocks), 16},  // and treeInodes
  };
  for (size_t at = 0; at < sizeof(zv_image_record); at++) {
    bool skip = false;
    for (const auto &u : unchecked) skip = skip || (at >= u[0] && at < u[0] + u[1]);
    if (skip) continue;
    for (int bit = 0; bit < 8; bit++) {
      zv_image_record r = head();
      auto *bytes = reinterpret_cast<unsigned char *>(&r);
      bytes[at] = static_cast<unsigned char>(bytes[at] ^ (1 << bit));
      uint64_t want = 0;
      EXPECT_NE(judge(whole, &r, &want), ZV_IMAGE_WHOLE) << "stub record byte " << at << " bit " << bit;
    }
  }
}

// A record that holds the file's length itself needs no end record.
TEST(ImageRecord, ARecordWithTheLengthItself) {
  const std::string f(kBallAt + kBallSize, 'p');
  zv_image_record r = head();
  r.fileLength = f.size();
  r.kvapball = {kBallAt, kBallSize, 20000};
  struct Row {
    const char *what;
    uint64_t size;
    zv_image_state state;
  } rows[] = {{"whole", f.size(), ZV_IMAGE_WHOLE},
              {"cut", f.size() - 1, ZV_IMAGE_SHORT},
              {"grown", f.size() + 1, ZV_IMAGE_LONG}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::string bytes = f;
    bytes.resize(row.size, 'x');
    zv_image_record c = r;
    uint64_t want = 0;
    EXPECT_EQ(judge(bytes, &c, &want), row.state);
    EXPECT_EQ(want, f.size());
  }
  r.kvapball.size = f.size();  // past the end
  uint64_t want = 0;
  EXPECT_EQ(judge(f, &r, &want), ZV_IMAGE_BAD_TABLE);
}

}  // namespace
