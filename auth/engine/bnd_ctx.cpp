#include "auth/engine/bnd_ctx.h"

#include <algorithm>
#include <cstring>

#include "auth/auth_entity_services.h"
#include "auth/engine/auth_engine_events.h"
#include "auth/engine/auth_queue.h"
#include "auth/engine/bind_machine.h"
#include "auth/engine/binding_connection.h"
#include "auth/engine/ntlm_machine.h"
#include "auth/engine/leap_core.h"
#include "services/session/session_services.h"
#include "core/heap.h"
#include "config/config_store.h"
#include "config/named_settings.h"
#include "config/numbered_settings.h"

namespace {

constexpr uint32_t bndCode(AuthEventCode c) { return static_cast<uint32_t>(c); }

bool bndCtxUntracedEvent(uint32_t code) {
  return code == bndCode(AuthEventCode::INIT_ACTION) || (code >= 23 && code <= 27) ||
         code == bndCode(AuthEventCode::RX_MESSAGE);
}

// The status that goes with a disconnect reason given alone.
Status bndStatusForReason(uint32_t reason) {
  switch (reason) {
    case 15: return kStatusSecUnusable;
    case 45: return kStatusAuthSignatureFailed;
    case 61: case 121: case 122: case 123: case 124: case 125: case 137: case 140: case 150: case 146: case 147:
    case 37:
      return kStatusAuthRejected;
    case 126: case 51: return kStatusAuthUserDisconnect;
    case 129: case 136: case 107: return kStatusAuthUserAtDesktop;
    case 138: return kStatusNoMemory;
    case 39: case 127: return makeStatus(0x80070010);
    case 44: return kStatusAuthBadMessage;
    case 60: return makeStatus(0x80070011);
    case 92: return makeStatus(0x8007001D);
    case 101: return makeStatus(0x8007001E);
    case 102: return makeStatus(0x8007001F);
    case 104: case 152: return makeStatus(0x80070021);
    case 105: return makeStatus(0x8007001C);
    case 106: return makeStatus(0x8007001A);
    default: return kStatusSecUnusable;
  }
}

// The disconnect reason that goes with a status given alone.
uint32_t bndReasonForStatus(Status status) {
  switch (static_cast<uint32_t>(status)) {
    case 0x80070005u: return 45;
    case 0x80070006u: return 51;
    case 0x8007000Au: return 107;
    case 0x8007000Eu: return 44;
    case 0x80070010u: return 39;
    case 0x80070011u: return 60;
    case 0x8007001Au: return 106;
    case 0x8007001Cu: return 105;
    case 0x8007001Du: return 92;
    case 0x8007001Eu: return 101;
    case 0x8007001Fu: return 102;
    case 0x80070021u: return 104;
    default: return 15;
  }
}

}  // namespace

// --- values -------------------------------------------------------------------------

bool BindValues::isEntityLinked(uint32_t id) const {
  if (id == 0xFFFFFFFFu) return false;
  return std::find(attachedEntities.begin(), attachedEntities.end(), id) != attachedEntities.end();
}

void BindValues::attachEntity(uint32_t id) {
  if (id == 0xFFFFFFFFu || isEntityLinked(id)) return;
  attachedEntities.push_back(id);
  if (id != kAuthDefaultEntity) ++attachedUserCount;
}

void BindValues::detachAllEntities(uint32_t bindingId) {
  std::vector<uint32_t> leaving;
  leaving.swap(attachedEntities);
  attachedUserCount = 0;
  for (uint32_t e : leaving) authEntityTable().authEntityDetachBinding(e, bindingId);
}

void BindValues::unlinkEntity(uint32_t id, uint32_t bindingId) {
  auto it = std::find(attachedEntities.begin(), attachedEntities.end(), id);
  if (it == attachedEntities.end()) return;
  attachedEntities.erase(it);
  if (id != kAuthDefaultEntity && attachedUserCount) --attachedUserCount;
  authEntityTable().authEntityDetachBinding(id, bindingId);
}

void BindValues::markSsiReleased(uint32_t bindingId) {
  if (ssiReleased) return;
  ssiReleased = 1;
  const uint32_t user = bindingUserEntity();
  if (isValidEntityId(user)) authEntityTable().authEntityMarkBindingReleased(user, bindingId);
}

