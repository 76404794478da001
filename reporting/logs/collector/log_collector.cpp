// Lock rules: requestLock guards the stored request and the reply; the
// retry lock guards the retry list; the hooks have their own lock, taken
// only to copy them. No lock is held while a hook, the dispatcher or the
// file system runs, except the reply's send under requestLock (it only
// queues the message).
#include "reporting/logs/collector/log_collector.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "extension/diag/diag_files.h"
#include "extension/xpc/app_requests.h"
#include "extension/xpc/xpc_service.h"
#include "platform/dispatch/dispatch.h"
#include "platform/url/url.h"
#include "session/extension_state/vpn_extension_info.h"
#include "session/rpc/rpc_messages.h"
#include "reporting/logs/upload/extension_logs_dispatcher.h"
#include "eventlog/event_call.h"
#include "eventlog/event_catalogue.h"
#include "eventlog/event_service.h"
#include "services/extension/extension_services.h"
#include "util/trace/log_printf.h"
#include "util/log_archive/zip_log_lines.h"
#include "shared/settings/datapipe_settings.h"

namespace krv::reporting {
namespace {

constexpr uint32_t kCollectorCategory = 173;
constexpr char kUploadsFolder[] = "/uploads";
constexpr char kEventLogPrefix[] = "evt";

constexpr const char* kStatusNames[] = {
    "Undefined",        "GeneratingLog",     "SavingBasic",        "SavingLog",
    "ConnectionTestNotAvailable", "StartingConnectionTest", "PingingHost", "WfpEnum",
    "OpswatDiags",      "GatherSysInfo",     "AddingTimestamps",   "GeneratingZip",
    "Finished",         "ProcessExited",     "MoveFailed",         "ZipNameTooLong",
    "CreatedirFailed",  "NoPingHost",        "FileopenFailed",     "Cancelled",
    "AddingTimestampsFailed", "GeneratingZipFailed", "NoSourceDirectory", "UnknownFilesFound",
    "UnknownCommand",   "AppNotRunning",     "Uploading",          "UploadingWithPercentage",
    "UploadFailedRetryLater", "UploadFailedDeleting", "UploadSuccess"};
static_assert(std::size(kStatusNames) == 31);

struct CollectorState {
  std::atomic<bool> inProgress{false};
  std::mutex requestLock;
  std::vector<uint8_t> request;
  std::mutex archiveLock;
  std::string archivePath;
  std::mutex retryLock;
  std::vector<std::string> retrying;
  std::mutex hooksLock;
  LogCollectorHooks hooks;
  // The wait for the application's archive: whether one is on, which one
  // (a late timer of an earlier wait does nothing), and its bound.
  std::mutex waitLock;
  bool awaitingApplication = false;
  uint64_t waitGeneration = 0;
  std::unique_ptr<dispatch::Timer> waitTimer;
};

CollectorState& state() {
  static CollectorState& s = *new CollectorState;
  return s;
}

LogCollectorHooks hooks() {
  std::lock_guard<std::mutex> g(state().hooksLock);
  return state().hooks;
}

// Ends the wait for the application's archive (it came, or the request was
// answered); the bound is withdrawn unless `fromTimer` (it is running, and
// its handle stays until the next wait replaces it).
void endApplicationWait(bool fromTimer = false) {
  CollectorState& s = state();
  std::unique_ptr<dispatch::Timer> timer;
  {
    std::lock_guard<std::mutex> g(s.waitLock);
    if (!s.awaitingApplication) return;
    s.awaitingApplication = false;
    ++s.waitGeneration;
    if (!fromTimer) timer = std::move(s.waitTimer);
  }
  if (timer) timer->cancel();
}

// The application did not send its archive: the request is answered as
// failed and later requests are served again.
void giveUpOnApplication(std::optional<uint64_t> generation, const char* why) {
  CollectorState& s = state();
  {
    std::lock_guard<std::mutex> g(s.waitLock);
    if (!s.awaitingApplication || (generation && *generation != s.waitGeneration)) return;
  }
  endApplicationWait(generation.has_value());
  logPrintf(kCollectorCategory, kEvtLevelWarning, "The log request is answered as failed: %s", why);
  reportLogUploadResult(kLogStatusFailed, why, kLogDetailFailed);
}

// The application was asked for its archive: the request waits for it at
// most the bound.
void awaitApplicationArchive() {
  CollectorState& s = state();
  uint64_t generation;
  std::unique_ptr<dispatch::Timer> previous;
  {
    std::lock_guard<std::mutex> g(s.waitLock);
    s.awaitingApplication = true;
    generation = ++s.waitGeneration;
    previous = std::move(s.waitTimer);
  }
  if (previous) previous->cancel();
  logPrintf(kCollectorCategory, kEvtLevelDebug, "Waiting for the application's log archive, at most %llu ms",
            static_cast<unsigned long long>(logCollectorTimings().applicationArchiveWaitMs));
  dispatch::Dispatcher* d = dispatch::processDispatcher();
  if (!d) return;
  std::unique_ptr<dispatch::Timer> timer =
      d->createTimer(d->globalQueue(), logCollectorTimings().applicationArchiveWaitMs, 0, [generation] {
        giveUpOnApplication(generation, "the application did not send its logs in time");
      });
  std::lock_guard<std::mutex> g(s.waitLock);
  if (s.waitGeneration == generation) s.waitTimer = std::move(timer);
}

std::string logDirectory() {
  const LogCollectorHooks h = hooks();
  if (h.logDirectory) return h.logDirectory();
  return getLogDirectory().value_or("");
}

void removeRetrying(const std::string& path) {
  std::lock_guard<std::mutex> g(state().retryLock);
  auto& r = state().retrying;
  r.erase(std::remove(r.begin(), r.end(), path), r.end());
}

// Deletes the copy and ends the source's retry when the upload is over,
// whichever way: at the end of uploadLogFile when no upload started, else
// after the upload's completion.
struct UploadCleanup {
  std::string copyPath;
  std::string sourcePath;
  bool done = false;
  void finish() {
    if (done) return;
    done = true;
    if (!copyPath.empty()) LogCollector::deleteFile(copyPath);
    removeRetrying(sourcePath);
  }
  ~UploadCleanup() { finish(); }
};

bool makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    logPrintf(kCollectorCategory, kEvtLevelDebug, "Creating uploads directory under: %s", path.c_str());
    return true;
  }
  if (errno != EEXIST) {
    logPrintf(kCollectorCategory, kEvtLevelError, "create_directory exception: %s", std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  logPrintf(kCollectorCategory, kEvtLevelDebug, "Uploads directory already exists under: %s", path.c_str());
  return true;
}

void onUploadComplete(int64_t result, const std::string& address, const std::string& sourcePath,
                      const std::shared_ptr<UploadCleanup>& cleanup) {
  Status mapped = kLogDetailFailed;
  bool deleteArchive = false;
  if (result >= 200 && result <= 204) {
    mapped = kStatusSuccess;
    deleteArchive = true;
  } else if (result >= 400 && result <= 499) {
    mapped = kLogStatusClientError;
    deleteArchive = true;
  } else if (result >= 500) {
    mapped = kLogStatusFailed;
  } else if (result == -1 || result == -2) {
    logPrintf(kCollectorCategory, kEvtLevelDebug, "uploadLogFile failure callback returned %d.",
              static_cast<int>(result));
  }
  // The copy goes first; the application deletes its own archive only after
  // a success or a refusal (a server error or a transport failure keeps it
  // for a later retry).
  LogCollector::deleteFile(cleanup->copyPath);
  if (deleteArchive) {
    const LogCollectorHooks h = hooks();
    if (h.deleteApplicationArchive) {
      h.deleteApplicationArchive(sourcePath);
    } else if (xpcServiceListener().getRemoteClient()) {
      xpcClientDeleteZipLogFile(sourcePath);
    }
  }
  reportLogUploadResult(kStatusSuccess, address, mapped);
  cleanup->finish();
}

// The extension's own upload: one dispatcher per archive, kept alive by its
// queued work until its completion has run.
bool dispatchLogUpload(const std::string& address, const std::string& sourcePath, const std::string& copyPath,
                       uint64_t size, LogUploadCompletion completion) {
  std::shared_ptr<ExtensionLogsDispatcher> dispatcher = ExtensionLogsDispatcher::init();
  if (!dispatcher) return false;
  dispatcher->uploadLogFile(address, sourcePath, copyPath, size, std::move(completion));
  return true;
}

struct SnapshotContext {
  std::string archivePath;
};

void onEventLogSnapshot(Status status, const char* const* paths, uint32_t count, void* context) {
  std::unique_ptr<SnapshotContext> c(static_cast<SnapshotContext*>(context));
  const std::string archive = c ? c->archivePath : std::string();
  if (!failed(status)) {
    LogCollector::zipEventLogs(archive, paths, count);
    evtReleaseSnapshot();  // only the snapshot this request took
  }
  LogCollector::uploadLogFile(status, archive, archive);
}

}  // namespace

const char* logCollectionStatusName(uint32_t value) {
  return value < std::size(kStatusNames) ? kStatusNames[value] : "";
}

void setLogCollectorHooks(LogCollectorHooks h) {
  std::lock_guard<std::mutex> g(state().hooksLock);
  state().hooks = std::move(h);
}

LogCollectorTimings& logCollectorTimings() {
  static LogCollectorTimings timings;
  return timings;
}

void applicationConnectionEnded() {
  giveUpOnApplication(std::nullopt, "the application ended before it sent its logs");
}

void setLogUploadInProgress(bool inProgress) {
  CollectorState& s = state();
  s.inProgress.store(inProgress);
  if (!inProgress) {
    endApplicationWait();
    std::lock_guard<std::mutex> g(s.requestLock);
    s.request.clear();
  }
}

bool isLogUploadInProgress() { return state().inProgress.load(); }

bool storeLogUploadRequest(const uint8_t* bytes, size_t length) {
  if (length > kLogUploadRequestMaxBytes || (!bytes && length != 0)) return false;
  CollectorState& s = state();
  std::lock_guard<std::mutex> g(s.requestLock);
  s.request.assign(bytes, bytes + length);
  return true;
}

void reportLogUploadResult(Status status, const std::string& message, Status detail) {
  endApplicationWait();
  LogCollectionStatus value;
  const char* text = message.c_str();
  if (status != kStatusSuccess && status != kLogStatusClientError) {
    value = LogCollectionStatus::GeneratingZipFailed;
  } else if (detail == kLogDetailNoAddress) {
    value = LogCollectionStatus::Finished;
  } else if (detail != kStatusSuccess) {
    value = LogCollectionStatus::UploadFailedRetryLater;
    text = "";
  } else {
    value = LogCollectionStatus::UploadSuccess;
  }
  CollectorState& s = state();
  std::lock_guard<std::mutex> g(s.requestLock);
  if (!s.inProgress.load() || s.request.empty()) return;
  const LogCollectorHooks h = hooks();
  const auto length = static_cast<uint32_t>(s.request.size());
  const auto code = static_cast<uint32_t>(status);
  if (h.sendLogUploadStatus) {
    h.sendLogUploadStatus(s.request.data(), length, code, static_cast<uint32_t>(value), text);
  } else {
    rpcSendLogUploadStatus(s.request.data(), length, code, static_cast<uint32_t>(value), text);
  }
  s.request.clear();
  s.inProgress.store(false);
}

void installLogCollector() {
  LogUploadRequestHooks request;
  request.isLogUploadInProgress = [] { return isLogUploadInProgress(); };
  request.storeLogUploadRequest = [](const uint8_t* bytes, uint32_t length) {
    return storeLogUploadRequest(bytes, length);
  };
  request.setLogUploadInProgress = [](bool inProgress) { setLogUploadInProgress(inProgress); };
  request.requestApplicationLogs = [] {
    const LogCollectorHooks h = hooks();
    bool asked;
    if (h.requestApplicationLogs) {
      asked = h.requestApplicationLogs();
    } else {
      asked = xpcServiceListener().getRemoteClient() != nullptr;
      if (asked) xpcClientServerRequestSaveApplogs();
    }
    if (asked) awaitApplicationArchive();
    return asked;
  };
  request.createDiagnosticArchive = [] { LogCollector::createDiagnosticArchive(); };
  setLogUploadRequestHooks(std::move(request));

  XpcLogUploadHandlers methods;
  methods.initZiplogUploadRequest = [](int64_t status, int fileDescriptor, const std::string& path) {
    const std::string copy = LogCollector::copyLogFile(fileDescriptor, path);
    if (fileDescriptor >= 0) ::close(fileDescriptor);
    if (!copy.empty()) LogCollector::uploadLogFile(static_cast<Status>(status), path, copy);
  };
  methods.retryFailedUpload = [](int fileDescriptor, const std::string& path) {
    LogCollector::uploadPrevFailedLogs(fileDescriptor, path);
  };
  methods.applicationGone = [] { applicationConnectionEnded(); };
  setXpcLogUploadHandlers(std::move(methods));
}

void removeLogCollector() {
  setXpcLogUploadHandlers({});
  setLogUploadRequestHooks({});
}

std::string LogCollector::uploadsDirectory() {
  const std::string directory = logDirectory();
  return directory.empty() ? std::string() : directory + kUploadsFolder;
}

bool LogCollector::isAcceptableArchiveName(const std::string& name) {
  if (name.size() <= 4 || name.size() > 255 || name.front() == '.') return false;
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return false;
  if (name.compare(name.size() - 4, 4, ".zip") != 0) return false;
  return name.rfind(kEventLogPrefix, 0) != 0;
}

void LogCollector::createDiagnosticArchive() {
  if (!isLogUploadInProgress()) return;
  const std::string directory = logDirectory();
  const std::string uploads = uploadsDirectory();
  if (uploads.empty() || !makeFolder(uploads)) {
    logPrintf(kCollectorCategory, kEvtLevelError, "Failed to create/acquire uploads directory:[%s].",
              directory.c_str());
    reportLogUploadResult(kLogStatusFailed, uploads, kLogDetailFailed);
    return;
  }
  const std::string path = uploads + "/" + archiveFileName();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  zipFile zip = nullptr;
  if (fd >= 0) {
    ::close(fd);
    zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
  }
  if (!zip) {
    logPrintf(kCollectorCategory, kEvtLevelError, "Failed to create zip file %s", path.c_str());
    if (fd >= 0) deleteFile(path);
    reportLogUploadResult(kLogStatusFailed, path, kLogDetailFailed);
    return;
  }
  zipClose(zip, kLogArchiveComment);
  {
    std::lock_guard<std::mutex> g(state().archiveLock);
    state().archivePath = path;
  }
  diagAddDumpsToZip(path.c_str());
  auto* context = new SnapshotContext{path};
  const Status status = evtCaptureSnapshot(directory.c_str(), onEventLogSnapshot, context);
  if (failed(status)) {
    // Not taken: the archive goes out without the event log.
    logPrintf(kCollectorCategory, kEvtLevelError, "The request to process the event log failed");
    onEventLogSnapshot(status, nullptr, 0, context);
  }
}

int LogCollector::zipEventLogs(const std::string& archivePath, const char* const* paths, uint32_t count) {
  zipFile zip = zipOpen(archivePath.c_str(), APPEND_STATUS_ADDINZIP);
  if (!zip) return ZIP_ERRNO;
  if (zipOpenEntryNow(zip, kEventLogEntryName) != ZIP_OK) return zipClose(zip, kLogArchiveComment);
  ZipLogLineContext lines{zip, 0};
  for (uint32_t i = count; i > 0 && paths; --i) {
    const char* file = paths[i - 1];
    if (!file) continue;
    if (FILE* f = std::fopen(file, "rbe")) {
      evtConvertLogFile(f, zipWriteNumberedLine, &lines);
      std::fclose(f);
    }
  }
  evtUnloadCatalogue();
  zipCloseFileInZip(zip);
  return zipClose(zip, kLogArchiveComment);
}

std::string LogCollector::copyLogFile(int fileDescriptor, const std::string& path) {
  endApplicationWait();  // the application's archive came
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string uploads = uploadsDirectory();
  std::string destination;
  bool ok = fileDescriptor >= 0 && isAcceptableArchiveName(name) && !uploads.empty() && makeFolder(uploads);
  if (!ok) {
    logPrintf(kCollectorCategory, kEvtLevelError, "Failed to access the log file: %s", "not an archive we take");
  }
  int out = -1;
  if (ok) {
    destination = uploads + "/" + name;
    out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      logPrintf(kCollectorCategory, kEvtLevelError, "Failed to copy to (%s) log file: %s", destination.c_str(),
                std::strerror(errno));
      ok = false;
    }
  }
  if (ok) {
    char buffer[64 * 1024];
    ::lseek(fileDescriptor, 0, SEEK_SET);  // a handle the application reused starts over; a pipe just reads on
    for (;;) {
      const ssize_t n = ::read(fileDescriptor, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        logPrintf(kCollectorCategory, kEvtLevelError, "Failed to access the log file: %s", std::strerror(errno));
        ok = false;
        break;
      }
      for (ssize_t done = 0; ok && done < n;) {
        const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          logPrintf(kCollectorCategory, kEvtLevelError, "Failed to copy to (%s) log file: %s", destination.c_str(),
                    std::strerror(errno));
          ok = false;
        } else {
          done += w;
        }
      }
      if (!ok) break;
    }
    if (ok && ::fsync(out) != 0) ok = false;
    ::close(out);
    if (!ok) deleteFile(destination);
  }
  if (!ok) {
    reportLogUploadResult(kLogStatusFailed, path, kLogDetailFailed);
    return "";
  }
  return destination;
}

