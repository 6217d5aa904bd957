#define ZV_MODULE "utils/spawn"
#include "utils/spawn.h"

#include <cstdlib>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/internal/check.h"
#include "utils/utils.h"
#include "utils/which.h"

void (*spawn_preHook)(int flags, char *const av[]) = nullptr;

namespace {

// The started program keeps none of the caller's private descriptors below
// this bound: saved copies of 0-2, far pipe ends, open files.
constexpr int kSweepEnd = 100;

}  // namespace

int zv_spawnvp(int flags, const char *cmdname, char *const av[]) noexcept {
  ZV_ASSERT(cmdname && av);
  char *exec = which(cmdname);
  if (!exec) return -1;
  if (spawn_preHook) spawn_preHook(flags, av);

  // Everything the child needs is decided here, so that between fork and
  // execv it only sweeps descriptors.
  const bool detach = (flags & 2) != 0;
  const bool newSession = detach && getenv("_NO_SETSID") == nullptr;
  const int sweepFrom = detach ? 0 : 3;

  pid_t pid = fork();
  if (pid == 0) {
    if (newSession) (void)setsid();
    for (int fd = sweepFrom; fd < kSweepEnd; ++fd) (void)close(fd);
    execv(exec, av);
    my_perror(ZV_MODULE, 58, exec);
    _exit(SPAWN_EXEC_FAILED);
  }
  free(exec);
  if (pid < 0) return -1;
  if (flags & 3) return pid;
  int status = 0;
  return waitpid(pid, &status, 0) == pid ? status : -1;
}
