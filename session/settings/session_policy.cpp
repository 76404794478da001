#include "session/settings/session_policy.h"

#include <cstring>
#include <mutex>

#include "crypto/legacy_digest.h"
#include "services/policy/policy_services.h"
#include "services/session/client_device.h"
#include "session/connect/session_connect.h"
#include "services/session/session_policy_state.h"
#include "services/session/session_services.h"
#include "session/settings/session_settings.h"
#include "session/settings/settings_events.h"
#include "session/settings/settings_items.h"
#include "session/settings/pushed_settings.h"
#include "services/diags/diags_notifications.h"
#include "core/packet_queue.h"
#include "eventlog/event_record.h"
#include "config/config_store.h"

namespace {

namespace ev = krv::settingsev;
using krv::ConfigScope;

constexpr uint32_t kServerPolicyType = 6;
constexpr uint32_t kUserPolicyTrigger = 0x2000;
constexpr uint32_t kAuthModeUsers = 8;
constexpr uint32_t kAuthModeUsers2 = 16;
constexpr char kUnchanged[] = "!OK";  // with its NUL: 4 bytes

SessionPolicyHooks& policyHooks() {
  static SessionPolicyHooks h;
  return h;
}

// The store's subkey of a user's policy: "PolicyData" for the machine-wide
// value, else "PolicyData\U<hex of the name>" so that no name can reach
// another key path.
std::string policySubkey(const char* userName) {
  std::string key = "PolicyData";
  if (!userName || !*userName) return key;
  static const char* hex = "0123456789abcdef";
  key += "\\U";
  for (const char* p = userName; *p; ++p) {
    const auto b = static_cast<uint8_t>(*p);
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

std::string hashText(const uint8_t h[16]) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += hex[h[i] >> 4];
    s += hex[h[i] & 15];
  }
  return s;
}

void reevaluateTriggers() { rpcUpdateTriggersOnRPCThread(0); }

void localStateCheck() {
  clientSessionsChanged();
  sessionRecomputeState();
}

SessionUser* findUser(ClientDevice* device, uint32_t id) {
  for (SessionUser* u = device->users; u; u = u->next) {
    if (id == 0xFFFFFFFF ? u->id != kDeviceIdentityUser : u->id == id) return u;
  }
  return nullptr;
}

// Under the lock.
void dropReference(ClientDevice* device, SessionUser* user) {
  if (!user || user->refs == 0 || --user->refs != 0) return;
  for (SessionUser** p = &device->users; *p; p = &(*p)->next) {
    if (*p == user) {
      *p = user->next;
      delete user;
      return;
    }
  }
}

bool onlyDeviceIdentityAnnounced(ClientDevice* device, const SessionUser* except) {
  for (SessionUser* u = device->users; u; u = u->next) {
    if (u == except || u->removed || !u->announced) continue;
    if (u->id != kDeviceIdentityUser) return false;
  }
  return true;
}

}  // namespace

void setSessionPolicyHooks(SessionPolicyHooks h) { policyHooks() = std::move(h); }

void sessionPolicyResetForTesting() {
  policyHooks() = SessionPolicyHooks{};
  sessionPolicyState() = SessionPolicyState{};
}

Status sessionLoadStoredPolicy(ClientDevice* device, bool fromStore, const char* userName) {
  std::vector<uint8_t> data;
  if (fromStore) {
    auto v = krv::configCopyBinary("AppliedPolicy", policySubkey(userName).c_str(), ConfigScope::ProfileState);
    if (!v && userName && *userName) v = krv::configCopyBinary("AppliedPolicy", "PolicyData", ConfigScope::ProfileState);
    if (v) {
      data = std::move(*v);
    } else {
      krv::evt::report(ev::EV_POLICY_CACHE_READ_FAILED, kEvtLevelDebug, kStatusNotFound);
    }
  }
  return sessionApplyPolicy(device, data.empty() ? nullptr : data.data(), static_cast<uint32_t>(data.size()),
                            userName);
}

