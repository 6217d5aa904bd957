// Packing a product tree into an installer: the stub's bytes, then kvap
// and the payload as gzip files, then the stub's record filled in.
#pragma once

#include <string>

#include "tools/minisig.h"

namespace mki {

struct PackArgs {
  bool carryLinks = false;  // -L: the tree's symbolic links become link-list lines
  bool hardLinks = false;   // -H: a file's second name as a hard link, not a copy
  bool quiet = false;       // -q: no progress and no summary
  int level = 9;            // -1 .. -9
  unsigned threads = 0;     // -j N; 0: one a processor
  std::string stub, kvap, depfile, tree, out;
  std::string sign, passphraseFile;      // --sign KEY, --passphrase-file FILE
  const msig::SecretKey *key = nullptr;  // that key, unlocked: OUT.minisig is written
};

// Packs a.tree into a.out; the exit status.
int pack(PackArgs &a);

// Fills in a.stub and a.kvap, where not given, with the ones this
// mkinstaller came with (left empty when there are none).
void locateCompanions(PackArgs &a);

// Whether the two names lead to one file (the same name, or the same
// device and inode).
bool isSameFile(const std::string &a, const std::string &b);

}  // namespace mki
