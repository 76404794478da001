// The log collector: the extension's side of the server's request for logs
// (RPC message 92). It keeps the request, has the archive built (by the
// application when it is connected, else here: the diagnostic dumps and the
// event log as "eventLog.txt" in "Strandway_linux_<14 digits>.zip" under
// "<log dir>/uploads"), copies an archive the application hands over into
// that folder, uploads it to the reporting server's log address, answers the
// request with a LogCollectionStatus (message 93), and retries uploads that
// failed before when the application asks.
//
// Every path of a server request answers it exactly once and then leaves the
// in-progress state; a request the application was asked to serve is
// answered as failed (GeneratingZipFailed) when the application's connection
// ends, or its bound (LogCollectorTimings) runs out, before its archive
// came, so a crashed or quit application never holds off later requests;
// a copy made for an upload is deleted, and its source leaves the retry
// list, on every way out. An application's archive is read
// only through the handle it passes; its name must be a plain component
// ending in ".zip" that names no event-log file, and the copy is created
// anew (O_EXCL) in the uploads folder (0700, files 0600).
//
// Plain functions over process-wide state: the session core calls the
// request operations on the engine thread, the XPC methods the copy, upload
// and retry on the XPC queues, the event log its snapshot callback on the
// logging thread, and the dispatcher the upload's completion on its queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/status.h"
#include "util/log_archive/log_archive_name.h"

namespace krv::reporting {

enum class LogCollectionStatus : uint32_t {
  Undefined = 0,
  GeneratingLog = 1,
  SavingBasic = 2,
  SavingLog = 3,
  ConnectionTestNotAvailable = 4,
  StartingConnectionTest = 5,
  PingingHost = 6,
  WfpEnum = 7,
  OpswatDiags = 8,
  GatherSysInfo = 9,
  AddingTimestamps = 10,
  GeneratingZip = 11,
  Finished = 12,
  ProcessExited = 13,
  MoveFailed = 14,
  ZipNameTooLong = 15,
  CreatedirFailed = 16,
  NoPingHost = 17,
  FileopenFailed = 18,
  Cancelled = 19,
  AddingTimestampsFailed = 20,
  GeneratingZipFailed = 21,
  NoSourceDirectory = 22,
  UnknownFilesFound = 23,
  UnknownCommand = 24,
  AppNotRunning = 25,
  Uploading = 26,
  UploadingWithPercentage = 27,
  UploadFailedRetryLater = 28,
  UploadFailedDeleting = 29,
  UploadSuccess = 30,
};
// The value's name ("UploadSuccess"); "" past the table.
const char* logCollectionStatusName(uint32_t value);

// Statuses of the collector's steps as the reply maps them.
constexpr Status kLogStatusClientError = makeStatus(0x80000015);  // the server refused the archive (4xx)
constexpr Status kLogStatusFailed = makeStatus(0x80000016);       // a local step or the server failed
constexpr Status kLogDetailNoAddress = makeStatus(0x80000005);    // no log address configured
constexpr Status kLogDetailFailed = makeStatus(0x80000000);

inline constexpr size_t kLogUploadRequestMaxBytes = 64 * 1024;
inline constexpr char kEventLogEntryName[] = "eventLog.txt";

// What the collector reaches beyond its own folder. An empty member takes
// the extension's own: the upload through the log dispatcher, the reply as
// RPC message 93, and the application's deletion of its archive over XPC.
using LogUploadCompletion = std::function<void(int64_t result, const std::string& address,
                                               const std::string& sourcePath, const std::string& copyPath)>;
struct LogCollectorHooks {
  // Starts one upload; false when no dispatcher could be made. The
  // completion runs once, on the dispatcher's queue.
  std::function<bool(const std::string& address, const std::string& sourcePath, const std::string& copyPath,
                     uint64_t size, LogUploadCompletion completion)>
      uploadLogFile;
  std::function<Status(const uint8_t* request, uint32_t length, uint32_t status, uint32_t value,
                       const char* message)>
      sendLogUploadStatus;
  // True when an application was connected and asked.
  std::function<bool(const std::string& sourcePath)> deleteApplicationArchive;
  // The log directory (the extension services' getLogDirectory when empty).
  std::function<std::string()> logDirectory;
  // Asks the connected application to save its logs: false when none is
  // connected (the XPC client's serverRequestSaveApplogs when empty).
  std::function<bool()> requestApplicationLogs;
};
void setLogCollectorHooks(LogCollectorHooks hooks);

// How long a request waits for the application's archive once the
// application was asked (tests shorten it; set while no request waits).
struct LogCollectorTimings {
  uint64_t applicationArchiveWaitMs = 600000;
};
LogCollectorTimings& logCollectorTimings();

// The application's connection ended: a request that waits for its archive
// is answered as failed at once (the XPC service calls it).
void applicationConnectionEnded();

// Connects the collector to the session core's message-92 handler and to
// the XPC log methods (installLogCollector), and back (removeLogCollector).
// The application's wait runs on the process dispatcher's global queue.
void installLogCollector();
void removeLogCollector();

// --- the server's request (the session core) ---
void setLogUploadInProgress(bool inProgress);
bool isLogUploadInProgress();
// Keeps a copy of the request (at most 64 KiB; a longer one is refused).
bool storeLogUploadRequest(const uint8_t* bytes, size_t length);
// Answers the stored request, if any, and leaves the in-progress state.
void reportLogUploadResult(Status status, const std::string& message, Status detail);

class LogCollector {
 public:
  // Builds the extension's archive and uploads it (only while a request is
  // in progress).
  static void createDiagnosticArchive();
  // Copies the archive behind the application's handle into the uploads
  // folder: the copy's path, or "" after answering the request with 21.
  static std::string copyLogFile(int fileDescriptor, const std::string& path);
  // Uploads the copy; its result answers the request.
  static void uploadLogFile(Status status, const std::string& sourcePath, const std::string& copyPath);
  // A retry of an earlier archive, while no server request is in progress
  // and the path is not being retried already.
  static void uploadPrevFailedLogs(int fileDescriptor, const std::string& path);

  static int64_t getFileSizeFromPath(const std::string& path);
  // kLogArchivePrefix and the local time as 14 digits, ".zip".
  static std::string archiveFileName();
  // Writes the event-log files, last first, as one "eventLog.txt" entry.
  static int zipEventLogs(const std::string& archivePath, const char* const* paths, uint32_t count);
  static void deleteFile(const std::string& path);
  // "<log dir>/uploads", or "" without a log directory.
  static std::string uploadsDirectory();
  // The name is one plain path component ending in ".zip" that names no
  // event-log file.
  static bool isAcceptableArchiveName(const std::string& name);

  // The paths being retried (tests).
  static std::vector<std::string> retryingUploads();
};

}  // namespace krv::reporting
