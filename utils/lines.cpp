// Keeps growable arrays of pointers in single heap blocks and builds two further things on them:
// byte buffers made of chunks, and command lines split into tokens. Callers pass in an array and
// must go on with the pointer they get back, since an append may move the block. The process-wide
// pair addLine_lastp and addLine_lasti remembers where one array ends, so runs of appends and pops
// skip the walk; code that changes an array's length has to update that pair or clear it. Data
// buffers keep their bookkeeping record in slot 1, and _pullup finally turns such a buffer into
// one block and frees it.
#define ZV_MODULE "utils/lines"
#include "utils/lines.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/internal/check.h"

char **addLine_lastp = nullptr;
// Means something only while addLine_lastp equals the array in hand; clearing the cache resets the
// pointer alone and leaves a stale index here.
int addLine_lasti = 0;

namespace {

inline int capacity(char **space) noexcept { return (int)(long)space[0]; }

// Entries counted by walking; bounded by the capacity because a full array
// has no null slot.
int walkCount(char **space) noexcept {
  int n = capacity(space);
  // Slot 0 is the capacity, so the walk starts at 1 and the count is one less than where it stops:
  // entries in slots 1 to 3 stop it at 4 and give 3, and a full array of 16 stops it at 16 and
  // gives 15.
  int i = 1;
  while (i < n && space[i]) i++;
  return i - 1;
}

// Takes exactly `n` bytes, so `p` may point into the middle of a longer string. Null means out of
// memory, and the splitting functions then skip that piece.
char *copyOf(const char *p, size_t n) noexcept {
  auto *t = static_cast<char *>(std::malloc(n + 1));
  if (t == nullptr) return nullptr;
  std::memcpy(t, p, n);
  t[n] = '\0';
  return t;
}

}  // namespace

char **allocLines(int n) noexcept {
  ZV_ASSERT(n > 1);
  auto **space = static_cast<char **>(std::calloc(n, sizeof(char *)));
  ZV_ASSERT(space);
  space[0] = (char *)(long)n;
  addLine_lastp = nullptr;
  return space;
}

char **addLine(char **space, char *line) noexcept {
  if (space == nullptr) {
    space = allocLines(16);
  } else if (int n = capacity(space); space[n - 1]) {
    // Grow only once the last slot is taken, so a full array is legal and
    // every walk must also stop at the capacity.
    bool cached = space == addLine_lastp;
    char **bigger = allocLines(2 * n);
    std::memcpy(bigger, space, n * sizeof(char *));
    // The copy above also brought over slot 0 with the old capacity, so the doubled one has to be
    // written again.
    bigger[0] = (char *)(long)(2 * n);
    std::free(space);
    space = bigger;
    // The entries kept their indices: carry the cache over rather than walk
    // the whole array again on the very next append.
    if (cached) addLine_lastp = space;
  }
  // Comes after the growth step, so that a null `line` still leaves a free slot behind the last
  // entry.
  if (line == nullptr) return space;

  int i;
  // `i` becomes the slot for the new entry. With capacity 16 and slots 1 to 15 taken, the array
  // has just grown to 32 and the entry goes into slot 16, found from the cache without a walk.
  if (space == addLine_lastp) {
    i = addLine_lasti + 1;
  } else {
    i = walkCount(space) + 1;
    addLine_lastp = space;
  }
  addLine_lasti = i;
  ZV_ASSERT(i < ((int)(long)(space[0])));
  // Fails if the cached index no longer matches the array, for example after entries were changed
  // directly, instead of overwriting an entry.
  ZV_ASSERT(space[i] == 0);
  space[i] = line;
  return space;
}

int nLines(char **space) noexcept {
  if (space == nullptr) return 0;
  if (space == addLine_lastp) return addLine_lasti;
  return walkCount(space);
}

void reverseLines(char **space) noexcept {
  if (space == nullptr) return;
  // Swaps from both ends inward; with five entries 1 and 5, then 2 and 4 change places and 3
  // stays. The count is unchanged, so a cached index remains right.
  for (int i = 1, j = nLines(space); i < j; i++, j--) {
    char *t = space[i];
    space[i] = space[j];
    space[j] = t;
  }
}

