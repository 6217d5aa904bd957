#define ZV_MODULE "utils/rmtree"
#include "utils/rmtree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/dirs.h"
#include "utils/internal/check.h"
#include "utils/lines.h"
#include "utils/smartrename.h"
#include "utils/utils.h"

namespace {

// Files go at once; directories are collected, to be removed once the
// walk has emptied them. The walk calls this for a directory before it
// lists it, which is what lets the chmod make a closed one readable in
// time.
int rmtree_visit(const char *path, struct stat *st, void *data) noexcept {
  char ***dirs = static_cast<char ***>(data);
  if (S_ISDIR(st->st_mode)) {
    if ((st->st_mode & 0700) != 0700) chmod(path, (st->st_mode & 07777) | 0700);
    char *copy = strdup(path);
    ZV_ASSERT(copy);
    *dirs = addLine(*dirs, copy);
    return 0;
  }
  if (smartUnlink(path) != 0) {
    my_perror("utils/rmtree", 39, path);
    return 1;
  }
  return 0;
}

}  // namespace

int rmtree(const char *dir) noexcept {
  char **dirs = nullptr;
  int rc = walkdir(dir, rmtree_visit, &dirs);
  if (rc == 0) {
    // Every directory was collected before anything inside it.
    reverseLines(dirs);
    int n = nLines(dirs);
    for (int i = 1; i <= n; ++i) {
      if (rmdir(dirs[i]) != 0) {
        rc = 1;
        break;
      }
    }
  }
  freeLines(dirs, free);
  if (rc != 0) std::fprintf(stderr, "rmtree(%s) failed.\n", dir);
  return rc;
}
