#include "reporting/model/krv_system_info.h"

#include <mutex>

#include "platform/sysinfo/system_info.h"
#include "shared/device_info.h"
#include "shared/settings/logging_hook.h"
#include "shared/shared_user_defaults.h"
#include "shared/wifi_info.h"

namespace krv::reporting {
namespace {

// The kept machine identifier: set by the first successful read.
struct KeptDeviceId {
  std::mutex lock;
  std::optional<std::string> id;
};

KeptDeviceId& keptDeviceId() {
  static KeptDeviceId kept;
  return kept;
}

}  // namespace

std::string KRVSystemInfo::osName() { return krv::osName(); }

std::string KRVSystemInfo::clientVersion() { return "14.56.22794"; }

std::optional<std::string> KRVSystemInfo::osVersion() {
  const auto version = platform::processSystemInfo()->osVersion();
  if (!version) return std::nullopt;
  return std::to_string(version->major) + "." + std::to_string(version->minor) + "." + std::to_string(version->patch);
}

std::optional<std::string> KRVSystemInfo::deviceName() { return normalizedDeviceName(); }

std::optional<std::string> KRVSystemInfo::uniqueDeviceId() {
  KeptDeviceId& kept = keptDeviceId();
  std::lock_guard guard(kept.lock);
  if (kept.id) return kept.id;
  auto id = copyPlatformUuid();
  if (!id) {
    KRVLog(3, "Could not read the platform UUID of the device");
    return std::nullopt;
  }
  kept.id = std::move(id);
  return kept.id;
}

std::optional<std::string> KRVSystemInfo::model() { return copyHardwareProductId(); }

std::optional<std::string> KRVSystemInfo::manufacturer() { return copyHardwareVendor(); }

std::string KRVSystemInfo::userDefaultsGroup() { return kAppGroupIdentifier; }

std::optional<std::string> KRVSystemInfo::getUnsentSamplesDirectory() { return getSamplesDirectory(); }

std::optional<std::string> KRVSystemInfo::getSampleArchiveDirectory() { return krv::getSampleArchiveDirectory(); }

std::shared_ptr<KRVWifiInfo> KRVNetworkInfo::getCurrentWifiInfo(const std::string& interfaceName) {
  return wifiInfoForInterface(interfaceName.c_str());
}

}  // namespace krv::reporting
