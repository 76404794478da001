// The diagnostic event manager's queue and the log collector's event-log
// entry, each next to a plain peer in the same run:
//   BM_PostEvent/threads:N     flow records built (252 bytes, the utility
//                              heap) and queued by N producers, one of them
//                              draining every 1024 (the bridge with no entry
//                              points installed);
//   BM_DequePeer/threads:N     blocks of the same size from new, pushed and
//                              popped through a std::deque under one mutex;
//   BM_EventLogToZip           the event log's files as "eventLog.txt"
//                              (zipEventLogs: rendering, numbering, deflate);
//   BM_DeflateAlone            minizip deflating the same text in one write.
// Items per second for the queues, bytes of text per second for the zips.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <minizip/zip.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/eventlog/bench_event_log_files.h"
#include "reporting/diags/manager/diags_event_manager.h"
#include "reporting/logs/collector/log_collector.h"
#include "core/heap.h"
#include "eventlog/event_call.h"
#include "eventlog/event_catalogue.h"
#include "eventlog/event_service.h"
#include "util/log_archive/zip_log_lines.h"

namespace {

constexpr int kDrainEvery = 1024;
constexpr size_t kRecordBytes = 252;

struct QueueFixture {
  QueueFixture() {
    heapsCreate("KUtl", kHeapTagUtility, "KFst", kHeapTagFast);
    manager = std::make_unique<diags::DiagsEventManager>();
    manager->startSession(&session, 0);
  }
  ~QueueFixture() {
    manager->stopSession(session, 0);
    manager.reset();
    heapsDestroy();
  }
  std::unique_ptr<diags::DiagsEventManager> manager;
  uint32_t session = 0;
};
QueueFixture* g_queue = nullptr;

void BM_PostEvent(benchmark::State& state) {
  if (state.thread_index() == 0) g_queue = new QueueFixture;
  diags::DiagsEventManager* m = nullptr;
  int n = 0;
  for (auto _ : state) {
    if (!m) m = g_queue->manager.get();
    diags::FlowEventRecord* f = m->createFlowEvent(nullptr, nullptr, nullptr);
    f->kind = 1;
    m->postEvent(f, 0);
    if (state.thread_index() == 0 && ++n % kDrainEvery == 0) m->drain(g_queue->session);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete g_queue;
    g_queue = nullptr;
  }
}
BENCHMARK(BM_PostEvent)->Threads(1)->Threads(8)->UseRealTime();

struct DequePeer {
  std::mutex lock;
  std::deque<uint8_t*> queue;
};
DequePeer* g_deque = nullptr;

void BM_DequePeer(benchmark::State& state) {
  if (state.thread_index() == 0) g_deque = new DequePeer;
  int n = 0;
  for (auto _ : state) {
    auto* block = new uint8_t[kRecordBytes]();
    block[0] = 1;
    {
      std::lock_guard<std::mutex> g(g_deque->lock);
      g_deque->queue.push_back(block);
    }
    if (state.thread_index() == 0 && ++n % kDrainEvery == 0) {
      for (;;) {
        uint8_t* b = nullptr;
        {
          std::lock_guard<std::mutex> g(g_deque->lock);
          if (g_deque->queue.empty()) break;
          b = g_deque->queue.front();
          g_deque->queue.pop_front();
        }
        benchmark::DoNotOptimize(b[0]);
        delete[] b;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    for (uint8_t* b : g_deque->queue) delete[] b;
    delete g_deque;
    g_deque = nullptr;
  }
}
BENCHMARK(BM_DequePeer)->Threads(1)->Threads(8)->UseRealTime();

// --- the event log into a zip archive -----------------------------------------------------

struct LogFiles {
  std::string folder;
  std::vector<std::string> paths;
  std::string text;  // as the entry holds it
};

LogFiles& logFiles() {
  static LogFiles files = [] {
    LogFiles f;
    auto logs = krv::bench::writeBenchEventLogFiles("diags", 20000, "en0 interface of the test bed");
    f.folder = logs.folder;
    f.paths = std::move(logs.paths);
    uint32_t line = 0;
    for (auto it = f.paths.rbegin(); it != f.paths.rend(); ++it) {
      if (FILE* file = std::fopen(it->c_str(), "rb")) {
        struct Collect {
          std::string* text;
          uint32_t* line;
        } c{&f.text, &line};
        evtConvertLogFile(
            file,
            [](void* context, const char* text, uint32_t length) -> uint32_t {
              auto* c = static_cast<Collect*>(context);
              *c->text += std::to_string(++*c->line) + "\t" + std::string(text, length) + "\r\n";
              return length;
            },
            &c);
        std::fclose(file);
      }
    }
    return f;
  }();
  return files;
}

void BM_EventLogToZip(benchmark::State& state) {
  LogFiles& f = logFiles();
  std::vector<const char*> paths;
  for (const std::string& p : f.paths) paths.push_back(p.c_str());
  const std::string archive = f.folder + "/bench.zip";
  for (auto _ : state) {
    zipClose(zipOpen(archive.c_str(), APPEND_STATUS_CREATE), nullptr);
    krv::reporting::LogCollector::zipEventLogs(archive, paths.data(), static_cast<uint32_t>(paths.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
  state.counters["text_bytes"] = static_cast<double>(f.text.size());
}
BENCHMARK(BM_EventLogToZip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rendering of the same files with a writer that keeps nothing: the
// share of the entry's time that is the event log's own formatting.
void BM_RenderAlone(benchmark::State& state) {
  LogFiles& f = logFiles();
  for (auto _ : state) {
    for (const std::string& p : f.paths) {
      if (FILE* file = std::fopen(p.c_str(), "rb")) {
        evtConvertLogFile(file, [](void*, const char*, uint32_t length) { return length; }, nullptr);
        std::fclose(file);
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_RenderAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeflateAlone(benchmark::State& state) {
  LogFiles& f = logFiles();
  const std::string archive = f.folder + "/alone.zip";
  for (auto _ : state) {
    zipFile zip = zipOpen(archive.c_str(), APPEND_STATUS_CREATE);
    krv::zipOpenEntryNow(zip, "eventLog.txt");
    zipWriteInFileInZip(zip, f.text.data(), static_cast<unsigned>(f.text.size()));
    zipCloseFileInZip(zip);
    zipClose(zip, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_DeflateAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
