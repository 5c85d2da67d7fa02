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
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("MALLOC_TRIM_THRESHOLD_")) return false;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES")) {
    if (std::strstr(tunables, "mmap_threshold") || std::strstr(tunables, "trim_threshold")) return false;
  }
  // Setting either ends glibc's own adjustment of both; the largest block
  // kept in the arenas is glibc's own ceiling for that adjustment, so frames
  // of any usual size are still reused rather than mapped afresh each time.
  return mallopt(M_MMAP_THRESHOLD, 32 << 20) == 1 && mallopt(M_TRIM_THRESHOLD, 128 << 10) == 1;
#else
  return false;
#endif
}

}  // namespace korvane
