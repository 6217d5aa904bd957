#define ZV_MODULE "utils/spawnvpio"
#include "utils/spawnvpio.h"

#include <fcntl.h>
#include <unistd.h>

#include "utils/internal/check.h"
#include "utils/spawn.h"
#include "utils/utils.h"

namespace {

// One standard descriptor lent to the child: its saved copy and the pipe
// end that stays with the caller.
struct Lent {
  int saved = -1;
  int keep = -1;
};

// Puts descriptor `fd` back from its saved copy.
void restore(int fd, Lent &l) {
  int r = dup2(l.saved, fd);
  ZV_ASSERT(r == fd);
  close(l.saved);
  l.saved = -1;
}

}  // namespace

int spawnvpio(int *fd0, int *fd1, int *fd2, char *const av[]) noexcept {
  ZV_ASSERT(av);
  int *slot[3] = {fd0, fd1, fd2};
  Lent lent[3];
  for (int fd = 0; fd < 3; ++fd) {
    if (!slot[fd]) continue;
    int p[2];
    // Both ends close-on-exec at once: the child's end is installed with
    // dup2, which clears the flag on the copy only.
    if (pipe2(p, O_CLOEXEC) != 0) {
      my_perror(ZV_MODULE, 44, "pipe");
      for (int done = 0; done < fd; ++done) {
        if (!slot[done]) continue;
        restore(done, lent[done]);
        close(lent[done].keep);
      }
      return -1;
    }
    // Descriptor 0 reads, 1 and 2 write; the caller keeps the other end.
    const int childEnd = fd == 0 ? p[0] : p[1];
    lent[fd].keep = fd == 0 ? p[1] : p[0];
    ZV_ASSERT(p[0] > 1);
    lent[fd].saved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ZV_ASSERT(lent[fd].saved > 0);
    int r = dup2(childEnd, fd);
    ZV_ASSERT(r == fd);
    close(childEnd);
  }

  int pid = zv_spawnvp(P_NOWAIT, av[0], av);

  for (int fd = 0; fd < 3; ++fd) {
    if (!slot[fd]) continue;
    restore(fd, lent[fd]);
    if (pid < 0) {
      close(lent[fd].keep);
      *slot[fd] = -1;
    } else {
      *slot[fd] = lent[fd].keep;
    }
  }
  return pid;
}
