/*
 * Reads the system and steady clocks as fractional seconds since each clock's epoch.
 */
#include "common/clock.hpp"

namespace korvane {

double wall_time() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double monotonic_time() { return std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count(); }

}  // namespace korvane
