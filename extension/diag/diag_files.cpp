#include "extension/diag/diag_files.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "extension/dump/engine/object_dump.h"
#include "extension/dump/engine/stat_printers.h"
#include "extension/dump/rulesets/ruleset_dump.h"
#include "util/dump/tcp_connections.h"
#include "net/os_routes/os_routes.h"
#include "services/extension/extension_services.h"
#include "util/trace/log_printf.h"
#include "net/roam/roam_queries.h"
#include "policy/dumps/proxy_dumps.h"
#include "services/policy/policy_services.h"
#include "services/conductor/conductor_services.h"
#include "services/session/session_services.h"
#include "session/state/connection_state.h"
#include "proxy/statistics/proxy_statistics.h"
#include "util/log_archive/zip_log_lines.h"
#include "eventlog/event_record.h"
#include "shared/shared_user_defaults.h"
#include "config/config_store.h"

namespace {

constexpr Status kDiagStatusFail = 0x80000000;
constexpr Status kDiagStatusNoMemory = 0x80000001;
constexpr char kArchiveComment[] = "Korvalis Diagnostic Archive";
constexpr char kInterfacesUnavailable[] = "ROAM_IFACE table unavailable when Strandway is not running";
constexpr size_t kRouteLineSize = 1000;
constexpr size_t kZipLineSize = 1024;
constexpr size_t kLongLineSize = 2047;

std::mutex& sourcesLock() {
  static std::mutex lock;
  return lock;
}
DiagnosticSources& installedSources() {
  static DiagnosticSources sources;
  return sources;
}

void vpnStatisticsLine(void* context, const char* line) {
  auto* target = static_cast<std::pair<DumpTextWriter, void*>*>(context);
  dumpWriteText(target->first, target->second, line);
}

// The installed sources with the real producers filled in.
DiagnosticSources currentSources() {
  DiagnosticSources s;
  {
    std::lock_guard<std::mutex> g(sourcesLock());
    s = installedSources();
  }
  if (!s.sessionConnected) {
    s.sessionConnected = [] {
      const uint32_t state = sessionGetConnectionState(clientCurrentDevice());
      return state == kConnectionStateConnected || state == kConnectionStateUnreachable;
    };
  }
  if (!s.clientStarted) s.clientStarted = [] { return isClientStarted(); };
  if (!s.directory) s.directory = [] { return krv::getDiagnosticFilesDirectory(); };
  if (!s.copyLoadedPolicies) s.copyLoadedPolicies = [](uint8_t* b, uint64_t n) { return policyCopyLoadedPolicies(b, n); };
  if (!s.storedPolicy) {
    s.storedPolicy = []() -> std::optional<std::vector<uint8_t>> {
      return krv::configCopyBinary("LastPolicyLoaded", "PolicyData", krv::ConfigScope::ProfileState);
    };
  }
  if (!s.routes) {
    s.routes = [] {
      OsRouteSet set;
      readOsRouteTable(set);
      std::vector<OsRoute> routes;
      for (const auto& r : set) routes.push_back(*r);
      return routes;
    };
  }
  if (!s.interfaces) s.interfaces = [](RoamDumpSink sink, void* context) { roamDumpInterfaces(sink, context); };
  if (!s.connectionTable) s.connectionTable = dumpTcpConnectionTable;
  if (!s.settings) {
    s.settings = [](DumpTextWriter w, void* c) {
      dumpSettingValues(w, c, "RpcSettings", nullptr, "RPC_Setting");
      dumpSettingValues(w, c, "RpcUserSettings", "RpcSettings", "RPC_User_Setting_Override");
    };
  }
  const std::function<void(DumpTextWriter, void*)> real[7] = {
      statPrintIpFragmentTableStatistics,
      statPrintQzPacketBridgeStatistics,
      statPrintSilSockStatistics,
      [](DumpTextWriter w, void* c) {
        std::pair<DumpTextWriter, void*> target{w, c};
        vpn::proxy::dumpVpnStatistics(vpnStatisticsLine, &target);
      },
      dumpFlowTable,
      dumpProcessTable,
      [](DumpTextWriter w, void* c) { (void)dumpObjectTable(w, c); },
  };
  for (int i = 0; i < 7; ++i) {
    if (!s.connectedPrinters[i]) s.connectedPrinters[i] = real[i];
  }
  return s;
}

void traceFailure(const std::string& name) {
  krv::logPrintf(krv::kExtensionTraceCategory, kEvtLevelError, "Could not create diagnostic information for %s",
                 name.c_str());
}

// --- files ------------------------------------------------------------------------------------

// Created or truncated, owner read and write only; null on failure.
FILE* openDumpFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  (void)::fchmod(fd, 0600);
  FILE* file = ::fdopen(fd, "w");
  if (file == nullptr) ::close(fd);
  return file;
}

