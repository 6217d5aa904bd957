// The progress line of a long step on a terminal, shared by the programs
// that move many bytes (the installer unpacking, mkinstaller packing):
//
//   "\r<verb>: <done> of <total> MB (<percent>%)"
//
// in megabytes of 10^6 bytes with one decimal, rewritten in place on
// standard error when the percentage changes, and ended with a newline.
// On a narrow terminal a shorter form ("<verb> <percent>%", then
// "<percent>%") or none: a line that reached the last column would wrap
// and scroll a new line at every update.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "utils/internal/clock.h"

namespace zv {

// The line for `done` of `total` bytes in `buf`, in the longest form that
// leaves the last of `columns` free: its length, 0 (and "") when none
// fits.
inline size_t progressText(char *buf, size_t size, const char *verb, uint64_t done, uint64_t total,
                           int columns) noexcept {
  int pct = total ? static_cast<int>(done * 100 / total) : 100;
  const size_t room = columns > 1 ? static_cast<size_t>(columns - 1) : 0;
  auto fits = [&](int n) { return n > 0 && static_cast<size_t>(n) < size && static_cast<size_t>(n) <= room; };
  int n = snprintf(buf, size, "%s: %.1f of %.1f MB (%d%%)", verb, static_cast<double>(done) / 1e6,
                   static_cast<double>(total) / 1e6, pct);
  if (fits(n)) return static_cast<size_t>(n);
  n = snprintf(buf, size, "%s %d%%", verb, pct);
  if (fits(n)) return static_cast<size_t>(n);
  n = snprintf(buf, size, "%d%%", pct);
  if (fits(n)) return static_cast<size_t>(n);
  if (size) buf[0] = 0;
  return 0;
}

class ProgressLine {
 public:
  // `verb` names the step ("Unpacking"); it must outlive the line.
  explicit ProgressLine(const char *verb) noexcept : verb_(verb) {}

  // Shows the step's progress towards `total` bytes from now on; nothing
  // is shown before `delay` seconds have passed, so that a quick step
  // leaves no line at all. The caller decides whether standard error is a
  // terminal worth it, and gives its width (`columns`).
  void start(uint64_t total, double delay = 0, int columns = INT_MAX) noexcept {
    on_ = true;
    columns_ = columns;
    total_ = total;
    done_ = 0;
    shownPct_ = -1;
    showFrom_ = now() + delay;
    waiting_ = delay > 0;
  }

  // Counts `n` more bytes done (never past the total).
  void advance(uint64_t n) noexcept {
    if (!on_) return;
    done_ = n > total_ - done_ ? total_ : done_ + n;
    if (waiting_) {
      if (now() < showFrom_) return;
      waiting_ = false;
    }
    show();
  }

  // Ends a line that is showing, so that whatever is written next starts
  // on its own; the next change shows it again.
  void interrupt() noexcept {
    if (!open_) return;
    fputc('\n', stderr);
    open_ = false;
    width_ = 0;
  }

  // The step is done: the line ends at 100 % (none for a step that ended
  // within its delay). Nothing more is shown until the next start.
  void finish() noexcept {
    if (!on_) return;
    // A line already shown at 100 % is not shown again, even after a
    // message ended it.
    if (!waiting_ && shownPct_ != 100) {
      done_ = total_;
      show();
    }
    interrupt();
    on_ = false;
  }

 private:
  void show() noexcept {
    int pct = total_ ? static_cast<int>(done_ * 100 / total_) : 100;
    if (pct == shownPct_ && open_) return;
    shownPct_ = pct;
    char line[160];
    size_t n = progressText(line, sizeof line, verb_, done_, total_, columns_);
    if (n == 0) {
      // Not even the shortest form fits any more: a line left at "99%"
      // would say the step stopped there.
      if (open_ && width_) fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
      width_ = 0;
      return;
    }
    // A shorter form (the long one outgrew the width) blanks what the
    // longer line left behind it.
    const int pad = open_ && width_ > n ? static_cast<int>(width_ - n) : 0;
    open_ = true;
    fprintf(stderr, "\r%s%*s", line, pad, "");
    width_ = n;
  }

  const char *verb_;
  bool on_ = false;
  bool open_ = false;     // a line is on the terminal, not yet ended
  bool waiting_ = false;  // before showFrom_
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  int shownPct_ = -1;     // the percentage last shown; -1 before any
  int columns_ = INT_MAX; // the terminal's width
  size_t width_ = 0;      // the length of the line shown last
  double showFrom_ = 0;
};

}  // namespace zv
