// The state of one installer run and what every stage returns. The stages
// (plan, tempdir, unpack, linklist, handover, cleanup) take the run they
// work on; none of them exits or removes the temporary directory on its
// own: each returns an outcome and main decides what happens next.
#pragma once

#include <sys/stat.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "utils/internal/progress.h"
#include "utils/internal/unique_fd.h"

namespace zv::installer {

constexpr size_t kPathMax = 1024;
using PathBuf = std::array<char, kPathMax>;

// How a stage ended.
enum class Outcome {
  kDone,         // go on with the next stage
  kRefused,      // a message said why; nothing of the run is left to remove
  kInterrupted,  // a stop signal (Run::caught) came first
  kLeft,         // failed after the directory was made: it stays for inspection
  kFailed,       // failed for want of something the process lacked (a message said
                 // what to do); nothing in the directory to inspect: it is removed
};

// After a failed call's report, with errno still its error: when the
// process or the system ran out of open files, a line saying what to do.
// True when it said one.
bool toldDescriptors(int err) noexcept;

// The outcome of a call that failed after the directory was made, its
// report made and `err` its error: interrupted when a stop signal came
// first, kFailed when the process or the system ran out of open files
// (after toldDescriptors' line), else kLeft.
Outcome afterFailure(int err) noexcept;

// The signal that asked the run to stop, 0 while none did. The handler
// only sets it; the stages look at it after every wait and return
// kInterrupted through it.
extern volatile sig_atomic_t g_caught;

// Catches SIGINT, SIGTERM and SIGHUP (those not ignored at start). With
// `restart` a wait goes on after the signal (while zv runs, whose end the
// installer waits for); without it a wait is cut short.
void catchSignals(bool restart) noexcept;

// snprintf into a fixed buffer; a result that does not fit is refused
// (false), never cut short.
template <typename... Args>
bool format(PathBuf &buf, const char *fmt, Args... args) {
  int n = snprintf(buf.data(), buf.size(), fmt, args...);
  return n >= 0 && static_cast<size_t>(n) < buf.size();
}

// Sizes in messages: KiB, rounded up for what is needed and down for what
// is free, so a refusal never shows two equal figures.
inline unsigned long long kib(uint64_t bytes, bool up) {
  return static_cast<unsigned long long>(bytes / 1024 + (up && bytes % 1024 != 0));
}


struct Step {
  const char *name;
  double seconds;
};

struct Run {
  unsigned pid = 0;
  zv::UniqueFd start;  // the starting directory
  bool save = false;   // ZV_SAVE_INSTALL: keep the directory and both payload files

  // Owned by tempdir: the directory's life from creation to removal.
  PathBuf base{};      // TMPDIR as checked, links resolved
  zv::UniqueFd baseFd;
  PathBuf name{};      // zvsetup<pid>
  PathBuf tmpdir{};    // "<base>/zvsetup<pid>": the first line shows it and
                       // zv is started by it
  zv::UniqueFd tmp;    // the directory, locked while the run uses it
  struct stat tmpSt{};
  bool made = false;   // the directory exists and belongs to this run

  zv::ProgressLine progress{"Unpacking"};  // the payload's unpacked bytes, on a terminal
  double mark = 0;
  std::array<Step, 8> steps{};
  size_t nSteps = 0;
};

// Makes the run's start: standard descriptors open, SIGPIPE caught (a
// closed log reader must not stop the clean-up), unbuffered messages,
// the starting directory held. False after a message.
bool beginRun(Run &run) noexcept;

// Closes the timing of the step that just ended.
void timed(Run &run, const char *name) noexcept;

// ZV_TIMINGS=FILE: one line per step, "<step> <seconds>", and the peak
// memory, for measuring where an install spends its time. A file that
// cannot be written is reported; the run's status stays zv's.
void writeTimings(const Run &run) noexcept;

}  // namespace zv::installer
