// Line arrays: growth, the last-append cache, ordering, removal, popping,
// joining and splitting.
#include "utils/lines.h"

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/regex_util.h"

namespace {

using Strings = std::vector<std::string>;

// Slot 0 holds the number of slots, itself included, stored as a pointer value and not an address.
// An array of 16 therefore has room for 15 entries, in slots 1 to 15. The array must not be null.
int cap(char **space) { return (int)(long)space[0]; }

// The entries, read slot by slot without the module's help.
Strings entries(char **space) {
  Strings out;
  if (space == nullptr) return out;
  // The capacity bound matters as much as the null check: a full array has no null slot to stop
  // at, so with 15 entries of 16 slots the loop ends at i == 16.
  for (int i = 1; i < cap(space) && space[i]; i++) out.push_back(space[i]);
  return out;
}

char **make(const Strings &items) {
  char **space = nullptr;
  // The result must replace the old pointer, since growth moves the array. Each entry is a heap
  // copy, so std::free can release it. An empty list leaves the result null, which is why tests
  // wanting an empty array call allocLines.
  for (const std::string &s : items) space = addLine(space, strdup(s.c_str()));
  return space;
}

// Every slot after the last entry must be null.
void expectTailNull(char **space) {
  // The count stops at the first null, so a pointer left behind a gap shows up in the loop below.
  // Unlike entries, this helper needs a non-null array.
  int n = (int)entries(space).size();
  for (int i = n + 1; i < cap(space); i++) EXPECT_EQ(space[i], nullptr) << "slot " << i;
}

// Matches the whole assertion line of this module.
std::string assertion(const char *function, const char *expr) {
  return zvtest::assertionPattern("utils/lines", function, expr);
}

// Shared by all calls of countingFree, so a test sets it to zero before the call it measures.
int freed;
void countingFree(void *p) {
  freed++;
  std::free(p);
}
// Addresses in the order recordFree received them, nulls included. By then the memory is freed, so
// they may be compared but not followed.
std::vector<void *> released;

// Lowers the soft and the hard limit together for the whole process, so it belongs only inside a
// death test's child.
void limitAddressSpace(rlim_t bytes) {
  struct rlimit lim = {bytes, bytes};
  setrlimit(RLIMIT_AS, &lim);
}
void recordFree(void *p) {
  released.push_back(p);
  std::free(p);
}

}  // namespace

TEST(AddLine, NullNullIsAnEmptyArrayOfSixteen) {
  char **space = addLine(nullptr, nullptr);
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(cap(space), 16);
  EXPECT_EQ(nLines(space), 0);
  expectTailNull(space);
  freeLines(space, nullptr);
}

// Capacity after n appends to a null array: 16 up to 15 entries, and a
// doubling on the append after the one that fills the last slot.
TEST(AddLine, GrowthSweep) {
  char **space = nullptr;
  Strings want;
  // 130 appends cross four growths: the 16th, 32nd, 64th and 128th entries bring the capacity to
  // 32, 64, 128 and 256.
  for (int n = 1; n <= 130; n++) {
    char **before = space;
    int oldCap = space ? cap(space) : 0;
    want.push_back(std::to_string(n));
    space = addLine(space, strdup(want.back().c_str()));
    int expected = 16;
    while (n > expected - 1) expected *= 2;
    ASSERT_EQ(cap(space), expected) << n;
    if (before != nullptr) {
      // The array must move exactly when its capacity changes. Only the pointer values are
      // compared, as the old block may already be released.
      EXPECT_EQ(space != before, expected != oldCap) << n;
    }
    EXPECT_EQ(nLines(space), n);
    EXPECT_EQ(entries(space), want);
    expectTailNull(space);
  }
  freeLines(space, std::free);
}

