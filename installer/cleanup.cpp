// The cleanup stage; see cleanup.h.
#include "installer/cleanup.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "installer/tempdir.h"

namespace zv::installer {

namespace {

const char *signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

}  // namespace

int finishRun(Run &run, Outcome outcome, int status) noexcept {
  run.progress.interrupt();
  // Out of the directory before it goes.
  if (run.start) (void)fchdir(run.start.get());
  switch (outcome) {
    case Outcome::kDone:
      // With no directory made, or one that is to be kept, nothing is printed and the status
      // passes through unchanged.
      if (!run.made || run.save) return status;
      fprintf(stderr, "Cleaning up temp files in %s ...\n", run.name.data());
      removeTempDir(run);
      return status;
    case Outcome::kInterrupted: {
      // Read once, so that the signal named in the message and the one in the exit status agree.
      const int sig = g_caught;
      if (run.made)
        fprintf(stderr, "installer: interrupted by %s, %s %s\n", signalName(sig),
                run.save ? "keeping" : "removing", run.tmpdir.data());
      else
        fprintf(stderr, "installer: interrupted by %s\n", signalName(sig));
      if (!run.save) removeTempDir(run);
      // The shell's convention for death by signal: SIGINT (2) gives 130, SIGTERM (15) gives 143.
      return 128 + sig;
    }
    case Outcome::kLeft:
      // This case doesn't consult run.save: the directory stays either way.
      if (run.made)
        fprintf(stderr, "installer: %s is left for inspection (%llu KiB); remove it when done.\n",
                run.tmpdir.data(), kib(tempDirUsage(run), true));
      return 1;
    case Outcome::kFailed:
      // Prints no message of its own, even when ZV_SAVE_INSTALL keeps the directory.
      if (run.made && !run.save) removeTempDir(run);
      return 1;
    case Outcome::kRefused:
      return 1;
  }
  // Reached only if outcome holds none of the values listed above.
  return 1;
}

}  // namespace zv::installer
