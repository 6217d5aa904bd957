// Data buffers: chunk rules, the bookkeeping record and joining.
#include "utils/lines.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/regex_util.h"

namespace {

int cap(char **space) { return (int)(long)space[0]; }
dinfo *record(char **space) { return reinterpret_cast<dinfo *>(space[1]); }
int chunks(char **space) { return record(space)->len[1] - 1; }

std::string bytes(size_t n, char first) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(first + i % 23);
  return s;
}

char *heapCopy(const std::string &s) {
  auto *p = static_cast<char *>(std::malloc(s.size() ? s.size() : 1));
  std::memcpy(p, s.data(), s.size());
  return p;
}

// Joins and frees the buffer; checks the length report on the way.
std::string pull(char **space) {
  u32 n = 12345;
  char *p = _pullup(&n, space, 1);
  std::string out(p, n);
  EXPECT_EQ(p[n], '\0');
  std::free(p);
  return out;
}

// Matches the whole assertion line of this module.
std::string assertion(const char *function, const char *expr) {
  return zvtest::assertionPattern("utils/lines", function, expr);
}

}  // namespace

TEST(DataBuffer, NullBuffer) {
  EXPECT_EQ(data_append(nullptr, "abc", 0, 0), nullptr);
  EXPECT_EQ(data_append(nullptr, heapCopy("abc"), 0, 1), nullptr);
  EXPECT_EQ(data_length(nullptr), 0);

  u32 n = 99;
  char *p = _pullup(&n, nullptr, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "");
  EXPECT_EQ(n, 0u);
  std::free(p);
  n = 99;
  EXPECT_EQ(_pullup(&n, nullptr, 0), nullptr);
  EXPECT_EQ(n, 0u);
}

TEST(DataBuffer, TwoSmallCopiesShareOneChunk) {
  char **space = str_append(nullptr, "abc", 0);
  space = str_append(space, "def", 0);
  dinfo *s = record(space);
  EXPECT_EQ(chunks(space), 1);
  EXPECT_EQ(s->buflen, 12u);
  EXPECT_EQ(s->left, 6u);
  EXPECT_EQ(s->bytes, 6u);
  EXPECT_EQ(s->len[0], 4);
  EXPECT_EQ(s->len[2], 6);
  EXPECT_EQ(s->buf, space[2]);
  EXPECT_EQ(data_length(space), 6);
  EXPECT_EQ(pull(space), "abcdef");
}

// After a first append of `first` bytes, a second of `second` bytes either
// fills the spare room or starts a new chunk: the room must be strictly
// larger than the append.
TEST(DataBuffer, ChunkRules) {
  struct Row {
    int first, second;
    bool gift;
    int chunks;
    u32 buflen, left;  // after the second append
  } rows[] = {
      {10, 29, false, 1, 40, 1},      // left - 1 fits
      {10, 30, false, 2, 120, 90},    // exactly left: new chunk of 4 x 30
      {1, 2, false, 1, 4, 1},
      {1, 3, false, 2, 12, 9},
      {999, 1, false, 1, 3996, 2996},
      {1000, 1, false, 2, 4, 3},      // 1000 bytes get exactly 1000
      {1000, 1000, false, 2, 1000, 0},
      {10, 29, true, 1, 40, 1},       // a gift that fits is copied in
      {10, 33, true, 2, 40, 0},       // 33 does not fit: kept as is
      {100, 33, true, 1, 400, 267},    // 33 fits the room: copied
      {1, 32, true, 2, 128, 96},      // 32 is copied into a new chunk
      {1, 65535, false, 2, 65535, 0},
  };
  for (const Row &r : rows) {
    std::string a = bytes(r.first, 'a'), b = bytes(r.second, 'A');
    char **space = data_append(nullptr, a.data(), r.first, 0);
    char *gift = r.gift ? heapCopy(b) : nullptr;
    space = data_append(space, r.gift ? gift : b.data(), r.second, r.gift);
    dinfo *s = record(space);
    SCOPED_TRACE(std::to_string(r.first) + " then " + std::to_string(r.second));
    EXPECT_EQ(chunks(space), r.chunks);
    EXPECT_EQ(s->buflen, r.buflen);
    EXPECT_EQ(s->left, r.left);
    EXPECT_EQ(s->bytes, u32(r.first + r.second));
    if (r.chunks == 2) {
      EXPECT_EQ(s->len[2], r.first);
      EXPECT_EQ(s->len[3], r.second);
    } else {
      EXPECT_EQ(s->len[2], r.first + r.second);
    }
    EXPECT_EQ(pull(space), a + b);
  }
}

