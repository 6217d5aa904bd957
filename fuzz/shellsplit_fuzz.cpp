// Fuzz target for command splitting and quoting.
//
// The input, up to its first NUL byte, is used twice:
// - as one argument: shellquote must give a text that shellSplit reads
//   back as exactly that one word (or as no token, for the empty text);
// - as a command line: the token list must be well formed (each text
//   followed by its NUL and a kind byte 0 or 1, operators in their eight
//   forms), and quoting every word again and joining the tokens with
//   spaces must split into the same list.
// Whether a line is refused (the fatal syntax errors) is decided here by
// the splitting rules: a line they accept is split in the process, where
// a refusal would end the fuzzer and show up as a finding; a line they
// refuse is split in a forked child, which must exit 1 with one of the
// three messages. Leaks are the sanitizer's part.
//
// Skipped by design: a text whose only special character is a backquote
// is returned unquoted by shellquote and would stop the program when
// split, so the round trip does not apply to it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "fuzz/fuzz_common.h"
#include "utils/lines.h"

namespace shellsplit_fuzz {

using zvfuzz::check;

struct Token {
  std::string text;
  int kind;
  bool operator==(const Token &) const = default;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The eight operator forms: | < > >> D< D> D>&E D<&E.
bool isOperator(std::string_view t) {
  if (t == "|" || t == "<" || t == ">" || t == ">>") return true;
  if (t.size() == 2) return isDigit(t[0]) && (t[1] == '<' || t[1] == '>');
  if (t.size() == 4)
    return isDigit(t[0]) && (t[1] == '<' || t[1] == '>') && t[2] == '&' && isDigit(t[3]);
  return false;
}

// Copies the list out, checking each token's layout, and frees it.
std::vector<Token> take(char **list) {
  std::vector<Token> out;
  if (list == nullptr) return out;
  int n = nLines(list);
  check(n > 0, "shellSplit returned an empty list instead of null");
  for (int i = 1; i <= n; i++) {
    const char *t = list[i];
    check(t != nullptr, "null token inside the list");
    size_t len = strlen(t);
    int kind = static_cast<unsigned char>(t[len + 1]);
    check(kind == 0 || kind == 1, "kind byte neither 0 nor 1", t);
    if (kind == 1) check(isOperator(t), "operator token of no known form", t);
    out.push_back({std::string(t, len), kind});
  }
  freeLines(list, free);
  return out;
}

std::vector<Token> split(const std::string &line) { return take(shellSplit(line.c_str())); }

// Whether shellSplit would refuse the line, by the splitting rules: an
// unmatched quote, a rejected character or "||" outside quotes and
// escapes, or "&" right after a two-character descriptor operator.
bool refused(std::string_view l) {
  constexpr std::string_view kRejected = "$&()*;[]`";
  size_t i = 0, n = l.size();
  while (i < n) {
    char c = l[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      i++;
    } else if (c == '\'') {
      size_t close = l.find('\'', i + 1);
      if (close == std::string_view::npos) return true;
      i = close + 1;
    } else if (c == '"') {
      size_t j = i + 1;
      for (;;) {
        if (j >= n) return true;
        if (l[j] == '\\' && j + 1 < n && (l[j + 1] == '\\' || l[j + 1] == '"')) {
          j += 2;
        } else if (l[j] == '"') {
          break;
        } else {
          j++;
        }
      }
      i = j + 1;
    } else if (kRejected.find(c) != std::string_view::npos) {
      return true;
    } else if (c == '|') {
      if (i + 1 < n && l[i + 1] == '|') return true;
      i++;
    } else if (c == '<') {
      i++;
    } else if (c == '>') {
      i += i + 1 < n && l[i + 1] == '>' ? 2 : 1;
    } else {
      if (c == '\\') {
        if (++i == n) break;  // a trailing backslash is dropped
      }
      // An ordinary character, escaped or not.
      if (isDigit(l[i]) && i + 1 < n && (l[i + 1] == '<' || l[i + 1] == '>'))
        i += i + 3 < n && l[i + 2] == '&' && isDigit(l[i + 3]) ? 4 : 2;
      else
        i++;
    }
  }
  return false;
}

// The argument round trip: quote, split, the same one word.
void roundTrip(const std::string &text) {
  char *q = shellquote(text.c_str());
  check(q != nullptr, "shellquote returned null");
  std::string quoted(q);
  free(q);

  constexpr std::string_view kQuoteSet = " \t\n\r'\"<>|$&;[]*()\\";
  bool special = text.find_first_of(kQuoteSet) != std::string::npos;
  if (!special) {
    check(quoted == text, "text without special characters was changed", quoted);
    if (text.find('`') != std::string::npos) return;  // fatal when split: skipped
  } else {
    size_t escapes = 0;
    for (char c : text) escapes += c == '"' || c == '\\';
    check(quoted.size() == text.size() + 2 + escapes, "quoted length is not len+2+escapes",
          quoted);
  }
  std::vector<Token> back = split(quoted);
  if (text.empty()) {
    check(back.empty(), "the empty text split into a token");
    return;
  }
  check(back.size() == 1, "quoted text did not split into one token", quoted);
  check(back[0].kind == 0, "quoted text split into an operator", quoted);
  check(back[0].text == text, "quoted text split into another word", back[0].text);
}

// Rebuilds a line from tokens; false when a word cannot be written so
// that it splits back safely (see the file comment).
bool join(const std::vector<Token> &toks, std::string *line) {
  for (const Token &t : toks) {
    if (!line->empty()) *line += ' ';
    if (t.kind == 1) {
      *line += t.text;
      continue;
    }
    if (t.text.empty()) {
      *line += "''";  // shellquote of "" is "", which is no token at all
      continue;
    }
    char *q = shellquote(t.text.c_str());
    check(q != nullptr, "shellquote returned null");
    bool unquotedTick = strcmp(q, t.text.c_str()) == 0 && t.text.find('`') != std::string::npos;
    *line += q;
    free(q);
    if (unquotedTick) return false;
  }
  return true;
}

// Splits a line known not to be fatal, then checks the re-joined form.
void splitLine(const std::string &line) {
  std::vector<Token> toks = split(line);
  std::string again;
  if (!join(toks, &again)) return;
  check(split(again) == toks, "re-quoted and joined tokens split differently", again);
}

// A line the rules refuse: split in a child, which must exit 1 with
// exactly one of the refusal messages.
void splitInChild(const std::string &line) {
  static int errFd = zvfuzz::memFile("shellsplit-err");
  zvfuzz::memFileSet(errFd, "", 0);
  fflush(nullptr);
  pid_t pid = fork();
  check(pid >= 0, "fork failed");
  if (pid == 0) {
    zvfuzz::childStart();
    dup2(errFd, 2);
    splitLine(line);
    _exit(0);
  }
  int st = zvfuzz::waitChild(pid, errFd);
  std::string err = zvfuzz::memFileGet(errFd);
  check(st != 0, "a line the rules refuse was split", line);
  check(st == 1, "refused line did not exit with status 1", err);
  bool known = err == "unmatched ' in (" + line + ")\n" ||
               err == "unmatched \" in (" + line + ")\n" ||
               err == "command line (" + line + ") contains unhandled shell expressions.\n";
  check(known, "refusal with an unexpected message", err);
}

}  // namespace shellsplit_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace shellsplit_fuzz;
  const char *p = reinterpret_cast<const char *>(data);
  std::string text(p, strnlen(p, size));
  roundTrip(text);
  // A refused line costs a fork; one in eight of them, chosen by their
  // contents so that a replay repeats the choice, is checked.
  if (!refused(text))
    splitLine(text);
  else if (adler32(0, data, static_cast<uInt>(size)) % 8 == 0)
    splitInChild(text);
  return 0;
}
