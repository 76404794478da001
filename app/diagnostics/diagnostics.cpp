#include "app/diagnostics/diagnostics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

#include "app/diagnostics/diagnostics_archive.h"
#include "app/ipc/app_ipc.h"
#include "app/log/event_log.h"
#include "app/model/app_config.h"
#include "app/model/app_settings.h"
#include "app/model/vpn_config.h"
#include "app/model/vpn_connection.h"
#include "app/sysext/daemon_activation_probe.h"
#include "app/xpc/xpc_client.h"
#include "extension/xpc/interface/xpc_interface.h"
#include "localization/localizations.h"
#include "platform/bundle/bundle.h"
#include "platform/dispatch/dispatch.h"
#include "system_vpn/vpn_manager_client.h"
#include "platform/xpc/xpc_frame.h"
#include "core/clock.h"
#include "shared/device_info.h"
#include "shared/shared_user_defaults.h"
#include "shared/string_utils.h"
#include "config/shared_keychain_dictionary.h"

namespace krv::app {

namespace fs = std::filesystem;
namespace x = platform::xpc;
using platform::PlistValue;

namespace {

constexpr int32_t kArchiveFailedStatus = static_cast<int32_t>(0x80000000u);

KRVEventLog& archiveLog() { return KRVEventLog::instance(); }

KRVError diagnosticsError(const std::string& description) { return KRVError{kKRVErrorDomain, 0, description}; }

dispatch::QueuePtr mainQueue() {
  auto* d = dispatch::processDispatcher();
  return d ? d->mainQueue() : nullptr;
}
dispatch::QueuePtr globalQueue() {
  auto* d = dispatch::processDispatcher();
  return d ? d->globalQueue() : nullptr;
}
// Runs `work` on `queue`, or at once when there is no dispatcher.
void runOn(const dispatch::QueuePtr& queue, dispatch::Work work) {
  if (!queue || failed(queue->async(work))) work();
}

std::string lastComponent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A regular file read whole, not through a link.
std::optional<std::string> readRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.emplace();
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        text.reset();
        break;
      }
      text->append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

// The folder below the container: emptied first when `empty`, created when missing.
std::optional<std::string> archiveFolder(const char* name, bool empty, const char* missingContainerText) {
  const auto container = getAppGroupContainerPath();
  if (!container) {
    archiveLog().warning(missingContainerText);
    return std::nullopt;
  }
  const std::string folder = *container + "/" + name;
  std::error_code ec;
  if (empty && fs::exists(fs::symlink_status(folder, ec))) {
    fs::remove_all(folder, ec);
    if (ec) {
      archiveLog().warning("Could not clean up diagnostics folder: " + ec.message());
      return std::nullopt;
    }
  }
  if (!fs::is_directory(fs::symlink_status(folder, ec))) {
    fs::create_directories(folder, ec);
    if (ec || ::chmod(folder.c_str(), 0700) != 0) {
      archiveLog().warning("Could not create diagnostics folder: " + (ec ? ec.message() : std::string("mode")));
      return std::nullopt;
    }
  }
  return folder;
}

// Named by the process clock's wall time, so tests choose the name.
std::string newArchivePath(const std::string& folder) {
  const auto seconds = static_cast<std::time_t>(processClock().wallNs() / 1000000000);
  return folder + "/" + diagnosticsArchiveName(seconds);
}

PlistValue textOrEmpty(const std::optional<std::string>& text) { return PlistValue(text.value_or("")); }
PlistValue yesNo(bool value) { return PlistValue(value ? "YES" : "NO"); }

// One wait for the extension's reply: whichever of reply, failure and time-out
// comes first is handled; the others only close what they were given.
struct ReplyWait {
  std::string path;
  KRVDiagnostics::Completion handler;
  std::atomic<bool> settled{false};
  std::unique_ptr<dispatch::Timer> timer;
  std::mutex timerMutex;
  bool claim() { return !settled.exchange(true); }
  void cancelTimer() {
    std::lock_guard<std::mutex> g(timerMutex);
    if (timer) timer->cancel();
  }
};

// Sends IPC 6, which ends the extension's event-log snapshot; false when it
// could not be handed over.
bool resumeExtensionLogging() {
  KRVError error;
  if (KRVAppIpc::resumeLogging(&error, {})) return true;
  archiveLog().warning(error.localizedDescription);
  return false;
}

void finishOnMain(const std::string& path, KRVDiagnostics::Completion handler, std::optional<KRVError> error) {
  runOn(mainQueue(), [path, handler = std::move(handler), error = std::move(error)] {
    KRVDiagnostics::addAppLogToZip(path);
    if (handler) handler(path, error);
  });
}

void processReply(const std::shared_ptr<ReplyWait>& wait, const x::Value& logFiles,
                  std::vector<x::Descriptor>& descriptors) {
  std::optional<KRVError> result;
  if (!logFiles.is_object()) {
    descriptors.clear();
    archiveLog().warning("No response data in diagnostics IPC response.");
    result = diagnosticsError(Localizations::DiagIpcError());
  } else {
    writeExtensionReply(wait->path, logFiles, descriptors);
    if (!resumeExtensionLogging()) result = diagnosticsError(Localizations::DiagIpcError());
  }
  finishOnMain(wait->path, wait->handler, std::move(result));
}

void extensionStep(const std::string& path, KRVDiagnostics::Completion handler) {
  const auto connection = KRVVPNConnection::instance();
  if (!connection || !connection->activeConfiguration()) {
    archiveLog().debug("There is no active configuration, so some support files will be omitted");
    KRVDiagnostics::addAppLogToZip(path);
    if (handler) handler(path, std::nullopt);
    return;
  }
  archiveLog().debug("Saving event log...");
  auto wait = std::make_shared<ReplyWait>();
  wait->path = path;
  wait->handler = std::move(handler);
  auto proxy = KRVXPCClient::sharedInstance().getAsyncRemoteClient([wait](const XpcProxyError& error) {
    if (!wait->claim()) return;
    wait->cancelTimer();
    archiveLog().warning("Error saving extension diagnostics (some files may be missing): " +
                     error.localizedDescription());
    finishOnMain(wait->path, wait->handler, std::nullopt);
  });
  if (!proxy) {
    wait->settled = true;
    archiveLog().warning("Error saving extension diagnostics (some files may be missing): System extension not approved");
    KRVDiagnostics::addAppLogToZip(path);
    if (wait->handler) wait->handler(path, diagnosticsError(Localizations::DiagIpcError()));
    return;
  }
  if (auto* d = dispatch::processDispatcher()) {
    std::lock_guard<std::mutex> g(wait->timerMutex);
    wait->timer = d->createTimer(d->globalQueue(), static_cast<uint64_t>(diagnosticsBounds().replyBound.count()), 0,
                                 [weak = std::weak_ptr<ReplyWait>(wait)] {
                                   // Weak: the wait owns its timer.
                                   const auto wait = weak.lock();
                                   if (!wait || !wait->claim()) return;
                                   archiveLog().warning("No response data in diagnostics IPC response.");
                                   finishOnMain(wait->path, wait->handler,
                                                diagnosticsError(Localizations::DiagIpcError()));
                                 });
  }
  proxy->SaveDiagnosticsToZipWithReply([wait](const x::Value& logFiles, std::vector<x::Descriptor>& descriptors) {
    if (!wait->claim()) {
      // Too late: the archive went on without it. Its descriptors close here,
      // and the extension's snapshot is still ended.
      descriptors.clear();
      if (logFiles.is_object()) resumeExtensionLogging();
      return;
    }
    wait->cancelTimer();
    auto held = std::make_shared<std::vector<x::Descriptor>>(std::move(descriptors));
    auto files = std::make_shared<x::Value>(logFiles);
    runOn(globalQueue(), [wait, held, files] { processReply(wait, *files, *held); });
  });
}

}  // namespace