int string_sort(const void *a, const void *b) noexcept {
  // qsort hands over addresses of slots, not the strings themselves, hence the one dereference.
  return std::strcmp(*static_cast<char *const *>(a),
                     *static_cast<char *const *>(b));
}

int number_sort(const void *a, const void *b) noexcept {
  long x = std::strtol(*static_cast<char *const *>(a), nullptr, 10);
  long y = std::strtol(*static_cast<char *const *>(b), nullptr, 10);
  // Compared rather than subtracted, because the difference of two longs can overflow or not fit
  // the int result. Text without a leading number counts as 0.
  if (x != y) return x < y ? -1 : 1;
  return string_sort(a, b);
}

void sortLines(char **space, int (*compar)(const void *, const void *)) noexcept {
  if (space == nullptr) return;
  // Starts at slot 1 to keep the capacity in slot 0 out of the sort.
  std::qsort(space + 1, nLines(space), sizeof(char *),
             compar ? compar : string_sort);
}

void uniqLines(char **space, void (*freep)(void *)) noexcept {
  if (space == nullptr) return;
  sortLines(space, string_sort);
  // Sorting has put equal strings side by side, so comparing with the previous slot is enough. The
  // index stays put after a removal because the next entry has moved into it: a, a, a, b loses
  // slot 2 twice, then b differs from a and the walk moves on.
  int i = 2;
  while (i < capacity(space) && space[i]) {
    if (std::strcmp(space[i], space[i - 1]) == 0)
      removeLineN(space, i, freep);
    else
      i++;
  }
}

int sameLines(char **p, char **p2) noexcept {
  if (p == nullptr || p2 == nullptr) return 0;
  int n = nLines(p);
  if (n != nLines(p2)) return 0;
  for (int i = 1; i <= n; i++)
    if (std::strcmp(p[i], p2[i]) != 0) return 0;
  return 1;
}

void freeLines(char **space, void (*freep)(void *)) noexcept {
  if (space == nullptr) return;
  if (freep)
    for (int i = 1; i < capacity(space) && space[i]; i++) freep(space[i]);
  space[0] = 0;
  std::free(space);
  // Cleared whichever array was freed: the cache must not name released memory, and for another
  // array the loss costs just one more walk.
  addLine_lastp = nullptr;
}

int removeLine(char **space, const char *s, void (*freep)(void *)) noexcept {
  if (space == nullptr) return 0;
  int removed = 0;
  // After a removal the next entry has moved into slot i, and no earlier
  // entry can match, so carrying on at i removes the same entries in the
  // same order as restarting at slot 1.
  int i = 1;
  while (i < capacity(space) && space[i]) {
    // `s` is read again after each removal, so it must not point at an entry that `freep`
    // releases.
    if (std::strcmp(space[i], s) == 0) {
      removeLineN(space, i, freep);
      removed++;
    } else {
      i++;
    }
  }
  return removed;
}

void removeLineN(char **space, int rm, void (*freep)(void *)) noexcept {
  ZV_ASSERT(rm < (int)(long)space[0]);
  ZV_ASSERT(rm > 0);
  // Has to run before the shift, which overwrites this slot.
  if (freep) freep(space[rm]);
  int n = capacity(space);
  int i = rm;
  // Closes the gap so that entries stay packed, then the vacated last slot becomes null. Removing
  // slot 1 of a, b, c leaves b, c, null; the capacity test stops the shift in a full array.
  for (; i + 1 < n && space[i + 1]; i++) space[i] = space[i + 1];
  space[i] = nullptr;
  addLine_lastp = nullptr;
}

char *popLine(char **space) noexcept {
  if (space == nullptr) return nullptr;
  if (space != addLine_lastp) {
    addLine_lasti = walkCount(space);
    addLine_lastp = space;
  }
  // An array popped down to nothing stays cached with index 0, so the next addLine stores into
  // slot 1.
  int i = addLine_lasti;
  if (i == 0) return nullptr;
  ZV_ASSERT(i < ((int)(long)(space[0])));
  ZV_ASSERT(space[i]);
  char *last = space[i];
  space[i] = nullptr;
  addLine_lasti--;
  return last;
}

