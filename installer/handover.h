// The handover stage: the unpacked tree made ready (the link list, the
// carried configuration, gnu/tmp), then zv started from it by the
// temporary directory's own name, with PATH beginning with that
// directory and its zorvane.
#pragma once

#include "installer/plan.h"
#include "installer/run.h"

namespace zv::installer {

// Applies the link list, carries the existing installation's config into
// zorvane/ and makes zorvane/gnu/tmp. kDone, kLeft or kInterrupted.
Outcome prepareTree(Run &run, const Plan &plan) noexcept;

// Sets zv's environment and runs the hand-over command (and, after a
// successful batch install, the version report) from the starting
// directory; `status` gets the outcome: zv's exit code, or 1 when it did
// not start or did not exit. Before each start the directory's name is
// checked to still lead to the directory the run holds; if it does not,
// nothing is started and `status` is 1. kDone, or kInterrupted when a
// stop signal came before zv was started.
Outcome handOver(Run &run, const Plan &plan, int *status) noexcept;

}  // namespace zv::installer