bool KRVDiagnostics::createDiagnosticsZipWithCompletionHandler(Completion handler, bool isRemoteUploadRequest) {
  archiveLog().debug("Generating support diagnostics...");
  const auto path = isRemoteUploadRequest ? remoteUploadZiplogFilePath() : zipFilePath();
  if (!path) {
    if (handler) handler(std::nullopt, diagnosticsError(Localizations::CouldNotCreateZip()));
    return false;
  }
  runOn(globalQueue(), [path = *path, handler = std::move(handler)] {
    addAppDiagnosticsToZip(path, [path, handler](const std::optional<KRVError>&) { extensionStep(path, handler); });
  });
  return true;
}

void KRVDiagnostics::invokeCreateDiagnosticZipWithCompletionHandler(StatusCompletion handler) {
  createDiagnosticsZipWithCompletionHandler(
      [handler](const std::optional<std::string>& path, const std::optional<KRVError>& error) {
        if (path) {
          (void)copyFileToDocumentsDir(*path);
          if (handler) handler(0, path);
          return;
        }
        archiveLog().warning(Localizations::DiagsCouldNotBeSavedFormat(error ? error->localizedDescription : ""));
        if (handler) handler(kArchiveFailedStatus, std::nullopt);
      },
      true);
}

std::optional<std::string> KRVDiagnostics::getZiplogFilePath() {
  const auto container = getAppGroupContainerPath();
  if (!container) {
    archiveLog().warning("Could not find uploads folder: missing app group path.");
    return std::nullopt;
  }
  return *container + "/uploads";
}

