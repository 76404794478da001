#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "extension/diag/diag_files.h"
#include "base/ip/route_buffer.h"
#include "util/dump/dump_printf.h"

namespace diag_concurrency_test {

// The app's save (files) and the log collector (archive entries) are not
// serialized against each other: both run the printers at once.
TEST(DiagConcurrencyTest, SaveRacesTheArchiveCollector) {
  char pattern[] = "/tmp/krv-diagrace-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  const std::string directory = root + "/DiagnosticFiles";
  std::atomic<int> printed{0};
  DiagnosticSources s;
  s.sessionConnected = [] { return true; };
  s.clientStarted = [] { return true; };
  s.directory = [directory]() -> std::optional<std::string> {
    std::filesystem::create_directories(directory);
    return directory;
  };
  s.copyLoadedPolicies = [](uint8_t*, uint64_t) -> uint64_t { return 0; };
  s.storedPolicy = [] { return std::nullopt; };
  s.routes = [] { return std::vector<OsRoute>{}; };
  s.interfaces = [](void (*sink)(void*, const char*, ...), void* context) { sink(context, "%s\r\n", "iface"); };
  s.connectionTable = [&](DumpTextWriter w, void* c) {
    printed.fetch_add(1);
    dumpWriteText(w, c, "tcp\r\n");
  };
  s.settings = [](DumpTextWriter w, void* c) { dumpWriteText(w, c, "settings\r\n"); };
  for (auto& printer : s.connectedPrinters) printer = [](DumpTextWriter w, void* c) { dumpPrintf(w, c, "%d\n", 1); };
  setDiagnosticSources(s);

  constexpr int kRounds = 20;
  std::thread collector([&] {
    for (int i = 0; i < kRounds; ++i) {
      const std::string path = root + "/support" + std::to_string(i) + ".zip";
      zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
      ASSERT_NE(zip, nullptr);
      zipClose(zip, "Korvalis Diagnostic Archive");
      EXPECT_EQ(diagAddDumpsToZip(path.c_str()), 0);
      unzFile check = unzOpen64(path.c_str());
      ASSERT_NE(check, nullptr);
      unz_global_info64 info{};
      unzGetGlobalInfo64(check, &info);
      EXPECT_EQ(info.number_entry, 12u);
      unzClose(check);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    std::vector<KRVDiagnosticFile> files = diagWriteDiagnosticFiles();
    EXPECT_EQ(files.size(), 12u);
    for (const KRVDiagnosticFile& f : files) {
      if (f.fileHandle >= 0) ::close(f.fileHandle);
    }
  }
  collector.join();
  EXPECT_EQ(printed.load(), 2 * kRounds);
  setDiagnosticSources({});
  std::filesystem::remove_all(root);
}

}  // namespace diag_concurrency_test