// The stored value is {u16 token length, token, a zero byte when the
// length is odd}: the encrypted store takes even lengths only, and a
// server's token may have any length.
bool BindValues::storeFastReconnectToken(const uint8_t* data, uint32_t length) {
  const uint32_t user = bindingUserEntity();
  if (!isValidEntityId(user) || !data || !length || length > 0xFFFF) return false;
  const uint32_t size = 2 + length + (length & 1);
  auto* value = static_cast<uint8_t*>(heapAlloc(fastHeap(), size, kHeapWipeOnFree));
  if (!value) return false;
  std::memset(value, 0, size);
  const uint16_t head = static_cast<uint16_t>(length);
  std::memcpy(value, &head, 2);
  std::memcpy(value + 2, data, length);
  const bool stored = authEntityTable().authEntityStoreUserValue(user, value, size, "FRToken", nullptr) == kStatusSuccess;
  heapFree(value);
  return stored;
}

namespace {

// The stored token of the user (a wipe-on-free block from `token`, its
// length), or null.
uint8_t* bndReadStoredToken(uint32_t user, uint32_t* tokenLength) {
  if (!isValidEntityId(user)) return nullptr;
  uint32_t size = 0;
  if (authEntityTable().authEntityReadUserValue(user, nullptr, &size, "FRToken", nullptr) != kStatusMoreData ||
      size < 3)
    return nullptr;
  auto* value = static_cast<uint8_t*>(heapAlloc(fastHeap(), size, kHeapWipeOnFree));
  if (!value) return nullptr;
  uint32_t read = size;
  uint16_t length = 0;
  if (authEntityTable().authEntityReadUserValue(user, value, &read, "FRToken", nullptr) != kStatusSuccess ||
      read != size || (std::memcpy(&length, value, 2), length == 0) || uint32_t{length} + 2 > size) {
    heapFree(value);
    return nullptr;
  }
  *tokenLength = length;
  return value;
}

}  // namespace

bool BindValues::readFastReconnectToken(uint8_t* buffer, uint32_t* length) {
  if (!length) return false;
  uint32_t tokenLength = 0;
  uint8_t* value = bndReadStoredToken(bindingUserEntity(), &tokenLength);
  if (!value) return false;
  const bool fits = buffer && *length >= tokenLength;
  if (fits) std::memcpy(buffer, value + 2, tokenLength);
  *length = tokenLength;
  heapFree(value);
  return fits;
}

bool BindValues::hasFastReconnectToken() {
  uint32_t tokenLength = 0;
  uint8_t* value = bndReadStoredToken(bindingUserEntity(), &tokenLength);
  if (!value) return false;
  heapFree(value);
  return true;
}

void BindValues::deleteFastReconnectToken() {
  krv::configDeleteValue("FRToken", nullptr, krv::ConfigScope::ProfileCurrentSubkey);
}

uint8_t* BindValues::buildFastReconnectTokenAttr() {
  uint32_t length = 0;
  uint8_t* value = bndReadStoredToken(bindingUserEntity(), &length);
  if (!value) return nullptr;
  if (length > 0xFFFF - 6) {
    heapFree(value);
    return nullptr;
  }
  auto* attribute = static_cast<uint8_t*>(heapAlloc(fastHeap(), uint64_t{length} + 6, kHeapWipeOnFree));
  if (attribute) {
    const uint16_t head[3] = {64, static_cast<uint16_t>(length + 6), static_cast<uint16_t>(length)};
    std::memcpy(attribute, head, sizeof head);
    std::memcpy(attribute + 6, value + 2, length);
  }
  heapFree(value);
  return attribute;
}

void AuthValues::setAuthenticationMode(uint32_t mode) {
  const bool known = mode == 1 || mode == 2 || mode == 4 || mode == 8 || mode == 16;
  authenticationMode = authenticationBehavior = known ? mode : 4;
}

bool AuthValues::setUserEntity(uint32_t entityId) {
  if (!isValidEntityId(entityId)) return false;
  const uint32_t previous = userEntity;
  userEntity = entityId;
  if (previous != 0xFFFFFFFFu) return true;
  const uint32_t known = authEntityTable().authEntityGetCredentialType(entityId);
  if (known != 0 && known != userCredentialType) authEntityTable().authEntityEndHold(entityId);
  return true;
}

