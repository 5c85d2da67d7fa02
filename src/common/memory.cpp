#include "common/memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/async.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace korvane {

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void give_back_free_memory() {
  asio::post(blocking_pool(), [] { release_free_memory(); });
}

namespace {

#if defined(__GLIBC__)
struct AllocatorSetting {
  const char* variable;  // glibc's environment variable
  const char* tunable;   // and its tunable in GLIBC_TUNABLES
};

// True when the environment makes one of these settings (an operator's
// choice, which stands).
bool environment_sets(std::initializer_list<AllocatorSetting> settings) {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  for (const auto& s : settings) {
    if (std::getenv(s.variable) || (tunables && std::strstr(tunables, s.tunable))) return true;
  }
  return false;
}
#endif

bool set_allocator() {
#if defined(__GLIBC__)
  bool all = true;
  if (environment_sets({{"MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"},
                        {"MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold"},
                        {"MALLOC_TOP_PAD_", "glibc.malloc.top_pad"}})) {
    all = false;
  } else {
    // Setting either ends glibc's own adjustment of both; the largest block
    // kept in the arenas is glibc's own ceiling for that adjustment, so frames
    // of any usual size are still reused rather than mapped afresh each time.
    // A trimmed top keeps 2 MiB, so that the frames a thread frees and takes
    // again in its usual turn (one per camera) are not given back and faulted
    // in again each time: with 1 MiB, serve mode took five times the page
    // faults it took with glibc's own adjustment.
    all = mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 128 << 10) == 1 &&
          mallopt(M_TOP_PAD, 2 << 20) == 1;
  }
  if (environment_sets({{"MALLOC_ARENA_MAX", "glibc.malloc.arena_max"}})) {
    all = false;
  } else {
    // Each arena may keep its pad: as many arenas as processors (glibc's own
    // limit is eight times that). glibc settles its limit for good once more
    // than eight arenas exist, so this counts only when called before then.
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    all = mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(processors, 2L, 64L))) == 1 && all;
  }
  return all;
#else
  return false;
#endif
}

}  // namespace

bool keep_freed_memory_returnable() {
  // Once per process: the first call, the earliest, is the one that counts.
  static const bool set = set_allocator();
  return set;
}

}  // namespace korvane
