// The leaf operations of the adapter records: the walk over a copy of the
// roaming table, the Wi-Fi and catalogue details, the exclusion set and the
// byte counts of the interface-address list.
#include "reporting/model/adapter_info.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "net/roam/roam_table.h"
#include "platform/netif/interface_catalogue.h"
#include "reporting/model/krv_system_info.h"
#include "base/ip/address_text.h"
#include "shared/wifi_info.h"
#include "base/text/secure_string.h"

namespace krv::reporting {
namespace {

std::string joinedTexts(const std::vector<std::string>& texts, const char* separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += separator;
    out += texts[i];
  }
  return out;
}

// The name field up to its terminating NUL, within the field.
std::string adapterName(const AdapterRecord& adapter) {
  const char16_t* units = adapter.interfaceName;
  size_t length = 0;
  while (length < kAdapterNameUnits && units[length] != 0) ++length;
  return utf16ToStdString(units, length);
}

// The address text without port or prefix ("10.0.0.5", "fe80::1%4").
std::string addressText(tagSIL_NETADDRESS_GENERIC address, bool ipv6) {
  address.sock.ipv4.port = 0;
  if (ipv6) {
    address.ipv6.prefix_length = 128;
  } else {
    address.ipv4.prefix_length = 32;
  }
  const SilNetText text = silNetToText(&address, kSilFormatNoPrefix | kSilFormatNoPort);
  return std::string(text.text, text.length > 0 ? text.length - 1 : 0);
}

bool sameAddress(const tagSIL_NETADDRESS_GENERIC& entry, const SilSockAddress& local) {
  const uint16_t family = entry.sock.ipv4.addr_family;
  if (family != local.m_address.ipv4.addr_family) return false;
  if (family == kSilFamilyIpv4) return std::memcmp(entry.ipv4.address.addr_b, local.m_address.ipv4.addr_b, 4) == 0;
  if (family != kSilFamilyIpv6) return false;
  if (std::memcmp(entry.ipv6.address.addr, local.m_address.ipv6.addr, 16) != 0) return false;
  const uint32_t a = entry.ipv6.address.scope_id;
  const uint32_t b = local.m_address.ipv6.scope_id;
  return a == 0 || b == 0 || a == b;
}

std::string bssidText(const uint8_t* bytes, uint32_t length) {
  std::string out;
  char hex[4];
  for (uint32_t i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    if (i) out += ':';
    out += hex;
  }
  return out;
}

const std::set<std::string>& excludedAdapterNames() {
  static const std::set<std::string> names = {"ap",  "awdl",  "bridge", "ehc", "fw",  "gif",
                                              "ipsec", "p2p", "stf",    "vhc", "xhc"};
  return names;
}

const char* textOrNullWord(const std::optional<std::string>& text) { return text ? text->c_str() : "(null)"; }

}  // namespace

std::vector<KRVAdapterInfo> KRVAdapterInfo::adaptersFromRoamTableBlock(std::span<const uint8_t> table,
                                                                       const SilSockAddress* localAddress) {
  std::vector<KRVAdapterInfo> result;
  if (table.size() < offsetof(RoamTableBlock, records)) return result;
  uint32_t count = 0;
  std::memcpy(&count, table.data(), sizeof count);
  const size_t available = (table.size() - offsetof(RoamTableBlock, records)) / sizeof(RoamInterface);
  const size_t records = std::min<size_t>(count, available);
  bool matching = localAddress && localAddress->m_address.ipv4.addr_family != kSilFamilyNone;

  for (size_t i = 0; i < records; ++i) {
    // A copy, so the walk never depends on the buffer's alignment.
    RoamInterface record;
    std::memcpy(&record, table.data() + offsetof(RoamTableBlock, records) + i * sizeof(RoamInterface), sizeof record);
    const AdapterRecord& adapter = record.adapter;
    if (adapter.flags & (kAdapterFlagTunnel | kAdapterFlagLoopback | kAdapterFlagUtun)) continue;
    std::string name = adapterName(adapter);
    if (excludeAdapter(name)) continue;

    KRVAdapterInfo info;
    info.name = std::move(name);
    info.interfaceIndex = adapter.ifIndex;
    info.mtu = static_cast<int32_t>(adapter.linkMtu);
    info.rank = record.rank;
    if (record.ssidLength != 0) {
      info.ssid = utf16ToStdString(record.ssid, std::min<uint32_t>(record.ssidLength, kRoamSsidMaxUnits));
    }
    if (record.bssidLength >= 1 && record.bssidLength <= kRoamBssidMaxBytes) {
      info.bssid = bssidText(record.bssid, record.bssidLength);
    }
    info.sil_if_flags = adapter.flags;
    info.adapterType = (adapter.flags & kAdapterFlagCellular) ? kAdapterTypeCellular
                       : (adapter.flags & kAdapterFlagWifi)   ? kAdapterTypeWifi
                                                              : kAdapterTypeWired;
    const uint32_t addresses = std::min<uint32_t>(adapter.addressCount, kAdapterMaxAddresses);
    for (uint32_t a = 0; a < addresses; ++a) {
      const tagSIL_NETADDRESS_GENERIC& entry = adapter.addresses[a].address;
      const uint16_t family = entry.sock.ipv4.addr_family;
      if (family == kSilFamilyIpv4) {
        info.ipv4Addresses.push_back(addressText(entry, false));
      } else if (family == kSilFamilyIpv6) {
        info.ipv6Addresses.push_back(addressText(entry, true));
      } else {
        continue;
      }
      if (matching && sameAddress(entry, *localAddress)) {
        info.isTessaruAdapter = true;
        matching = false;
      }
    }
    result.push_back(std::move(info));
  }
  return result;
}

