// Line arrays, data buffers, line files, command splitting and quoting.
//
// Line array invariants (every function below relies on them):
// - A line array is one heap block of n pointer-sized slots, typed char **.
//   Slot 0 holds the capacity n (slot 0 included) as an integer, read as
//   (int)(long)space[0]. Entries are packed from slot 1 upward without gaps;
//   every slot after the last entry is null. Indices are 1-based.
// - A full array (an entry in slot n-1) has no null slot, so every walk
//   stops at the first null slot or at the capacity, whichever comes first.
// - A null pointer is the empty list. Appending operations return the
//   possibly moved array; callers store it in place of the old one.
// - Last-append cache: addLine_lastp is the array last appended to and
//   addLine_lasti the index of its last entry. addLine, nLines and popLine
//   use it to avoid walking; allocLines, freeLines and removeLineN clear it.
//   An array must only be changed through these functions while it may be
//   the cached one. The cache is process-wide and unguarded: no concurrent
//   use on any arrays.
// - The functions never print; broken invariants and allocation failures of
//   the array itself stop the program with an assertion naming this module.
#pragma once

#include <stdint.h>

typedef uint32_t u32;
typedef uint16_t u16;

// The last-append cache (see above).
extern char **addLine_lastp;
extern int addLine_lasti;

// A zero-filled array of `n` slots (n > 1, asserted) with n in slot 0.
// Clears the cache. Allocation failure stops the program (assertion "space").
char **allocLines(int n) noexcept;

// Appends `line` (stored as is, not copied) and returns the array: a new one
// of capacity 16 when `space` is null; a copy of twice the capacity when the
// last slot was already taken. A null `line` stores nothing but still creates
// or grows, so the result always has a null slot after its last entry.
char **addLine(char **space, char *line) noexcept;

// Number of entries; 0 for null. Never changes the cache.
int nLines(char **space) noexcept;

// Reverses the entries in place. Null is ignored.
void reverseLines(char **space) noexcept;

// qsort comparators over pointers to entry slots (char **).
// string_sort: strcmp order. number_sort: strtol value, smaller first; equal
// values fall back to string_sort, so "007" sorts before "7".
int string_sort(const void *a, const void *b) noexcept;
int number_sort(const void *a, const void *b) noexcept;

// Sorts the entries in place with qsort and `compar` (string_sort when
// null); not stable. Null is ignored.
void sortLines(char **space, int (*compar)(const void *, const void *)) noexcept;

// Sorts with string_sort and removes later duplicates, calling `freep` (when
// not null) once for every dropped entry. Null is ignored.
void uniqLines(char **space, void (*freep)(void *)) noexcept;

// 1 when both arrays exist and hold equal strings at every index, else 0.
// Two null arrays give 0; two empty arrays give 1.
int sameLines(char **p, char **p2) noexcept;

// Calls `freep` (when not null) on every entry, then frees the array and
// clears the cache. Null is ignored. Entries made by this module's
// allocating functions are released with freeLines(space, free).
void freeLines(char **space, void (*freep)(void *)) noexcept;

// Removes every entry equal to `s`, calling `freep` (when not null) on each.
// Returns how many were removed; 0 for null.
int removeLine(char **space, const char *s, void (*freep)(void *)) noexcept;

// Removes the entry at index `rm` (1 <= rm < capacity, asserted), calling
// `freep` (when not null) on the slot's value, which is null past the last
// entry. Clears the cache.
void removeLineN(char **space, int rm, void (*freep)(void *)) noexcept;

// Removes and returns the last entry, now owned by the caller; null for a
// null or empty array. Sets the cache to `space`: repeated pops and appends
// after pops take constant time.
char *popLine(char **space) noexcept;

// A malloc'ed string of the entries with `sep` (nothing when null) between
// each two; null for a null or empty array, or when out of memory (errno
// ENOMEM). The caller frees it.
char *joinLines(const char *sep, char **space) noexcept;

