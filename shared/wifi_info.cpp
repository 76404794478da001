#include "shared/wifi_info.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/text/utf.h"

namespace krv {

namespace {

using platform::PlistValue;

constexpr char kSsid[] = "ssid";
constexpr char kBssid[] = "bssid";
constexpr char kSecurityEnabled[] = "securityEnabled";
constexpr char kSecurityAlgorithm[] = "securityAlgorithm";
constexpr char kServiceActive[] = "serviceActive";
constexpr char kPowerOn[] = "powerOn";
constexpr char kName[] = "name";
constexpr char kHardwareAddress[] = "hardwareAddress";
constexpr char kCountryCode[] = "countryCode";
constexpr char kActivePhyMode[] = "activePHYMode";
constexpr char kRssi[] = "rssi";
constexpr char kChannel[] = "channel";
constexpr char kNoiseMeasurement[] = "noiseMeasurement";
constexpr char kTransmitRate[] = "transmitRate";
constexpr char kTransmitPower[] = "transmitPower";

constexpr const char* kPhyModes[] = {nullptr, "OFDM", "DSSS", "ERP", "802.11n", "802.11ac", "802.11ax"};
constexpr const char* kSecurityModes[] = {
    "Open",     "WEP",           "WPA-PSK", "WPA-WPA2-PSK",       "WPA2-PSK", "PSK",
    "WEP",      "WPA-Ent",       "WPA-WPA2-Ent", "WPA2-Ent",    "Ent",      "WPA3-Personal",
    "WPA3-Ent", "WPA2-WPA3-Personal", "OWE", "OWE-Transition",
};

template <size_t N>
std::optional<std::string> lookup(const char* const (&table)[N], int64_t code) {
  const uint64_t index = static_cast<uint64_t>(code);
  if (index >= N || !table[index]) return std::nullopt;
  return std::string(table[index]);
}

std::mutex& sourceMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<WifiInfoSource>& sourceSlot() {
  static std::shared_ptr<WifiInfoSource> slot;
  return slot;
}

// Readers of one archive key; false when the key holds the wrong kind.
bool readText(const WifiInfoArchive& coder, const char* key, std::optional<std::string>* out) {
  auto it = coder.find(key);
  if (it == coder.end()) return true;
  if (!it->second.is<std::string>()) return false;
  *out = *it->second.as<std::string>();
  return true;
}

bool readFlag(const WifiInfoArchive& coder, const char* key, bool* out) {
  auto it = coder.find(key);
  if (it == coder.end()) return true;
  if (!it->second.is<bool>()) return false;
  *out = *it->second.as<bool>();
  return true;
}

bool readInt32(const WifiInfoArchive& coder, const char* key, int64_t* out) {
  auto it = coder.find(key);
  if (it == coder.end()) return true;
  const auto* v = it->second.as<int64_t>();
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return false;
  *out = *v;
  return true;
}

}  // namespace

std::optional<std::string> KRVWifiInfo::wifiPHYModeString(int64_t code) { return lookup(kPhyModes, code); }

std::optional<std::string> KRVWifiInfo::wifiAuthAlgorithmString(int64_t code) {
  return lookup(kSecurityModes, code);
}

std::shared_ptr<KRVWifiInfo> KRVWifiInfo::initWithInterface(const platform::WifiInterfaceFacts& interface) {
  auto info = std::make_shared<KRVWifiInfo>();
  info->setSsid(interface.ssid);
  info->setBssid(interface.bssid);
  info->setSecurityEnabled(interface.security != 0 && interface.security != platform::kWifiSecurityUnknown);
  info->setSecurityAlgorithm(wifiAuthAlgorithmString(interface.security));
  info->setServiceActive(interface.serviceActive);
  info->setPowerOn(interface.powerOn);
  info->setName(interface.interfaceName);
  info->setHardwareAddress(interface.hardwareAddress);
  info->setCountryCode(interface.countryCode);
  info->setActivePHYMode(wifiPHYModeString(interface.phyMode));
  info->setRssi(interface.rssi);
  info->setChannel(interface.channel);
  info->setNoiseMeasurement(interface.noiseMeasurement);
  const double rate = std::trunc(interface.transmitRate);
  info->setTransmitRate(std::isfinite(rate) && std::fabs(rate) < 9.2e18 ? static_cast<int64_t>(rate) : 0);
  info->setTransmitPower(interface.transmitPower);
  return info;
}

std::shared_ptr<KRVWifiInfo> KRVWifiInfo::initWithCoder(const WifiInfoArchive& coder) {
  auto info = std::make_shared<KRVWifiInfo>();
  std::optional<std::string> ssid, bssid, algorithm, name, hardware, country, phy;
  bool security = false, service = false, power = false;
  int64_t rssi = 0, channel = 0, noise = 0, rate = 0, txPower = 0;
  if (!readText(coder, kSsid, &ssid) || !readText(coder, kBssid, &bssid) ||
      !readFlag(coder, kSecurityEnabled, &security) || !readText(coder, kSecurityAlgorithm, &algorithm) ||
      !readFlag(coder, kServiceActive, &service) || !readFlag(coder, kPowerOn, &power) ||
      !readText(coder, kName, &name) || !readText(coder, kHardwareAddress, &hardware) ||
      !readText(coder, kCountryCode, &country) || !readText(coder, kActivePhyMode, &phy) ||
      !readInt32(coder, kRssi, &rssi) || !readInt32(coder, kChannel, &channel) ||
      !readInt32(coder, kNoiseMeasurement, &noise) || !readInt32(coder, kTransmitRate, &rate) ||
      !readInt32(coder, kTransmitPower, &txPower)) {
    return nullptr;
  }
  info->ssid_ = std::move(ssid);
  info->bssid_ = std::move(bssid);
  info->securityEnabled_ = security;
  info->securityAlgorithm_ = std::move(algorithm);
  info->serviceActive_ = service;
  info->powerOn_ = power;
  info->name_ = std::move(name);
  info->hardwareAddress_ = std::move(hardware);
  info->countryCode_ = std::move(country);
  info->activePHYMode_ = std::move(phy);
  info->rssi_ = rssi;
  info->channel_ = channel;
  info->noiseMeasurement_ = noise;
  info->transmitRate_ = rate;
  info->transmitPower_ = txPower;
  return info;
}

void KRVWifiInfo::encodeWithCoder(WifiInfoArchive* coder) const {
  std::lock_guard<std::mutex> g(mu_);
  auto text = [&](const char* key, const std::optional<std::string>& v) {
    if (v) {
      (*coder)[key] = *v;
    } else {
      coder->erase(key);
    }
  };
  auto int32 = [&](const char* key, int64_t v) {
    (*coder)[key] = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v)));
  };
  (*coder)[kServiceActive] = serviceActive_;
  (*coder)[kPowerOn] = powerOn_;
  text(kName, name_);
  text(kHardwareAddress, hardwareAddress_);
  text(kCountryCode, countryCode_);
  text(kActivePhyMode, activePHYMode_);
  int32(kRssi, rssi_);
  int32(kChannel, channel_);
  int32(kNoiseMeasurement, noiseMeasurement_);
  int32(kTransmitRate, transmitRate_);
  int32(kTransmitPower, transmitPower_);
  (*coder)[kSecurityEnabled] = securityEnabled_;
  text(kSsid, ssid_);
  text(kBssid, bssid_);
  text(kSecurityAlgorithm, securityAlgorithm_);
}