TEST(AddLine, FifteenFillThenSixteenthMoves) {
  char **space = nullptr;
  for (int i = 0; i < 15; i++) space = addLine(space, strdup("x"));
  EXPECT_EQ(cap(space), 16);
  EXPECT_NE(space[15], nullptr);  // full: no null slot at all
  char **full = space;
  space = addLine(space, strdup("y"));
  EXPECT_NE(space, full);
  EXPECT_EQ(cap(space), 32);
  // The first 15 entries keep slots 1 to 15, so the sixteenth lands in the first slot of the new
  // half.
  EXPECT_STREQ(space[16], "y");
  freeLines(space, std::free);
}

TEST(AddLine, NullLineGrowsAFullArray) {
  char **space = nullptr;
  for (int i = 0; i < 15; i++) space = addLine(space, strdup("x"));
  // A null line adds no entry, yet a full array still doubles, which gives it a null slot after
  // its last entry.
  space = addLine(space, nullptr);
  EXPECT_EQ(cap(space), 32);
  EXPECT_EQ(nLines(space), 15);
  EXPECT_EQ(space[16], nullptr);
  freeLines(space, std::free);
}

// Alternating appends miss the cache every time; each must find its own end.
TEST(AddLine, TwoArraysAlternately) {
  char **a = nullptr, **b = nullptr;
  Strings wa, wb;
  for (int i = 0; i < 70; i++) {
    wa.emplace_back("a").append(std::to_string(i));
    a = addLine(a, strdup(wa.back().c_str()));
    // In the first round b is still null, so this also expects nLines to give 0 for a null array.
    EXPECT_EQ(nLines(b), (int)wb.size());
    // b sits out every third round and ends with 47 entries against 70, so the two arrays differ
    // in length and grow in different rounds.
    if (i % 3 != 2) {
      wb.emplace_back("b").append(std::to_string(i));
      b = addLine(b, strdup(wb.back().c_str()));
    }
    EXPECT_EQ(nLines(a), (int)wa.size());
  }
  EXPECT_EQ(entries(a), wa);
  EXPECT_EQ(entries(b), wb);
  expectTailNull(a);
  expectTailNull(b);
  freeLines(a, std::free);
  freeLines(b, std::free);
}

TEST(AddLine, CacheFollowsAppendsAndIsClearedByRelease) {
  char **space = make({"a", "b", "c"});
  // The cache is a pair: the array last appended to, and the slot of its last entry, here 3.
  EXPECT_EQ(addLine_lastp, space);
  EXPECT_EQ(addLine_lasti, 3);
  // Allocating any array drops the cache, even though the cached one was not touched.
  char **other = allocLines(4);
  EXPECT_EQ(addLine_lastp, nullptr);
  space = addLine(space, strdup("d"));  // walks again
  EXPECT_EQ(addLine_lasti, 4);
  // Twelve more appends take the last slot from 4 to 16, past the 15 that fit in 16 slots, so the
  // array moves once on the way.
  for (int i = 5; i <= 16; i++) space = addLine(space, strdup("e"));
  EXPECT_EQ(cap(space), 32);  // grown, and still the cached array
  EXPECT_EQ(addLine_lastp, space);
  EXPECT_EQ(addLine_lasti, 16);
  freeLines(space, std::free);
  // A later array could be given the released address, and a leftover index would then be wrong
  // for it.
  EXPECT_EQ(addLine_lastp, nullptr);
  freeLines(other, nullptr);
}

