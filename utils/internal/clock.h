// The one clock the programs time themselves by.
#pragma once

#include <ctime>

namespace zv {

// Seconds on the monotonic clock, which no change of the system time
// moves: only differences mean anything.
inline double now() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace zv
