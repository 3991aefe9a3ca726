// The library manager and the trace object are used from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vorhost.h"

namespace {

// removeLibEntries works by function, not by name. Each thread therefore needs a function of its
// own, or one thread's removal would take away another's entry.
void* entry0(void*) { return nullptr; }
void* entry1(void*) { return nullptr; }
void* entry2(void*) { return nullptr; }
void* entry3(void*) { return nullptr; }
VORLibFunction const kEntries[] = {entry0, entry1, entry2, entry3};

TEST(HostConcurrency, LibraryManagerUnderContention) {
  std::vector<std::thread> threads;
  // The threads only count mismatches, and the main thread judges the total after joining them.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &wrong] {
      std::string name = "hostconc-" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        VORLibraryManager::addLibEntry(name, kEntries[t]);
        if (VORLibraryManager::getLibEntry(name) != kEntries[t]) ++wrong;
        VORLibraryManager::removeLibEntries(kEntries[t]);
        if (VORLibraryManager::getLibEntry(name) != nullptr) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HostConcurrency, TraceRecordsAreNotLost) {
  VORTrace trace;
  trace.setPrinting(false);
  trace.setCapture(true);
  trace.setEnabled(true);
  // The component matches the one passed to write, and all level bits are set, so no record is
  // filtered out.
  trace.setComponentMask(0x100);
  trace.setLevelMask(~0UL);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&trace] {
      for (int i = 0; i < 250; ++i) trace.write(nullptr, 0, 0x100, 1, "r", 1);
    });
  // Setting the same mask again changes no result but makes a setter run alongside the writers.
  // All 4 * 250 records must still arrive.
  for (int i = 0; i < 100; ++i) trace.setLevelMask(~0UL);
  for (auto& th : threads) th.join();
  EXPECT_EQ(trace.getRecords().size(), 1000u);
}

}  // namespace
