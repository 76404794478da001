#include "session/settings/pushed_settings.h"

#include <cstring>

#include "services/policy/policy_services.h"
#include "session/rpc/rpc_engine_thread.h"
#include "session/rpc/rpc_messages.h"
#include "session/connect/session_connect.h"
#include "session/disconnect_reasons.h"
#include "session/settings/session_settings.h"
#include "session/settings/settings_events.h"
#include "eventlog/event_record.h"
#include "base/ip/address_text.h"
#include "config/numbered_settings.h"
#include "config/server_setting_table.h"
#include "base/text/secure_string.h"

namespace {

namespace ev = krv::settingsev;

PushedSettingsHooks& pushedHooks() {
  static PushedSettingsHooks h;
  return h;
}

PolicyBlob*& passthruPolicy() {
  static PolicyBlob* p = nullptr;
  return p;
}
PolicyBlob*& blockPolicy() {
  static PolicyBlob* p = nullptr;
  return p;
}

// Reads a number setting into `value` times `scale`; the value stays when it
// cannot be read.
bool readNumber(uint32_t id, uint32_t* value, uint32_t scale = 1) {
  uint32_t v = 0;
  if (failed(krv::configGetDwordSetting(id, &v))) return false;
  const uint64_t scaled = uint64_t{v} * scale;
  *value = scaled > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(scaled);
  krv::evt::report(ev::EV_ZAN_SETTINGS_PUSH, kEvtLevelDebug, id, std::to_string(v).c_str());
  return true;
}

std::u16string readText(uint32_t id, bool* present = nullptr) {
  SecureWideString text;
  const bool ok = succeeded(krv::configGetUserStringAlloc(id, text));
  if (present) *present = ok;
  if (!ok) return {};
  std::u16string out(text.data(), text.size());
  if (krv::settingIsEncrypted(id)) {
    krv::evt::report(ev::EV_ZAN_SETTINGS_PUSH, kEvtLevelDebug, id, "***");
  } else {
    krv::evt::report(ev::EV_ZAN_SETTINGS_PUSH, kEvtLevelDebug, id, utf16ToStdString(out.data(), out.size()).c_str());
  }
  return out;
}

bool parsePrefix(const std::u16string& text, tagSIL_NETADDRESS_GENERIC* out) {
  const std::string utf8 = utf16ToStdString(text.data(), text.size());
  const tagSIL_NETADDRESS_GENERIC net = silNetFromText(utf8.data(), utf8.size());
  if (!silIsIpFamily(silFamily(net))) return false;
  *out = net;
  return true;
}

}  // namespace

void sessionPushedSettingsResetForTesting() {
  sessionPushedSettings() = sessionPushedSettingsInitial();
  pushedHooks() = PushedSettingsHooks{};
  passthruPolicy() = nullptr;
  blockPolicy() = nullptr;
  setIgnoreFatalDisconnect(false);
  rpcResetTcpFlowSendWindowForTesting();
}

void setPushedSettingsHooks(PushedSettingsHooks h) { pushedHooks() = std::move(h); }
const PushedSettingsHooks& pushedSettingsHooks() { return pushedHooks(); }

void sessionForgetPushedPolicies() {
  passthruPolicy() = nullptr;
  blockPolicy() = nullptr;
}