// nLines after each kind of change, on the array the change left cached or
// uncached.
TEST(NLines, AfterEveryChange) {
  struct Row {
    const char *name;
    Strings start;
    // A plain function pointer, so the lambdas capture nothing. It takes the array by value: these
    // changes work in place and the caller's pointer stays good.
    void (*change)(char **);
    Strings after;
  } rows[] = {
      {"pop", {"a", "b", "c"}, [](char **s) { std::free(popLine(s)); }, {"a", "b"}},
      {"pop twice", {"a", "b", "c"},
       [](char **s) { std::free(popLine(s)); std::free(popLine(s)); }, {"a"}},
      {"removeLine", {"a", "b", "a", "c"},
       [](char **s) { removeLine(s, "a", std::free); }, {"b", "c"}},
      {"removeLineN first", {"a", "b", "c"},
       [](char **s) { removeLineN(s, 1, std::free); }, {"b", "c"}},
      {"removeLineN last", {"a", "b", "c"},
       [](char **s) { removeLineN(s, 3, std::free); }, {"a", "b"}},
      {"uniqLines", {"b", "a", "b", "a", "c"},
       [](char **s) { uniqLines(s, std::free); }, {"a", "b", "c"}},
      {"reverseLines", {"a", "b", "c"}, [](char **s) { reverseLines(s); }, {"c", "b", "a"}},
  };
  for (const Row &r : rows) {
    // Building the array leaves it cached with its full length, so a change that shortens it must
    // not leave that index in use. After one pop from three entries, "z" has to go to slot 3, not
    // slot 4 behind a gap.
    char **space = make(r.start);
    r.change(space);
    EXPECT_EQ(nLines(space), (int)r.after.size()) << r.name;
    EXPECT_EQ(entries(space), r.after) << r.name;
    // The next append lands right after the remaining entries.
    space = addLine(space, strdup("z"));
    Strings more = r.after;
    more.push_back("z");
    EXPECT_EQ(entries(space), more) << r.name;
    EXPECT_EQ(nLines(space), (int)more.size()) << r.name;
    freeLines(space, std::free);
  }
}

TEST(PopLine, NullAndEmptyGiveNull) {
  EXPECT_EQ(popLine(nullptr), nullptr);
  char **space = allocLines(16);
  EXPECT_EQ(popLine(space), nullptr);
  freeLines(space, nullptr);
}

TEST(PopLine, LastFirstThenAppendsReuseSlots) {
  char **space = make({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                       "11", "12", "13", "14", "15", "16", "17"});
  char **other = make({"x"});  // the cache now points elsewhere
  for (int i = 17; i >= 1; i--) {
    // The popped string now belongs to the caller, who frees it.
    char *p = popLine(space);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), std::to_string(i));
    std::free(p);
    EXPECT_EQ(nLines(space), i - 1);
  }
  EXPECT_EQ(popLine(space), nullptr);
  // Popping everything leaves an allocated array that is still usable, and the next entry goes to
  // slot 1 again.
  space = addLine(space, strdup("again"));
  EXPECT_EQ(entries(space), Strings{"again"});
  EXPECT_EQ(entries(other), Strings{"x"});
  freeLines(space, std::free);
  freeLines(other, std::free);
}

TEST(ReverseLines, Table) {
  // Even and odd lengths are both here, since in an odd one the middle entry has no partner and
  // stays in place.
  std::vector<Strings> rows = {{}, {"a"}, {"a", "b"}, {"a", "b", "c"},
                               {"1", "2", "3", "4", "5", "6"}};
  reverseLines(nullptr);
  for (const Strings &r : rows) {
    char **space = r.empty() ? allocLines(4) : make(r);
    reverseLines(space);
    Strings want(r.rbegin(), r.rend());
    EXPECT_EQ(entries(space), want);
    freeLines(space, std::free);
  }
}

// The number_sort rows fix its rule: a leading number decides, with blanks and a plus sign allowed
// before it, and text without one counts as 0, so "x" falls between "-1" and "9". Equal numbers
// fall back to comparing the text, which puts "007" before "7" and "5" before "5abc".
TEST(Compare, SignTable) {
  struct Row {
    int (*cmp)(const void *, const void *);
    const char *a, *b;
    int sign;
  } rows[] = {
      {string_sort, "a", "b", -1},        {string_sort, "b", "a", 1},
      {string_sort, "a", "a", 0},         {string_sort, "a", "ab", -1},
      {string_sort, "\x80", "a", 1},      // bytes compare unsigned
      {number_sort, "9", "10", -1},       {number_sort, "-1", "x", -1},
      {number_sort, "x", "9", -1},        {number_sort, "007", "7", -1},
      {number_sort, " 12", "+3", 1},      {number_sort, "5abc", "5", 1},
      {number_sort, "x", "y", -1},        {number_sort, "-0", "0", -1},
      {number_sort, "42", "42", 0},
  };
  for (const Row &r : rows) {
    // The comparators have qsort's signature and receive the address of each entry, not the string
    // itself.
    int got = r.cmp(&r.a, &r.b);
    // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 before comparing.
    int sign = (got > 0) - (got < 0);
    EXPECT_EQ(sign, r.sign) << r.a << " vs " << r.b;
  }
}

