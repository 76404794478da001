#include "shared/device_info.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <mutex>

#include "platform/sysinfo/system_info.h"
#include "core/heap.h"
#include "base/ip/address.h"
#include "base/ip/sockaddr.h"
#include "shared/resource_strings.h"
#include "shared/string_utils.h"
#include "config/certname/platform_strings.h"

namespace krv {

namespace {

using platform::PlistValue;

bool isAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

// --- operating system ----------------------------------------------------------

std::string osName() {
  auto name = platform::processSystemInfo()->osName();
  return name && !name->empty() ? *name : std::string("Linux");
}

Status getOsVersion(uint32_t* major, uint32_t* minor, uint32_t* patch, uint32_t* build) {
  const platform::OsVersion version = platform::processSystemInfo()->osVersion().value_or(platform::OsVersion{});
  if (major) *major = version.major;
  if (minor) *minor = version.minor;
  if (patch) *patch = version.patch;
  return build ? getOsBuildNumber(build) : kStatusSuccess;
}

Status getOsBuildNumber(uint32_t* build) {
  if (!build) return kStatusFail;
  const auto text = platform::processSystemInfo()->osBuild();
  if (!text || text->size() >= 32) return kStatusFail;  // the build text has 32 bytes of room
  // Hexadecimal up to the first other character; more than 32 bits saturate.
  uint32_t value = 0;
  const auto parsed = std::from_chars(text->data(), text->data() + text->size(), value, 16);
  if (parsed.ec == std::errc::result_out_of_range) value = UINT32_MAX;
  *build = value;
  return value != 0 ? kStatusSuccess : kStatusFail;
}

std::optional<std::string> copyOsVersionString() {
  uint32_t major = 0, minor = 0, patch = 0, build = 0;
  if (failed(getOsVersion(&major, &minor, &patch, &build))) return std::nullopt;
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

Status getOsPlatform(uint32_t* platform) {
  if (platform) *platform = kOsPlatformCode;
  return kStatusSuccess;
}

// --- processor and model -----------------------------------------------------------

Status getProcessorArchitecture(uint32_t* architecture) {
  const auto type = platform::processSystemInfo()->cpuType();
  if (!type) return kStatusFail;
  uint32_t code = kProcessorArchitectureUnknown;
  switch (*type) {
    case platform::kCpuTypeX86:
    case platform::kCpuTypeX86_64:
      code = kProcessorArchitectureIntel;
      break;
    case platform::kCpuTypeArm:
      code = kProcessorArchitectureArm;
      break;
    case platform::kCpuTypeArm64:
      code = kProcessorArchitectureArm64;
      break;
    case platform::kCpuTypePowerPc:
    case platform::kCpuTypePowerPc64:
      code = kProcessorArchitecturePowerPc;
      break;
    default:
      break;
  }
  if (architecture) *architecture = code;
  return kStatusSuccess;
}

std::optional<std::string> copySysctlString(const char* name) {
  if (!name) return std::nullopt;
  auto value = platform::processSystemInfo()->sysctlString(name);
  if (!value || !isAscii(*value)) return std::nullopt;
  return value;
}

std::string copyCpuBrand() { return copySysctlString("machdep.cpu.brand_string").value_or("Unknown"); }

std::optional<std::string> copyHardwareProductId() {
  auto id = platform::processSystemInfo()->hardwareProductId();
  if (!id || id->size() >= 64 || !isAscii(*id)) return std::nullopt;  // the product value has 64 bytes of room
  return id;
}

std::optional<std::string> copyHardwareVendor() {
  auto vendor = platform::processSystemInfo()->hardwareVendor();
  if (!vendor || vendor->empty() || vendor->size() >= 64 || !isAscii(*vendor)) return std::nullopt;
  return vendor;
}

std::optional<PlistValue::Dictionary> loadModelInformation(const std::string& productId) {
  const auto file = resourceDictionaryForFile("ModelInformationMacOSX", false);
  if (!file) return std::nullopt;
  auto it = file->find(productId);
  if (it == file->end() || !it->second.is<PlistValue::Dictionary>()) return std::nullopt;
  return *it->second.as<PlistValue::Dictionary>();
}

const PlistValue::Dictionary* modelInformation() {
  static std::once_flag once;
  static std::optional<PlistValue::Dictionary> entry;
  std::call_once(once, [] {
    if (const auto productId = copyHardwareProductId()) entry = loadModelInformation(*productId);
  });
  return entry ? &*entry : nullptr;
}

std::string copyModelName() {
  if (const auto* info = modelInformation()) {
    auto it = info->find("model");
    if (it != info->end() && it->second.is<std::string>()) return *it->second.as<std::string>();
  }
  return copyHardwareProductId().value_or("Unknown device");
}

std::string copyDeviceDescription() {
  return copyModelName() + " running " + osName() + " " + copyOsVersionString().value_or("") + " on " +
         copyCpuBrand();
}

Status getDeviceInfo(uint32_t* architecture, uint32_t* platform, uint32_t* major, uint32_t* minor, uint32_t* patch,
                     uint32_t* build, char* text, size_t textSize) {
  Status result = kStatusFail;
  if (platform) result = getOsPlatform(platform);
  if (architecture) {
    if (failed(getProcessorArchitecture(architecture))) return kStatusFail;
    result = kStatusSuccess;
  }
  if (major || minor || patch || build) {
    result = getOsVersion(major, minor, patch, build);
    if (failed(result)) return result;
  }
  if (text) {
    const std::string description = copyDeviceDescription();
    if (description.size() >= textSize || !isAscii(description)) return kStatusFail;
    description.copy(text, description.size());
    text[description.size()] = 0;
  }
  return result;
}

// --- names and identifiers ------------------------------------------------------------

std::optional<std::string> copyComputerName() {
  auto name = platform::processSystemInfo()->computerName();
  if (!name || name->empty()) return std::nullopt;
  return name;
}

std::optional<std::string> normalizedDeviceName() { return KRVStringUtils::normalizeDeviceName(copyComputerName()); }

std::optional<std::string> copyShortHostName() {
  const auto host = platform::processSystemInfo()->hostName();
  if (!host) return std::nullopt;
  return host->substr(0, host->find('.'));
}

Status getHostNameWide(char16_t** block, uint32_t* length) {
  if (!block || !length) return kStatusFail;
  const auto host = copyShortHostName();
  if (!host) return kStatusFail;
  uint32_t count = 0;
  if (failed(cfStringToWide(&*host, nullptr, &count)) || count == 0) return kStatusFail;
  auto* units = static_cast<char16_t*>(heapAlloc(utilityHeap(), uint64_t{count} * sizeof(char16_t), 0));
  if (!units) return kStatusFail;
  uint32_t converted = count;
  if (failed(cfStringToWide(&*host, units, &converted)) || converted != count) {
    heapFree(units);
    return kStatusFail;
  }
  *block = units;
  *length = count;
  return kStatusSuccess;
}

std::optional<std::string> copyPlatformUuid() { return platform::processSystemInfo()->platformUuid(); }

// --- power --------------------------------------------------------------------------

std::optional<PlistValue::Dictionary> copyPowerSourceDescription() {
  return platform::processSystemInfo()->powerSourceDescription();
}

Status getPowerSourceInfo(int32_t* batteryFlag, int32_t* batteryLifePercent, int32_t* batteryLifetime,
                          int32_t* batteryFullLifetime, int32_t* powerSystemStatus, int32_t* aCLineStatus) {
  (void)batteryFullLifetime;  // never known: callers keep their preset
  (void)powerSystemStatus;
  const auto description = copyPowerSourceDescription();
  if (!description) return kStatusFail;
  int current = 0, maximum = 0;
  int64_t percent = 255;
  Status status = dictGetInt(&*description, platform::kPowerSourceCurrentCapacity, &current);
  if (succeeded(status)) {
    status = dictGetInt(&*description, platform::kPowerSourceMaxCapacity, &maximum);
    if (succeeded(status)) percent = maximum == 0 ? 0 : int64_t{current} * 100 / maximum;
  }
  if (batteryLifePercent) *batteryLifePercent = static_cast<int32_t>(percent);

  auto charging = description->find(platform::kPowerSourceIsCharging);
  int32_t flag = 0;
  if (charging != description->end() && charging->second == PlistValue(true)) {
    flag = kBatteryFlagCharging;
  } else if (batteryLifetime) {
    int minutes = 0;
    status = dictGetInt(&*description, platform::kPowerSourceTimeToEmpty, &minutes);
    if (succeeded(status) && minutes >= 1) *batteryLifetime = static_cast<int32_t>(std::min(minutes, INT32_MAX / 60) * 60);
  }
  if (batteryFlag) {
    if (percent >= 1 && percent <= 100) {
      if (percent >= 90) flag |= kBatteryFlagHigh;
      if (percent < 16) flag |= kBatteryFlagLow;
      if (percent < 6) flag |= kBatteryFlagCritical;
    }
    *batteryFlag = flag;
  }
  if (aCLineStatus) {
    auto state = description->find(platform::kPowerSourceState);
    const std::string* text = state == description->end() ? nullptr : state->second.as<std::string>();
    if (text && *text == platform::kPowerSourceStateAc) {
      *aCLineStatus = 1;
    } else if (text && (*text == platform::kPowerSourceStateBattery || *text == "Off Line")) {
      *aCLineStatus = 0;
    } else {
      *aCLineStatus = 255;
    }
  }
  return status;
}

// --- reachability -----------------------------------------------------------------------

Status getAddressReachabilityFlags(const SilSockAddress& address, uint32_t* flags) {
  if (!flags) return kStatusFail;
  const SilBsdSockaddr native = silNetToBsdSockaddr(address);
  if (native.length == 0) return kStatusFail;
  uint32_t value = 0;
  if (failed(platform::processSystemInfo()->reachabilityFlags(&native.sa, native.length, &value))) {
    return kStatusFail;
  }
  *flags = value;
  return kStatusSuccess;
}

Status formatReachabilityFlags(uint32_t flags, char* buffer, size_t size) {
  if (!buffer || size == 0) return kStatusInvalidArg;
  auto c = [&](uint32_t bit, char letter) { return (flags & bit) ? letter : '-'; };
  std::snprintf(buffer, size, "%c%c%c%c%c%c%c%c", c(platform::kReachabilityReachable, 'R'),
                c(platform::kReachabilityTransientConnection, 't'), c(platform::kReachabilityConnectionRequired, 'c'),
                c(platform::kReachabilityConnectionOnTraffic, 'C'),
                c(platform::kReachabilityInterventionRequired, 'i'),
                c(platform::kReachabilityConnectionOnDemand, 'D'), c(platform::kReachabilityIsLocalAddress, 'l'),
                c(platform::kReachabilityIsDirect, 'd'));
  return size >= 9 ? kStatusSuccess : kStatusMoreData;
}

}  // namespace krv