// Appends each maximal run of `line` free of the characters of `delim`, as a
// malloc'ed copy; no empty token is made. Returns the array, unchanged when
// there is no token. A copy that cannot be allocated is left out (errno
// ENOMEM).
char **splitLine(const char *line, const char *delim, char **tokens) noexcept;

// Appends the newline-separated pieces of `line` as malloc'ed copies: a
// carriage return run just before a newline is dropped, a final newline
// starts no piece, "" and "\n" give one empty piece. Null `line` returns
// `tokens` unchanged. A copy that cannot be allocated is left out (errno
// ENOMEM).
char **splitLineToLines(const char *line, char **tokens) noexcept;

// Data buffers: a line array whose slot 1 holds a dinfo record and whose
// slots 2 on hold the chunks, raw bytes without terminators. Only the
// functions below and freeLines(space, free) may touch one.
struct dinfo {
  char *buf;   // the last chunk while it has spare room at its end, or null
  u32 buflen;  // allocated size of buf
  u32 left;    // spare bytes at the end of buf
  u32 bytes;   // total data bytes held
  // len[0]: capacity the table is sized for; len[1]: slot of the last chunk
  // (1 while none); len[i], i >= 2: data bytes of the chunk in slot i.
  u16 len[];
};

// Appends `len` bytes (0 <= len < 65536, asserted "len < 64<<10") of `str`
// and returns the buffer, new when `space` was null (and null stays null for
// len 0). With `gift` non-zero `str` is a malloc'ed block the buffer takes
// over: kept as a chunk without copying when longer than 32 bytes and not
// fitting the spare room, else copied and freed. Small appends are copied
// into chunks four times their size, so later small appends need no
// allocation. Out of memory for a chunk or record stops the program, as does
// a 32767th chunk (the 16-bit table holds capacities below 65536).
char **data_append(char **space, const char *str, int len, int gift) noexcept;

// data_append with len = strlen(str).
char **str_append(char **space, const char *str, int gift) noexcept;

// Total bytes held; 0 for null.
int data_length(char **space) noexcept;

// Joins all data into one malloc'ed block, with a NUL after it when `null`
// is non-zero, stores its length through `bytep` (when not null), frees the
// whole buffer and returns the block, owned by the caller. A null buffer
// gives length 0 and a new empty string when `null` is set, else null.
// Out of memory for the block stops the program.
char *_pullup(u32 *bytep, char **space, int null) noexcept;

// Appends the lines of the text file `file` as malloc'ed strings without
// their trailing newline and carriage-return characters (release with
// freeLines(space, free)). A null or unreadable `file`, or an empty file,
// returns `space` unchanged, silently. A last line without a newline is
// still one entry, and so is a line of any length (read 2047 bytes at a
// time and joined). Out of memory for an entry drops that line.
char **file2Lines(char **space, const char *file) noexcept;

// Creates or truncates `file` and writes every entry followed by "\n"; a
// null array gives an empty file. Returns 0, or -1 when `file` is null, the
// file cannot be opened, or closing reports an error (errno set by the
// failing call). Prints nothing.
int lines2File(char **space, const char *file) noexcept;

// Splits a command line (not null, asserted) into a token list: a line array
// of malloc'ed texts, each followed by its NUL and one kind byte (0 word,
// 1 operator: "|", "<", ">", ">>", "D<", "D>", "D>&E", "D<&E" with D, E
// digits). Returns null for a line holding no token. The caller releases it
// with freeLines(list, free). Fatal, printing on standard error and exiting
// with status 1: an unmatched single or double quote, and any of
// $ & ( ) * ; [ ] ` or "||" outside quotes and escapes.
char **shellSplit(const char *line) noexcept;

// A malloc'ed copy of `in` that shellSplit reads back as the one word `in`:
// unchanged when free of whitespace, quotes, backslash and < > | $ & ; [ ] *
// ( ), else double-quoted with a backslash before each " and \. Null when
// out of memory (errno ENOMEM). The caller frees it.
char *shellquote(const char *in) noexcept;