void AuthValues::beginAttempt(uint32_t entityId) {
  credentialEntity = entityId;
  helloMask = 0;
  qualifiedName.clear();
  continuityName.clear();
}

void AuthValues::resetAttempt() {
  helloMask = 0;
  fastReconnect = 0;
  collectCredentials = 1;
  continuityName.clear();
  savedChallenge.clear();
}

Status AuthValues::setContinuityName(const char* name) {
  continuityName.clear();
  if (!name) return kStatusSuccess;
  if (!*name) return kStatusNoMemory;
  continuityName = name;
  return kStatusSuccess;
}

bool AuthValues::saveChallenge(const uint8_t* message) {
  savedChallenge.clear();
  if (!message) return false;
  uint32_t body;
  std::memcpy(&body, message, 4);
  savedChallenge.assign(message, message + uint64_t{body} + 10);
  return true;
}

const char* AuthValues::authModeName(uint32_t mode) {
  switch (mode) {
    case 0: return "Unspecified Auth Mode";
    case 1: return "User Authentication Only Mode";
    case 2: return "User Required/Device Optional Mode";
    case 4: return "Multi-Factor Mode";
    case 8: return "Unattended Mode";
    case 16: return "Device Authentication Only Mode";
    default: return "Invalid Auth Mode";
  }
}

// --- the binding context ---------------------------------------------------------------

namespace {

uint32_t bndAlwaysPromptSetting() {
  uint32_t v = 0;
  return krv::configGetDwordSetting(1142, &v) == kStatusSuccess ? v : 0;
}

}  // namespace

void WindowsCredsValues::loadCredentialSettings(uint32_t bindingId) {
  alwaysPromptMode = bndAlwaysPromptSetting();
  if (alwaysPromptMode != 0)
    krv::evt::report(krv::auth::EV_SSI_LOGON_ALWAYS_PROMPT, kEvtLevelDebug,
                     alwaysPromptMode == 1 ? "always" : "after disconnect", bindingId);
  uint32_t resume = 0;
  reAuthenticateOnResume = krv::configGetDwordSetting(1145, &resume) == kStatusSuccess && resume != 0;
}

uint32_t WindowsCredsValues::getSavePasswordMode() {
  alwaysPromptMode = bndAlwaysPromptSetting();
  return alwaysPromptMode;
}

bool WindowsCredsValues::mayReuseCredentials() {
  if (promptModeCheck != 1) return false;
  return getSavePasswordMode() != 1;
}

void WindowsCredsValues::setCredentialSelection(const AuthStatusRecord* record) {
  lastError = record ? *record : AuthStatusRecord{0, 0, 0, 0, 0, 0, 0xFFFFFFFFu};
}

void AuthValues::loadSettings() {
  using krv::ConfigScope;
  if (authenticationMode == 0) {
    uint32_t mode = 0;
    if (krv::configGetDword(&mode, "AuthenticationMode", nullptr, ConfigScope::ProfileCurrentSubkey) != 0) mode = 1;
    setAuthenticationMode(mode);
    uint32_t behaviour = 0;
    if (krv::configGetDword(&behaviour, "AuthenticationBehavior", nullptr, ConfigScope::ProfileCurrentSubkey) == 0)
      authenticationBehavior = behaviour;
    krv::configDeleteValue("AuthenticationBehavior", nullptr, ConfigScope::ProfileCurrentSubkey);
  }
  auto readOr = [](const char* name, uint32_t fallback) {
    uint32_t v = 0;
    return krv::configGetDword(&v, name, nullptr, ConfigScope::ProfileCurrentSubkey) == 0 ? v : fallback;
  };
  configuredDeviceAuthType = readOr("DeviceAuthenticationType", 0);
  configuredDeviceCredType = readOr("DeviceCredentialType", 0);
  configuredUserAuthType = readOr("UserAuthenticationType", 1);
  configuredUserCredType = krv::getUserCredentialType();
  userCredentialType = configuredUserCredType ? configuredUserCredType : 1;
  if (userCredentialType == 32) eapFlagB = 0;
  resetAttempt();
}

