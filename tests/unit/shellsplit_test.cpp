// Command splitting: token texts with their kind bytes, the fatal syntax
// errors, and quoting that splits back to the same word.
#include "utils/lines.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/regex_util.h"

namespace {

// Runs the command splitter and shellquote over tables of input and compares whole results. split
// turns the pointer list from shellSplit into a vector of Tok, reading the kind byte stored behind
// each token's terminating NUL, and frees the list once the texts are copied. A line that
// shellSplit refuses ends the process, so those cases run as death tests, which look at the exit
// status and the printed text. The last test feeds the output of shellquote to split and so checks
// the two functions against each other.
struct Tok {
  std::string text;
  int kind;  // 0 word, 1 operator
  bool operator==(const Tok &) const = default;
};
Tok W(const std::string &s) { return {s, 0}; }
Tok O(const std::string &s) { return {s, 1}; }

std::ostream &operator<<(std::ostream &os, const Tok &t) {
  return os << (t.kind ? "op«" : "word«") << t.text << "»";
}

// A null list gives an empty vector, so a row that expects {} does not tell a null list from one
// without tokens.
std::vector<Tok> split(const std::string &line) {
  std::vector<Tok> out;
  char **list = shellSplit(line.c_str());
  if (list == nullptr) return out;
  // Slot 0 holds a number stored as a pointer: the exclusive upper bound of the token slots.
  // Tokens start at slot 1, and a null slot ends the loop early.
  for (int i = 1; i < (int)(long)list[0] && list[i]; i++) {
    size_t n = std::strlen(list[i]);
    // The kind sits one byte past the NUL: for the token "ab" n is 2, bytes 0 to 2 are the text
    // with its NUL, and byte 3 is the kind.
    out.push_back({std::string(list[i], n), (unsigned char)list[i][n + 1]});
  }
  freeLines(list, std::free);
  return out;
}

}  // namespace

// One digit directly before < or > joins the operator, so 12>f gives the word 1 and the operator
// 2>. A backslash before the digit does not prevent that, and a backslash that ends the line
// vanishes. After a digit, >> is expected as 2> and >, while a plain >> stays one token.
TEST(ShellSplit, Table) {
  struct Row {
    std::string line;
    std::vector<Tok> tokens;
  } rows[] = {
      {"", {}},
      {" \t\n\r ", {}},
      {"''", {W("")}},
      {"\"\"", {W("")}},
      {"'' ''", {W(""), W("")}},
      {"x'' \"\"y", {W("x"), W("y")}},
      {"a'b c'd", {W("ab cd")}},
      {"a|b", {W("a"), O("|"), W("b")}},
      {"a'|'b", {W("a|b")}},
      {"a\t|\tb", {W("a"), O("|"), W("b")}},
      {"echo '$HOME'", {W("echo"), W("$HOME")}},
      {"echo ~/x?", {W("echo"), W("~/x?")}},
      {"# ! { } ~", {W("#"), W("!"), W("{"), W("}"), W("~")}},
      {"x\vy\f", {W("x\vy\f")}},
      {"\xc3\xa9t\xc3\xa9 \xff", {W("\xc3\xa9t\xc3\xa9"), W("\xff")}},
      {"cmd 2>&1", {W("cmd"), O("2>&1")}},
      {"cmd 2<&3", {W("cmd"), O("2<&3")}},
      {"2>&1x", {O("2>&1"), W("x")}},
      {"cmd 2>>f", {W("cmd"), O("2>"), O(">"), W("f")}},
      {"cmd 3<in", {W("cmd"), O("3<"), W("in")}},
      {"abc2>f", {W("abc"), O("2>"), W("f")}},
      {"12>f", {W("1"), O("2>"), W("f")}},
      {"a 2", {W("a"), W("2")}},
      {"2>", {O("2>")}},
      {"a<<b", {W("a"), O("<"), O("<"), W("b")}},
      {"a>b>>c<d", {W("a"), O(">"), W("b"), O(">>"), W("c"), O("<"), W("d")}},
      {"|", {O("|")}},
      {"ab\\", {W("ab")}},
      {"\\", {}},
      {"a\\ b", {W("a b")}},
      {"\\'x", {W("'x")}},
      {"\\\\", {W("\\")}},
      {"\\|\\<\\>", {W("|<>")}},
      {"\\$\\&\\*\\;\\`", {W("$&*;`")}},
      {"\\2>x", {O("2>"), W("x")}},
      {"a\\2>x", {W("a"), O("2>"), W("x")}},
      {"'a\\b'", {W("a\\b")}},
      {"\"a\\\"b\\\\c\\n\"", {W("a\"b\\c\\n")}},
      {"\"$x & (y) * ; [z] `w` | < > ||\"", {W("$x & (y) * ; [z] `w` | < > ||")}},
      {"\"it's\"", {W("it's")}},
      {"'say \"hi\"'", {W("say \"hi\"")}},
      {std::string(300, 'w') + " " + std::string(129, 'q'),
       {W(std::string(300, 'w')), W(std::string(129, 'q'))}},
      {"kvap.exe -iqm < kvapball", {W("kvap.exe"), W("-iqm"), O("<"), W("kvapball")}},
  };
  for (const Row &r : rows) EXPECT_EQ(split(r.line), r.tokens) << "line: " << r.line;
}

