#include "session/settings/session_settings.h"

#include <cstring>
#include <string>

#include "crypto/legacy_digest.h"
#include "net/routes/adapter_enum.h"
#include "session/rpc/rpc_messages.h"
#include "session/connect/session_connect.h"
#include "services/session/session_policy_state.h"
#include "session/settings/pushed_settings.h"
#include "session/settings/session_policy.h"
#include "session/settings/settings_events.h"
#include "session/settings/settings_items.h"
#include "session/vpn_addresses.h"
#include "core/packet_queue.h"
#include "eventlog/event_record.h"
#include "session/dns_servers/dns_proxy_servers.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"
#include "config/server_setting_table.h"
#include "config/settings_encryption.h"
#include "base/text/secure_string.h"

namespace {

namespace ev = krv::settingsev;
using krv::ConfigScope;

constexpr char kSettings[] = "Settings";
constexpr char kUserSettings[] = "UserSettings";
constexpr uint32_t kNotifySettingsStored = 29;
constexpr uint32_t kReasonOpenFailed = 3;
constexpr uint32_t kReasonServerTooOld = 44;

SessionSettingsHooks& settingsHooks() {
  static SessionSettingsHooks h;
  return h;
}

uint64_t now() { return settingsHooks().now ? settingsHooks().now() : 0; }

std::vector<uint8_t> readBinary(const char* name, const char* subkey, ConfigScope scope) {
  auto v = krv::configCopyBinary(name, subkey, scope);
  return v ? std::move(*v) : std::vector<uint8_t>{};
}

void md5Of(const std::vector<uint8_t>& bytes, uint8_t digest[16]) {
  Md5Context c;
  md5Init(&c);
  md5Update(&c, bytes.data(), bytes.size());
  md5Final(digest, &c);
}

void deleteLegacyBlobs() {
  krv::configDeleteValue("RpcSettings", nullptr, ConfigScope::ProfileCurrentSubkey);
  krv::configDeleteValue("RpcUserSettings", nullptr, ConfigScope::ProfileCurrentSubkey);
}

void storeCookie(const uint8_t* data, uint32_t length, const char* subkey) {
  krv::configSetBinary(data, length, "Cookie", subkey, ConfigScope::ProfileCurrentSubkey);
}

void storeLastVersion() {
  const std::u16string v = u"14.56.22794";
  krv::configSetWideString(v.data(), static_cast<uint32_t>(v.size()), "LastVersion", kSettings,
                           ConfigScope::ProfileCurrentSubkey);
}

bool lastVersionCurrent() {
  char16_t buffer[32] = {};
  uint32_t count = 32;
  if (failed(krv::configGetWideString(buffer, &count, "LastVersion", kSettings, ConfigScope::ProfileCurrentSubkey)))
    return false;
  return std::u16string(buffer) == u"14.56.22794";
}

void adjustOutstanding(uint32_t ClientDevice::*counter, ClientDevice* device, int delta) {
  std::lock_guard<std::mutex> g(sessionDeviceListLock());
  uint32_t& value = device->*counter;
  if (delta < 0) {
    if (value > 0) --value;
  } else {
    ++value;
  }
}

// The common first steps of messages 36 and 84.
void beginPush(ClientDevice* device, bool legacy) {
  device->settingsState = 2;
  device->lastSettingsReceived = now();
  vnicConfigClear(&device->vnicConfig);
  device->legacySettings = legacy;
  if (device->digestDeferred) {
    device->digestDeferred = false;
    sessionReportSettingsDigest(device, device->deferredDigestUser);
  }
}

void takeServerVersion(ClientDevice* device, const PushNetworkExtras& extras) {
  if (!extras.serverVersionSet) return;
  std::memcpy(device->serverVersion, extras.serverVersion, 12);
  sessionSettingsState().serverVersionCurrent = serverVersionIsCurrent(extras.serverVersion);
  sessionPushedSettings().serverMulticastCapable = sessionSettingsState().serverVersionCurrent;
}

Status sendMessage(ClientDevice* device, uint16_t type, uint16_t sequence, const std::vector<uint8_t>& payload,
                   uint32_t force) {
  uint8_t* p = nullptr;
  RequestBlock* request = rpcAllocMessage(device, &p, static_cast<uint32_t>(payload.size()), 0, 0, type, 0, sequence, 1);
  if (!request) return kStatusNoMemory;
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  if (rpcSendMessage(request, force) != 0) {
    pktFreeChain(request);
    return kStatusFail;
  }
  return kStatusSuccess;
}

template <Status (*Handler)(ClientDevice*, const uint8_t*, uint32_t)>
Status wireHandler(ClientDevice* device, RpcHandlerContext* context) {
  if (!device || !context || context->length < kRpcHeaderSize) return kStatusFail;
  return Handler(device, context->message + kRpcHeaderSize, context->length - kRpcHeaderSize);
}

}  // namespace