std::shared_ptr<KRVWifiInfo> KRVWifiInfo::copy() const {
  auto out = std::make_shared<KRVWifiInfo>();
  out->setSsid(ssid());
  out->setBssid(bssid());
  out->setSecurityEnabled(securityEnabled());
  out->setSecurityAlgorithm(securityAlgorithm());
  out->setServiceActive(serviceActive());
  out->setPowerOn(powerOn());
  out->setName(name());
  out->setHardwareAddress(hardwareAddress());
  out->setCountryCode(countryCode());
  out->setActivePHYMode(activePHYMode());
  out->setRssi(rssi());
  out->setChannel(channel());
  out->setNoiseMeasurement(noiseMeasurement());
  out->setTransmitRate(transmitRate());
  out->setTransmitPower(transmitPower());
  return out;
}

std::string KRVWifiInfo::description() const {
  static constexpr char kFormat[] =
      "\tssid: %s\n\t_bssid: %s\ninterfaceName: %s\n\tserviceActive: %d\n\thardwareAddress: %s\n"
      "\tcountryCode: %s\n\trssi: %" PRId64 "\n\tnoiseMeasurement: %" PRId64 "\n\ttransmitRate: %" PRId64
      "\n\ttransmitPower: %" PRId64 "\tsecurityEnabled: %d\n\tsecurityAlgorithm: %s\n";
  std::lock_guard<std::mutex> g(mu_);
  auto t = [](const std::optional<std::string>& v) { return v ? v->c_str() : ""; };
  auto format = [&](char* buffer, size_t size) {
    return std::snprintf(buffer, size, kFormat, t(ssid_), t(bssid_), t(name_), serviceActive_ ? 1 : 0,
                         t(hardwareAddress_), t(countryCode_), rssi_, noiseMeasurement_, transmitRate_,
                         transmitPower_, securityEnabled_ ? 1 : 0, t(securityAlgorithm_));
  };
  std::string out(static_cast<size_t>(format(nullptr, 0)), '\0');
  format(out.data(), out.size() + 1);
  return out;
}

