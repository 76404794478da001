// The support archive's eventLog.txt next to plain minizip, in the same run:
//   BM_ArchiveEventLog   the extension's event-log files, handed over as
//                        descriptors, written into the archive as
//                        "eventLog.txt" (FormatEventLog: rendering, numbering,
//                        deflate at the default level);
//   BM_MinizipDeflate    minizip deflating the same rendered text (read back
//                        from the first archive) at the default level.
// Both count the bytes of the event-log files, so their rates compare
// directly (MB of event log per second); the target is at least 0.8 of the peer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/eventlog/bench_event_log_files.h"
#include "app/diagnostics/diagnostics_archive.h"
#include "util/log_archive/zip_log_lines.h"

namespace {

struct ArchiveBed {
  std::string folder;
  std::vector<std::string> files;
  int64_t logBytes = 0;
  std::string rendered;  // eventLog.txt as the archive holds it
};

std::string entryText(const std::string& archive) {
  std::string text;
  unzFile u = unzOpen(archive.c_str());
  if (u && unzLocateFile(u, "eventLog.txt", 1) == UNZ_OK && unzOpenCurrentFile(u) == UNZ_OK) {
    char buffer[65536];
    for (int n; (n = unzReadCurrentFile(u, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    unzCloseCurrentFile(u);
  }
  if (u) unzClose(u);
  return text;
}

void writeArchive(const ArchiveBed& bed, const std::string& archive) {
  ::unlink(archive.c_str());
  void* zip = krv::app::createDiagnosticsArchive(archive);
  krv::app::zipDataToFile(zip, "deviceInfo.txt", "{\r\n}");
  krv::app::closeDiagnosticsArchive(zip);
  std::vector<int> fds;
  for (const std::string& file : bed.files) fds.push_back(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  krv::app::FormatEventLog(archive, std::move(fds));
}

ArchiveBed& bed() {
  static ArchiveBed b = [] {
    ArchiveBed f;
    const auto logs = krv::bench::writeBenchEventLogFiles("archive", 20000, "route table of the test bed");
    f.folder = logs.folder;
    f.files = logs.paths;
    for (const std::string& file : f.files) {
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0) f.logBytes += st.st_size;
    }
    const std::string first = f.folder + "/first.zip";
    writeArchive(f, first);
    f.rendered = entryText(first);
    return f;
  }();
  return b;
}

void BM_ArchiveEventLog(benchmark::State& state) {
  ArchiveBed& f = bed();
  const std::string archive = f.folder + "/bench.zip";
  for (auto _ : state) writeArchive(f, archive);
  state.SetBytesProcessed(state.iterations() * f.logBytes);
  state.counters["log_bytes"] = static_cast<double>(f.logBytes);
  state.counters["text_bytes"] = static_cast<double>(f.rendered.size());
}
BENCHMARK(BM_ArchiveEventLog)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MinizipDeflate(benchmark::State& state) {
  ArchiveBed& f = bed();
  const std::string archive = f.folder + "/peer.zip";
  for (auto _ : state) {
    zipFile zip = zipOpen(archive.c_str(), APPEND_STATUS_CREATE);
    krv::zipOpenEntryNow(zip, "eventLog.txt");
    zipWriteInFileInZip(zip, f.rendered.data(), static_cast<unsigned>(f.rendered.size()));
    zipCloseFileInZip(zip);
    zipClose(zip, nullptr);
  }
  state.SetBytesProcessed(state.iterations() * f.logBytes);
}
BENCHMARK(BM_MinizipDeflate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