// A null comparator means plain string order: "10" comes before "9" there, but after it with
// number_sort.
TEST(SortLines, Table) {
  struct Row {
    int (*cmp)(const void *, const void *);
    Strings in, out;
  } rows[] = {
      {number_sort, {"10", "9", "x", "-1"}, {"-1", "x", "9", "10"}},
      {nullptr, {"10", "9", "x", "-1"}, {"-1", "10", "9", "x"}},
      {string_sort, {"b", "c", "a"}, {"a", "b", "c"}},
      {number_sort, {"7", "007", "3"}, {"3", "007", "7"}},
  };
  sortLines(nullptr, nullptr);
  for (const Row &r : rows) {
    char **space = make(r.in);
    sortLines(space, r.cmp);
    EXPECT_EQ(entries(space), r.out);
    freeLines(space, std::free);
  }
}

// Sorting is part of the call: "b", "a", "b", "a" becomes a, a, b, b, then one of each run stays
// and two strings are released.
TEST(UniqLines, KeepsFirstOfEachRunAndReleasesTheRest) {
  struct Row {
    Strings in, out;
    int dropped;
  } rows[] = {
      {{"b", "a", "b", "a"}, {"a", "b"}, 2},
      {{"a"}, {"a"}, 0},
      {{"x", "x", "x", "x", "x"}, {"x"}, 4},
      {{"c", "b", "a"}, {"a", "b", "c"}, 0},
  };
  uniqLines(nullptr, countingFree);
  for (const Row &r : rows) {
    char **space = make(r.in);
    freed = 0;
    uniqLines(space, countingFree);
    EXPECT_EQ(entries(space), r.out);
    EXPECT_EQ(freed, r.dropped);
    // Slots of dropped entries must be nulled, or later reads would follow released strings.
    expectTailNull(space);
    freeLines(space, std::free);
  }
}

// Null arrays are not the same as anything, not even each other, while two empty arrays are. Order
// and length both count.
TEST(SameLines, Table) {
  struct Row {
    bool nullA, nullB;
    Strings a, b;
    int same;
  } rows[] = {
      {true, true, {}, {}, 0},
      {true, false, {}, {}, 0},
      {false, false, {}, {}, 1},
      {false, false, {"a", "b"}, {"a", "b"}, 1},
      {false, false, {"a", "b"}, {"b", "a"}, 0},
      {false, false, {"a"}, {"a", "b"}, 0},
      {false, false, {"a", "b"}, {"a", "c"}, 0},
  };
  for (const Row &r : rows) {
    char **a = r.nullA ? nullptr : (r.a.empty() ? allocLines(4) : make(r.a));
    char **b = r.nullB ? nullptr : (r.b.empty() ? allocLines(4) : make(r.b));
    EXPECT_EQ(sameLines(a, b), r.same);
    // Some rows pass null here, so freeLines has to accept it.
    freeLines(a, std::free);
    freeLines(b, std::free);
  }
}

