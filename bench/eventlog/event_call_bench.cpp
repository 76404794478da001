// The event call: a report whose Debug level is off (the filter test alone),
// next to a bare relaxed load and test of a flag, and a report with three
// arguments that is recorded by the running logging service, on 1 and 8
// threads, next to formatting the same message as text with snprintf (what a
// text logger pays per line) and to the same snprintf behind one shared mutex.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "platform/defaults/memory_shared_defaults.h"
#include "core/heap.h"
#include "eventlog/event_call.h"
#include "eventlog/event_service.h"
#include "eventlog/typed_event.h"
#include "config/config_backend.h"

namespace bench_events {
#define KRV_BENCH_EVENTS(EVENT)                                                                              \
  EVENT(kBenchReport, 169, 61990, "Flow %1$s to %2$s closed after %3$s bytes", ::krv::evt::Dec,            \
        ::krv::evt::Text, ::krv::evt::U64)
KRV_DECLARE_EVENTS(kBenchEvents, KRV_BENCH_EVENTS)
}  // namespace bench_events

namespace {

using bench_events::kBenchReport;

// The running event log in a temporary folder, with settings in memory.
struct Engine {
  Engine() {
    char pattern[] = "/tmp/krv-bench-XXXXXX";
    dir = mkdtemp(pattern);
    heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
    krv::configStoreSetBackend(std::make_shared<krv::SharedDefaultsConfigBackend>(
        std::make_shared<krv::platform::MemorySharedDefaults>()));
    if (evtStart(dir.c_str(), false) != kStatusSuccess) std::abort();
  }
  ~Engine() {
    evtStop();
    krv::configStoreSetBackend(nullptr);
    heapsDestroy();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
} g_engine;

std::atomic<uint32_t> g_flag{0};

void BM_BareFlagTest(benchmark::State& state) {
  uint32_t n = 0;
  for (auto _ : state) {
    if (g_flag.load(std::memory_order_relaxed) & kEvtLevelDebug) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_BareFlagTest);

void BM_DisabledReportTyped(benchmark::State& state) {
  uint64_t bytes = 0;
  for (auto _ : state) {
    krv::evt::report(kBenchReport, kEvtLevelDebug, 17u, "10.0.0.1:443", bytes++);
  }
}
BENCHMARK(BM_DisabledReportTyped);

void BM_DisabledReportVariadic(benchmark::State& state) {
  uint64_t bytes = 0;
  for (auto _ : state) {
    if (evtEnabled(169, kEvtLevelDebug)) {
      evtReport(169, 61990, kEvtLevelDebug, kEvtArgDec, 17u, kEvtArgAnsi, "10.0.0.1:443", kEvtArgU64, bytes,
                kEvtArgEnd);
    }
    benchmark::DoNotOptimize(++bytes);
  }
}
BENCHMARK(BM_DisabledReportVariadic);

void BM_EnabledReportThreeArguments(benchmark::State& state) {
  uint64_t bytes = 0;
  for (auto _ : state) krv::evt::report(kBenchReport, kEvtLevelInfo, 17u, "10.0.0.1:443", bytes++);
}
BENCHMARK(BM_EnabledReportThreeArguments)->Threads(1)->Threads(8)->UseRealTime();

void BM_PeerSnprintf(benchmark::State& state) {
  char line[256];
  uint64_t bytes = 0;
  for (auto _ : state) {
    std::snprintf(line, sizeof line, "Flow %u to %s closed after %llu bytes", 17u, "10.0.0.1:443",
                  static_cast<unsigned long long>(bytes++));
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_PeerSnprintf)->Threads(1)->Threads(8)->UseRealTime();

std::mutex g_peerMutex;
char g_peerBuffer[1 << 16];
size_t g_peerUsed = 0;

void BM_PeerSnprintfSharedBuffer(benchmark::State& state) {
  char line[256];
  uint64_t bytes = 0;
  for (auto _ : state) {
    const int n = std::snprintf(line, sizeof line, "Flow %u to %s closed after %llu bytes", 17u, "10.0.0.1:443",
                                static_cast<unsigned long long>(bytes++));
    std::lock_guard<std::mutex> g(g_peerMutex);
    if (g_peerUsed + static_cast<size_t>(n) > sizeof g_peerBuffer) g_peerUsed = 0;
    std::memcpy(g_peerBuffer + g_peerUsed, line, static_cast<size_t>(n));
    g_peerUsed += static_cast<size_t>(n);
  }
}
BENCHMARK(BM_PeerSnprintfSharedBuffer)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