std::mutex& sessionDeviceListLock() {
  static std::mutex m;
  return m;
}

SessionSettingsState& sessionSettingsState() {
  static SessionSettingsState s;
  return s;
}

void sessionSettingsResetForTesting() {
  sessionSettingsState() = SessionSettingsState{};
  settingsHooks() = SessionSettingsHooks{};
}

void setSessionSettingsHooks(SessionSettingsHooks h) { settingsHooks() = std::move(h); }

std::vector<uint8_t> sessionStoredCookie(const char* subkey) {
  return readBinary("Cookie", subkey, ConfigScope::ProfileCurrentSubkey);
}

Status sessionStoreSetting(uint16_t id, const uint8_t* data, uint32_t length, const char* subkey) {
  char name[9];
  krv::settingValueName(id, name, sizeof name);
  if (!data || length == 0) return krv::configDeleteValue(name, subkey, ConfigScope::ProfileCurrentSubkey);
  const void* nul = std::memchr(data, 0, length);
  if (!nul) {
    krv::evt::report(ev::EV_ZANRPC_MISMATCHED_LENGTH, kEvtLevelWarning, uint32_t{id});
    return kStatusCheckFailed;
  }
  const size_t textLength = static_cast<const uint8_t*>(nul) - data;
  const std::u16string text = utf8ToU16String(reinterpret_cast<const char*>(data), textLength);
  Status s;
  if (krv::settingIsEncrypted(id)) {
    s = krv::configSetSecret(text.data(), static_cast<uint32_t>(text.size()), name, subkey,
                             ConfigScope::ProfileCurrentSubkey, krv::kProtectSetting);
    krv::evt::report(ev::EV_ZAN_SETTINGS_PUSH, kEvtLevelDebug, uint32_t{id}, "***");
  } else {
    s = krv::configSetWideString(text.data(), static_cast<uint32_t>(text.size()), name, subkey,
                                 ConfigScope::ProfileCurrentSubkey);
    const std::string shown(reinterpret_cast<const char*>(data), textLength);
    krv::evt::report(ev::EV_ZAN_SETTINGS_PUSH, kEvtLevelDebug, uint32_t{id}, shown.c_str());
  }
  return s;
}

void sessionRequestSettings(ClientDevice* device, Status openStatus) {
  if (!device) return;
  if (failed(openStatus)) {
    sessionDisconnect(device, kReasonOpenFailed, false, true);
    return;
  }
  if (device->settingsState == 0) {
    if (!lastVersionCurrent()) {
      krv::configDeleteValue("Cookie", kSettings, ConfigScope::ProfileCurrentSubkey);
      krv::configDeleteValue("Cookie", kUserSettings, ConfigScope::ProfileCurrentSubkey);
    }
    const std::vector<uint8_t> cookie = sessionStoredCookie(kSettings);
    uint8_t digest[16] = {};
    SessionSettingsState& st = sessionSettingsState();
    if (st.fullRefreshRequested) {
      st.fullRefreshRequested = false;
    } else {
      const std::vector<uint8_t> blob = readBinary("RpcSettings", nullptr, ConfigScope::ProfileCurrentSubkey);
      if (!blob.empty()) md5Of(blob, digest);
    }
    const std::vector<uint8_t> payload =
        buildSettingsSyncPayload(digest, sessionPolicyState().policyHash, cookie.data(),
                                 static_cast<uint32_t>(cookie.size()));
    uint8_t* p = nullptr;
    RequestBlock* request =
        rpcAllocMessage(device, &p, static_cast<uint32_t>(payload.size()), 0, 0, kRpcMsgSettingsSync, 0, 0, 1);
    if (!request) {
      krv::evt::report(ev::EV_ZANRPC_MISMATCHED_LENGTH, kEvtLevelError, uint32_t{kRpcMsgSettingsSync});
    } else {
      std::memcpy(p, payload.data(), payload.size());
      {
        std::lock_guard<std::mutex> g(sessionDeviceListLock());
        device->outstandingPolicyRequests = 1;
      }
      krv::evt::report(ev::EV_ZAN_RPC_RESET, kEvtLevelDebug, static_cast<uint32_t>(cookie.size()));
      if (rpcSendMessage(request, 1) == 0) {
        device->settingsState = 1;
      } else {
        pktFreeChain(request);
      }
    }
  }
  sessionRecomputeState();
  if (settingsHooks().nat64Restart) settingsHooks().nat64Restart();
}