char *joinLines(const char *sep, char **space) noexcept {
  int n = nLines(space);
  if (n == 0) return nullptr;
  size_t seplen = sep ? std::strlen(sep) : 0;
  // `n` is at least 1 here, so the count of separators cannot go below zero. For a, bc, d with a
  // two-byte separator this is 4, the strings add 4, and 9 bytes are allocated with the NUL.
  size_t total = seplen * (n - 1);
  for (int i = 1; i <= n; i++) total += std::strlen(space[i]);
  auto *out = static_cast<char *>(std::malloc(total + 1));
  if (out == nullptr) return nullptr;
  char *p = out;
  for (int i = 1; i <= n; i++) {
    if (i > 1 && seplen > 0) {
      std::memcpy(p, sep, seplen);
      p += seplen;
    }
    size_t len = std::strlen(space[i]);
    std::memcpy(p, space[i], len);
    p += len;
  }
  *p = '\0';
  return out;
}

char **splitLine(const char *line, const char *delim, char **tokens) noexcept {
  if (line == nullptr) return tokens;
  const char *p = line;
  for (;;) {
    // Skipping a whole run of delimiters first is what prevents empty tokens: "a,,b," split at ","
    // gives a and b, and the trailing comma leads straight to the end.
    p += std::strspn(p, delim);
    if (*p == '\0') break;
    size_t n = std::strcspn(p, delim);
    if (char *t = copyOf(p, n)) tokens = addLine(tokens, t);
    p += n;
  }
  return tokens;
}

char **splitLineToLines(const char *line, char **tokens) noexcept {
  if (line == nullptr) return tokens;
  const char *p = line;
  do {
    const char *nl = std::strchr(p, '\n');
    if (nl == nullptr) {
      // The last piece keeps its carriage returns: only a newline ends one.
      if (char *t = copyOf(p, std::strlen(p))) tokens = addLine(tokens, t);
      break;
    }
    // Backs over carriage returns but not past the start of the piece, so "a\r\nb" gives a and b,
    // and a line of nothing but carriage returns gives an empty entry.
    const char *end = nl;
    while (end > p && end[-1] == '\r') end--;
    if (char *t = copyOf(p, end - p)) tokens = addLine(tokens, t);
    p = nl + 1;
  } while (*p != '\0');
  return tokens;
}

// Data buffers.

namespace {

dinfo *newRecord(int slots) noexcept {
  // len[0] records the capacity, which must fit its 16 bits.
  ZV_ASSERT(slots <= 0xffff);
  // One table element for each slot of the array, zeroed, so the length of a new chunk can simply
  // be added to its element.
  auto *s = static_cast<dinfo *>(std::calloc(1, sizeof(dinfo) + slots * sizeof(u16)));
  ZV_ASSERT(s);
  s->len[0] = static_cast<u16>(slots);
  return s;
}

}  // namespace

char **data_append(char **space, const char *str, int len, int gift) noexcept {
  if (len == 0) {
    if (gift && str) std::free(const_cast<char *>(str));
    return space;
  }
  ZV_ASSERT(len < 64<<10);
  ZV_ASSERT(len > 0);
  if (space == nullptr) {
    space = allocLines(4);
    dinfo *s = newRecord(4);
    // Slot 1 is the record itself, so "last chunk in slot 1" stands for no chunk yet.
    s->len[1] = 1;
    space = addLine(space, reinterpret_cast<char *>(s));
  }
  auto *s = reinterpret_cast<dinfo *>(space[1]);
  ZV_ASSERT(s);
  s->bytes += len;

  bool added = false;
  auto n = static_cast<u32>(len);
  // Strictly less: a piece exactly as large as the spare room starts a new chunk. A first append
  // of 10 bytes allocates 40 and leaves 30; the next 10 go to offset 40 - 30 = 10 and leave 20.
  if (n < s->left) {
    std::memcpy(s->buf + (s->buflen - s->left), str, n);
    s->left -= n;
    if (gift) std::free(const_cast<char *>(str));
  } else if (gift && n > 32) {
    space = addLine(space, const_cast<char *>(str));
    // The adopted block has no known spare room, so later appends must not write to it. Unused
    // room in the previous chunk is given up as well, since data has to stay in slot order.
    s->buf = nullptr;
    s->left = 0;
    added = true;
  } else {
    // Room for three more appends of this size saves allocations on the
    // common run of small pieces; large ones get exactly their size.
    s->buflen = n <= 999 ? 4 * n : n;
    auto *chunk = static_cast<char *>(std::malloc(s->buflen));
    ZV_ASSERT(chunk);
    std::memcpy(chunk, str, n);
    s->left = s->buflen - n;
    s->buf = chunk;
    space = addLine(space, chunk);
    if (gift) std::free(const_cast<char *>(str));
    added = true;
  }

  // addLine may have doubled the array, and the table must grow with it before the new chunk's
  // length is stored. With 4 slots, chunks fill 2 and 3; the next lands in slot 4, which the old
  // table does not have.
  if (int cap = capacity(space); cap != s->len[0]) {
    dinfo *bigger = newRecord(cap);
    bigger->buf = s->buf;
    bigger->buflen = s->buflen;
    bigger->left = s->left;
    bigger->bytes = s->bytes;
    // Copies from element 1 because newRecord has already set the new capacity in element 0.
    std::memcpy(&bigger->len[1], &s->len[1], (s->len[0] - 1) * sizeof(u16));
    space[1] = reinterpret_cast<char *>(bigger);
    std::free(s);
    s = bigger;
  }
  if (added) s->len[1]++;
  // Fits 16 bits: a chunk that accepts more data is at most 4 * 999 = 3996 bytes, and others hold
  // a single append below 65536.
  s->len[s->len[1]] += static_cast<u16>(n);
  return space;
}

