// Writes the archive target's seed corpus with the project's stream
// writer: valid streams of every entry kind in both variants, sections,
// markers, and the hostile and damaged forms the reader must refuse.
//
//   make_seeds DIR    (g++ -std=c++20 -I. fuzz/make_seeds.cpp
//                      tools/kvapwrite.cpp tools/treewalk.cpp -lz)
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tools/kvapwrite.h"

// Builds a table of named byte strings in memory, then writes each one to a file of that name in
// the directory given as the sole argument. The directory must already exist, since nothing here
// creates it. The first file that cannot be written ends the program with status 1, and the files
// finished before it stay.
int main(int ac, char **av) {
  if (ac != 2) {
    fprintf(stderr, "usage: make_seeds DIR\n");
    return 1;
  }
  using namespace kvapwrite;
  // The variant flag must match across the calls that build one stream, or its parts disagree, as
  // in section-other-variant: header(P) followed by section(M).
  const bool P = false, M = true;
  // The first string becomes a file name, so it must be unique and hold no slash; a repeated one
  // would overwrite the earlier seed. In nul-in-path the explicit length 3 keeps all of a, NUL, b;
  // without it the string would end at the NUL.
  std::vector<std::pair<std::string, std::string>> seeds = {
      {"empty-plain", header(P) + end()},
      {"empty-modes", header(M) + end()},
      {"no-end-marker", header(P) + file("a", "abc", P)},
      {"files-plain", header(P) + file("a", "abc", P) + file("d/e/f", "", P) + end()},
      {"files-modes", header(M) + file("x", "#!/bin/sh\n", M, 0755) +
                          file("dir/y", std::string(5000, 'y'), M, 0600) + end()},
      {"symlink-plain", header(P) + file("t", "1", P) + symlink("l", "t") + end()},
      {"symlink-modes", header(M) + symlink("l", "../up") + end()},
      {"hardlink-modes", header(M) + file("s", "data", M) + hardlink("h", "s", M) + end()},
      {"hardlink-plain", header(P) + file("s", "data", P) + hardlink("h", "s", P) + end()},
      {"sections", header(P) + file("a", "1", P) + section(P) + file("b", "2", P) + end()},
      {"section-other-variant", header(P) + section(M) + end()},
      {"marker-5", header(P) + file("a", "1", P) + marker(-5)},
      {"marker-unknown", header(M) + marker(-42)},
      {"duplicate-same", header(P) + file("a", "1", P) + file("a", "1", P) + end()},
      {"duplicate-other", header(P) + file("a", "1", P) + file("a", "2", P) + end()},
      {"file-under-file", header(P) + file("a", "1", P) + file("a/b", "2", P) + end()},
      {"dotdot", header(P) + file("../sentinel/x", "1", P) + end()},
      {"absolute", header(P) + file("/sentinel/x", "1", P) + end()},
      {"through-link", header(P) + symlink("l", "../sentinel") + file("l/x", "1", P) + end()},
      {"hardlink-outside", header(M) + hardlink("h", "../sentinel/file", M) + end()},
      {"hardlink-through-link",
       header(M) + symlink("l", "../sentinel") + hardlink("h", "l/file", M) + end()},
      {"bad-checksum", header(P) + file("a", "abc", P, 0644, {.sum = "0000000001"}) + end()},
      {"short-body", header(P) + file("a", "abc", P, 0644, {.kind = "0000000009"})},
      {"nul-in-path", header(P) + file(std::string("a\0b", 3), "1", P) + end()},
      {"long-link-length", header(P) + symlink("l", "t", 0777, {.kind = "SLNK001024"}) + end()},
      {"zero-link-length", header(P) + symlink("l", "t", 0777, {.kind = "SLNK000000"}) + end()},
  };
  for (const auto &[name, data] : seeds) {
    std::string path = std::string(av[1]) + "/" + name;
    // Mode w empties an existing file, so a rerun replaces seeds, but files whose entries left the
    // table remain.
    FILE *f = fopen(path.c_str(), "wb");
    // The order matters: a null stream must stop the chain before fwrite, and fclose is tested
    // because buffered bytes may fail only when flushed there.
    if (f == nullptr || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0) {
      perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
