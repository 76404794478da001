#include "session/snapshot/engine_connection_info.h"

#include <cstring>

#include "net/roam/roam_table.h"
#include "services/policy/policy_services.h"
#include "session/extension_state/vpn_extension_info.h"
#include "services/session/session_services.h"
#include "core/heap.h"
#include "base/ip/address.h"
#include "base/ip/address_text.h"
#include "shared/wifi_info.h"
#include "base/text/secure_string.h"

namespace {

constexpr uint32_t kPolicyNameUnits = 256;
constexpr uint32_t kActivePolicyKind = 6;
constexpr uint64_t kMegabit = 1048576;  // the transmit rate's unit as the UI shows it

// The address alone (port cleared) as text; nothing for family 0.
std::optional<std::string> addressText(tagSIL_NETADDRESS_GENERIC address) {
  if (!silIsIpFamily(silFamily(address))) return std::nullopt;
  address.ipv4.address.port = 0;
  const SilNetText text = silNetToText(&address, kSilFormatNoPort | kSilFormatNoPrefix);
  if (text.length <= 1) return std::nullopt;
  return std::string(text.text, text.length - 1);
}

std::string unitsToString(const char16_t* units, size_t capacity) {
  size_t n = 0;
  while (n < capacity && units[n]) ++n;
  return utf16ToStdString(units, n);
}

}  // namespace

EngineConnectionInfo::EngineConnectionInfo() {
  const uint32_t state = clientGetConnectionState();
  if (state != kClientStateConnecting && state != kClientStateConnected) return;
  if (state == kClientStateConnecting) {
    connectDiagnostic = static_cast<int32_t>(clientGetConnectDiagnostic());
  } else {
    SilAddress v4{};
    clientGetVirtualAddressV4(nullptr, &v4);  // its status is not looked at: 0.0.0.0 is skipped
    if (silFamily(v4) == kSilFamilyIpv4 && v4.m_address.ipv4.addr != 0) {
      virtualAddress = addressText(silNetFromAddress(&v4));
    }
    SilAddress v6{};
    if (succeeded(clientFindVirtualAddress(nullptr, kSilFamilyIpv6, &v6))) {
      virtualAddressV6 = addressText(silNetFromAddress(&v6));
    }
    ClientSessionInfo info{};
    if (succeeded(clientGetSessionInfo(&info))) {
      securityClass = static_cast<int32_t>(info.securityClass);
      compressionEnabled = info.compressionEnabled ? 1 : 0;
      autoCompressionEnabled = info.autoCompressionEnabled ? 1 : 0;
      autoCompressionCurrent = info.autoCompressionCurrent ? 1 : 0;
    }
    char16_t names[kPolicyNameUnits] = {};
    if (succeeded(policyListNames(names, kPolicyNameUnits, kActivePolicyKind, 0))) {
      names[kPolicyNameUnits - 1] = 0;
      policyName = unitsToString(names, kPolicyNameUnits);
    }
    fillInterface();
  }
  SilSockAddress server{}, local{};
  if (succeeded(clientGetPeerAddresses(&server, &local))) {
    localAddress = addressText(silNetFromSockAddress(&local));
    connectedServerAddress = addressText(silNetFromSockAddress(&server));
  }
}

void EngineConnectionInfo::fillInterface() {
  auto* record = static_cast<RoamInterface*>(heapAlloc(utilityHeap(), sizeof(RoamInterface), 0));
  if (!record) return;
  if (failed(clientGetCurrentAdapter(record))) {
    heapFree(record);
    return;
  }
  const AdapterRecord& adapter = record->adapter;
  const std::string name = unitsToString(adapter.interfaceName, kAdapterNameUnits);
  interfaceType = kTypeOther;
  if (adapter.flags & ADAPTER_FLAG_CELLULAR) {
    interfaceType = kTypeCellular;
    interfaceSpeed = static_cast<int64_t>(adapter.linkSpeedRx);
  } else if (adapter.flags & ADAPTER_FLAG_WIFI) {
    interfaceType = kTypeWifi;
    if (!name.empty()) {
      if (std::shared_ptr<krv::KRVWifiInfo> wifi = krv::wifiInfoForInterface(name.c_str())) {
        interfaceSpeed = wifi->transmitRate() * static_cast<int64_t>(kMegabit);
      }
    }
  } else {
    const std::optional<std::string> bluetooth = krv::copyBluetoothInterfaceName();
    if (bluetooth && *bluetooth == name) interfaceType = kTypeBluetooth;
    interfaceSpeed = static_cast<int64_t>(adapter.linkSpeedRx);
  }
  if ((adapter.flags & ADAPTER_FLAG_WIFI) && record->ssidLength != 0) {
    const uint32_t units = record->ssidLength < kRoamSsidMaxUnits ? record->ssidLength : kRoamSsidMaxUnits;
    interfaceSsid = utf16ToStdString(record->ssid, units);
  }
  heapFree(record);
}

uint32_t isPerAppVpnActive() { return VpnExtensionInfo::isPerAppVpn(); }
void setPerAppVpn(uint32_t flag) { VpnExtensionInfo::setPerAppVpn(flag); }