void sessionApplyPushedSettings() {
  SessionPushedSettings& s = sessionPushedSettings();
  bool policiesChanged = false;
  if (passthruPolicy()) {
    policyClearDataGatewayPolicy(passthruPolicy());
    passthruPolicy() = nullptr;
    policiesChanged = true;
  }
  if (blockPolicy()) {
    policyClearDataGatewayPolicy(blockPolicy());
    blockPolicy() = nullptr;
    policiesChanged = true;
  }
  if (pushedHooks().secureWebGateway) pushedHooks().secureWebGateway(nullptr, nullptr);
  s.tcpProxyMode = 0;
  s.defaultDatagramRtqor = 0;
  s.dispatchQueue = 5;

  // Zero-trust mode and its spoof ranges.
  s.ztnaMode = false;
  uint32_t ztna = 0;
  if (readNumber(1321, &ztna)) s.ztnaMode = ztna != 0;
  s.haveSpoofRange4 = false;
  s.haveSpoofRange6 = false;
  s.spoofRange4 = {};
  s.spoofRange6 = {};
  if (s.ztnaMode) {
    const std::u16string v4 = readText(28685);
    if (!v4.empty()) s.haveSpoofRange4 = parsePrefix(v4, &s.spoofRange4) && silFamily(s.spoofRange4) == kSilFamilyIpv4;
    const std::u16string v6 = readText(28686);
    if (!v6.empty()) s.haveSpoofRange6 = parsePrefix(v6, &s.spoofRange6) && silFamily(s.spoofRange6) == kSilFamilyIpv6;
  }

  readNumber(1053, &s.disconnectTimeoutMs, 1000);
  readNumber(1054, &s.reconnectRetryTimeoutMs, 1000);
  readNumber(1280, &s.coalesceTimeoutMs);
  readNumber(1281, &s.datagramExpireTimeMs, 1000);
  readNumber(1302, &s.dispatchQueue);
  readNumber(1092, &s.devcapsIntervalMs, 1000);
  readNumber(1125, &s.disconnectComplianceBelow);
  readNumber(1126, &s.quarantineComplianceBelow);
  readNumber(1124, &s.nacPollingIntervalMinutes);
  readNumber(1133, &s.nacVerbosePolling);
  readNumber(935, &s.policyDisconnectIfIncompat);
  readNumber(1123, &s.verboseDevcapReporting);
  readNumber(1129, &s.devcapReportingWithOtherData);
  readNumber(1083, &s.filterMulticast);
  readNumber(1172, &s.minimumMulticastTtl);
  readNumber(1173, &s.filterLinkLocalMulticast);
  s.tcpFlowSendWindowSize = 65'536;
  readNumber(1315, &s.tcpFlowSendWindowSize);
  // A window of 0 would hold every RPC TCP flow's data for good: taken as absent.
  if (s.tcpFlowSendWindowSize == 0) s.tcpFlowSendWindowSize = 65'536;
  s.tcpFlowUnackedReceiveWindowMax = 4096;
  readNumber(1316, &s.tcpFlowUnackedReceiveWindowMax);
  readNumber(1130, &s.roamPrioritizeDefaultGateways);
  readNumber(1155, &s.roamAddressTypePreference);

  // A_ZAN_IgnoreFatalDisconnect: hard reasons (without the always-hard
  // flag) reconnect with back-off instead. Off unless this server pushes it.
  uint32_t ignoreFatal = 0;
  readNumber(1202, &ignoreFatal);
  setIgnoreFatalDisconnect(ignoreFatal != 0);

  const std::u16string passthru = readText(1048);
  if (!passthru.empty()) {
    passthruPolicy() = policySetDataGatewayPolicy(passthru.c_str(), 3, 6, u"Passthru pushed", 0);
    policiesChanged = true;
  }
  const std::u16string block = readText(1055);
  if (!block.empty()) {
    blockPolicy() = policySetDataGatewayPolicy(block.c_str(), 4, 1, u"Block pushed", 0);
    policiesChanged = true;
  }

  uint32_t fixup = 0;
  if (readNumber(1060, &fixup)) s.fixupDefaultGateways = 1;
  readNumber(1322, &s.globalBypassObeysPolicy);
  readNumber(1318, &s.tcpProxyMode);
  if (s.tcpProxyMode >= 2) s.tcpProxyMode = 0;
  readNumber(1319, &s.defaultDatagramRtqor);
  bool present = false;
  std::u16string browsers = readText(1234);
  std::u16string ports = readText(1236, &present);
  s.secureWebGatewayBrowsers = browsers;
  s.secureWebGatewayPorts = present ? ports : u":80;:443;:8008;:8080;:8443";
  if (pushedHooks().secureWebGateway) pushedHooks().secureWebGateway(s.secureWebGatewayBrowsers.c_str(), s.secureWebGatewayPorts.c_str());
  s.reputationBlockLevel = 0;
  readNumber(1196, &s.reputationBlockLevel);
  s.reputationExpirationSeconds = 0;
  readNumber(1197, &s.reputationExpirationSeconds, 3600);
  s.reputationRequestTimeoutMs = 5000;
  readNumber(1205, &s.reputationRequestTimeoutMs, 1000);
  readNumber(1199, &s.useLocalProxyForPassthrough);
  s.disableEncryptedDns = 1;
  readNumber(1222, &s.disableEncryptedDns);
  s.reputationTimeoutAction = 0;
  readNumber(1204, &s.reputationTimeoutAction);

  const std::u16string pop = readText(1208);
  if (!pop.empty()) {
    const std::u16string first = pop.substr(0, pop.find(u';'));
    const std::string text = utf16ToStdString(first.data(), first.size());
    SilSockAddress a{};
    if (succeeded(silSockAddressParseText(text.data(), text.size(), &a, 0)) && silIsIpFamily(silFamily(a))) {
      if (a.m_address.ipv4.port == 0) a.m_address.ipv4.port = 53 << 8;
      s.defaultPopDnsServer = a;
    }
  }

  // The copies other units keep.
  sessionConnectSettings().disconnectTimeoutMs = s.disconnectTimeoutMs;
  sessionConnectSettings().reconnectRetryTimeoutMs = s.reconnectRetryTimeoutMs;
  sessionConnectSettings().inventoryIntervalMinutes = s.nacPollingIntervalMinutes;
  rpcMessageSettings().coalesceTimeoutMs = s.coalesceTimeoutMs;
  rpcSetTcpFlowSendWindowSetting(s.tcpFlowSendWindowSize);

  sessionPublishDnsToAdapters();
  if (policiesChanged) policyScheduleEvaluation(0, 1);
  sessionAnnounceSettingsChange(0);
}

void sessionAnnounceSettingsChange(uint32_t id) {
  if (pushedHooks().diagnosticsSettingsChanged) pushedHooks().diagnosticsSettingsChanged(id);
  if (pushedHooks().reportingSettingsChanged) pushedHooks().reportingSettingsChanged(id);
  SessionPushedSettings& s = sessionPushedSettings();
  if (id == 0 || id == 24879) {
    s.collectReputation = 0;
    readNumber(24879, &s.collectReputation);
  }
  if ((id == 0 || id == 1323 || id == 1324) && pushedHooks().reloadConditions) pushedHooks().reloadConditions();
}