Status rpcHandleServerSettings(ClientDevice* device, const uint8_t* payload, uint32_t length) {
  if (!device) return kStatusFail;
  if (length <= 1) {
    krv::evt::report(ev::EV_ZANRPC_MISMATCHED_LENGTH, kEvtLevelWarning, length);
    return kStatusFail;
  }
  beginPush(device, true);
  krv::configClearCookieAndSettings(kSettings);
  krv::configClearCookieAndSettings(kUserSettings);
  LegacySettingsPush push;
  PushNetworkExtras extras;
  if (failed(parseLegacySettingsPush(payload, length, &push, &device->vnicConfig, &extras)))
    krv::evt::report(ev::EV_ZANRPC_MISMATCHED_LENGTH, kEvtLevelWarning, length);
  if (push.address != 0) {
    VnicConfigInfo& c = device->vnicConfig;
    c.ipCount = 1;
    c.ip[0] = tagSIL_NETADDRESS_GENERIC{};
    c.ip[0].ipv4.address.addr_family = kSilFamilyIpv4;
    c.ip[0].ipv4.address.addr = push.address;
    uint8_t prefix = 32;
    if (failed(silMaskToPrefixLength(push.mask, &prefix))) prefix = 32;
    c.ip[0].ipv4.prefix_length = prefix;
  }
  if (!push.blob.empty()) {
    krv::configSetBinary(push.blob.data(), static_cast<uint32_t>(push.blob.size()), "RpcSettings", nullptr,
                         ConfigScope::ProfileCurrentSubkey);
    sessionApplyPushedSettings();
    clientNotify(kNotifySettingsStored, 0, nullptr);
  } else {
    krv::evt::report(ev::EV_ZAN_RESET_DOWNLOAD_OPTIMIZED, kEvtLevelDebug);
  }
  takeServerVersion(device, extras);
  if (extras.serverVersionSet && serverVersionTooOld(extras.serverVersion)) {
    // The close forgets the device's configuration; the push still goes on with it.
    const VnicConfigInfo kept = device->vnicConfig;
    sessionClose(device, kReasonServerTooOld, false, true);
    device->vnicConfig = kept;
  }
  device->hasIpv6 = false;
  sessionApplyNetworkConfig(device);
  return kStatusSuccess;
}

Status sessionHandleSettingsPush(ClientDevice* device, const uint8_t* payload, uint32_t length) {
  if (!device) return kStatusFail;
  beginPush(device, false);
  deleteLegacyBlobs();
  bool cookieCame = false;
  uint32_t settingCount = 0;
  uint16_t firstId = 0;
  PushNetworkExtras extras;
  settingsWalkItems(payload, length, [&](const SettingsItem& item) {
    if (item.type == kItemCookie) {
      krv::configClearCookieAndSettings(kSettings);
      storeCookie(item.data, item.length, kSettings);
      storeLastVersion();
      cookieCame = true;
    } else if (item.type == kItemSetting) {
      if (!krv::settingIsKnown(item.id)) return;
      if (failed(sessionStoreSetting(item.id, item.data, item.length, kSettings))) return;
      if (settingCount++ == 0) firstId = item.id;
    } else {
      settingsApplyNetworkItem(item, &device->vnicConfig, &extras);
    }
  });
  takeServerVersion(device, extras);
  device->hasIpv6 = extras.hasIpv6;
  device->configValue = extras.configValue;
  if (cookieCame) {
    sessionApplyPushedSettings();
  } else if (settingCount > 0) {
    sessionAnnounceSettingsChange(settingCount == 1 ? firstId : 0);
  }
  clientNotify(kNotifySettingsStored, 0, nullptr);
  sessionApplyNetworkConfig(device);
  return kStatusSuccess;
}

