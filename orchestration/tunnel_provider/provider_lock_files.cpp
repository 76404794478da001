#include "orchestration/tunnel_provider/provider_lock_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/defaults/app_group.h"
#include "eventlog/event_record.h"
#include "util/trace/log_printf.h"

namespace {

constexpr uint32_t kLockFileCategory = 166;

std::mutex g_runningMutex;
std::FILE* g_runningFile = nullptr;
std::mutex g_filterMutex;
std::FILE* g_filterFile = nullptr;

std::optional<std::string> containerFile(const char* name) {
  std::optional<std::string> container = krv::platform::appGroupContainerPath(kProviderAppGroup);
  if (!container) return std::nullopt;
  return *container + "/" + name;
}

void lockLog(const char* text) { krv::logPrintf(kLockFileCategory, kEvtLevelDebug, "%s", text); }

std::FILE* openRunningLock() {
  const std::optional<std::string> path = containerFile(kVpnRunningFileName);
  if (!path) return nullptr;
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "w");
  if (!file) {
    ::close(fd);
    return nullptr;
  }
  int rc;
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    std::fclose(file);
    return nullptr;
  }
  return file;
}

}  // namespace

void setVpnRunning(bool running) {
  std::lock_guard<std::mutex> g(g_runningMutex);
  if (running) {
    if (g_runningFile) {
      lockLog("Failed to acquire the Vpn Running Lock");
      return;
    }
    g_runningFile = openRunningLock();
    lockLog(g_runningFile ? "Vpn Running Lock has been acquired" : "Failed to acquire the Vpn Running Lock");
    return;
  }
  if (!g_runningFile) return;
  ::flock(::fileno(g_runningFile), LOCK_UN);
  std::fclose(g_runningFile);
  g_runningFile = nullptr;
  lockLog("Vpn Running Lock has been released");
}

bool vpnRunningLockHeld() {
  std::lock_guard<std::mutex> g(g_runningMutex);
  return g_runningFile != nullptr;
}

std::FILE* getContentFilterRunningFile() {
  const std::optional<std::string> path = containerFile(kContentFilterRunningFileName);
  if (!path) return nullptr;
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "r");
  if (!file) ::close(fd);
  return file;
}

bool isContentFilterRunning() {
  std::lock_guard<std::mutex> g(g_filterMutex);
  if (!g_filterFile) g_filterFile = getContentFilterRunningFile();
  if (!g_filterFile) return false;
  const int fd = ::fileno(g_filterFile);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return true;
  ::flock(fd, LOCK_UN);
  return false;
}

void providerLockFilesResetForTesting() {
  setVpnRunning(false);
  std::lock_guard<std::mutex> g(g_filterMutex);
  if (g_filterFile) std::fclose(g_filterFile);
  g_filterFile = nullptr;
}
