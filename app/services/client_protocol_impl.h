// KRVXPCClientProtocolImpl: the application's service on one connection, the
// 12 methods the extension calls back (KRVXPCClientProtocol): location
// requests go to the location provider, Wi-Fi requests to the Wi-Fi monitor,
// and the three log operations are handled here with the support archive
// building the archive. Calls arrive on the connection's queue, one at a
// time; every reply is sent before the call returns.
//
// The uploads folder ("uploads" of the app group's container) holds the
// archives that wait for an upload or a retry. A path the extension names is
// outside input: an archive is opened (O_NOFOLLOW, read-only) or deleted only
// when it is a regular file directly in that folder, owned by this user and
// named "<kLogArchivePrefix><...>.zip".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/xpc/xpc_client.h"
#include "util/log_archive/log_archive_name.h"

namespace krv::app {

class KRVMacLocationProvider;
class KRVWifiMonitor;

// What the service uses of the support archive (KRVDiagnostics): building a
// remote-upload archive, and the uploads folder. Until the support archive
// installs itself, NoDiagnosticsArchiver builds nothing (status 0x80000000, no
// path) and names the container's "uploads" folder.
class DiagnosticsArchiver {
 public:
  using Completion = std::function<void(int32_t status, const std::optional<std::string>& path)>;
  virtual ~DiagnosticsArchiver() = default;
  virtual void invokeCreateDiagnosticZipWithCompletionHandler(Completion completion) = 0;
  virtual std::optional<std::string> getZiplogFilePath() = 0;
};
class NoDiagnosticsArchiver final : public DiagnosticsArchiver {
 public:
  void invokeCreateDiagnosticZipWithCompletionHandler(Completion completion) override;
  std::optional<std::string> getZiplogFilePath() override;
};

// True for a name "<kLogArchivePrefix><at least one character>.zip" without a slash.
bool isLogArchiveName(const std::string& name);
// The archive at `path` opened read-only when it is a regular file of this
// user directly in `folder` with an archive's name (a link is not followed);
// -1 otherwise.
int openLogArchive(const std::string& folder, const std::string& path);

class KRVXPCClientProtocolImpl final : public XpcClientExports {
 public:
  KRVXPCClientProtocolImpl(std::shared_ptr<KRVMacLocationProvider> location, KRVWifiMonitor& wifi,
                           std::shared_ptr<DiagnosticsArchiver> archiver);

  void handle(platform::xpc::Incoming& call) override;

  void serverRequestSaveApplogs();
  void periodicFailedLogUploadRetry();
  void deleteZipLogFile(const std::string& path);

 private:
  std::shared_ptr<KRVMacLocationProvider> location_;
  KRVWifiMonitor& wifi_;
  std::shared_ptr<DiagnosticsArchiver> archiver_;
};

// Makes every new connection of the shared client export a
// KRVXPCClientProtocolImpl over the shared provider and monitor and the
// installed support archive.
void installClientProtocolImpl();
void setDiagnosticsArchiver(std::shared_ptr<DiagnosticsArchiver> archiver);  // null: NoDiagnosticsArchiver

}  // namespace krv::app