Status sessionHandleUserSettingsPush(ClientDevice* device, const uint8_t* payload, uint32_t length) {
  if (!device) return kStatusFail;
  deleteLegacyBlobs();
  device->legacySettings = false;
  adjustOutstanding(&ClientDevice::outstandingDigestReports, device, -1);
  bool cookieCame = false;
  uint32_t settingCount = 0;
  uint16_t firstId = 0;
  settingsWalkItems(payload, length, [&](const SettingsItem& item) {
    if (item.type == kItemCookie) {
      krv::configClearCookieAndSettings(kUserSettings);
      storeCookie(item.data, item.length, kUserSettings);
      cookieCame = true;
    } else if (item.type == kItemSetting && krv::settingIsKnown(item.id) && krv::settingIsUserScoped(item.id)) {
      if (failed(sessionStoreSetting(item.id, item.data, item.length, kUserSettings))) return;
      if (settingCount++ == 0) firstId = item.id;
    }
  });
  if (cookieCame) clientNotify(kNotifySettingsStored, 0, nullptr);
  if (settingCount > 0) sessionAnnounceSettingsChange(settingCount == 1 ? firstId : 0);
  clientSessionsChanged();
  sessionRecomputeState();
  return kStatusSuccess;
}

Status sessionHandleDynamicSettings(ClientDevice* device, const uint8_t* payload, uint32_t length) {
  if (!device) return kStatusFail;
  uint32_t count = 0;
  uint16_t firstId = 0;
  const auto* marker = reinterpret_cast<const uint8_t*>(kDynamicCookie);
  const uint32_t markerLength = sizeof kDynamicCookie;
  settingsWalkItems(payload, length, [&](const SettingsItem& item) {
    if (item.type != kItemSetting || !krv::settingIsKnown(item.id)) return;
    const bool keepsCookie = krv::settingHasFlag3(item.id);
    if (!keepsCookie) storeCookie(marker, markerLength, kSettings);
    if (failed(sessionStoreSetting(item.id, item.data, item.length, kSettings))) return;
    if (krv::settingIsUserScoped(item.id) && !sessionStoredCookie(kUserSettings).empty()) {
      if (!keepsCookie) storeCookie(marker, markerLength, kUserSettings);
      sessionStoreSetting(item.id, item.data, item.length, kUserSettings);
    }
    if (count++ == 0) firstId = item.id;
  });
  if (count == 0) return kStatusSuccess;
  if (count == 1) {
    krv::evt::report(ev::EV_ZAN_SETTINGS_DYNAMIC_UPDATE_ONE, kEvtLevelDebug, uint32_t{firstId});
  } else {
    krv::evt::report(ev::EV_ZAN_SETTINGS_DYNAMIC_UPDATE_MULTIPLE, kEvtLevelDebug, count);
  }
  sessionAnnounceSettingsChange(count == 1 ? firstId : 0);
  return kStatusSuccess;
}

Status sessionHandleUserSettingsBlob(ClientDevice* device, const uint8_t* payload, uint32_t length) {
  if (!device) return kStatusFail;
  adjustOutstanding(&ClientDevice::outstandingDigestReports, device, -1);
  if (length < 8) return kStatusFail;
  uint32_t blobLength;
  std::memcpy(&blobLength, payload + 4, 4);
  if (blobLength > length - 8) {
    krv::evt::report(ev::EV_ZANRPC_MISMATCHED_LENGTH, kEvtLevelWarning, blobLength);
    return kStatusFail;
  }
  if (blobLength != 0) {
    krv::configSetBinary(payload + 8, blobLength, "RpcUserSettings", nullptr, ConfigScope::ProfileCurrentSubkey);
    clientNotify(kNotifySettingsStored, 0, nullptr);
  }
  clientSessionsChanged();
  sessionRecomputeState();
  return kStatusSuccess;
}

void sessionReportSettingsDigest(ClientDevice* device, uint32_t userId) {
  if (!device) return;
  if (device->settingsState <= 1) {
    device->digestDeferred = true;
    device->deferredDigestUser = userId;
    return;
  }
  std::vector<uint8_t> payload;
  uint16_t type;
  if (device->legacySettings) {
    uint8_t digest[16] = {};
    std::vector<uint8_t> blob = readBinary("RpcUserSettings", nullptr, ConfigScope::ProfileCurrentSubkey);
    if (blob.empty()) blob = readBinary("RpcSettings", nullptr, ConfigScope::ProfileCurrentSubkey);
    if (!blob.empty()) md5Of(blob, digest);
    payload = buildLegacyDigestPayload(userId, digest);
    type = kRpcMsgLegacyDigest;
  } else {
    std::vector<uint8_t> cookie = sessionStoredCookie(kUserSettings);
    if (cookie.empty()) cookie = sessionStoredCookie(kSettings);
    payload = buildDigestReportPayload(userId, cookie);
    type = kRpcMsgDigestReport;
  }
  adjustOutstanding(&ClientDevice::outstandingDigestReports, device, +1);
  if (failed(sendMessage(device, type, rpcNextSequence(), payload, 0)))
    adjustOutstanding(&ClientDevice::outstandingDigestReports, device, -1);
}