void LogCollector::uploadLogFile(Status status, const std::string& sourcePath, const std::string& copyPath) {
  auto cleanup = std::make_shared<UploadCleanup>();
  cleanup->copyPath = copyPath;
  cleanup->sourcePath = sourcePath;
  const LogCollectorHooks h = hooks();
  const decltype(h.uploadLogFile) upload = h.uploadLogFile ? h.uploadLogFile : dispatchLogUpload;
  const std::string address = KRVDatapipeSettings::getZipLogURL().value_or("");
  if (address.empty()) {
    reportLogUploadResult(status, sourcePath, kLogDetailNoAddress);
    return;
  }
  const int64_t size = copyPath.empty() ? -1 : getFileSizeFromPath(copyPath);
  if (size < 0) {
    logPrintf(kCollectorCategory, kEvtLevelError, "Failed to get the log file size.");
    reportLogUploadResult(kLogStatusFailed, sourcePath, kLogDetailFailed);
    return;
  }
  if (KRVDatapipeSettings::forceReportThroughTunnel()) {
    if (const auto url = platform::Url::parse(address); url && url->host()) {
      VpnExtensionInfo::setZipLogsPolicy(url->host()->c_str());
    }
  }
  const bool started = upload(address, sourcePath, copyPath, static_cast<uint64_t>(size),
                              [cleanup](int64_t result, const std::string& destination, const std::string& source,
                                        const std::string&) { onUploadComplete(result, destination, source, cleanup); });
  if (!started) reportLogUploadResult(kLogStatusFailed, sourcePath, kLogDetailFailed);
}

