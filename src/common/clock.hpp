// The one clock of the code base: the steady clock for every wait and
// deadline, and the wall clock where a time is shown or stored.
#pragma once

#include <chrono>

namespace korvane {

using SteadyClock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Wall-clock time in seconds since the epoch, as Python's time.time().
double wall_time();

// Steady time in seconds, as Python's time.monotonic().
double monotonic_time();

// A duration in (possibly fractional) seconds, turned into the steady clock's unit.
inline SteadyClock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<SteadyClock::duration>(Seconds(seconds));
}

}  // namespace korvane
