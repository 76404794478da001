// System information: the facts that describe the machine and its state, in
// place of the platform's sysctl values, I/O registry, power-source,
// reachability and Wi-Fi services. SystemInfo is the interface the engine
// calls; SystemInfoImpl reads /proc, /sys, /etc and asks the kernel's routing
// table over rtnetlink (system_info_impl.h); tests install a fake
// (tests/fixtures/fake_system_info.h). A fact the machine does not have (no
// battery, no Wi-Fi, no Bluetooth network) is reported absent.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/property_list.h"
#include "core/status.h"

namespace krv::platform {

struct OsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  bool operator==(const OsVersion&) const = default;
};

// Processor types, numbered as the platform numbers them.
constexpr uint32_t kCpuTypeX86 = 7;
constexpr uint32_t kCpuTypeX86_64 = 0x01000007;
constexpr uint32_t kCpuTypeArm = 12;
constexpr uint32_t kCpuTypeArm64 = 0x0100000C;
constexpr uint32_t kCpuTypePowerPc = 18;
constexpr uint32_t kCpuTypePowerPc64 = 0x01000012;

// Reachability flag bits.
constexpr uint32_t kReachabilityTransientConnection = 0x1;
constexpr uint32_t kReachabilityReachable = 0x2;
constexpr uint32_t kReachabilityConnectionRequired = 0x4;
constexpr uint32_t kReachabilityConnectionOnTraffic = 0x8;
constexpr uint32_t kReachabilityInterventionRequired = 0x10;
constexpr uint32_t kReachabilityConnectionOnDemand = 0x20;
constexpr uint32_t kReachabilityIsLocalAddress = 0x10000;
constexpr uint32_t kReachabilityIsDirect = 0x20000;

// Keys and texts of a power source's description.
inline constexpr char kPowerSourceName[] = "Name";
inline constexpr char kPowerSourceCurrentCapacity[] = "Current Capacity";  // percent
inline constexpr char kPowerSourceMaxCapacity[] = "Max Capacity";          // 100
inline constexpr char kPowerSourceIsCharging[] = "Is Charging";            // boolean
inline constexpr char kPowerSourceTimeToEmpty[] = "Time to Empty";         // minutes; -1 while unknown
inline constexpr char kPowerSourceState[] = "Power Source State";
inline constexpr char kPowerSourceStateAc[] = "AC Power";
inline constexpr char kPowerSourceStateBattery[] = "Battery Power";

// Security mode code of a Wi-Fi interface whose mode is not known.
constexpr int64_t kWifiSecurityUnknown = INT64_MAX;

// What the system knows of one Wi-Fi interface; absent texts and zero
// figures where the facts are not available.
struct WifiInterfaceFacts {
  std::string interfaceName;
  std::optional<std::string> ssid;
  std::optional<std::string> bssid;
  std::optional<std::string> hardwareAddress;
  std::optional<std::string> countryCode;
  int64_t security = kWifiSecurityUnknown;  // platform security code
  int64_t phyMode = 0;                      // platform PHY mode code; 0 none
  bool serviceActive = false;
  bool powerOn = false;
  int64_t rssi = 0;              // dBm
  int64_t noiseMeasurement = 0;  // dBm
  int64_t channel = 0;
  double transmitRate = 0;  // Mbit/s
  int64_t transmitPower = 0;  // mW
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // Operating system: its name, version and build text.
  virtual std::optional<std::string> osName() = 0;
  virtual std::optional<OsVersion> osVersion() = 0;
  virtual std::optional<std::string> osBuild() = 0;
  // The host's processor type (kCpuType...; other values for others).
  virtual std::optional<uint32_t> cpuType() = 0;
  // A named system value as text ("machdep.cpu.brand_string" is the
  // processor's brand); nothing when the system has no such value.
  virtual std::optional<std::string> sysctlString(const std::string& name) = 0;
  // The hardware product identifier.
  virtual std::optional<std::string> hardwareProductId() = 0;
  // The hardware's maker as the firmware names it; nothing when it names none.
  virtual std::optional<std::string> hardwareVendor() = 0;
  // The computer's name as people set it, and the network host name.
  virtual std::optional<std::string> computerName() = 0;
  virtual std::optional<std::string> hostName() = 0;
  // The machine's unique identifier as upper-case UUID text.
  virtual std::optional<std::string> platformUuid() = 0;
  // The description of the first power source (keys above); nothing without
  // a battery.
  virtual std::optional<PlistValue::Dictionary> powerSourceDescription() = 0;
  // The reachability flags of a destination address (AF_INET or AF_INET6):
  // 0 and the flags (0 when no route leads there); kStatusFail when the system
  // cannot be asked.
  virtual Status reachabilityFlags(const sockaddr* address, socklen_t length, uint32_t* flags) = 0;
  // The machine's Wi-Fi interfaces, in name order.
  virtual std::vector<WifiInterfaceFacts> wifiInterfaces() = 0;
  // The name of the first Bluetooth network interface, or nothing.
  virtual std::optional<std::string> bluetoothInterfaceName() = 0;
};

// The process's system information: a SystemInfoImpl of this machine unless
// one was installed. setProcessSystemInfo(null) restores the default.
std::shared_ptr<SystemInfo> processSystemInfo();
void setProcessSystemInfo(std::shared_ptr<SystemInfo> info);

}  // namespace krv::platform