Status sessionApplyPolicy(ClientDevice* device, const uint8_t* data, uint32_t length, const char* userName) {
  const std::vector<uint8_t> builtin = buildBuiltinPolicies();
  if (!builtin.empty()) policyLoadBuffer(builtin.data(), builtin.size(), 0);
  uint8_t digest[16] = {};
  if (data && length) {
    Md5Context c;
    md5Init(&c);
    md5Update(&c, data, length);
    md5Final(digest, &c);
  }
  uint8_t* stored = sessionPolicyState().policyHash;
  krv::evt::report(ev::EV_GEN_FOUR, kEvtLevelDebug, "OldPolicyHash:", hashText(stored).c_str(), "NewPolicyHash:",
                   hashText(digest).c_str());
  if (std::memcmp(digest, stored, 16) == 0) {
    sessionPolicyLoaded(device, kStatusSuccess, userName);
    return kStatusSuccess;
  }
  std::memcpy(stored, digest, 16);
  policyRemoveById(kServerPolicyType);
  if (policyHooks().clearDeviceAttributes) policyHooks().clearDeviceAttributes();
  if (!data || length == 0) {
    krv::evt::report(ev::EV_POLICY_BLANKED, kEvtLevelInfo);
    sessionPolicyLoaded(device, kStatusSuccess, userName);
    return kStatusSuccess;
  }
  const std::vector<uint8_t> images = policyParseDocuments(reinterpret_cast<const char*>(data), length);
  Status status = kStatusFail;
  if (!images.empty() && policyLoadBuffer(images.data(), images.size(), 0) > 0) status = kStatusSuccess;
  sessionPolicyLoaded(device, status, userName);
  if (sessionPushedSettings().ztnaMode && policyHooks().vpnConnected && policyHooks().vpnConnected())
    vnicRequestUpdateRoutes("Policy Change", 0);
  return status;
}

void sessionPolicyLoaded(ClientDevice* device, Status status, const char* userName) {
  if (failed(status)) {
    if (sessionPushedSettings().policyDisconnectIfIncompat) {
      if (device) sessionClose(device, kReasonPolicyIncompatible, false, true);
      return;
    }
    krv::evt::report(ev::EV_POLICY_LOAD_FAILED, kEvtLevelDebug, status);
    const std::string subkey = policySubkey(userName);
    krv::configDeleteValue("AppliedPolicy", subkey.c_str(), ConfigScope::ProfileState);
    krv::configDeleteValue("LastPolicyLoaded", subkey.c_str(), ConfigScope::ProfileState);
    std::memset(sessionPolicyState().policyHash, 0xFF, 16);
  }
  reevaluateTriggers();
  const uint64_t total = policyCopyLoadedPolicies(nullptr, 0);
  if (total > 0 && policyHooks().dumpRuleSets) {
    std::vector<uint8_t> images(total);
    const uint64_t copied = policyCopyLoadedPolicies(images.data(), images.size());
    const std::string text = policyHooks().dumpRuleSets(images.data(), std::min(copied, total));
    if (!text.empty())
      krv::configSetBinary(text.data(), static_cast<uint32_t>(text.size()), "LastPolicyLoaded", "PolicyData",
                           ConfigScope::ProfileState);
  }
  localStateCheck();
}

