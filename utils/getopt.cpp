#define ZV_MODULE "utils/getopt"
#include "utils/getopt.h"

#include <cstring>

#include "utils/internal/check.h"

int myoptind = 0;
char *myoptarg = nullptr;
int myoptopt = 0;

namespace {

// Position of the next option letter inside av[myoptind].

int n = 1;

bool isModifier(char c) { return c == ':' || c == ';' || c == '|'; }

// Moves past the letter just handled: to the next letter of the cluster,
// or to the start of the next word.
void step(char **av) {
  if (av[myoptind][n + 1] != '\0') {
    n++;
  } else {
    myoptind++;
    n = 1;
  }
}

}  // namespace

void getoptReset(void) noexcept {
  myoptind = 0;
  myoptopt = 0;
  myoptarg = nullptr;
}

int mygetopt(int ac, char **av, const char *opts) noexcept {
  if (myoptind == 0) {
    myoptind = 1;
    n = 1;
  }
  if (myoptind >= ac) return -1;
  char *word = av[myoptind];
  if (word[0] != '-' || word[1] == '\0') return -1;
  if (strcmp(word, "--") == 0) {
    myoptind++;
    n = 1;
    return -1;
  }
  // n always indexes a letter here: step() moves to the next word once a
  // cluster is used up, every other way out of a word resets n to 1, and
  // the word is known to hold at least "-x". A NUL here means that the
  // caller changed the vector between calls. Reports name this line and
  // callers' tests match it, so keep the check where it is.
  ZV_ASSERT(av[myoptind][n]);
  char c = word[n];
  // Modifier characters are compared too: the first equal one matches.
  const char *m = strchr(opts, c);
  if (m == nullptr) {
    myoptopt = c;
    step(av);
    return '?';
  }
  char mod = m[1];
  if (!isModifier(mod)) {
    step(av);
    return static_cast<signed char>(c);
  }
  if (word[n + 1] != '\0') {
    myoptarg = word + n + 1;
    myoptind++;
    n = 1;
    return static_cast<signed char>(c);
  }
  if (mod == '|') {
    myoptarg = nullptr;
    myoptind++;
    n = 1;
    return static_cast<signed char>(c);
  }
  if (mod == ';') {
    myoptarg = nullptr;
    myoptind++;
    n = 1;
    myoptopt = c;
    return '?';
  }
  if (myoptind + 1 < ac && av[myoptind + 1][0] != '-') {
    myoptarg = av[myoptind + 1];
    myoptind += 2;
    n = 1;
    return static_cast<signed char>(c);
  }
  myoptopt = c;
  return '?';
}
