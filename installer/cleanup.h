// The cleanup stage: the end of a run, whatever the stages returned.
#pragma once

#include "installer/run.h"

namespace zv::installer {

// Says how the run ended and removes the temporary directory unless it
// is to stay (left for inspection, or ZV_SAVE_INSTALL). Returns the exit
// status: `status` after the hand-over (kDone), 128 plus the signal for
// kInterrupted, 1 otherwise.
int finishRun(Run &run, Outcome outcome, int status) noexcept;

}  // namespace zv::installer
