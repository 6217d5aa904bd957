// The plan stage: what the command line asks for, the installation already
// on PATH, and the hand-over command lines, all decided before anything
// is made, so that every refusal comes before the temporary directory.
#pragma once

#include <string>

#include "installer/run.h"

namespace zv::installer {

enum class Mode { kGraphical, kInstall, kUpgrade };

struct Plan {
  Mode mode = Mode::kGraphical;
  std::string installed;  // the installation on PATH, absolute, or empty
  std::string dest;       // batch modes: always absolute
  bool links = false;     // "-S" for zv install
  std::string handover;   // the hand-over command line; its leading "zv"
                          // becomes zv's path in the unpacked tree
};

// What the plan is made from: the command line, the environment's say
// and what the look for an existing installation found.
struct PlanInput {
  int argc = 0;
  char **argv = nullptr;
  bool display = false;            // DISPLAY set (empty counts)
  bool nolinks = false;            // ZV_NOLINKS set (empty counts)
  const char *installed = nullptr; // what "zv pwd" printed, or null
  bool binPrinted = false;         // "zv bin" printed a line
  const char *bin = "";            // that line
  int cwdError = 0;                // getcwd's errno; 0 when the working directory has a name
};

// Looks for an installation already on PATH through "zv bin" and
// "zv pwd DIR" (only an absolute "zv bin" line is asked about). Returns
// what "zv pwd" printed as a malloc'd string, or null; `bin` gets the
// "zv bin" line and `printed` whether there was one. Prints nothing of
// its own; an unquotable line ends the program through the command
// splitter.
char *findInstalled(PathBuf &bin, bool &printed) noexcept;

// Decides the plan. kDone, or kRefused after the message (usage, nothing
// to upgrade, a destination that cannot be made absolute, a line too long).
Outcome choosePlan(const PlanInput &in, Plan *plan) noexcept;

// The PATH zv is given: the temporary directory's real path, its
// zorvane, then the old PATH, or the system's default search path when
// PATH was unset or empty. False when confstr fails.
bool handoverPath(const char *real, const char *oldPath, std::string *out) noexcept;

// Quotes one argument so the command runner's splitter reads it back as
// exactly one unchanged word (malloc'd; null when out of memory).
char *quoteArg(const char *s) noexcept;

}  // namespace zv::installer