TEST(RemoveLine, Table) {
  struct Row {
    Strings in;
    const char *s;
    int removed;
    Strings out;
  } rows[] = {
      {{"a", "b", "a"}, "a", 2, {"b"}},
      {{"a", "a", "a"}, "a", 3, {}},
      {{"a", "b"}, "c", 0, {"a", "b"}},
      {{"b", "a", "b", "c", "b"}, "b", 3, {"a", "c"}},
  };
  EXPECT_EQ(removeLine(nullptr, "a", nullptr), 0);
  for (const Row &r : rows) {
    char **space = make(r.in);
    released.clear();
    std::vector<void *> matching;
    // The pointers are collected before the call because removal shifts the slots. Entry i - 1 of
    // the row stands in slot i, so removing "b" from b, a, b, c, b must release slots 1, 3 and 5
    // in that order.
    for (int i = 1; i <= (int)r.in.size(); i++)
      if (r.in[i - 1] == r.s) matching.push_back(space[i]);
    EXPECT_EQ(removeLine(space, r.s, recordFree), r.removed);
    EXPECT_EQ(released, matching);  // in the order they stood
    EXPECT_EQ(entries(space), r.out);
    expectTailNull(space);
    freeLines(space, std::free);
  }
}

TEST(RemoveLineN, PastTheLastEntryMovesNothing) {
  char **space = make({"a", "b"});
  released.clear();
  // Index 5 is past the two entries but within the 16 slots, so it is allowed. The release
  // function still runs once, with that slot's null, and must cope with it.
  removeLineN(space, 5, recordFree);
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0], nullptr);
  EXPECT_EQ(entries(space), (Strings{"a", "b"}));
  char *kept = space[1];
  removeLineN(space, 1, nullptr);  // no release function: the caller keeps it
  EXPECT_STREQ(kept, "a");
  EXPECT_EQ(entries(space), Strings{"b"});
  std::free(kept);
  freeLines(space, std::free);
}

// With all 15 entry slots in use there is no null to shift down, so the last slot has to be
// cleared separately. Slot 7 held "6"; after the removal "7" has moved there from slot 8.
TEST(RemoveLineN, FullArrayClearsItsLastSlot) {
  char **space = nullptr;
  for (int i = 0; i < 15; i++) space = addLine(space, strdup(std::to_string(i).c_str()));
  removeLineN(space, 7, std::free);
  EXPECT_EQ(nLines(space), 14);
  EXPECT_EQ(space[15], nullptr);
  EXPECT_STREQ(space[7], "7");
  freeLines(space, std::free);
}

// A null separator acts like an empty one. Empty entries keep their separators, and an array
// without entries gives null, not an empty string.
TEST(JoinLines, Table) {
  struct Row {
    const char *sep;
    Strings in;
    const char *out;  // null: no string
  } rows[] = {
      {",", {"a"}, "a"},       {nullptr, {"a", "b"}, "ab"}, {",", {}, nullptr},
      {", ", {"a", "", "c"}, "a, , c"}, {"", {"x", "y"}, "xy"},
  };
  EXPECT_EQ(joinLines(",", nullptr), nullptr);
  for (const Row &r : rows) {
    char **space = r.in.empty() ? allocLines(4) : make(r.in);
    char *joined = joinLines(r.sep, space);
    if (r.out == nullptr) {
      EXPECT_EQ(joined, nullptr);
    } else {
      ASSERT_NE(joined, nullptr);
      EXPECT_STREQ(joined, r.out);
    }
    std::free(joined);
    freeLines(space, std::free);
  }
}

// Each character of the delimiter string separates on its own, and runs of them, or ones at either
// end, make no empty tokens. With no delimiters the whole line is one token.
TEST(SplitLine, Table) {
  struct Row {
    const char *line, *delim;
    Strings out;
  } rows[] = {
      {"  one   two  ", " ", {"one", "two"}},
      {"", " ", {}},
      {"   ", " ", {}},
      {"a:b;;c", ":;", {"a", "b", "c"}},
      {"abc", "", {"abc"}},
      {"\tx \t y\t", " \t", {"x", "y"}},
  };
  for (const Row &r : rows) {
    char **tokens = splitLine(r.line, r.delim, nullptr);
    // entries reads null and an empty array alike, so the null result needs its own check: without
    // tokens no array is made.
    if (r.out.empty()) {
      EXPECT_EQ(tokens, nullptr) << r.line;
    }
    EXPECT_EQ(entries(tokens), r.out) << r.line;
    freeLines(tokens, std::free);
  }
}