std::optional<std::string> KRVDiagnostics::remoteUploadZiplogFilePath() {
  const auto folder = archiveFolder("uploads", false, "Could not create uploads folder: missing app group path.");
  if (!folder) return std::nullopt;
  return newArchivePath(*folder);
}

std::optional<std::string> KRVDiagnostics::zipFilePath() {
  const auto folder = archiveFolder("diagnostics", true, "Could not create diagnostics folder: missing app group path.");
  if (!folder) return std::nullopt;
  return newArchivePath(*folder);
}

bool KRVDiagnostics::copyFileToDocumentsDir(const std::string& path) {
  std::string documents;
  if (const char* xdg = std::getenv("XDG_DOCUMENTS_DIR"); xdg && *xdg) {
    documents = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    documents = std::string(home) + "/Documents";
  }
  std::error_code ec;
  if (documents.empty() || !fs::is_directory(documents, ec)) {
    archiveLog().debug("Could not copy logs to Documents folder: Folder not found.");
    return false;
  }
  const std::string target = documents + "/" + lastComponent(path);
  archiveLog().debug("Copying logs to " + target + ".");
  if (fs::exists(fs::symlink_status(target, ec))) {
    archiveLog().debug("File " + target + " already exist - skipping copy");
    return true;
  }
  const auto bytes = readRegularFile(path);
  bool copied = false;
  if (bytes) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      size_t done = 0;
      while (done < bytes->size()) {
        const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      copied = ::close(fd) == 0 && done == bytes->size();
      if (!copied) ::unlink(target.c_str());
    }
  }
  if (!copied) archiveLog().debug("File copy for " + target + " failed: " + std::strerror(errno));
  return copied;
}

void KRVDiagnostics::addAppDiagnosticsToZip(const std::string& path, StepCompletion handler) {
  void* archive = createDiagnosticsArchive(path);
  if (!archive) {
    archiveLog().warning("Could not open zip file.");
    if (handler) handler(diagnosticsError("Could not open zip file."));
    return;
  }
  addDeviceInfoToFolder(archive);
  addAppInfoToFolder(archive);
  addZanCfgToFolder(archive);
  addAppConfigToFolder(archive);
  addSharedKeychainToFolder(archive);
  addLoginHelperLogToFolder(archive);
  addContentFilterInfoToFolder(archive);
  addContentFilterLogToFolder(archive);
  addCommandOutputToZip(archive, "ifconfig.txt", "/bin/ip", {"-d", "address", "show"});
  addCommandOutputToZip(archive, "netstat.txt", "/bin/ip", {"route", "show", "table", "all"});
  addCommandOutputToZip(archive, "systemextensionsctl.txt", "", {});
  addConfigProfilesToZip(archive, [archive, handler](const std::optional<KRVError>& error) {
    closeDiagnosticsArchive(archive);
    if (handler) handler(error);
  });
}

void KRVDiagnostics::addDeviceInfoToFolder(void* archive) {
  const std::string unknown = "Unknown";
  PlistValue::Dictionary info;
  info["name"] = PlistValue(copyComputerName().value_or(unknown));
  info["systemName"] = PlistValue(osName());
  info["systemVersion"] = PlistValue(copyOsVersionString().value_or(unknown));
  info["systemDetails"] = PlistValue(copyDeviceDescription());
  info["model"] = PlistValue(copyHardwareProductId().value_or(unknown));
  info["cpuType"] = PlistValue(copyCpuBrand());
  std::string languages;
  for (const std::string& language : platform::Bundle::main()->preferredLocalizations()) {
    languages += (languages.empty() ? "" : ", ") + language;
  }
  info["language"] = PlistValue(languages);
  const auto system = parseMeminfo(readSmallFile("/proc/meminfo").value_or(""));
  info["systemMemory"] = PlistValue(system && system->physical ? std::to_string(system->physical) : unknown);
  if (system) {
    info["systemMemoryUsed"] = PlistValue(std::to_string(system->used));
    info["systemMemoryFree"] = PlistValue(std::to_string(system->free));
    info["systemMemoryTotal"] = PlistValue(std::to_string(system->used + system->free));
  }
  if (const auto task = parseTaskStatus(readSmallFile("/proc/self/status").value_or(""))) {
    info["taskMemoryResidentMax"] = PlistValue(std::to_string(task->residentMax));
    info["taskMemoryResident"] = PlistValue(std::to_string(task->resident));
    info["taskMemoryVirtual"] = PlistValue(std::to_string(task->virtualSize));
  }
  if (zipDataToFile(archive, "deviceInfo.txt", dictionaryDescription(info)) != 0) {
    archiveLog().error("Failure to create device info diagnostics");
  }
}