#define KRV_WIFI_PROPERTY(Type, getter, setter, field) \
  Type KRVWifiInfo::getter() const {                   \
    std::lock_guard<std::mutex> g(mu_);                \
    return field;                                      \
  }                                                    \
  void KRVWifiInfo::setter(Type v) {                   \
    std::lock_guard<std::mutex> g(mu_);                \
    field = std::move(v);                              \
  }

KRV_WIFI_PROPERTY(std::optional<std::string>, ssid, setSsid, ssid_)
KRV_WIFI_PROPERTY(std::optional<std::string>, bssid, setBssid, bssid_)
KRV_WIFI_PROPERTY(bool, securityEnabled, setSecurityEnabled, securityEnabled_)
KRV_WIFI_PROPERTY(std::optional<std::string>, securityAlgorithm, setSecurityAlgorithm, securityAlgorithm_)
KRV_WIFI_PROPERTY(bool, serviceActive, setServiceActive, serviceActive_)
KRV_WIFI_PROPERTY(bool, powerOn, setPowerOn, powerOn_)
KRV_WIFI_PROPERTY(std::optional<std::string>, name, setName, name_)
KRV_WIFI_PROPERTY(std::optional<std::string>, hardwareAddress, setHardwareAddress, hardwareAddress_)
KRV_WIFI_PROPERTY(std::optional<std::string>, countryCode, setCountryCode, countryCode_)
KRV_WIFI_PROPERTY(std::optional<std::string>, activePHYMode, setActivePHYMode, activePHYMode_)
KRV_WIFI_PROPERTY(int64_t, rssi, setRssi, rssi_)
KRV_WIFI_PROPERTY(int64_t, channel, setChannel, channel_)
KRV_WIFI_PROPERTY(int64_t, noiseMeasurement, setNoiseMeasurement, noiseMeasurement_)
KRV_WIFI_PROPERTY(int64_t, transmitRate, setTransmitRate, transmitRate_)
KRV_WIFI_PROPERTY(int64_t, transmitPower, setTransmitPower, transmitPower_)

#undef KRV_WIFI_PROPERTY

void setWifiInfoSource(std::shared_ptr<WifiInfoSource> source) {
  std::lock_guard<std::mutex> g(sourceMutex());
  sourceSlot() = std::move(source);
}

std::shared_ptr<KRVWifiInfo> wifiInfoForInterface(const char* name) {
  if (!name || !isValidUtf8(name, std::strlen(name))) return nullptr;
  std::shared_ptr<WifiInfoSource> source;
  {
    std::lock_guard<std::mutex> g(sourceMutex());
    source = sourceSlot();
  }
  if (!source) return nullptr;
  return source->getWifiInfoForInterfaceName(name);
}

std::optional<std::string> copyBluetoothInterfaceName() {
  return platform::processSystemInfo()->bluetoothInterfaceName();
}

}  // namespace krv
