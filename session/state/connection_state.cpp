#include "session/state/connection_state.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/extension/extension_services.h"
#include "util/trace/log_printf.h"
#include "net/devinfo/device_attributes.h"
#include "services/policy/policy_services.h"
#include "session/extension_state/vpn_extension_info.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "session/state/session_state_events.h"
#include "session/state/vpn_connection_state.h"
#include "services/diags/diags_notifications.h"
#include "transport/frame/hvx_identity.h"
#include "core/timer.h"
#include "eventlog/event_call.h"
#include "eventlog/event_record.h"
#include "base/ip/address_text.h"
#include "shared/string_utils.h"
#include "config/config_store.h"
#include "config/numbered_settings.h"
#include "base/text/utf.h"
#include "base/text/secure_string.h"

namespace {

constexpr uint32_t kSessionCategory = 173;
constexpr uint32_t kStateTextBase = 43870;
constexpr uint32_t kReconnectSoonReason = 68;

std::atomic<bool> g_ready{false};
std::atomic<uint32_t> g_globalBypass{0};
std::atomic<uint32_t> g_policyBypass{0};
std::atomic<bool> g_globalBypassObeysPolicy{false};

// The last reported state; the lock stands for the device-list lock.
std::mutex g_reportLock;
uint32_t g_lastReported = kConnectionStateNotReady;
bool g_reportedOnce = false;
// The timer tick of the last change of the published state; 0: none yet.
std::atomic<uint32_t> g_stateTick{0};

uint32_t tickNow() {
  uint32_t tick = 0;
  return succeeded(tmrGetTickMs(&tick)) ? tick : 0;
}

// "LastDisconnectReason" is written only when it changes: a non-zero reason
// is stored, 0 deletes it.
void storeLastDisconnectReason(uint32_t reason) {
  uint32_t stored = 0;
  const bool present = krv::configGetDword(&stored, kLastDisconnectReasonValue, nullptr,
                                           krv::ConfigScope::ProfileSettings) == kStatusSuccess;
  if (reason == 0) {
    if (present) krv::configDeleteValue(kLastDisconnectReasonValue, nullptr, krv::ConfigScope::ProfileSettings);
    return;
  }
  if (!present || stored != reason) {
    krv::configSetDword(reason, kLastDisconnectReasonValue, nullptr, krv::ConfigScope::ProfileSettings);
  }
}

void showDisconnectBalloon(uint32_t reason) {
  const std::optional<std::string> text = krv::KRVStringUtils::stringValueForDisconnectReason(reason);
  if (!text) return;
  const std::u16string wide = ::utf8ToU16String(text->data(), text->size());
  if (!wide.empty()) clientShowBalloonText(wide.c_str());
}

constexpr char kPeerStateKey[] = "QOR State";
constexpr char kPeerPrefix[] = "Peer-";
constexpr uint32_t kPoolPidLength = 32;

// The pool identity stored for a server ("Pool-Pid" under its peer key) as
// text: "pool <identity>", "no pool" when none is stored, "pool unreadable"
// when the stored bytes break the identity rule the registry keeps.
std::string peerPoolText(const std::string& peerKey) {
  uint8_t pid[kPoolPidLength] = {};
  uint32_t size = sizeof pid;
  if (failed(krv::configGetBinary(pid, &size, "Pool-Pid", peerKey.c_str(), krv::ConfigScope::ProfileState)) ||
      size != kPoolPidLength || pid[0] == 0) {
    return "no pool";
  }
  if (!hvxIdentityValid(pid)) return "pool unreadable";
  return "pool " + std::string(reinterpret_cast<const char*>(pid));  // byte 31 is zero
}

// Every server the tunnel's peer registry remembers ("QOR State\Peer-" and
// the server's address): its address and the pool it belongs to. Names that
// are not a peer's, or whose address does not parse, are passed over.
void logKnownPeers() {
  std::vector<std::string> names;
  krv::ConfigEnumContext* context = nullptr;
  char name[256];
  while (succeeded(krv::configEnumSubkey(name, sizeof name, &context, kPeerStateKey, krv::ConfigScope::ProfileState))) {
    names.emplace_back(name);
  }
  krv::configEnumSubkeyClose(&context);
  constexpr size_t prefixLength = sizeof kPeerPrefix - 1;
  for (const std::string& n : names) {
    if (n.size() <= prefixLength || n.compare(0, prefixLength, kPeerPrefix) != 0) continue;
    SilSockAddress address{};
    if (failed(silSockAddressParseText(n.data() + prefixLength, n.size() - prefixLength, &address, 0))) continue;
    const std::string pool = peerPoolText(std::string(kPeerStateKey) + "\\" + n);
    krv::evt::report(krv::sessionstateev::EV_ROAM_KRS_REACHABILITY, kEvtLevelDebug, &address, pool.c_str());
  }
}

constexpr uint32_t kSettingFollowDebugEvents = 20495;  // A_FollowEvents_ZAN_DebugEvents
constexpr char kEnableDebugEventsValue[] = "EnableDebugEvents";

// The server decides the Debug level of the event log: 0 off, 1 on (kept as
// "EnableDebugEvents" for the next start); 2 (the default) or anything
// else leaves it as it is.
void followDebugEventsSetting() {
  uint32_t value = 2;
  (void)krv::configGetDwordSetting(kSettingFollowDebugEvents, &value);
  if (value > 1) return;
  krv::configSetDword(value, kEnableDebugEventsValue, nullptr, krv::ConfigScope::Global);
  evtSetDebugEnabled(value == 1);
}

}  // namespace