void KRVDiagnostics::addAppInfoToFolder(void* archive) {
  const auto bundleInfo = platform::Bundle::main()->infoDictionary();
  const std::string text = "Strandway " + KRVStringUtils::versionString() + "\r\n" +
                           dictionaryDescription(bundleInfo.value_or(PlistValue::Dictionary{}));
  if (zipDataToFile(archive, "appInfo.txt", text) != 0) archiveLog().error("Failure to create app info diagnostics");
}

void KRVDiagnostics::addZanCfgToFolder(void* archive) {
  if (zipDataToFile(archive, "settings.txt", settingsLines(KRVAppSettings::asDictionary())) != 0) {
    archiveLog().error("Could not save settings to diagnostics");
  }
}

void KRVDiagnostics::addAppConfigToFolder(void* archive) {
  const auto configuration = KRVAppConfig::getAppConfig();
  if (!configuration) return;
  PlistValue::Dictionary shown;
  for (const auto& [key, value] : KRVAppConfig::filterSensitiveInformation(*configuration)) {
    shown.emplace(key, PlistValue(value));
  }
  if (zipDataToFile(archive, "appConfig.txt", dictionaryDescription(shown)) != 0) {
    archiveLog().error("Could not save app config to diagnostics");
  }
}

void KRVDiagnostics::addSharedKeychainToFolder(void* archive) {
  KeychainErrorText error;
  const auto keychain = sharedKeychainCopyDictionary(&error);
  if (!keychain) return;
  if (zipDataToFile(archive, "settingsGroup.txt", keychainLines(*keychain)) != 0) {
    archiveLog().error("Could not save settings group values to diagnostics");
  }
}

void KRVDiagnostics::addLoginHelperLogToFolder(void* archive) {
  const auto container = getAppGroupContainerPath();
  if (!container) return;
  const std::string path = *container + "/launchHelperError.txt";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  const auto text = readRegularFile(path);
  if (text && zipDataToFile(archive, "launchHelperError.txt", *text) == 0) {
    if (::unlink(path.c_str()) != 0) {
      archiveLog().error("Could not delete " + path + ": " + std::strerror(errno) + " ");
    }
    return;
  }
  archiveLog().error("Could not save login helper log " + path + " to diagnostics: " +
                 (text ? std::string("Zip failed") : std::string("The file could not be read.")));
}

void KRVDiagnostics::addContentFilterInfoToFolder(void* archive) {
  std::string text;
  if (const auto manager = netext::processVpnManagerClient()) {
    const netext::FilterConfigurationRecord record = manager->filterConfiguration();
    PlistValue::Dictionary configuration;
    if (const auto& provider = record.providerConfiguration) {
      configuration["FilterPackets"] = yesNo(provider->filterPackets);
      configuration["FilterSockets"] = yesNo(provider->filterSockets);
      configuration["Vendor Dictionary"] =
          provider->vendorConfiguration ? PlistValue(*provider->vendorConfiguration) : PlistValue("");
      configuration["Server"] = textOrEmpty(provider->serverAddress);
      configuration["User"] = textOrEmpty(provider->username);
      configuration["Organization"] = textOrEmpty(provider->organization);
    }
    PlistValue::Dictionary filter;
    filter["Name"] = textOrEmpty(record.localizedDescription);
    filter["Enabled"] = yesNo(record.enabled);
    filter["Configuration"] = PlistValue(std::move(configuration));
    text = dictionaryDescription(filter);
  }
  if (zipDataToFile(archive, "contentFilter.txt", text) != 0) {
    archiveLog().error("Could not save content filter info to diagnostics");
  }
}

