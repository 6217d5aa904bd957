#include "tools/treewalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace treewalk {

namespace {

constexpr uint64_t kBlock = 4096;

// EntryIds::Id::rest: the kind, the index of the file system, the size.
constexpr unsigned kSizeBits = 44;
constexpr unsigned kKindShift = 60;
constexpr uint64_t kSizeMask = (uint64_t{1} << kSizeBits) - 1;

uint64_t kindAndSize(const struct stat &st) {
  uint64_t kind = static_cast<uint64_t>((st.st_mode & S_IFMT) >> 12);
  uint64_t size = 0;
  // A directory's size changes with its names, which the walk compares
  // by meeting them.
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
    size = std::min(static_cast<uint64_t>(st.st_size), kSizeMask);
  return kind << kKindShift | size;
}

}  // namespace

bool EntryIds::add(const struct stat &st) {
  const uint64_t dev = static_cast<uint64_t>(st.st_dev);
  auto at = std::find(devs.begin(), devs.end(), dev);
  if (at == devs.end()) {
    if (devs.size() >= kDevsMax) return false;
    at = devs.insert(devs.end(), dev);
  }
  uint64_t index = static_cast<uint64_t>(at - devs.begin());
  ids.push_back({static_cast<uint64_t>(st.st_ino), kindAndSize(st) | index << kSizeBits});
  return true;
}

bool EntryIds::same(size_t i, const struct stat &st) const {
  if (i >= ids.size()) return false;
  const Id &id = ids[i];
  const uint64_t index = (id.rest >> kSizeBits) & kDevsMax;
  return id.ino == static_cast<uint64_t>(st.st_ino) && (id.rest & ~(uint64_t{kDevsMax} << kSizeBits)) == kindAndSize(st) &&
         index < devs.size() && devs[index] == static_cast<uint64_t>(st.st_dev);
}

uint64_t unpackedBlocks(uint64_t size) { return (size + kBlock - 1) / kBlock; }

bool sortedNames(int fd, std::vector<std::string> *names) {
  names->clear();
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR *d = fdopendir(copy);
  if (d == nullptr) {
    int e = errno;
    close(copy);
    errno = e;
    return false;
  }
  // The duplicate shares the offset: start from the first name whatever
  // was read through `fd` before.
  rewinddir(d);
  errno = 0;
  while (struct dirent *de = readdir(d)) {
    if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0) names->push_back(de->d_name);
    errno = 0;
  }
  int e = errno;
  closedir(d);
  if (e != 0) {
    errno = e;
    return false;
  }
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace treewalk
