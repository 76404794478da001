#include "tests/support/engine_test.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/heap.h"

namespace krv::testing {

void EngineTest::SetUp() {
  ASSERT_EQ(heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast),
            kStatusSuccess);
}

void EngineTest::TearDown() {
  while (!services_.empty()) {
    Service s = std::move(services_.back());
    services_.pop_back();
    if (s.stop) s.stop();
  }
  if (checkHeapsEmpty_) {
    EXPECT_EQ(heapBytesInUse(utilityHeap()), 0u) << "utility heap: " << heapLiveBlocks(utilityHeap())
                                                 << " blocks still live";
    EXPECT_EQ(heapBytesInUse(fastHeap()), 0u) << "fast heap: " << heapLiveBlocks(fastHeap())
                                              << " blocks still live";
  }
  heapsDestroy();
  clockScope_.reset();
  clock_.reset();
}

void EngineTest::addService(const std::string& name, const std::function<bool()>& start,
                            const std::function<void()>& stop) {
  const bool ok = start ? start() : true;
  ASSERT_TRUE(ok) << "service " << name << " did not start";
  services_.push_back({name, stop});
}

VirtualClock& EngineTest::useVirtualClock() {
  if (!clock_) {
    clock_ = std::make_unique<VirtualClock>();
    clockScope_ = std::make_unique<VirtualClock::Scope>(*clock_);
  }
  return *clock_;
}

bool runningInCi() {
  const char* ci = std::getenv("CI");
  return ci && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

}  // namespace krv::testing