char **str_append(char **space, const char *str, int gift) noexcept {
  return data_append(space, str, static_cast<int>(std::strlen(str)), gift);
}

int data_length(char **space) noexcept {
  if (space == nullptr) return 0;
  return static_cast<int>(reinterpret_cast<dinfo *>(space[1])->bytes);
}

char *_pullup(u32 *bytep, char **space, int null) noexcept {
  if (space == nullptr) {
    if (bytep) *bytep = 0;
    if (!null) return nullptr;
    auto *empty = static_cast<char *>(std::malloc(1));
    ZV_ASSERT(empty);
    *empty = '\0';
    return empty;
  }
  auto *s = reinterpret_cast<dinfo *>(space[1]);
  ZV_ASSERT(s);
  // Checked before copying so that a broken table cannot overrun the block.
  u32 len = 0;
  for (int i = 2; i <= s->len[1]; i++) len += s->len[i];
  ZV_ASSERT(len == s->bytes);

  auto *out = static_cast<char *>(std::malloc(s->bytes + (null ? 1 : 0)));
  ZV_ASSERT(out);
  char *p = out;
  for (int i = 2; i <= s->len[1]; i++) {
    std::memcpy(p, space[i], s->len[i]);
    p += s->len[i];
  }
  // Read before freeLines, which releases the record in slot 1 along with the chunks.
  if (bytep) *bytep = s->bytes;
  if (null) *p = '\0';
  freeLines(space, std::free);
  return out;
}

// Command splitting.

namespace {

// The word being built; starts at 128 bytes and doubles, keeping its bytes.
struct Scratch {
  char *data = nullptr;
  size_t len = 0;
  size_t size = 0;