void KRVAdapterInfo::appendWifiData(std::vector<KRVAdapterInfo>& adapters) {
  for (KRVAdapterInfo& adapter : adapters) {
    const auto wifi = KRVNetworkInfo::getCurrentWifiInfo(adapter.name);
    if (!wifi) continue;
    adapter.adapterType = kAdapterTypeWifi;
    adapter.rssi = wifi->rssi();
    adapter.channel = wifi->channel();
    adapter.wifiPhysicalLayerMode = wifi->activePHYMode();
    adapter.powerOn = wifi->powerOn();
    adapter.wifiSecurityEnabled = wifi->securityEnabled();
    adapter.wifiAuthAlgorithm = wifi->securityAlgorithm();
  }
}

void KRVAdapterInfo::appendExtendedData(std::vector<KRVAdapterInfo>& adapters) {
  if (adapters.empty()) return;
  const auto interfaces = platform::interfaceCatalogue()->networkInterfaces();
  if (!interfaces) return;
  for (const platform::CatalogueInterface& item : *interfaces) {
    if (item.bsdName.empty()) continue;
    for (KRVAdapterInfo& adapter : adapters) {
      if (adapter.name != item.bsdName) continue;
      adapter.displayName = item.displayName;
      adapter.macAddress = item.hardwareAddress;
      if (item.ethernet) adapter.adapterType = kAdapterTypeWired;
    }
  }
}

bool KRVAdapterInfo::excludeAdapter(const std::optional<std::string>& name) {
  if (!name) return true;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t begin = 0;
  size_t end = name->size();
  while (begin < end && isDigit((*name)[begin])) ++begin;
  while (end > begin && isDigit((*name)[end - 1])) --end;
  std::string stem = name->substr(begin, end - begin);
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::tolower(c); });
  return excludedAdapterNames().count(stem) != 0;
}

std::vector<KRVAdapterByteCounts> KRVAdapterInfo::adapterByteCounts() {
  std::vector<KRVAdapterByteCounts> result;
  const auto entries = platform::interfaceCatalogue()->interfaceAddresses();
  if (!entries) return result;
  result.reserve(entries->size());
  for (const platform::InterfaceAddressEntry& entry : *entries) {
    KRVAdapterByteCounts counts(entry.index);
    if (entry.hasLinkCounters) {
      counts.sent = entry.txBytes;
      counts.recv = entry.rxBytes;
    }
    result.push_back(counts);
  }
  return result;
}

std::string KRVAdapterInfo::description() const {
  const char* type = adapterType == kAdapterTypeWifi       ? "Wifi"
                     : adapterType == kAdapterTypeCellular ? "Cellular"
                                                           : "Ethernet";
  char head[128];
  std::snprintf(head, sizeof head, " [idx=%d] flags=%d (%s), ssid=", static_cast<int>(interfaceIndex),
                static_cast<int>(sil_if_flags), type);
  return name + head + textOrNullWord(ssid) + ", ipv4=[" + joinedTexts(ipv4Addresses, ", ") + "], ipv6=[" +
         joinedTexts(ipv6Addresses, ", ") + "], MAC=" + textOrNullWord(macAddress) + ", dispName=" + textOrNullWord(displayName);
}

}  // namespace krv::reporting
