// KRVDiagnostics: the support archive. One zip file in the app group's
// container ("diagnostics" for an archive the user saves, "uploads" for one
// the server asked for) that describes the device, the application, its
// settings, managed configuration and profiles, the content filter, three
// system commands, the extension's dump files and event log, and the
// application's own log files. The class keeps no state between calls;
// every step opens the archive, writes and closes it before the next one
// starts, and the handler of an archive is called exactly once, on the main
// queue, once a path was obtained.
//
// The commands are this platform's: "ifconfig.txt" is `ip -d address show`,
// "netstat.txt" the routes of every table (IPv4, then IPv6), and
// "systemextensionsctl.txt" the activation probe's report of the daemon.
// Each runs at most diagnosticsBounds().commandBound; the extension's reply
// is awaited at most diagnosticsBounds().replyBound.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/ipc/ipc_forwarder.h"
#include "app/services/client_protocol_impl.h"

namespace krv::app {

class KRVDiagnostics {
 public:
  KRVDiagnostics() = delete;

  using Completion = std::function<void(const std::optional<std::string>& path, const std::optional<KRVError>& error)>;
  using StatusCompletion = std::function<void(int32_t status, const std::optional<std::string>& path)>;
  using StepCompletion = std::function<void(const std::optional<KRVError>& error)>;

  // Starts an archive; false (the handler already called with no path and
  // the "could not create" error) when no archive path can be had.
  static bool createDiagnosticsZipWithCompletionHandler(Completion handler, bool isRemoteUploadRequest);
  // A remote-upload archive, copied to the Documents folder: status 0 and
  // the path, or 0x80000000 and none.
  static void invokeCreateDiagnosticZipWithCompletionHandler(StatusCompletion handler);

  static std::optional<std::string> getZiplogFilePath();
  static std::optional<std::string> remoteUploadZiplogFilePath();
  // Empties and recreates "diagnostics" first.
  static std::optional<std::string> zipFilePath();
  static bool copyFileToDocumentsDir(const std::string& path);

  // --- building steps ---
  static void addAppDiagnosticsToZip(const std::string& path, StepCompletion handler);
  static void addDeviceInfoToFolder(void* archive);
  static void addAppInfoToFolder(void* archive);
  static void addZanCfgToFolder(void* archive);
  static void addAppConfigToFolder(void* archive);
  static void addSharedKeychainToFolder(void* archive);
  static void addLoginHelperLogToFolder(void* archive);
  static void addContentFilterInfoToFolder(void* archive);
  static void addContentFilterLogToFolder(void* archive);
  static void addCommandOutputToZip(void* archive, const std::string& name, const std::string& executable,
                                    const std::vector<std::string>& arguments);
  static void addConfigProfilesToZip(void* archive, StepCompletion handler);
  static void addAppLogToZip(const std::string& path);
  static void addAppLogToFolder(void* archive);
  // The activation probe's report: the service's socket path, whether it
  // accepts this process, and the daemon's pid and uid (from the
  // application's live connection when there is one).
  static std::string systemExtensionsReport();
};

// The support archive as the application's service uses it.
class KRVDiagnosticsArchiver final : public DiagnosticsArchiver {
 public:
  void invokeCreateDiagnosticZipWithCompletionHandler(Completion completion) override;
  std::optional<std::string> getZiplogFilePath() override;
};

}  // namespace krv::app