BndCtx::BndCtx(uint32_t bindingId, c_SecHvxConnectionClnt* c) : WrkCtx(bindingId), BindValues(c) {
  loadCredentialSettings(bindingId);
  loadSettings();
  if (smrMajor == 0) {
    uint32_t major = 0, minor = 0;
    if (krv::configGetDword(&major, "ServerSMRVersionMajor", nullptr, krv::ConfigScope::ProfileCurrentSubkey) == 0 &&
        major != 0) {
      krv::configGetDword(&minor, "ServerSMRVersionMinor", nullptr, krv::ConfigScope::ProfileCurrentSubkey);
      setServerSmrVersion(static_cast<uint16_t>(major), static_cast<uint16_t>(minor));
    }
  }
}

BndCtx::~BndCtx() {
  authBindingTableRemove(bindingIdValue);
  // The tree: delete from the innermost context up to the root.
  TreeCtx* ctx = current;
  while (ctx && ctx != root) {
    TreeCtx* up = ctx->parent;
    delete ctx;
    ctx = up;
  }
  delete root;
  root = current = nullptr;
  for (uint32_t e : attachedEntities) authEntityTable().authEntityDetachBinding(e, bindingIdValue);
  attachedEntities.clear();
}

void BndCtx::clearError() {
  errorStatus = 0;
  errorReason = 0;
  errorValue1 = errorValue2 = 0;
  errorFlag = 0;
  errorEntity = 0xFFFFFFFFu;
}

void BndCtx::setError(uint32_t reason, Status status, uint32_t value1, uint32_t value2, uint8_t flag,
                      uint32_t origin) {
  if (reason != 0 && errorReason == 0) {
    if (reason == 45) krv::evt::report(krv::auth::EV_SSI_SECURITY_MESSAGE_ALTERED, kEvtLevelError, bindingIdValue);
    krv::evt::report(krv::auth::EV_SSI_SET_DISCONNECT_REASON, kEvtLevelDebug, current ? current->fsmPath : "",
                     bindingIdValue, reason, status, value1, value2, origin);
  }
  errorReason = reason;
  errorStatus = status;
  errorValue1 = value1;
  errorValue2 = value2;
  errorFlag = flag;
  errorOrigin = origin;
  errorEntity = userEntity != 0xFFFFFFFFu ? userEntity : credentialEntity;
}

void BndCtx::setErrorFromRecord(const AuthStatusRecord& r) {
  setError(r.reason, static_cast<Status>(r.status), r.value1, r.value2, static_cast<uint8_t>(r.flag), r.origin);
}

void BndCtx::setErrorIfNone(uint32_t reason) {
  if (errorReason == 0) setErrorCode(reason, 0);
}

void BndCtx::setErrorFromRecordIfNone(const AuthStatusRecord& r) {
  if (errorReason == 0) setErrorFromRecord(r);
}

bool BndCtx::isFatalEapStatus(uint32_t v) {
  if ((v & ~5u) == 0x80130000u) return false;
  switch (v) {
    case 0x80130003u: case 0x80130006u: case 0x80130007u: case 0x80070003u: case 0x80000000u: case 1311:
    case 1359: case 1460: case 1792: case 7040: case 7054: case 7056: case 0x80090311u:
      return false;
    default:
      return true;
  }
}

void BndCtx::traceEvent(uint32_t code) {
  if (bndCtxUntracedEvent(code)) return;
  krv::evt::report(krv::auth::EV_SSI_BIND_EVENT, kEvtLevelDebug, current ? current->fsmPath : "",
                   authEventName(code), bindingIdValue);
}

int BndCtx::traceUnhandledEvent(uint32_t code) {
  krv::evt::report(krv::auth::EV_SSI_UNEXPECTED_BIND_EVENT, kEvtLevelDebug, authEventName(code),
                   current ? current->fsmPath : "", bindingIdValue);
  return 0;
}

void BndCtx::queueEventCopy(const AuthEventRecord& record) {
  if (AuthEventRecord* copy = authCopyEventRecord(&record)) PAL::DList::insertTail(&pending, &copy->link);
}

void BndCtx::exitWithEvent(uint32_t code) {
  BaseBindTreeCtx* ctx = current;
  ctx->postEventFront(code, bindingIdValue, 0, nullptr);
  TreeCtx::pop(ctx);
}

