/*
 * Builds a heap with many holes, starts the periodic release and watches the process's resident
 * size until it has dropped by more than half of what was allocated, or the time is up.
 */
#include "base/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The second field of statm counts resident pages; the factor 4 turns pages of 4 KiB into KiB.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * 4;
}

// 128 MiB in blocks small enough for the heap; every tenth is kept, so the rest is freed below blocks in use.
std::vector<std::unique_ptr<char[]>> fragmented_heap() {
  std::vector<std::unique_ptr<char[]>> blocks(4096);
  for (auto& b : blocks) {
    b.reset(new char[32 * 1024]);
    // Writing to the block makes its pages resident; untouched pages would not show in the
    // measurement.
    std::memset(b.get(), 1, 32 * 1024);
  }
  for (size_t i = 0; i < blocks.size(); ++i)
    if (i % 10) blocks[i].reset();
  return blocks;
}

TEST(Memory, FreedBlocksBelowKeptOnesLeaveTheResidentSetOnceReleasedPeriodically) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine, outside glibc's heap";
#endif
  auto kept = fragmented_heap();
  const long before = resident_kib();
  dc::Runtime rt(1, 1);
  dc::memory::release_free_every(rt, 50ms);
  long now = before;
  // Polls for about 5 s at most and stops early once 64 MiB are gone; about 115 MiB were freed.
  for (int i = 0; i < 100 && before - now < 64 * 1024; ++i) {
    std::this_thread::sleep_for(50ms);
    now = resident_kib();
  }
  EXPECT_GT(before - now, 64 * 1024) << "resident " << before << " KiB, then " << now << " KiB";
  rt.shutdown();
}

}  // namespace
