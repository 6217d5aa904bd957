#include <cstdio>
#include <cstring>

#include "kvap/format.h"
#include "kvap/kvap.h"

#ifndef ZV_VERSION
#define ZV_VERSION "unknown"
#endif

// kvap's mark, which mkinstaller looks for before it carries a program as
// an installer's unpacker.
__attribute__((section(KVAP_MARK_SECTION), used)) static const char kvapMark[] = KVAP_MARK_TEXT;

int main(int ac, char **av) {
  // Before kvap's own options, and only alone: every other command line
  // means what it always did.
  if (ac == 2 && strcmp(av[1], "--version") == 0) {
    fputs("kvap " ZV_VERSION "\n", stdout);
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
  }
  return kvap_main(ac, av);
}