bool isSessionCoreReady() { return g_ready.load(); }
void setSessionCoreReady(bool ready) { g_ready.store(ready); }
bool isGlobalBypassTraffic() { return g_globalBypass.load() == 1; }
bool isPolicyBypassTraffic() { return g_policyBypass.load() == 1; }
bool isAnyBypassTraffic() { return isGlobalBypassTraffic() || isPolicyBypassTraffic(); }
bool isBypassActiveNow() {
  return isGlobalBypassTraffic() || (isPolicyBypassTraffic() && !g_globalBypassObeysPolicy.load());
}
bool isPolicyBypassOverriddenNow() {
  return !isGlobalBypassTraffic() && isPolicyBypassTraffic() && g_globalBypassObeysPolicy.load();
}
uint32_t setGlobalBypass(uint32_t value) { return g_globalBypass.exchange(value); }
uint32_t setPolicyBypass(uint32_t value) { return g_policyBypass.exchange(value); }
void setGlobalBypassObeysPolicy(bool on) { g_globalBypassObeysPolicy.store(on); }

bool sessionIsConnected(const ClientDevice* device) {
  return device && device->connectionHandle != 0 && !device->connecting && device->connected;
}

uint32_t sessionGetConnectionState(const ClientDevice* device) {
  if (!isSessionCoreReady()) return kConnectionStateNotReady;
  // The current device is connected for the user only once the tunnel is up
  // (its settings on the interface, flows let in): until then it connects.
  if (sessionIsConnected(device) && (device != clientCurrentDevice() || vpnConnectionStateWord() == kVpnStateUp)) {
    return device->deviceState == kConnectionStateUnreachable ? kConnectionStateUnreachable
                                                              : kConnectionStateConnected;
  }
  if (device && device->connectRefCount > 0) return kConnectionStateConnecting;
  return kConnectionStateIdle;
}

uint32_t clientConnectionStateOf(const ClientDevice* device) {
  if (isGlobalBypassTraffic()) return kConnectionStatePassthrough;
  return sessionGetConnectionState(device);
}

namespace {

constexpr uint32_t kSettingTessaruUserName = 1190;  // A_ZAN_TessaruUserName
constexpr char kLastConnectedUserName[] = "LastConnectedUserName";

// The session connected: the user it connected for (empty when the setting
// names none) is what tells later that this device has connected before.
void storeLastConnectedUser() {
  SecureWideString wide;
  char name[1024] = {};
  size_t length = 0;
  if (succeeded(krv::configGetUserStringAlloc(kSettingTessaruUserName, wide)) &&
      failed(utf16ToUtf8(wide.c_str(), wide.size(), name, sizeof name - 1, &length, false))) {
    length = 0;
  }
  krv::configSetUtf8String(name, static_cast<uint32_t>(length), kLastConnectedUserName, nullptr,
                           krv::ConfigScope::ProfileState);
}

}  // namespace