// Lines of up to 2046 characters; an empty or longer one writes nothing.
void fileVPrintf(void* file, const char* format, va_list arguments) {
  if (file == nullptr || format == nullptr) return;
  char text[kLongLineSize];
  const int n = std::vsnprintf(text, sizeof text, format, arguments);
  if (n <= 0 || static_cast<size_t>(n) >= kLongLineSize) return;
  std::fputs(text, static_cast<FILE*>(file));
}

// The roaming table's line sink over a file.
void fileSink(void* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
void fileSink(void* context, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  fileVPrintf(context, format, arguments);
  va_end(arguments);
}

std::vector<uint8_t> loadedPolicies(const DiagnosticSources& s, bool* allocated) {
  *allocated = true;
  const uint64_t size = s.copyLoadedPolicies(nullptr, 0);
  if (size == 0) return {};
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(size);
  } catch (const std::bad_alloc&) {
    *allocated = false;
    return {};
  }
  const uint64_t copied = s.copyLoadedPolicies(buffer.data(), size);
  buffer.resize(std::min(copied, size));
  return buffer;
}

using FileWriter = Status (*)(const DiagnosticSources& s, const std::string& path);

Status writeConnectionTable(const DiagnosticSources& s, const std::string& path) {
  FILE* f = openDumpFile(path);
  if (f == nullptr) return kDiagStatusFail;
  s.connectionTable(fileWriteText, f);
  std::fclose(f);
  return 0;
}

Status writePolicy(const DiagnosticSources& s, const std::string& path) {
  FILE* f = openDumpFile(path);
  if (f == nullptr) return kDiagStatusFail;
  Status status = 0;
  if (s.sessionConnected()) {
    bool allocated = true;
    const std::vector<uint8_t> images = loadedPolicies(s, &allocated);
    if (!images.empty()) (void)dumpRulesets(fileWriteText, f, images.data(), images.size());
  } else if (const std::optional<std::vector<uint8_t>> stored = s.storedPolicy(); stored && !stored->empty()) {
    // The stored document's text (up to a NUL it may hold).
    const std::string text(reinterpret_cast<const char*>(stored->data()),
                           strnlen(reinterpret_cast<const char*>(stored->data()), stored->size()));
    std::fputs(text.c_str(), f);
  }
  std::fclose(f);
  return status;
}

Status writeRoutes(const DiagnosticSources& s, const std::string& path) {
  FILE* f = openDumpFile(path);
  if (f == nullptr) return 0;
  for (const OsRoute& route : s.routes()) {
    char line[kRouteLineSize];
    uint32_t size = sizeof line;
    if (succeeded(formatOsRoute(route, line, &size, true))) std::fputs(line, f);
  }
  std::fclose(f);
  return 0;
}

Status writeInterfaces(const DiagnosticSources& s, const std::string& path) {
  FILE* f = openDumpFile(path);
  if (f == nullptr) return kDiagStatusFail;
  if (s.clientStarted()) s.interfaces(fileSink, f);
  else std::fputs(kInterfacesUnavailable, f);
  std::fclose(f);
  return 0;
}

Status writeSettings(const DiagnosticSources& s, const std::string& path) {
  FILE* f = openDumpFile(path);
  if (f == nullptr) return kDiagStatusFail;
  s.settings(fileWriteText, f);
  std::fclose(f);
  return 0;
}

Status writeConnected(const DiagnosticSources& s, const std::string& path, int row) {
  if (!s.sessionConnected()) return kDiagStatusNotConnected;
  FILE* f = openDumpFile(path);
  if (f == nullptr) return kDiagStatusNotConnected;
  s.connectedPrinters[row](fileWriteText, f);
  std::fclose(f);
  return 0;
}

template <int Row>
Status writeConnectedRow(const DiagnosticSources& s, const std::string& path) {
  return writeConnected(s, path, Row);
}

struct DiagnosticFileRow {
  const char* name;
  FileWriter writer;
};
constexpr DiagnosticFileRow kDiagnosticFileTable[] = {
    {"connectionTable.txt", writeConnectionTable},
    {"policy.txt", writePolicy},
    {"routeTable.txt", writeRoutes},
    {"interfaces.txt", writeInterfaces},
    {"rpcSettings.txt", writeSettings},
    {"ipFragmentTableStats.txt", writeConnectedRow<0>},
    {"qzPacketBridgeStats.txt", writeConnectedRow<1>},
    {"silSockStats.txt", writeConnectedRow<2>},
    {"vpnStatistics.txt", writeConnectedRow<3>},
    {"flowTable.txt", writeConnectedRow<4>},
    {"processTable.txt", writeConnectedRow<5>},
    {"zanStats.txt", writeConnectedRow<6>},
};