void KRVDiagnostics::addContentFilterLogToFolder(void* archive) {
  const auto container = getAppGroupContainerPath();
  const std::string folder = container.value_or("") + "/ContentFilterLog";
  struct stat st {};
  if (!container || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    archiveLog().info("No valid content filter logs found at " + folder + ", nothing to harvest");
    return;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    archiveLog().error(std::string("Error reading log directory: ") + std::strerror(errno));
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.rfind("contentFilterLog", 0) == 0 && name.size() >= 3 && name.compare(name.size() - 3, 3, "txt") == 0) {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    if (zipDataToFileInChunks(archive, folder + "/" + name, name) != 0) {
      archiveLog().error("Could not save content filter log " + name + " to diagnostics: Zip failed");
    }
  }
}

void KRVDiagnostics::addCommandOutputToZip(void* archive, const std::string& name, const std::string& executable,
                                           const std::vector<std::string>& arguments) {
  if (!archive) return;
  std::string output;
  if (name == "systemextensionsctl.txt") {
    output = systemExtensionsReport();
  } else if (name == "netstat.txt") {
    output = runCommandOutput(executable, arguments, diagnosticsBounds().commandBound).value_or("");
    std::vector<std::string> ipv6{"-6"};
    ipv6.insert(ipv6.end(), arguments.begin(), arguments.end());
    output += runCommandOutput(executable, ipv6, diagnosticsBounds().commandBound).value_or("");
  } else {
    output = runCommandOutput(executable, arguments, diagnosticsBounds().commandBound).value_or("");
  }
  if (zipDataToFile(archive, name, output) != 0) archiveLog().error("Could not save command output to diagnostics");
}

void KRVDiagnostics::addConfigProfilesToZip(void* archive, StepCompletion handler) {
  KRVVPNConfig::configurationsWithCompletionHandler(
      [archive, handler](const std::vector<KRVVPNConfig>& configurations, const netext::OptionalError& error) {
        std::string text;
        for (const KRVVPNConfig& configuration : configurations) text += configuration.description() + "\r\n";
        if (configurations.empty()) text = "No configurations";
        if (zipDataToFile(archive, "configurations.txt", text) != 0) {
          archiveLog().warning("Failure to create configurations diagnostics");
        }
        std::optional<KRVError> listing;
        if (error) listing = KRVError{error->domain, static_cast<int>(error->code), error->description};
        if (handler) handler(listing);
      });
}

void KRVDiagnostics::addAppLogToZip(const std::string& path) {
  archiveLog().debug("Support diagnostics complete");
  void* archive = reopenDiagnosticsArchive(path);
  if (!archive) return;
  addAppLogToFolder(archive);
  closeDiagnosticsArchive(archive);
}

void KRVDiagnostics::addAppLogToFolder(void* archive) {
  archiveLog().flush();
  for (const std::string& path : archiveLog().appLogFiles()) {
    const auto text = readRegularFile(path);
    if (text && zipDataToFile(archive, lastComponent(path), *text) == 0) continue;
    archiveLog().error("Could not save app log " + path + " to diagnostics: " +
                   (text ? std::string("Zip failed") : std::string("The file could not be read.")));
  }
}

std::string KRVDiagnostics::systemExtensionsReport() {
  const std::string socketPath = extensionServiceRoot() + "/xpc/extension.sock";
  std::string report = "socket: " + socketPath + "\n";
  // The daemon takes every new connection as the application's and lets the
  // previous one go: while the application is connected, a probe would cut
  // its live connection (and a reply pending on it), so the live one answers.
  KRVXPCClient& client = KRVXPCClient::sharedInstance();
  if (const auto live = client.isStarted() ? client.connection() : nullptr; live && live->valid()) {
    const x::PeerIdentity& peer = live->peer();
    return report + "accepting: yes\npid: " + std::to_string(peer.pid) + "\nuid: " + std::to_string(peer.uid) + "\n";
  }
  DaemonActivationProbe probe;
  report += std::string("accepting: ") + (probe.serviceAccepts() ? "yes" : "no") + "\n";
  // The daemon's pid and uid: the kernel's credentials of the listening end.
  if (const auto connection = x::connectToService(socketPath)) {
    const x::PeerIdentity& peer = connection->peer();
    report += "pid: " + std::to_string(peer.pid) + "\nuid: " + std::to_string(peer.uid) + "\n";
    connection->invalidate();
  } else {
    report += "pid: unknown\nuid: unknown\n";
  }
  return report;
}

void KRVDiagnosticsArchiver::invokeCreateDiagnosticZipWithCompletionHandler(Completion completion) {
  KRVDiagnostics::invokeCreateDiagnosticZipWithCompletionHandler(std::move(completion));
}

std::optional<std::string> KRVDiagnosticsArchiver::getZiplogFilePath() { return KRVDiagnostics::getZiplogFilePath(); }

}  // namespace krv::app
