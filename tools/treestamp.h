// Whether an installer is current: a stamp of everything a pack reads
// (every name of the tree with its kind, mode, size, modification and
// change times and inode; the stub's and kvap's identity; the options)
// and of the OUT that pack wrote. The build runs mkinstaller --stamp
// every time; only a stamp that differs packs again, so a chmod, a file
// replaced keeping its old modification time, or a name added or removed
// all repack, and an unchanged tree does not.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zv {

// Packs with `pack` unless `stampFile` holds the stamp of this tree,
// these `inputs` (files whose identity counts) and `options`, and the
// outputs `outs` (OUT first, then its signature when signing) as the last
// pack left them. After a pack that returned 0 the stamp is
// written (beside its name, then renamed). Returns pack's status, 0 when
// nothing had to be done, 1 when the stamp cannot be written (reported).
int packUnlessCurrent(const std::string &stampFile, const std::string &tree,
                      const std::vector<std::string> &outs,
                      const std::vector<std::string> &inputs, const std::vector<std::string> &options,
                      bool quiet, const std::function<int()> &pack);

// The stamp of `tree` alone, "" when a directory of it cannot be read
// (then the tree is packed, and the pack reports what it cannot read).
std::string treeStamp(const std::string &tree);

}  // namespace zv
