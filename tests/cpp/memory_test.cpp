#include "common/memory.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace korvane {
namespace {

constexpr long kMiB = 1 << 20;
constexpr int kThreads = 16, kBlocks = 8;  // a session's threads, each with kBlocks MiB

long resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// What sessions of a long-running process do to the allocator: a large block
// (a frame, an encoder's buffers) comes and goes, then round after round a
// session's threads each take and free a few MiB, all at once, and end.
// Returns the growth of resident memory over the rounds, measured in a child
// so that the allocator's settings stay the child's.
long growth_over_sessions(bool returnable) {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    long growth = -1;
    void* large = std::malloc(16 << 20);
    std::memset(large, 1, 16 << 20);
    asm volatile("" : : "r"(large) : "memory");  // a block used, not one the compiler may leave out
    std::free(large);
    if (!returnable || keep_freed_memory_returnable()) {
      const long before = resident_bytes();
      for (int round = 0; round < 4; ++round) {
        std::barrier all(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&all] {
            std::vector<void*> blocks;
            all.arrive_and_wait();  // every thread alive at once: an arena each
            for (int b = 0; b < kBlocks; ++b) {
              blocks.push_back(std::malloc(kMiB));
              std::memset(blocks.back(), 1, kMiB);
              asm volatile("" : : "r"(blocks.back()) : "memory");
            }
            all.arrive_and_wait();
            for (void* p : blocks) std::free(p);
          });
        }
        for (auto& t : threads) t.join();
      }
      release_free_memory();
      growth = resident_bytes() - before;
    }
    ssize_t n = write(out[1], &growth, sizeof growth);
    _exit(n == sizeof growth ? 0 : 1);
  }
  close(out[1]);
  long growth = -1;
  if (read(out[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return growth;
}

// Left to itself, glibc keeps each arena's freed top (up to twice the largest
// block freed so far) for good, out of reach of malloc_trim: the threads of
// every session leave their few MiB behind.
TEST(Memory, WhatEndedThreadsFreedGoesBackToTheSystem) {
  const long kept_by_default = growth_over_sessions(false);
  const long kept = growth_over_sessions(true);
  ASSERT_GE(kept_by_default, 0);
  ASSERT_GE(kept, 0) << "the allocator's thresholds were not set";
  std::printf("resident growth over the rounds: %.1f MiB by default, %.1f MiB with the allocator set\n",
              double(kept_by_default) / kMiB, double(kept) / kMiB);
  EXPECT_LT(kept, kThreads * 3 * kMiB);  // each arena keeps its 2 MiB pad at most
  if (kept_by_default < kThreads * kBlocks * kMiB / 2)
    GTEST_SKIP() << "this allocator keeps no freed tops: nothing to compare";
}

}  // namespace
}  // namespace korvane