// --- zip entries ------------------------------------------------------------------------------

int zipWrite(void* archive, const void* bytes, size_t length) {
  if (length == 0) return ZIP_OK;
  return zipWriteInFileInZip(static_cast<zipFile>(archive), bytes, static_cast<unsigned>(length));
}

uint32_t zipVPrintf(void* archive, const char* format, va_list arguments) {
  char text[kZipLineSize];
  const int n = std::vsnprintf(text, sizeof text, format, arguments);
  if (n <= 0) return 0xFFFFFFFFu;
  size_t length = static_cast<size_t>(n);
  if (length >= kZipLineSize) {
    text[kZipLineSize - 2] = '\r';
    text[kZipLineSize - 1] = '\n';
    length = kZipLineSize;
  }
  if (zipWrite(archive, text, length) != ZIP_OK) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(length);
}

uint32_t zipVPrintfLong(void* archive, const char* format, va_list arguments) {
  char text[kLongLineSize];
  const int n = std::vsnprintf(text, sizeof text, format, arguments);
  if (n <= 0 || static_cast<size_t>(n) >= kLongLineSize) return 0xFFFFFFFFu;
  return zipPrintf(archive, "%s", text);
}

// The roaming table's line sink over an open entry.
void zipSink(void* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
void zipSink(void* context, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  (void)zipVPrintfLong(context, format, arguments);
  va_end(arguments);
}

void zipCloseEntry(void* archive) { (void)zipCloseFileInZip(static_cast<zipFile>(archive)); }

using ZipEntryWriter = Status (*)(const DiagnosticSources& s, void* archive, const char* name);

Status zipConnectionTable(const DiagnosticSources& s, void* archive, const char* name) {
  const Status open = zipOpenDumpEntry(archive, name);
  if (failed(open)) return open;
  s.connectionTable(zipWriteText, archive);
  zipCloseEntry(archive);
  return 0;
}

Status zipPolicy(const DiagnosticSources& s, void* archive, const char* name) {
  if (failed(zipOpenDumpEntry(archive, name))) return kDiagStatusFail;
  if (s.sessionConnected()) {
    bool allocated = true;
    const std::vector<uint8_t> images = loadedPolicies(s, &allocated);
    if (!images.empty()) (void)dumpRulesets(zipWriteText, archive, images.data(), images.size());
  } else if (const std::optional<std::vector<uint8_t>> stored = s.storedPolicy(); stored && !stored->empty()) {
    (void)zipWrite(archive, stored->data(), stored->size());
  }
  zipCloseEntry(archive);
  return 0;
}

Status zipRoutes(const DiagnosticSources& s, void* archive, const char* name) {
  const std::vector<OsRoute> routes = s.routes();
  if (failed(zipOpenDumpEntry(archive, name))) return 0;
  for (const OsRoute& route : routes) {
    char line[kRouteLineSize];
    uint32_t size = sizeof line;
    if (succeeded(formatOsRoute(route, line, &size, true))) (void)zipWrite(archive, line, size);
  }
  zipCloseEntry(archive);
  return 0;
}

Status zipInterfaces(const DiagnosticSources& s, void* archive, const char* name) {
  if (failed(zipOpenDumpEntry(archive, name))) return 0;
  if (s.clientStarted()) s.interfaces(zipSink, archive);
  else (void)zipPrintf(archive, "%s", kInterfacesUnavailable);
  zipCloseEntry(archive);
  return 0;
}

Status zipSettings(const DiagnosticSources& s, void* archive, const char* name) {
  const Status open = zipOpenDumpEntry(archive, name);
  if (failed(open)) return open;
  s.settings(zipWriteText, archive);
  zipCloseEntry(archive);
  return 0;
}

template <int Row>
Status zipConnectedRow(const DiagnosticSources& s, void* archive, const char* name) {
  if (!s.sessionConnected()) return 0;
  if (failed(zipOpenDumpEntry(archive, name))) return kDiagStatusFail;
  s.connectedPrinters[Row](zipWriteText, archive);
  zipCloseEntry(archive);
  return 0;
}

struct DiagnosticZipEntryRow {
  const char* name;
  ZipEntryWriter writer;
};
constexpr DiagnosticZipEntryRow kDiagnosticZipEntryTable[] = {
    {"connectionTable.txt", zipConnectionTable},
    {"policy.txt", zipPolicy},
    {"routeTable.txt", zipRoutes},
    {"interfaces.txt", zipInterfaces},
    {"rpcSettings.txt", zipSettings},
    {"ipFragmentTableStats.txt", zipConnectedRow<0>},
    {"qzPacketBridgeStats.txt", zipConnectedRow<1>},
    {"silSockStats.txt", zipConnectedRow<2>},
    {"vpnStatistics.txt", zipConnectedRow<3>},
    {"flowTable.txt", zipConnectedRow<4>},
    {"processTable.txt", zipConnectedRow<5>},
    {"zanStats.txt", zipConnectedRow<6>},
};

}  // namespace

