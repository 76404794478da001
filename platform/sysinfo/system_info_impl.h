// System information of this Linux machine. Every fact is read on each call,
// from files under a root folder ("" for the machine itself; tests point it at
// a prepared tree):
//   OS name and version   /etc/os-release (NAME, VERSION_ID, BUILD_ID),
//                         /etc/debian_version for the point release
//   OS build              BUILD_ID, else /proc/sys/kernel/osrelease
//   processor brand       /proc/cpuinfo; other names /proc/sys/<a>/<b>...
//   product identifier    /sys/class/dmi/id/product_name, /proc/device-tree/model
//   computer name         PRETTY_HOSTNAME of /etc/machine-info, else the host name
//   host name             /proc/sys/kernel/hostname
//   platform identifier   /etc/machine-id, as UUID text
//   power                 /sys/class/power_supply (the first battery; mains online)
//   Wi-Fi                 /sys/class/net/<if>/wireless, /proc/net/wireless, and
//                         for this machine the kernel's link facts (wifi_link.h)
//   Bluetooth network     /sys/class/net/<if>/uevent with DEVTYPE=bluetooth
// The processor type comes from uname(2) and reachability from the kernel's
// routing table over rtnetlink, whatever the root.
#pragma once

#include <string>

#include "platform/sysinfo/system_info.h"

namespace krv::platform {

class SystemInfoImpl final : public SystemInfo {
 public:
  explicit SystemInfoImpl(std::string root = "");

  std::optional<std::string> osName() override;
  std::optional<OsVersion> osVersion() override;
  std::optional<std::string> osBuild() override;
  std::optional<uint32_t> cpuType() override;
  std::optional<std::string> sysctlString(const std::string& name) override;
  std::optional<std::string> hardwareProductId() override;
  std::optional<std::string> hardwareVendor() override;
  std::optional<std::string> computerName() override;
  std::optional<std::string> hostName() override;
  std::optional<std::string> platformUuid() override;
  std::optional<PlistValue::Dictionary> powerSourceDescription() override;
  Status reachabilityFlags(const sockaddr* address, socklen_t length, uint32_t* flags) override;
  std::vector<WifiInterfaceFacts> wifiInterfaces() override;
  std::optional<std::string> bluetoothInterfaceName() override;

 private:
  std::optional<std::string> read(const std::string& path) const;
  std::optional<std::string> osRelease(const std::string& key) const;
  std::vector<std::string> list(const std::string& folder) const;

  std::string root_;
};

// The processor type of a uname(2) machine name ("x86_64", "aarch64"...);
// nothing for one this table does not know.
std::optional<uint32_t> cpuTypeOfMachine(const std::string& machine);

}  // namespace krv::platform
