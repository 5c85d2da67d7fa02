#include "common/memory.hpp"

#include <cstdlib>
#include <cstring>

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

bool keep_freed_memory_returnable() {
#if defined(__GLIBC__)
  // An operator's choice in the environment stands.
  for (const char* name : {"MALLOC_MMAP_THRESHOLD_", "MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_"}) {
    if (std::getenv(name)) return false;
  }
  if (const char* tunables = std::getenv("GLIBC_TUNABLES")) {
    for (const char* name : {"mmap_threshold", "trim_threshold", "top_pad"}) {
      if (std::strstr(tunables, name)) return false;
    }
  }
  // Setting either ends glibc's own adjustment of both; the largest block
  // kept in the arenas is glibc's own ceiling for that adjustment, so frames
  // of any usual size are still reused rather than mapped afresh each time.
  // A trimmed top keeps 2 MiB, so that the frames a thread frees and takes
  // again in its usual turn (one per camera) are not given back and faulted
  // in again each time: with 1 MiB, serve mode took five times the page
  // faults it took with glibc's own adjustment.
  return mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 128 << 10) == 1 &&
         mallopt(M_TOP_PAD, 2 << 20) == 1;
#else
  return false;
#endif
}

}  // namespace korvane