TEST(SplitLine, AppendsToAnExistingArray) {
  char **tokens = make({"first"});
  tokens = splitLine(" a b ", " ", tokens);
  EXPECT_EQ(entries(tokens), (Strings{"first", "a", "b"}));
  // A line of delimiters alone adds nothing and returns the same array, so one release at the end
  // covers both names.
  char **same = splitLine("    ", " ", tokens);
  EXPECT_EQ(same, tokens);
  freeLines(tokens, std::free);
}

// Unlike splitLine, empty lines are kept. Carriage returns are dropped only right before a
// newline, so "b\r" at the end keeps its own. A final newline starts no further line, yet an empty
// string gives one empty line.
TEST(SplitLineToLines, Table) {
  struct Row {
    const char *line;
    Strings out;
  } rows[] = {
      {"a\r\n\nb\r", {"a", "", "b\r"}},
      {"a\n", {"a"}},
      {"", {""}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\r\r\nb", {"a", "b"}},
      {"a\rb\nc", {"a\rb", "c"}},
      {"one", {"one"}},
  };
  EXPECT_EQ(splitLineToLines(nullptr, nullptr), nullptr);
  for (const Row &r : rows) {
    char **lines = splitLineToLines(r.line, nullptr);
    EXPECT_EQ(entries(lines), r.out) << r.line;
    freeLines(lines, std::free);
  }
}

// The consistency checks, provoked by breaking the invariants on purpose.
TEST(LinesDeath, ConsistencyChecks) {
  // Each death test runs its statement in a child process, so the broken cache and unreleased
  // arrays below do not reach other tests. One slot would hold only the capacity, hence the
  // minimum of two.
  EXPECT_DEATH(allocLines(1), assertion("allocLines", "n > 1"));
  EXPECT_DEATH(
      {
        char **s = make({"a"});
        removeLineN(s, 0, nullptr);
      },
      assertion("removeLineN", "rm > 0"));
  // The array has 16 slots, so 15 is the highest index accepted.
  EXPECT_DEATH(
      {
        char **s = make({"a"});
        removeLineN(s, 16, nullptr);
      },
      assertion("removeLineN", "rm < (int)(long)space[0]"));
  EXPECT_DEATH(
      {
        char **s = make({"a", "b"});
        addLine_lasti = 0;  // the cache claims an entry that is not free
        addLine(s, strdup("c"));
      },
      assertion("addLine", "space[i] == 0"));
  // Appending looks at the slot after the cached one: 15 leads to 16, just outside the array.
  EXPECT_DEATH(
      {
        char **s = make({"a"});
        addLine_lasti = 15;
        addLine(s, strdup("c"));
      },
      assertion("addLine", "i < ((int)(long)(space[0]))"));
  EXPECT_DEATH(
      {
        char **s = make({"a"});
        addLine_lasti = 2;  // an empty slot
        popLine(s);
      },
      assertion("popLine", "space[i]"));
  // Popping uses the cached slot itself, so it takes 16, not 15, to leave the array.
  EXPECT_DEATH(
      {
        char **s = make({"a"});
        addLine_lasti = 16;
        popLine(s);
      },
      assertion("popLine", "i < ((int)(long)(space[0]))"));
}

TEST(LinesDeath, AllocationFailureStops) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit "
                  "allows and reports a failed calloc itself";
#endif
  // The limit is set inside the death statement so that it binds only the child. The request is
  // eight times what the limit allows, so the allocation fails and must stop the program, not
  // return null.
  EXPECT_DEATH(
      {
        limitAddressSpace(256L << 20);
        allocLines(1 << 28);  // 2 GiB of slots
      },
      assertion("allocLines", "space"));
}
