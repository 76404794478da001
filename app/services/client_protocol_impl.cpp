#include "app/services/client_protocol_impl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "app/location/location_provider.h"
#include "app/log/event_log.h"
#include "app/wifi/wifi_monitor.h"
#include "extension/xpc/interface/xpc_values.h"
#include "util/log_archive/log_archive_prune.h"
#include "shared/settings/datapipe_settings.h"
#include "shared/shared_user_defaults.h"

namespace krv::app {

namespace x = platform::xpc;
using x::Value;

namespace {

// The name of `path` when it lies directly in `folder`; nothing otherwise.
std::optional<std::string> nameInFolder(const std::string& folder, const std::string& path) {
  if (folder.empty() || path.size() <= folder.size() + 1 || path.compare(0, folder.size(), folder) != 0 ||
      path[folder.size()] != '/') {
    return std::nullopt;
  }
  std::string name = path.substr(folder.size() + 1);
  if (!isLogArchiveName(name)) return std::nullopt;
  return name;
}

struct ArchiverSlot {
  std::mutex mu;
  std::shared_ptr<DiagnosticsArchiver> archiver;
};

ArchiverSlot& archiverSlot() {
  static ArchiverSlot slot;
  return slot;
}

std::shared_ptr<DiagnosticsArchiver> installedArchiver() {
  std::lock_guard<std::mutex> g(archiverSlot().mu);
  if (!archiverSlot().archiver) archiverSlot().archiver = std::make_shared<NoDiagnosticsArchiver>();
  return archiverSlot().archiver;
}

}  // namespace

void NoDiagnosticsArchiver::invokeCreateDiagnosticZipWithCompletionHandler(Completion completion) {
  if (completion) completion(static_cast<int32_t>(0x80000000u), std::nullopt);
}

std::optional<std::string> NoDiagnosticsArchiver::getZiplogFilePath() {
  const auto container = getAppGroupContainerPath();
  if (!container) return std::nullopt;
  return *container + "/uploads";
}

bool isLogArchiveName(const std::string& name) {
  const size_t prefix = std::strlen(kLogArchivePrefix);
  return name.size() > prefix + 4 && name.compare(0, prefix, kLogArchivePrefix) == 0 && name.ends_with(".zip") &&
         name.find('/') == std::string::npos;
}

int openLogArchive(const std::string& folder, const std::string& path) {
  const auto name = nameInFolder(folder, path);
  if (!name) return -1;
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return -1;
  const int fd = ::openat(dirFd, name->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  ::close(dirFd);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  // Reads of the handle block as for any file.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

KRVXPCClientProtocolImpl::KRVXPCClientProtocolImpl(std::shared_ptr<KRVMacLocationProvider> location,
                                                   KRVWifiMonitor& wifi, std::shared_ptr<DiagnosticsArchiver> archiver)
    : location_(std::move(location)), wifi_(wifi), archiver_(std::move(archiver)) {}

void KRVXPCClientProtocolImpl::handle(x::Incoming& call) {
  const std::string& method = call.selector;
  const Value& args = call.arguments;
  if (method == "setDistanceFilter:") {
    if (location_ && args[0].is_number()) location_->setDistanceFilter(args[0].get<double>());
  } else if (method == "getAuthorizationStatus:") {
    call.reply(Value::array({location_ ? location_->getAuthorizationStatus() : 0}));
  } else if (method == "requestAuthorization") {
    if (location_) location_->requestAuthorization();
  } else if (method == "startUpdatingLocation") {
    if (location_) location_->startUpdatingLocation();
  } else if (method == "stopUpdatingLocation") {
    if (location_) location_->stopUpdatingLocation();
  } else if (method == "getLastLocation:") {
    const auto fix = location_ ? location_->getLastLocation() : std::nullopt;
    call.reply(Value::array({fix ? locationToXpcValue(*fix) : Value(nullptr)}));
  } else if (method == "serverRequestSaveApplogs") {
    serverRequestSaveApplogs();
  } else if (method == "periodicFailedLogUploadRetry") {
    periodicFailedLogUploadRetry();
  } else if (method == "deleteZipLogFile:") {
    if (args[0].is_string()) deleteZipLogFile(args[0].get<std::string>());
  } else if (method == "startWifiMonitor") {
    wifi_.startMonitoring();
  } else if (method == "stopWifiMonitor") {
    wifi_.stopMonitoring();
  } else if (method == "getWifiInfoForInterfaceName:withReply:") {
    Value reply = nullptr;
    if (args[0].is_string()) {
      if (const auto info = wifi_.wifiInfoForInterfaceName(args[0].get<std::string>())) {
        WifiInfoArchive archive;
        info->encodeWithCoder(&archive);
        reply = plistToXpcValue(platform::PlistValue(std::move(archive)));
      }
    }
    call.reply(Value::array({reply}));
  }
}

void KRVXPCClientProtocolImpl::serverRequestSaveApplogs() {
  std::shared_ptr<DiagnosticsArchiver> archiver = archiver_;
  archiver_->invokeCreateDiagnosticZipWithCompletionHandler(
      [archiver](int32_t status, const std::optional<std::string>& path) {
        const auto folder = archiver->getZiplogFilePath();
        if (!folder) return;
        pruneLogArchives(*folder, KRVDatapipeSettings::getZipLogMaxFileRetention());
        const auto remote = KRVXPCClient::sharedInstance().getRemoteClient();
        if (!remote || !path) return;
        const int fd = openLogArchive(*folder, *path);
        if (fd < 0) return;
        remote->initZiplogUploadRequest(status, fd, *path);
        ::close(fd);  // the extension has its own copy of the descriptor
      });
}

void KRVXPCClientProtocolImpl::periodicFailedLogUploadRetry() {
  const std::string folder = archiver_->getZiplogFilePath().value_or("");
  DIR* dir = folder.empty() ? nullptr : ::opendir(folder.c_str());
  if (dir == nullptr) {
    KRVEventLog::instance().error("Error getting directory contents: " + folder);
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const auto remote = KRVXPCClient::sharedInstance().getRemoteClient();
    if (!remote) continue;
    const std::string path = folder + "/" + name;
    const int fd = openLogArchive(folder, path);
    if (fd < 0) continue;
    remote->retryFailedUpload(fd, path);
    ::close(fd);
  }
}

void KRVXPCClientProtocolImpl::deleteZipLogFile(const std::string& path) {
  const std::string folder = archiver_->getZiplogFilePath().value_or("");
  std::string reason;
  if (!nameInFolder(folder, path)) {
    reason = "Not an archive of the uploads folder";
  } else {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      reason = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      reason = "Not a regular file of this user";
    } else if (::unlink(path.c_str()) != 0) {
      reason = std::strerror(errno);
    }
  }
  if (!reason.empty()) KRVEventLog::instance().error("Error getting directory contents: " + path + " - " + reason);
}

void setDiagnosticsArchiver(std::shared_ptr<DiagnosticsArchiver> archiver) {
  std::lock_guard<std::mutex> g(archiverSlot().mu);
  archiverSlot().archiver = std::move(archiver);
}

void installClientProtocolImpl() {
  setXpcClientExportsFactory([] {
    return std::make_shared<KRVXPCClientProtocolImpl>(KRVMacLocationProvider::sharedInstance(),
                                                      KRVWifiMonitor::sharedInstance(), installedArchiver());
  });
}

}  // namespace krv::app