Status sessionRequestPolicy(ClientDevice* device, const char* userName, uint32_t userId) {
  if (!device) return kStatusInvalidArg;
  std::string name = userName ? userName : "";
  {
    std::lock_guard<std::mutex> g(sessionDeviceListLock());
    SessionUser* user = findUser(device, userId);
    if (user) {
      userId = user->id;
      if (name.empty()) name = user->name;
    }
    if (device->outstandingPolicyRequests > 0) {
      if (user) user->policyPending = true;
      return kStatusPending;
    }
  }
  sessionLoadStoredPolicy(device, true, name.c_str());
  reevaluateTriggers();
  uint8_t payload[20];
  std::memcpy(payload, &userId, 4);  // little-endian host
  std::memcpy(payload + 4, sessionPolicyState().policyHash, 16);
  uint8_t* p = nullptr;
  RequestBlock* request =
      rpcAllocMessage(device, &p, sizeof payload, 0, 0, kRpcMsgPolicyRequest, 0, rpcNextSequence(), 1);
  if (!request) return kStatusNoMemory;
  std::memcpy(p, payload, sizeof payload);
  uint32_t count;
  {
    std::lock_guard<std::mutex> g(sessionDeviceListLock());
    count = ++device->outstandingPolicyRequests;
  }
  krv::evt::report(ev::EV_ZAN_SEND_POLICY_REQUEST, kEvtLevelDebug, count);
  if (rpcSendMessage(request, 0) != 0) {
    pktFreeChain(request);
    std::lock_guard<std::mutex> g(sessionDeviceListLock());
    if (device->outstandingPolicyRequests > 0) --device->outstandingPolicyRequests;
    return kStatusFail;
  }
  return kStatusSuccess;
}

void sessionStorePolicy(ClientDevice* device, const uint8_t* data, uint32_t length, const char* userName) {
  if (device) device->lastPolicyReceived = policyHooks().now ? policyHooks().now() : 0;
  if (length == sizeof kUnchanged && std::memcmp(data, kUnchanged, sizeof kUnchanged) == 0) {
    reevaluateTriggers();
    localStateCheck();
    return;
  }
  if (length == 0) return;
  if (policyHooks().resetEvaluatedConnectionState) policyHooks().resetEvaluatedConnectionState();
  // The session counts as connected again only once the server has an
  // inventory taken under the new policy.
  if (device) device->inventoryGate = sessionCurrentInventorySequence();
  krv::evt::report(ev::EV_ZAN_POLICY_RECEIVED, kEvtLevelDebug, device ? device->inventoryGate : 0u, length);
  sessionApplyPolicy(device, data, length, userName);
  krv::configSetBinary(data, length, "AppliedPolicy", policySubkey(userName).c_str(), ConfigScope::ProfileState);
}

Status sessionHandlePolicy(ClientDevice* device, const uint8_t* payload, uint32_t length) {
  if (!device) return kStatusFail;
  if (length < 4) return kStatusFail;
  uint32_t userId;
  std::memcpy(&userId, payload, 4);
  std::string name;
  bool known = false;
  {
    std::lock_guard<std::mutex> g(sessionDeviceListLock());
    if (SessionUser* u = findUser(device, userId); u && userId != 0xFFFFFFFF) {
      known = true;
      name = u->name;
    }
  }
  // Before any session event the device identity is the only user there is.
  if (known || device->users == nullptr) {
    const bool perUser = device->authMode == kAuthModeUsers && userId != kDeviceIdentityUser;
    sessionStorePolicy(device, payload + 4, length - 4, perUser ? name.c_str() : "");
  }
  SessionUser next{};
  bool requestNext = false;
  {
    std::lock_guard<std::mutex> g(sessionDeviceListLock());
    if (device->outstandingPolicyRequests > 0) --device->outstandingPolicyRequests;
    if (device->outstandingPolicyRequests == 0) {
      krv::evt::report(ev::EV_ZAN_POLICY_RECEIVED_2, kEvtLevelDebug);
      for (SessionUser* u = device->users; u; u = u->next) {
        if (!u->policyPending) continue;
        u->policyPending = false;
        next = *u;
        requestNext = true;
        break;
      }
    }
  }
  if (requestNext) sessionRequestPolicy(device, next.name.c_str(), next.id);
  localStateCheck();
  return kStatusSuccess;
}