void sessionRequestFullSettings() {
  sessionSettingsState().fullRefreshRequested = true;
  if (settingsHooks().sessionStart) settingsHooks().sessionStart(clientCurrentDevice());
}

void sessionPublishDnsToAdapters() {
  const SessionSettingsState& st = sessionSettingsState();
  TunnelDnsInfo info{};
  info.dnsServerCount = 0;
  if (st.haveApplied) {
    const VnicConfigInfo& c = st.applied;
    for (uint32_t i = 0; i < c.dnsCount && i < kVnicMaxAddresses && info.dnsServerCount < kAdapterMaxDnsServers; ++i)
      info.dnsServers[info.dnsServerCount++] = c.dns[i];
    for (uint32_t i = 0; i < c.dns6Count && i < kVnicMaxAddresses && info.dnsServerCount < kAdapterMaxDnsServers;
         ++i) {
      if (c.dns6[i].m_address.head.addr_family == kSilFamilyNone) continue;
      SilAddress a = c.dns6[i];
      a.m_address.ipv6.pad = 0;
      info.dnsServers[info.dnsServerCount++] = a;
    }
    std::vector<std::string> names;
    if (succeeded(vnicDomainNames(c, &names))) {
      for (const std::string& n : names) {
        if (!info.dnsSuffix.empty()) info.dnsSuffix += ' ';
        info.dnsSuffix += n;
      }
    }
  }
  adapterSetTunnelInfo(info);
}

void sessionApplyNetworkConfig(ClientDevice* device) {
  if (!device) return;
  VnicConfigInfo& config = device->vnicConfig;
  dhcpSynthesizeServerIdentifier(&config);
  SessionSettingsState& st = sessionSettingsState();
  if (!st.haveApplied || std::memcmp(&st.applied, &config, sizeof config) != 0) {
    st.applied = config;
    st.haveApplied = true;
    sessionPublishDnsToAdapters();
    if (config.dnsCount == 0 && config.dns6Count == 0) krv::evt::report(ev::EV_ZAN_NO_DNS_SERVERS, kEvtLevelError);
    krv::configSetBinary(&st.applied, sizeof st.applied, "VirtualAddress", nullptr, ConfigScope::ProfileState);
  }
  std::vector<std::string> names;
  if (succeeded(vnicDomainNames(st.applied, &names))) {
    for (const std::string& n : names) krv::evt::report(ev::EV_ZAN_VIRT_DNS_SUFFIX, kEvtLevelDebug, n.c_str());
  }
  bool roundRobin = false;
  krv::configGetBool(&roundRobin, "DnsProxyRoundRobin", ConfigScope::ProfileState);
  vpn::proxy::dnsProxyResetServers(roundRobin);
  const std::string address = config.ipCount ? netAddressText(config.ip[0]) : std::string();
  krv::evt::report(ev::EV_ZAN_RESET_RESPONSE_2, kEvtLevelInfo, address.c_str(), device->configValue);
  if (settingsHooks().policyResetAddressTriggers) settingsHooks().policyResetAddressTriggers();
  if (device->connectionHandle != 0) clientPostConnectionCheck(device->connectionHandle);
  krv::evt::report(ev::EV_ZAN_RPC_RESET_RESPONSE, kEvtLevelDebug);
  device->settingsState = 3;
  const bool changed = clientSessionsChanged();
  if (changed || device == clientCurrentDevice()) sessionRecomputeState();
}

void sessionSettingsRegisterHandlers() {
  rpcSetClientHandler(kRpcMsgLegacySettings, {wireHandler<rpcHandleServerSettings>, nullptr});
  rpcSetClientHandler(kRpcMsgLegacyUserSettings, {wireHandler<sessionHandleUserSettingsBlob>, nullptr});
  rpcSetClientHandler(kRpcMsgPolicy, {wireHandler<sessionHandlePolicy>, nullptr});
  rpcSetMultipartHandler(kRpcMsgPolicy, wireHandler<sessionHandlePolicy>);
  rpcSetMultipartHandler(kRpcMsgDynamicSettings, wireHandler<sessionHandleDynamicSettings>);
  rpcSetMultipartHandler(kRpcMsgSettingsPush, wireHandler<sessionHandleSettingsPush>);
  rpcSetMultipartHandler(kRpcMsgUserSettingsPush, wireHandler<sessionHandleUserSettingsPush>);
}