TEST(DataBuffer, GiftAboveThirtyTwoIsKeptNotCopied) {
  struct Row {
    int size;
    bool kept;
  } rows[] = {{33, true}, {32, false}, {5000, true}, {1, false}};
  for (const Row &r : rows) {
    std::string data = bytes(r.size, 'k');
    char *block = heapCopy(data);
    char **space = data_append(nullptr, block, r.size, 1);
    dinfo *s = record(space);
    EXPECT_EQ(space[2] == block, r.kept) << r.size;
    if (r.kept) {
      EXPECT_EQ(s->buf, nullptr);
      EXPECT_EQ(s->left, 0u);
    } else {
      EXPECT_EQ(s->buf, space[2]);
      EXPECT_EQ(s->buflen, u32(4 * r.size));
    }
    // The next small append never writes into a handed-over block.
    space = str_append(space, "z", 0);
    EXPECT_EQ(chunks(space), r.kept ? 2 : 1) << r.size;
    EXPECT_EQ(pull(space), data + "z");
  }
}

TEST(DataBuffer, ThirdChunkGrowsArrayAndReplacesRecord) {
  std::string a = bytes(1000, 'a'), b = bytes(1000, 'b'), c = bytes(1200, 'c');
  char **space = data_append(nullptr, a.data(), 1000, 0);
  space = data_append(space, b.data(), 1000, 0);
  EXPECT_EQ(cap(space), 4);
  dinfo *old = record(space);
  EXPECT_EQ(old->len[0], 4);
  EXPECT_EQ(old->len[1], 3);
  space = data_append(space, c.data(), 1200, 0);
  dinfo *s = record(space);
  EXPECT_EQ(cap(space), 8);
  EXPECT_EQ(s->len[0], 8);
  EXPECT_EQ(s->len[1], 4);
  EXPECT_EQ(s->len[2], 1000);
  EXPECT_EQ(s->len[3], 1000);
  EXPECT_EQ(s->len[4], 1200);
  EXPECT_EQ(s->bytes, 3200u);
  EXPECT_EQ(s->buflen, 1200u);
  EXPECT_EQ(s->buf, space[4]);
  for (int i = 5; i < 8; i++) EXPECT_EQ(s->len[i], 0) << i;
  EXPECT_EQ(pull(space), a + b + c);
}

// A long mixed run: data_length tracks every step and the joined block is
// the concatenation, across many growths of the slot array and record.
TEST(DataBuffer, MixedRunMatchesConcatenation) {
  const int sizes[] = {0, 1, 7, 32, 33, 100, 999, 1000, 1001, 3, 65535, 2, 40, 0, 500};
  char **space = nullptr;
  std::string want;
  unsigned seed = 1;
  for (int round = 0; round < 400; round++) {
    seed = seed * 1103515245u + 12345u;
    int n = sizes[(seed >> 16) % (sizeof sizes / sizeof sizes[0])];
    bool gift = (seed >> 8) & 1;
    std::string piece = bytes(n, static_cast<char>('!' + round % 50));
    if (gift)
      space = data_append(space, heapCopy(piece), n, 1);
    else
      space = data_append(space, piece.data(), n, 0);
    want += piece;
    ASSERT_EQ(data_length(space), (int)want.size()) << round;
    if (space) {
      ASSERT_EQ(record(space)->len[0], cap(space));
    }
  }
  u32 n = 0;
  char *p = _pullup(&n, space, 0);  // no terminator asked for
  ASSERT_EQ(n, want.size());
  EXPECT_EQ(std::memcmp(p, want.data(), n), 0);
  std::free(p);
}

// Chunk lengths are 16-bit and so is the capacity in len[0]: 32766 chunks
// fill a capacity of 32768, and one more would need 65536.
TEST(DataBuffer, ChunkLimit) {
  auto fill = [](int count) {
    char **space = nullptr;
    for (int i = 0; i < count; i++) space = data_append(space, heapCopy(bytes(33, 'g')), 33, 1);
    return space;
  };
  char **space = fill(32766);
  EXPECT_EQ(cap(space), 32768);
  EXPECT_EQ(chunks(space), 32766);
  u32 n = 0;
  std::free(_pullup(&n, space, 0));
  EXPECT_EQ(n, 32766u * 33);
  EXPECT_DEATH(fill(32767), assertion("newRecord", "slots <= 0xffff"));
}

TEST(DataBufferDeath, ConsistencyChecks) {
  static char big[65536];
  EXPECT_DEATH(data_append(nullptr, big, 65536, 0),
               assertion("data_append", "len < 64<<10"));
  EXPECT_DEATH(
      {
        char **space = str_append(nullptr, "abc", 0);
        space[1] = nullptr;
        str_append(space, "d", 0);
      },
      assertion("data_append", "s"));
  EXPECT_DEATH(
      {
        char **space = str_append(nullptr, "abc", 0);
        record(space)->bytes = 4;
        _pullup(nullptr, space, 0);
      },
      assertion("_pullup", "len == s->bytes"));
}