void sessionHandleSessionEvent(ClientDevice* device, uint32_t subCode, uint32_t userId, const char* name) {
  if (!device) return;
  const std::string userName = name ? name : "";
  switch (subCode) {
    case kSessionEventSignedIn: {
      bool requestUser = false;
      {
        std::lock_guard<std::mutex> g(sessionDeviceListLock());
        SessionUser* user = nullptr;
        for (SessionUser* u = device->users; u; u = u->next) {
          if (u->id == userId && !u->removed) user = u;
        }
        if (user) {
          ++user->refs;
        } else {
          user = new SessionUser{};
          user->id = userId;
          user->refs = 2;
          user->name = userName;
          user->next = device->users;
          device->users = user;
        }
        requestUser = userId != kDeviceIdentityUser &&
                      (device->authMode == kAuthModeUsers || device->authMode == kAuthModeUsers2) &&
                      onlyDeviceIdentityAnnounced(device, user);
      }
      if (requestUser) {
        sessionRequestPolicy(device, userName.c_str(), userId);
        sessionReportSettingsDigest(device, userId);
      }
      {
        std::lock_guard<std::mutex> g(sessionDeviceListLock());
        for (SessionUser* u = device->users; u; u = u->next) {
          if (u->id == userId && !u->removed) {
            u->announced = true;
            dropReference(device, u);
            break;
          }
        }
      }
      sessionScheduleUserPolicyCheck();
      if (policyHooks().diagnosticsUser) policyHooks().diagnosticsUser(kSessionEventSignedIn, userId, userName);
      break;
    }
    case kSessionEventSignedOut: {
      bool onlyIdentity;
      {
        std::lock_guard<std::mutex> g(sessionDeviceListLock());
        for (SessionUser* u = device->users; u; u = u->next) {
          if (u->id == userId && !u->removed) {
            u->removed = true;
            dropReference(device, u);
            break;
          }
        }
        onlyIdentity = userId != kDeviceIdentityUser && onlyDeviceIdentityAnnounced(device, nullptr);
      }
      if (onlyIdentity) {
        sessionRequestPolicy(device, "", kDeviceIdentityUser);
        krv::configSetUtf8String("", 0, "LastConnectedUserName", nullptr, ConfigScope::ProfileState);
        if (policyHooks().diagnosticsUser) policyHooks().diagnosticsUser(0, kDeviceIdentityUser, "");
      }
      if (policyHooks().diagnosticsUser) policyHooks().diagnosticsUser(kSessionEventSignedOut, userId, userName);
      break;
    }
    case kSessionEventAuthMode:
      sessionReleaseUsers(device);
      device->authMode = userId;
      if (device->authMode != kAuthModeUsers) {
        krv::configDeleteValue("RpcUserSettings", nullptr, ConfigScope::ProfileCurrentSubkey);
        krv::configDeleteValue("", "UserSettings", ConfigScope::ProfileCurrentSubkey);
      }
      break;
    case kSessionEvent11:
      device->sessionEvent11 = true;
      break;
    case kSessionEventConnectionCheck:
      if (policyHooks().armConnectionCheck) policyHooks().armConnectionCheck(device);
      break;
    default:
      break;
  }
  sessionRecomputeState();
}

void sessionReleaseUsers(ClientDevice* device) {
  if (!device) return;
  std::lock_guard<std::mutex> g(sessionDeviceListLock());
  SessionUser* u = device->users;
  while (u) {
    SessionUser* next = u->next;
    dropReference(device, u);
    u = next;
  }
}

std::vector<SessionUser> sessionUsers(ClientDevice* device) {
  std::vector<SessionUser> out;
  if (!device) return out;
  std::lock_guard<std::mutex> g(sessionDeviceListLock());
  for (SessionUser* u = device->users; u; u = u->next) {
    SessionUser copy = *u;
    copy.next = nullptr;
    out.push_back(std::move(copy));
  }
  return out;
}

void sessionReportIdentities() {
  // The session core keeps one client device: the current one, index 0.
  const std::vector<SessionUser> users = sessionUsers(clientCurrentDevice());
  uint32_t reported = 0;
  for (const SessionUser& u : users) {
    if (u.removed || !u.announced) continue;
    diags::notifications()->identityChanged(kSessionEventSignedIn, u.id == kDeviceIdentityUser ? 1 : 0,
                                            u.name.c_str(), 0);
    if (++reported == 2) break;
  }
}

void sessionScheduleUserPolicyCheck() { policyScheduleEvaluation(kUserPolicyTrigger, 0); }