const std::vector<std::string>& diagDiagnosticFileNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const DiagnosticFileRow& row : kDiagnosticFileTable) out.emplace_back(row.name);
    return out;
  }();
  return names;
}

void setDiagnosticSources(DiagnosticSources sources) {
  std::lock_guard<std::mutex> g(sourcesLock());
  installedSources() = std::move(sources);
}

bool fileWriteText(const char* text, void* file) {
  if (text == nullptr || file == nullptr) return false;
  std::fputs(text, static_cast<FILE*>(file));
  return true;
}

void filePrintf(void* file, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  fileVPrintf(file, format, arguments);
  va_end(arguments);
}

std::vector<KRVDiagnosticFile> diagWriteDiagnosticFiles() {
  std::vector<KRVDiagnosticFile> files;
  const DiagnosticSources s = currentSources();
  const std::optional<std::string> directory = s.directory();
  if (!directory) return files;
  for (const DiagnosticFileRow& row : kDiagnosticFileTable) {
    const std::string path = *directory + "/" + row.name;
    const Status status = row.writer(s, path);
    if (failed(status)) {
      traceFailure(row.name);
      (void)::unlink(path.c_str());  // no stale state of an earlier run
      continue;
    }
    files.push_back({row.name, ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)});
  }
  return files;
}

void diagOnEventLogSnapshot(Status status, const char* const* paths, uint32_t count, void* context) {
  std::unique_ptr<DiagSnapshotContext> request(static_cast<DiagSnapshotContext*>(context));
  if (!request || !request->reply) return;
  if (!failed(status)) {
    for (uint32_t i = 0; paths != nullptr && i < count; ++i) {
      const int fd = ::open(paths[i], O_RDONLY | O_CLOEXEC);
      if (fd >= 0) request->files.eventLogCache.push_back(fd);
    }
  }
  request->reply(request->files);
}

Status zipOpenDumpEntry(void* archive, const char* name) {
  if (archive == nullptr || name == nullptr) return kDiagStatusFail;
  return krv::zipOpenEntryNow(archive, name) == ZIP_OK ? 0 : kDiagStatusFail;
}

bool zipWriteText(const char* text, void* archive) {
  if (text == nullptr || archive == nullptr) return false;
  (void)zipWrite(archive, text, std::strlen(text));
  return true;
}

uint32_t zipPrintf(void* archive, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const uint32_t written = zipVPrintf(archive, format, arguments);
  va_end(arguments);
  return written;
}

uint32_t zipPrintfLong(void* archive, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const uint32_t written = zipVPrintfLong(archive, format, arguments);
  va_end(arguments);
  return written;
}

Status diagAddDumpsToZip(const char* archivePath) {
  if (archivePath == nullptr) return 0;
  zipFile archive = zipOpen64(archivePath, APPEND_STATUS_ADDINZIP);
  if (archive == nullptr) return 0;
  const DiagnosticSources s = currentSources();
  for (const DiagnosticZipEntryRow& row : kDiagnosticZipEntryTable) {
    if (failed(row.writer(s, archive, row.name))) traceFailure(row.name);
  }
  return static_cast<Status>(zipClose(archive, kArchiveComment));
}

void diagRemoveDiagnosticFiles() {
  (void)krv::getLogDirectory();
  const DiagnosticSources s = currentSources();
  const std::optional<std::string> directory = s.directory();
  if (!directory) return;
  std::error_code error;
  if (!std::filesystem::exists(*directory, error)) return;
  std::filesystem::remove_all(*directory, error);
  if (error) {
    krv::logPrintf(krv::kExtensionTraceCategory, kEvtLevelError, "Could not remove sample archive dir at %s, %s",
                   directory->c_str(), error.message().c_str());
  }
}
