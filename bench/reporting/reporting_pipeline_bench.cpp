// The analytics pipeline on one core: flows through the accumulator, a
// completion every 200 flows (as the dispatcher closes a sample early) with
// its merging, JSON and save; target at least 20,000 flows a second and at
// most 5 ms per completion. And the save of one completed sample next to
// SQLite's insert of the same JSON bytes (WAL, synchronous=FULL) on the same
// file system in the same run; target at most 2.5 times SQLite's time (the
// atomic save syncs the file and the folder, SQLite its log once).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/defaults/app_group.h"
#include "platform/files/private_files.h"
#include "reporting/pipeline/persistent_storage.h"
#include "reporting/pipeline/sample_accumulator.h"
#include "core/clock.h"

#ifdef KRV_BENCH_SQLITE
#include <sqlite3.h>
#endif

namespace {

using krv::reporting::KRVFlow;
using krv::reporting::PersistentStorage;
using krv::reporting::ReportingSample;
using krv::reporting::SampleAccumulator;
using krv::support::Date;

// A wall clock that moves only when the benchmark says: each completion
// closes a period of whole seconds.
class SteppedClock final : public krv::Clock {
 public:
  explicit SteppedClock(int64_t wallNs) : wall_(wallNs) {}
  uint64_t monotonicNs() const override { return static_cast<uint64_t>(wall_.load()); }
  int64_t wallNs() const override { return wall_.load(); }
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t) override {
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  void advanceSeconds(int64_t seconds) { wall_ += seconds * 1'000'000'000; }

 private:
  std::atomic<int64_t> wall_;
};

// A temporary app-group root in the system's temporary folder, removed at
// the end.
class BenchAppGroup {
 public:
  BenchAppGroup() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/krv-bench-XXXXXX";
    path_ = ::mkdtemp(pattern.data()) ? pattern : "";
    krv::platform::setAppGroupRoot(path_);
  }
  ~BenchAppGroup() {
    krv::platform::setAppGroupRoot("");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

KRVFlow benchFlow(int i) {
  KRVFlow f;
  f.event = i % 3 == 0 ? "Close" : "Status";
  f.processId = 1000 + static_cast<uint32_t>(i % 20);
  f.interfaceIndex = 2;
  f.localAddress = "10.77.0.5";
  f.localPort = static_cast<uint16_t>(40000 + i);
  f.remoteAddress = "203.0.113." + std::to_string(i % 250);
  f.remotePort = 443;
  f.remoteName = "host" + std::to_string(i % 50) + ".example.com";
  f.protocol = 6;
  f.deltaBytesSent = 1000u + static_cast<uint64_t>(i);
  f.deltaBytesReceived = 50000u + static_cast<uint64_t>(i) * 7;
  f.deltaDuration = 30000;
  if (i % 3 == 0) f.totalBytesSent = 9000u + static_cast<uint64_t>(i);
  f.flowId = 0x100000000ull + static_cast<uint64_t>(i);
  f.isTls = true;
  f.connectorGroupIndex = static_cast<uint16_t>(i % 4);
  if (i % 5 == 0) f.reputationCategories = {5, 12};
  f.policyRule = "Allow web";
  return f;
}

std::vector<KRVFlow> benchFlows() {
  std::vector<KRVFlow> flows;
  for (int i = 0; i < 200; ++i) flows.push_back(benchFlow(i));
  return flows;
}

// Flows per second through addFlow with a completion every 200 flows.
void BM_FlowsWithEarlyCompletion(benchmark::State& state) {
  BenchAppGroup group;
  SteppedClock clock(1709632800LL * 1'000'000'000);  // 2024-03-05T10:00:00Z
  krv::setProcessClock(&clock);
  {
    SampleAccumulator accumulator;
    accumulator.resetSample();
    for (int p = 0; p < 20; ++p) {
      accumulator.addAppOpenEvent("com.example.app" + std::to_string(p), 1000 + p, "App " + std::to_string(p),
                                  std::nullopt, "/usr/bin/app" + std::to_string(p), std::string("1.0"), Date::now());
    }
    const std::vector<KRVFlow> flows = benchFlows();
    double completionSeconds = 0;
    double completionCpuSeconds = 0;
    double slowest = 0;
    int64_t completions = 0;
    for (auto _ : state) {
      for (const KRVFlow& flow : flows) accumulator.addFlow(flow, Date::now());
      clock.advanceSeconds(1);
      const double cpuBegin = threadCpuSeconds();
      const auto begin = std::chrono::steady_clock::now();
      accumulator.completeSample(Date::now());
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      completionCpuSeconds += threadCpuSeconds() - cpuBegin;
      completionSeconds += took;
      slowest = std::max(slowest, took);
      ++completions;
    }
    // Flows a second of wall time, the completions' waits for the disk included.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(flows.size()));
    const double n = completions ? static_cast<double>(completions) : 1;
    state.counters["completion_ms"] = 1000 * completionSeconds / n;
    state.counters["completion_cpu_ms"] = 1000 * completionCpuSeconds / n;
    state.counters["slowest_completion_ms"] = 1000 * slowest;
    state.counters["stored_samples"] = static_cast<double>(std::distance(
        std::filesystem::directory_iterator(group.path() + "/Q8RT2ZK5MV.group.com.korvalis.Tessaru/Container/Samples"),
        std::filesystem::directory_iterator()));
  }
  krv::setProcessClock(nullptr);
}
BENCHMARK(BM_FlowsWithEarlyCompletion)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One completed sample of 200 flows, as the accumulator stores it.
ReportingSample completedSample() {
  BenchAppGroup scratch;
  SteppedClock clock(1709632800LL * 1'000'000'000);
  krv::setProcessClock(&clock);
  SampleAccumulator accumulator;
  accumulator.resetSample();
  for (const KRVFlow& flow : benchFlows()) accumulator.addFlow(flow, Date::now());
  clock.advanceSeconds(1);
  accumulator.completeSample(Date::now());
  krv::setProcessClock(nullptr);
  auto stored = [&]() -> std::optional<ReportingSample> { return PersistentStorage::oldestSample(); }();
  return stored.value_or(ReportingSample());
}

void BM_SaveSample(benchmark::State& state) {
  ReportingSample sample = completedSample();
  BenchAppGroup group;
  const auto bytes = ReportingSample::encode(sample);
  int64_t second = 0;
  for (auto _ : state) {
    sample.startTime = Date::fromUnixSeconds(1709632800.0 + static_cast<double>(second++));
    if (!PersistentStorage::saveSample(sample)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes ? bytes->size() : 0));
  state.counters["sample_bytes"] = static_cast<double>(bytes ? bytes->size() : 0);
}
BENCHMARK(BM_SaveSample)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

// The write alone: the same bytes through the atomic file replacement.
void BM_WriteFileAtomically(benchmark::State& state) {
  const auto bytes = ReportingSample::encode(completedSample()).value_or(std::vector<uint8_t>{});
  BenchAppGroup group;
  int64_t n = 0;
  for (auto _ : state) {
    if (failed(krv::platform::writeFileAtomically(group.path() + "/s" + std::to_string(n++), bytes))) {
      state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_WriteFileAtomically)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

#ifdef KRV_BENCH_SQLITE
// The peer: one INSERT of the same JSON bytes per transaction into a WAL
// database with synchronous=FULL, in the same temporary folder.
void BM_SqliteInsert(benchmark::State& state) {
  const auto bytes = ReportingSample::encode(completedSample()).value_or(std::vector<uint8_t>{});
  BenchAppGroup group;
  sqlite3* db = nullptr;
  if (sqlite3_open((group.path() + "/samples.db").c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("sqlite3_open");
    return;
  }
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                   "CREATE TABLE samples(name TEXT PRIMARY KEY, body BLOB NOT NULL);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO samples(name, body) VALUES(?, ?)", -1, &insert, nullptr);
  int64_t n = 0;
  for (auto _ : state) {
    const std::string name = PersistentStorage::sampleFileName(Date::fromUnixSeconds(1709632800.0 + static_cast<double>(n++)));
    sqlite3_bind_text(insert, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("sqlite3_step");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_SqliteInsert)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
#endif

}  // namespace