  Scratch() noexcept : data(static_cast<char *>(std::malloc(128))), size(128) {
    ZV_ASSERT(data);
  }
  ~Scratch() { std::free(data); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;

  void put(char c) noexcept {
    if (len == size) {
      auto *bigger = static_cast<char *>(std::malloc(2 * size));
      ZV_ASSERT(bigger);
      std::memcpy(bigger, data, len);
      std::free(data);
      data = bigger;
      size *= 2;
    }
    data[len++] = c;
  }
};

// Text, NUL, kind byte: the kind tells an operator from a quoted "|".
char *token(const char *text, size_t n, char kind) noexcept {
  auto *t = static_cast<char *>(std::malloc(n + 2));
  ZV_ASSERT(t);
  std::memcpy(t, text, n);
  t[n] = '\0';
  // The kind sits just past the NUL, so a reader finds it at strlen + 1 while the text still works
  // as an ordinary string.
  t[n + 1] = kind;
  return t;
}

[[noreturn]] void refuse(const char *format, const char *line) noexcept {
  std::fprintf(stderr, format, line);
  std::exit(1);
}

constexpr const char *kUnhandled =
    "command line (%s) contains unhandled shell expressions.\n";

inline bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

inline bool isRejected(char c) noexcept {
  // strchr also finds the terminating NUL of its string, so a zero byte has to be excluded first.
  return c != '\0' && std::strchr("$&()*;[]`", c) != nullptr;
}

}  // namespace

char **shellSplit(const char *line) noexcept {
  ZV_ASSERT(line);
  char **list = nullptr;
  Scratch word;
  // Separate from the word's length so that '' or "" yields an empty word while plain blanks yield
  // none. Closing a quote does not end the word, so a"b c"d is one word.
  bool started = false;

  auto endWord = [&]() noexcept {
    if (started) list = addLine(list, token(word.data, word.len, 0));
    word.len = 0;
    started = false;
  };
  auto op = [&](const char *p, size_t n) noexcept {
    list = addLine(list, token(p, n, 1));
  };

  size_t i = 0;
  while (line[i] != '\0') {
    char c = line[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        endWord();
        i++;
        continue;
      case '\'': {
        const char *close = std::strchr(line + i + 1, '\'');
        if (close == nullptr) refuse("unmatched ' in (%s)\n", line);
        for (const char *p = line + i + 1; p < close; p++) word.put(*p);
        started = true;
        i = close - line + 1;
        continue;
      }
      case '"': {
        size_t j = i + 1;
        for (;;) {
          if (line[j] == '\0') refuse("unmatched \" in (%s)\n", line);
          if (line[j] == '"') break;
          // Only these two pairs are escapes inside double quotes; before another byte the
          // backslash is kept as data.
          if (line[j] == '\\' && (line[j + 1] == '\\' || line[j + 1] == '"')) {
            word.put(line[j + 1]);
            j += 2;
          } else {
            word.put(line[j]);
            j++;
          }
        }
        started = true;
        i = j + 1;
        continue;
      }
      case '|':
        if (line[i + 1] == '|') refuse(kUnhandled, line);
        endWord();
        op("|", 1);
        i++;
        continue;
      case '<':
        endWord();
        op("<", 1);
        i++;
        continue;
      case '>':
        endWord();
        if (line[i + 1] == '>') {
          op(">>", 2);
          i += 2;
        } else {
          op(">", 1);
          i++;
        }
        continue;
      case '\\':
        // A trailing backslash is dropped; otherwise the next byte is taken
        // as ordinary, whatever it is.
        i++;
        if (line[i] == '\0') continue;
        c = line[i];
        // Leaves the switch without the isRejected test, which is how an escaped $ or ; becomes
        // part of a word.
        break;
      default:
        if (isRejected(c)) refuse(kUnhandled, line);
        break;
    }

    // An ordinary byte at line[i].
    if (isDigit(c) && (line[i + 1] == '<' || line[i + 1] == '>')) {
      endWord();
      // Recognises the four-byte form, as in 2>&1. The lookahead stays within the string: line[i +
      // 1] is not the NUL, and line[i + 3] is read only after an & was seen.
      if (line[i + 2] == '&' && isDigit(line[i + 3])) {
        op(line + i, 4);
        i += 4;
      } else {
        op(line + i, 2);
        i += 2;
      }
      continue;
    }
    word.put(c);
    started = true;
    i++;
  }
  endWord();
  return list;
}

char *shellquote(const char *in) noexcept {
  // What shellSplit treats specially outside quotes, less the backquote: a
  // text whose only special byte is a backquote comes back unquoted.
  constexpr const char *kSpecial = " \t\n\r'\"<>|$&;[]*()\\";
  if (std::strpbrk(in, kSpecial) == nullptr) return strdup(in);

  size_t len = std::strlen(in);
  size_t extra = 0;
  for (const char *p = in; *p; p++)
    if (*p == '"' || *p == '\\') extra++;
  // The 3 covers two quotes and the NUL. For a "b", 5 bytes with 2 to escape, that makes 10.
  auto *out = static_cast<char *>(std::malloc(len + extra + 3));
  if (out == nullptr) return nullptr;
  char *q = out;
  *q++ = '"';
  for (const char *p = in; *p; p++) {
    // Escapes exactly the two characters that shellSplit unescapes inside double quotes, so the
    // bytes survive the round trip.
    if (*p == '"' || *p == '\\') *q++ = '\\';
    *q++ = *p;
  }
  *q++ = '"';
  *q = '\0';
  return out;
}
