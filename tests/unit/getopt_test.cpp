// mygetopt: every modifier, clusters, the stopping words and the state
// left behind, one row per case.
#include "utils/getopt.h"

#include <gtest/gtest.h>

#include <cctype>

#include <string>
#include <vector>

namespace {

// One result of mygetopt and the state that comes with it.
struct Step {
  // An option letter, '?' for a refused option, or -1 when parsing stops.
  int result;
  const char *arg;  // expected myoptarg after a letter; null: must be null
  // Compared only when result is '?'; the other rows leave it 0.
  int opt;          // expected myoptopt after '?'
};

// One command line with the calls expected on it. The test adds argv[0] itself, so index 1 is the
// first entry of words.
struct Case {
  const char *name;
  std::vector<std::string> words;  // argv[1..]
  const char *opts;
  std::vector<Step> steps;  // up to and including the final -1 or '?'
  // Tells whether the last word was consumed: "--" is passed over and leaves 2, while an operand
  // in first place is left for the caller and leaves 1.
  int endInd;               // myoptind after the last step
};

// A letter followed by ';' needs its argument in the same word, as in -Pfoo; the other letters are
// plain flags.
const char *kUnpacker = "a;A;b;BefHiKlmopP;qr";

// The rows tell the modifiers apart. With ':' the argument may also be the next word, unless that
// begins with a dash, and with '|' it may be absent. A refused ':' option leaves the index on its
// own word (1), whereas a refused ';' option moves past it (2).
const Case kCases[] = {
    {"flag cluster", {"-iqm"}, kUnpacker, {{'i', nullptr, 0}, {'q', nullptr, 0}, {'m', nullptr, 0}, {-1, nullptr, 0}}, 2},
    {"separate flags", {"-i", "-q"}, kUnpacker, {{'i', nullptr, 0}, {'q', nullptr, 0}, {-1, nullptr, 0}}, 3},
    {"semicolon attached", {"-Pfoo", "-i"}, kUnpacker, {{'P', "foo", 0}, {'i', nullptr, 0}, {-1, nullptr, 0}}, 3},
    {"attached argument ends a cluster", {"-iPfoo"}, kUnpacker, {{'i', nullptr, 0}, {'P', "foo", 0}, {-1, nullptr, 0}}, 2},
    {"semicolon not attached", {"-P", "foo"}, kUnpacker, {{'?', nullptr, 'P'}}, 2},
    {"colon attached", {"-xval"}, "x:", {{'x', "val", 0}, {-1, nullptr, 0}}, 2},
    {"colon next word", {"-x", "val", "rest"}, "x:", {{'x', "val", 0}, {-1, nullptr, 0}}, 3},
    {"colon next word is an option", {"-x", "-y"}, "x:y", {{'?', nullptr, 'x'}}, 1},
    {"colon without next word", {"-x"}, "x:", {{'?', nullptr, 'x'}}, 1},
    {"bar attached", {"-zarg"}, "z|", {{'z', "arg", 0}, {-1, nullptr, 0}}, 2},
    {"bar absent", {"-z", "word"}, "z|", {{'z', nullptr, 0}, {-1, nullptr, 0}}, 2},
    {"unknown letter mid-cluster", {"-iXq"}, kUnpacker, {{'i', nullptr, 0}, {'?', nullptr, 'X'}, {'q', nullptr, 0}, {-1, nullptr, 0}}, 2},
    {"unknown letter ends word", {"-X", "-i"}, kUnpacker, {{'?', nullptr, 'X'}, {'i', nullptr, 0}, {-1, nullptr, 0}}, 3},
    {"modifier characters match too", {"-;"}, kUnpacker, {{';', nullptr, 0}, {-1, nullptr, 0}}, 2},
    {"lone dash stops", {"-i", "-", "x"}, kUnpacker, {{'i', nullptr, 0}, {-1, nullptr, 0}}, 2},
    {"operand stops", {"file", "-i"}, kUnpacker, {{-1, nullptr, 0}}, 1},
    {"double dash consumed", {"--", "-i"}, kUnpacker, {{-1, nullptr, 0}}, 2},
    {"no words", {}, kUnpacker, {{-1, nullptr, 0}}, 1},
};

// Rows are shown by name, not as raw bytes (which hold addresses).
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class GetoptTable : public ::testing::TestWithParam<Case> {};

// Calls mygetopt once per step on the same vector, because the position inside a cluster carries
// over from call to call. A wrong result ends the row at once, since the later steps would be out
// of place.
TEST_P(GetoptTable, StepsAndFinalIndex) {
  const Case &c = GetParam();
  std::vector<std::string> store = {"prog"};
  store.insert(store.end(), c.words.begin(), c.words.end());
  std::vector<char *> av;
  // The pointers lead into the strings of store, which must not grow or change after this.
  for (std::string &w : store) av.push_back(w.data());
  av.push_back(nullptr);
  int ac = static_cast<int>(store.size());

  // The parser's state is global, so without a reset a row would start where the previous one
  // stopped.
  getoptReset();
  for (size_t i = 0; i < c.steps.size(); i++) {
    const Step &s = c.steps[i];
    // Cleared before each call so that an argument left from an earlier step cannot be taken for
    // this one's.
    myoptarg = nullptr;
    int r = mygetopt(ac, av.data(), c.opts);
    ASSERT_EQ(r, s.result) << "step " << i;
    if (r == '?') {
      EXPECT_EQ(myoptopt, s.opt) << "step " << i;
    } else if (s.arg != nullptr) {
      ASSERT_NE(myoptarg, nullptr) << "step " << i;
      EXPECT_STREQ(myoptarg, s.arg) << "step " << i;
    } else {
      EXPECT_EQ(myoptarg, nullptr) << "step " << i;
    }
  }
  EXPECT_EQ(myoptind, c.endInd);
}

INSTANTIATE_TEST_SUITE_P(Rows, GetoptTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           std::string n;
                           // Test names may hold only letters, digits and underscores, so "bar
                           // absent" becomes bar_absent. Row names must therefore still differ
                           // after this replacement.
                           for (const char *p = info.param.name; *p; p++)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

TEST(Getopt, ArgumentPointsIntoVector) {
  char w0[] = "prog", w1[] = "-Pabc";
  char *av[] = {w0, w1, nullptr};
  getoptReset();
  ASSERT_EQ(mygetopt(2, av, kUnpacker), 'P');
  // Compares addresses, not text: the argument of -Pabc starts at index 2 of the word itself, so
  // it lives only as long as the caller's vector.
  EXPECT_EQ(myoptarg, w1 + 2);
}

TEST(Getopt, ResetClearsState) {
  char w0[] = "prog", w1[] = "-X";
  char *av[] = {w0, w1, nullptr};
  getoptReset();
  ASSERT_EQ(mygetopt(2, av, kUnpacker), '?');
  ASSERT_EQ(myoptopt, 'X');
  getoptReset();
  // The reset value is 0, not 1; the "no words" row ends at 1, so it is mygetopt that steps over
  // the program name.
  EXPECT_EQ(myoptind, 0);
  EXPECT_EQ(myoptopt, 0);
  EXPECT_EQ(myoptarg, nullptr);
  // Parsing starts over at the first word.
  EXPECT_EQ(mygetopt(2, av, kUnpacker), '?');
  // X is the last letter of its word, so the index has already moved on to 2 when '?' is returned.
  EXPECT_EQ(myoptind, 2);
}

// After 'a' is returned the next letter is expected at index 2, where the test puts a terminator,
// so the second call must abort. The statement runs in a child process, which leaves the parser's
// state here untouched.
TEST(GetoptDeathTest, LetterPositionPastWordIsAnAssertion) {
  char w0[] = "prog", w1[] = "-ab";
  char *av[] = {w0, w1, nullptr};
  EXPECT_DEATH(
      {
        getoptReset();
        mygetopt(2, av, "ab");
        w1[2] = '\0';  // the caller shortens the word between calls
        mygetopt(2, av, "ab");
      },
      "utils/getopt:57: mygetopt: Assertion `av\\[myoptind\\]\\[n\\]' failed\\.");
}

}  // namespace
