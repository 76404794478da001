// Wi-Fi information: KRVWifiInfo, the record of one Wi-Fi interface at one
// moment (network, access point, security, power and service state, radio
// figures, identifiers). The application fills it from the system's facts of
// an interface and hands it to the extension inside an XPC reply, coded under
// fixed keys; inside the engine wifiInfoForInterface is the one way to get
// it. Also the name of the Bluetooth network interface, which tells a
// Bluetooth personal-area link apart from Wi-Fi and Ethernet.
//
// Every property may be read and written from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/plist/property_list.h"
#include "platform/sysinfo/system_info.h"

namespace krv {

// The keyed archive a record is coded into: texts as strings (absent for
// nil), flags as booleans and numbers as 32-bit integers.
using WifiInfoArchive = platform::PlistValue::Dictionary;

class KRVWifiInfo {
 public:
  KRVWifiInfo() = default;
  KRVWifiInfo(const KRVWifiInfo&) = delete;
  KRVWifiInfo& operator=(const KRVWifiInfo&) = delete;

  // A record filled from the system's facts of an interface.
  static std::shared_ptr<KRVWifiInfo> initWithInterface(const platform::WifiInterfaceFacts& interface);
  // A record read from an archive: a missing key leaves its property NO, 0
  // or nil; a key of the wrong kind or an integer beyond 32 bits makes the
  // whole archive unreadable (null).
  static std::shared_ptr<KRVWifiInfo> initWithCoder(const WifiInfoArchive& coder);
  // Writes every property (numbers truncated to 32 bits, nil texts left out).
  void encodeWithCoder(WifiInfoArchive* coder) const;
  // A new record with every property of this one.
  std::shared_ptr<KRVWifiInfo> copy() const;
  // The multi-line text of the record for logs.
  std::string description() const;

  // Texts of the PHY mode and security codes; nil outside the tables.
  static std::optional<std::string> wifiPHYModeString(int64_t code);
  static std::optional<std::string> wifiAuthAlgorithmString(int64_t code);
  static bool supportsSecureCoding() { return true; }

  std::optional<std::string> ssid() const;
  void setSsid(std::optional<std::string> v);
  std::optional<std::string> bssid() const;
  void setBssid(std::optional<std::string> v);
  bool securityEnabled() const;
  void setSecurityEnabled(bool v);
  std::optional<std::string> securityAlgorithm() const;
  void setSecurityAlgorithm(std::optional<std::string> v);
  bool serviceActive() const;
  void setServiceActive(bool v);
  bool powerOn() const;
  void setPowerOn(bool v);
  std::optional<std::string> name() const;
  void setName(std::optional<std::string> v);
  std::optional<std::string> hardwareAddress() const;
  void setHardwareAddress(std::optional<std::string> v);
  std::optional<std::string> countryCode() const;
  void setCountryCode(std::optional<std::string> v);
  std::optional<std::string> activePHYMode() const;
  void setActivePHYMode(std::optional<std::string> v);
  int64_t rssi() const;
  void setRssi(int64_t v);
  int64_t channel() const;
  void setChannel(int64_t v);
  int64_t noiseMeasurement() const;
  void setNoiseMeasurement(int64_t v);
  int64_t transmitRate() const;
  void setTransmitRate(int64_t v);
  int64_t transmitPower() const;
  void setTransmitPower(int64_t v);

 private:
  mutable std::mutex mu_;
  std::optional<std::string> ssid_;
  std::optional<std::string> bssid_;
  bool securityEnabled_ = false;
  std::optional<std::string> securityAlgorithm_;
  bool serviceActive_ = false;
  bool powerOn_ = false;
  std::optional<std::string> name_;
  std::optional<std::string> hardwareAddress_;
  std::optional<std::string> countryCode_;
  std::optional<std::string> activePHYMode_;
  int64_t rssi_ = 0;
  int64_t channel_ = 0;
  int64_t noiseMeasurement_ = 0;
  int64_t transmitRate_ = 0;
  int64_t transmitPower_ = 0;
};

// Where the engine gets Wi-Fi records from: the extension's Wi-Fi facade
// (KRVWifiMonitor of the extension services), which asks the application over
// XPC and blocks until the answer comes. Installed by the extension at start.
class WifiInfoSource {
 public:
  virtual ~WifiInfoSource() = default;
  // The application's record of the interface, or null.
  virtual std::shared_ptr<KRVWifiInfo> getWifiInfoForInterfaceName(const std::string& name) = 0;
};
void setWifiInfoSource(std::shared_ptr<WifiInfoSource> source);

// The record of the interface named by `name` (UTF-8), from the installed
// source; null for a null or invalid name (the source is then not asked), when
// no source is installed or when it has no record.
std::shared_ptr<KRVWifiInfo> wifiInfoForInterface(const char* name);

// The name of the first Bluetooth network interface, or nothing.
std::optional<std::string> copyBluetoothInterfaceName();

}  // namespace krv