void BndCtx::exitWithPayload(uint32_t code, const void* payload) {
  AuthEventRecord* r = authMakeEventRecord(code, bindingIdValue, payload);
  if (!r) {
    setErrorCode(138, 0);
    exitFailure();
    return;
  }
  exitForwarding(r);
  authFreeEventRecord(r);
}

void BndCtx::exitForwarding(const AuthEventRecord* record) {
  BaseBindTreeCtx* ctx = current;
  if (record) ctx->repostCopyFront(record);
  TreeCtx::pop(ctx);
}

void BndCtx::exitFailed(uint32_t reason, uint32_t origin) {
  setError(reason, 0, 0, 0, 0, origin);
  exitFailure();
}

void BndCtx::exitFailedWithRecord(uint32_t reason, Status status, uint32_t value1, uint32_t value2, uint8_t flag,
                                  uint32_t origin) {
  setError(reason, status, value1, value2, flag, origin);
  exitFailure();
}

void BndCtx::startChild(TreeCtx* parent, BaseBindTreeCtx* child, const AuthEventRecord* alsoDeliver) {
  parent->child = child;
  if (!child) {
    failBinding(kStatusNoMemory, 15, 0);
    return;
  }
  if (alsoDeliver) child->repostCopyFront(alsoDeliver);
  child->postEventFront(bndCode(AuthEventCode::INIT_ACTION), bindingIdValue, 0, nullptr);
}

void BndCtx::failBinding(Status status, uint32_t reason, uint32_t origin) {
  setError(reason, status, 0, 0, 0, origin);
  reportDisconnect(status, reason);
  authPostEventFront(bndCode(AuthEventCode::UNBIND), bindingIdValue, 0, nullptr);
}

void BndCtx::disconnectPair(Status s, uint32_t r, Status* outStatus, uint32_t* outReason) {
  if (s != 0 && r == 0) {
    r = bndReasonForStatus(s);
  } else if (s == 0 && r != 0) {
    s = bndStatusForReason(r);
  }
  *outStatus = s;
  *outReason = r;
}

bool BndCtx::reportDisconnect(Status status, uint32_t reason) {
  if (isValidEntityId(userEntity)) authEntityTable().authEntityMarkBindingReleased(userEntity, bindingIdValue);
  if (ssiReleased) return false;
  disconnectReported = 1;
  Status s;
  uint32_t r;
  disconnectPair(status, reason, &s, &r);
  if (status == kStatusAuthUserDisconnect && reason == 0)
    krv::evt::report(krv::auth::EV_SSI_DISCONNECTED_NOTIFY_HVX_DISCONNECT, kEvtLevelDebug, bindingIdValue);
  if (!connection) return false;
  connection->setDisconnectReason(s, r);
  return true;
}

void BndCtx::clearStoredCredentials(uint32_t reason) {
  const uint32_t flags = getDisconnectReasonFlags(reason);
  const uint32_t mode = getSavePasswordMode();
  if (!((flags & 0x4) || (mode == 1 && !(flags & 0x40)) || ((flags & 0x1) && mode != 0))) return;
  authEntityTable().authEntityResetCredentials(credentialEntity);
  deleteFastReconnectToken();
  krv::configSetDword(1, "SamlFlushBrowser", nullptr, krv::ConfigScope::ProfileState);
}

bool BndCtx::reportNegotiation() {
  if (ssiReleased) return false;
  if (connection) connection->reportNegotiation(authenticationMode, negotiationFlags);
  return true;
}

bool BndCtx::postCredentialEntity() {
  if (ssiReleased) return false;
  if (connection) connection->postText(credentialEntity, nullptr);
  return true;
}

bool BndCtx::notifyConnection(uint32_t value) {
  if (!connection) return false;
  connection->notifyValue(value);
  return true;
}

void BndCtx::signalConnection(uint32_t code, const void* data, uint32_t length) {
  if (connection) connection->indicate(code, data, length);
}

void BndCtx::requestKeyUpdate(uint32_t value) {
  if (keyUpdateRequested) return;
  if (value) keyUpdateRequested = 1;
  negotiationFlags = (4u | (keyExchangeVersion ? 8u : 0u)) | value;
}

// --- LEAP and SecurID PAP values ---
UserMethodValues& BndCtx::userMethodValues() {
  if (!methodValues) methodValues = std::make_unique<UserMethodValues>();
  return *methodValues;
}