TEST(ShellSplit, NullLineIsAnAssertion) {
  EXPECT_DEATH(shellSplit(nullptr),
               "utils/lines:[0-9]+: shellSplit: Assertion `line' failed\\.");
}

// Each refused line prints exactly one message, with the whole line, and the
// program exits with status 1.
TEST(ShellSplitDeath, RefusedLines) {
  const std::string unhandled = ") contains unhandled shell expressions.\n";
  struct Row {
    std::string line, message;
  } rows[] = {
      {"a||b", "command line (a||b" + unhandled},
      {"a && b", "command line (a && b" + unhandled},
      {"echo $HOME", "command line (echo $HOME" + unhandled},
      {"ls *.c", "command line (ls *.c" + unhandled},
      {"a;b", "command line (a;b" + unhandled},
      {"echo `date`", "command line (echo `date`" + unhandled},
      {"(a)", "command line ((a)" + unhandled},
      {"a[1]", "command line (a[1]" + unhandled},
      {"cmd 2>&x", "command line (cmd 2>&x" + unhandled},
      {"run &", "command line (run &" + unhandled},
      {"echo 'abc", "unmatched ' in (echo 'abc)\n"},
      {"'", "unmatched ' in (')\n"},
      {"echo \"abc", "unmatched \" in (echo \"abc)\n"},
      {"\"abc\\", "unmatched \" in (\"abc\\)\n"},
      {"\"abc\\\"", "unmatched \" in (\"abc\\\")\n"},
      {"ok 'fine' \"open", "unmatched \" in (ok 'fine' \"open)\n"},
  };
  for (const Row &r : rows) {
    // The anchors make the pattern cover all that the child prints, so a second message fails the
    // row. The messages hold characters such as ( | * and $, which have to match as themselves.
    std::string pattern = "^";
    pattern += zvtest::regexLiteral(r.message);
    pattern += '$';
    EXPECT_EXIT(shellSplit(r.line.c_str()), testing::ExitedWithCode(1), pattern)
        << "line: " << r.line;
  }
}

// Text that needs no quotes comes back unchanged. Otherwise it is wrapped in double quotes, with a
// backslash before each double quote and backslash: the 3 bytes a"b become 6.
TEST(ShellQuote, Table) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"", ""},
      {"abc", "abc"},
      {"~?#!{}", "~?#!{}"},
      {"a`b", "a`b"},
      {"a b", "\"a b\""},
      {"$HOME", "\"$HOME\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"\\\"", "\"\\\\\\\"\""},
      {"it's", "\"it's\""},
      {"x|y", "\"x|y\""},
  };
  for (const Row &r : rows) {
    char *q = shellquote(r.in.c_str());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::string(q), r.out) << r.in;
    std::free(q);
  }
}

// Whatever shellquote returns splits back to exactly the one word it was
// given: every single byte (the backquote aside), each inside a word, and a
// few mixtures.
TEST(ShellQuote, SplitsBackToTheSameWord) {
  std::vector<std::string> inputs = {"a b\tc\nd\re", "'\"'\"", "\\\\\\", "2>&1",
                                     "| < > >>", "$(x) [y] *; &", "\" \\\""};
  // Byte 0 is left out because it would end the C string. The backquote is left out because
  // shellquote returns it bare and shellSplit refuses a bare one.
  for (int c = 1; c < 256; c++) {
    if (c == '`') continue;
    inputs.push_back(std::string(1, (char)c));
    inputs.push_back({'a', (char)c, 'b'});
  }
  for (const std::string &in : inputs) {
    char *q = shellquote(in.c_str());
    ASSERT_NE(q, nullptr);
    size_t inserted = 0;
    for (char ch : in) inserted += (ch == '"' || ch == '\\');
    std::string quoted = q;
    // A quoted result grows by the two outer quotes and one backslash for each escaped byte: the
    // last mixture has 4 bytes, 3 of them escaped, and becomes 9.
    if (quoted != in) {
      EXPECT_EQ(quoted.size(), in.size() + 2 + inserted) << in;
    }
    EXPECT_EQ(split(quoted), std::vector<Tok>{W(in)}) << "input: " << in;
    std::free(q);
  }
  // The empty string stays outside the loop: it comes back without quotes, so it splits to no word
  // instead of one empty word.
  char *empty = shellquote("");
  EXPECT_EQ(split(empty), std::vector<Tok>{});
  std::free(empty);
}