bool sessionNeverConnected() {
  SecureString name;
  return failed(krv::configGetUtf8String(name, kLastConnectedUserName, nullptr, krv::ConfigScope::ProfileState));
}

void sessionRecomputeStateOf(const ClientDevice* current) {
  const uint32_t state = clientConnectionStateOf(current);
  bool changed;
  bool first;
  {
    std::lock_guard<std::mutex> g(g_reportLock);
    changed = g_lastReported != state;
    first = !g_reportedOnce;
    g_lastReported = state;
    g_reportedOnce = true;
  }
  // Connected before anyone hears of it: the report starts work that sends
  // requests back at once (the log-upload retry asks the application, which
  // answers within milliseconds), and those that need the tunnel check this
  // flag; the adapter's update with the session's addresses, which sets it
  // too, comes only after the report.
  if (changed && state == kConnectionStateConnected) VpnExtensionInfo::setConnected(true);
  if (changed || first) {
    krv::evt::report(krv::sessionstateev::EV_ZAN_DEVICE_STATE_CHANGE, kEvtLevelDebug, kStateTextBase + state);
  }
  if (changed) g_stateTick.store(tickNow());
  if (changed && state == kConnectionStateConnected) {
    // A new session: the reach and unreach conditions start over.
    policyResetConnectionTimeConditions();
    storeLastConnectedUser();
  }
  if (changed) clientNotifyCode(kNotifyStateChanged, state);
  // The diagnostics record each state the application sees (they skip a repeat).
  if (changed || first) diags::notifications()->connectionStateChanged(state);
  clientNotify(kNotifyStatusChange, 0, nullptr);
}

int32_t clientNotifyFor(const ClientDevice* current, uint32_t code, uint32_t length, const void* payload) {
  switch (code) {
    case kNotifyStatusChange:
    case kNotifyStatusChangeAlso: {
      const uint32_t state = clientConnectionStateOf(current);
      if (state == kConnectionStateConnected) storeLastDisconnectReason(0);
      if (state == kConnectionStateNotReady && current) storeLastDisconnectReason(current->disconnectReason);
      krv::postDarwinNotification(kNotificationStatus);
      return kStatusSuccess;
    }
    case kNotifySoftDisconnect: {
      if (!payload || length < 1) return kStatusSuccess;
      const uint32_t reason = *static_cast<const uint8_t*>(payload);  // the low byte
      storeLastDisconnectReason(reason);
      if (VpnExtensionInfo::isAppPresent()) {
        krv::logPrintf(kSessionCategory, kEvtLevelInfo, "Soft disconnect reason %u, notifying app", reason);
        krv::postDarwinNotification(kNotificationStatus);
      } else if (reason != kReconnectSoonReason) {
        showDisconnectBalloon(reason);
      }
      return kStatusSuccess;
    }
    case kNotifyPeerReachability:
      logKnownPeers();
      return kStatusSuccess;
    case kNotifyBalloonText: {
      if (!payload || length < 2) return kStatusSuccess;
      // UTF-16 text, terminated within the payload or cut at its end.
      std::u16string text(static_cast<const char16_t*>(payload), length / 2);
      text = text.substr(0, text.find(u'\0'));
      if (!text.empty()) clientShowBalloonText(text.c_str());
      return kStatusSuccess;
    }
    case kNotifyInventory:
      return devInfoCollectInventory(static_cast<const uint8_t*>(payload), length);
    case kNotifyAuthPrompt:  // the extension's prompt bridge, when one is installed
      return clientDeliverAuthPrompt(payload, length);
    case kNotifyDebugEvents:
      followDebugEventsSetting();
      return kStatusSuccess;
    default:
      return kStatusSuccess;  // 15, 22, 23, 39: nothing here
  }
}

uint32_t sessionMsSinceStateChange() {
  const uint32_t tick = g_stateTick.load();
  return tick == 0 ? 0 : tickNow() - tick;
}

void sessionTouchStateTick() { g_stateTick.store(tickNow()); }

void connectionStateResetForTesting() {
  g_stateTick.store(0);
  g_ready.store(false);
  g_globalBypass.store(0);
  g_policyBypass.store(0);
  g_globalBypassObeysPolicy.store(false);
  std::lock_guard<std::mutex> g(g_reportLock);
  g_lastReported = kConnectionStateNotReady;
  g_reportedOnce = false;
}