void LogCollector::uploadPrevFailedLogs(int fileDescriptor, const std::string& path) {
  if (isLogUploadInProgress()) {
    logPrintf(kCollectorCategory, kEvtLevelDebug,
              "LogCollector::uploadPrevFailedLogs: waited for the next iteration. New upload request is in progress.");
    if (fileDescriptor >= 0) ::close(fileDescriptor);
    return;
  }
  {
    std::lock_guard<std::mutex> g(state().retryLock);
    auto& r = state().retrying;
    if (std::find(r.begin(), r.end(), path) != r.end()) {
      if (fileDescriptor >= 0) ::close(fileDescriptor);
      return;
    }
    r.push_back(path);
  }
  const std::string copy = copyLogFile(fileDescriptor, path);
  if (fileDescriptor >= 0) ::close(fileDescriptor);
  if (copy.empty()) {
    removeRetrying(path);
    return;
  }
  uploadLogFile(kStatusSuccess, path, copy);
}

std::vector<std::string> LogCollector::retryingUploads() {
  std::lock_guard<std::mutex> g(state().retryLock);
  return state().retrying;
}

int64_t LogCollector::getFileSizeFromPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    logPrintf(kCollectorCategory, kEvtLevelError, "getFileSizeFromPath: Failed to access the log file properties: %s",
              std::strerror(errno));
    return -1;
  }
  return static_cast<int64_t>(st.st_size);
}

std::string LogCollector::archiveFileName() {
  const time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%s%04d%02d%02d%02d%02d%02d.zip", kLogArchivePrefix, local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

void LogCollector::deleteFile(const std::string& path) {
  if (!path.empty()) (void)::unlink(path.c_str());
}

}  // namespace krv::reporting
