#include "auth/supplicant/eap_layer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <span>
#include <unordered_map>

#include "auth/supplicant/common_blob.h"
#include "auth/supplicant/eap_layer_events.h"
#include "auth/supplicant/eap_peer.h"
#include "auth/engine/auth_events.h"
#include "auth/engine/eap_r3_service.h"
#include "services/auth/auth_services.h"

using namespace krv::eap;

namespace {

constexpr uint32_t kTextSession = 7003;
constexpr uint32_t kTextNotInstalled = 7000;
constexpr uint32_t kTextNoAuthenticator = 7001;
constexpr uint32_t kTextNotFirst = 7007;
constexpr uint32_t kTextCodeBase = 7050;
constexpr uint32_t kCredentialUnits = 256;
constexpr uint32_t kCredentialTypeUserNameOnly = 32;

std::atomic<const EapLayerTable*> gLayerTable{nullptr};
std::atomic<EapCredentialReader> gLayerCredentials{nullptr};
uint32_t gLayerNextHandle = kEapFirstHandle;  // advanced only by the "auth" thread

// The handle map lives for the whole process: a lookup on "eap r3" never
// races its destruction.
std::mutex gLayerMapLock;
std::unordered_map<uint32_t, uint32_t>& handleMap() {
  static auto* map = new std::unordered_map<uint32_t, uint32_t>(15);
  return *map;
}

void mapHandle(uint32_t handle, uint32_t bindingId) {
  std::lock_guard guard(gLayerMapLock);
  handleMap()[handle] = bindingId;
}
void unmapHandle(uint32_t handle) {
  std::lock_guard guard(gLayerMapLock);
  handleMap().erase(handle);
}

void layerWipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n-- != 0) *v++ = 0;
}

uint16_t layerU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t layerU32(const uint8_t* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

// Posts a service message {kind, size, handle, payload}; the payload of the
// prompt answer is scrubbed with the message when it cannot be queued.
Status postServiceMessage(uint32_t kind, uint32_t handle, const uint8_t* a, size_t aBytes, const uint8_t* b,
                          size_t bBytes) {
  const size_t size = sizeof(EapR3MessageHead) + aBytes + bBytes;
  if (size > 0xFFFFFF) return kStatusInvalidArg;
  RequestBlock* m = eapR3AllocMessage(static_cast<uint32_t>(size), kind, handle);
  if (m == nullptr) return kStatusNoMemory;
  auto* payload = reinterpret_cast<uint8_t*>(eapR3Head(m) + 1);
  if (aBytes != 0) std::memcpy(payload, a, aBytes);
  if (bBytes != 0) std::memcpy(payload + aBytes, b, bBytes);
  const Status status = eapR3PostMessage(m);
  if (failed(status)) {
    eapR3FreeMessage(m);  // the heap wipes it
    return status;
  }
  return kStatusSuccess;
}

Status layerOpen(uint32_t handle, uint32_t kind, const uint8_t* config, uint32_t configBytes) {
  uint8_t k[4];
  std::memcpy(k, &kind, 4);
  return postServiceMessage(kEapR3OpenSession, handle, k, 4, config, configBytes);
}
Status layerPacketIn(uint32_t handle, const uint8_t* packet) {
  return postServiceMessage(kEapR3PacketIn, handle, packet, eapPacketLength(packet), nullptr, 0);
}
Status layerClose(uint32_t handle) { return postServiceMessage(kEapR3CloseSession, handle, nullptr, 0, nullptr, 0); }

const EapLayerTable kLayerTable = {layerOpen, layerPacketIn, layerClose};

void reportMalformed(const char* what, uint32_t length, const char* part, uint32_t claimed, const uint8_t* bytes,
                     size_t n) {
  krv::evt::report(EV_EAPLAYER_ATTACK_PACKET, kEvtLevelError, what, length, part, claimed,
                   std::span<const uint8_t>(bytes, std::min<size_t>(n, 10)));
}

void reportInvalid(uint32_t code, uint32_t reason) {
  krv::evt::report(EV_EAPLAYER_INVALID_EAP_PACKET, kEvtLevelError, code < 5 ? kTextCodeBase + code : kTextCodeBase,
                   code, reason);
}

bool bindingOf(uint32_t handle, uint32_t* bindingId, const char* eventName) {
  if (succeeded(eapHandleBinding(handle, bindingId))) return true;
  krv::evt::report(EV_EAPLAYER_EAP_SESSION_EVENT_DISCARDED, kEvtLevelDebug, handle, eventName);
  return false;
}

const EapPeerOutbound kOutbound = {eapLayerR3SendPacket, eapLayerR3SessionComplete, eapLayerR3RequestUserInput};

}  // namespace

void eapLayerSetCredentialReader(EapCredentialReader reader) { gLayerCredentials.store(reader); }

// --- table and handles -------------------------------------------------------------

Status eapLayerInstallTable() {
  gLayerTable.store(&kLayerTable);
  return kStatusSuccess;
}
void eapLayerRemoveTable() { gLayerTable.store(nullptr); }

Status eapLayerOpenSession(uint32_t handle, uint32_t kind, const uint8_t* config, uint32_t configBytes) {
  const EapLayerTable* t = gLayerTable.load();
  return t != nullptr ? t->openSession(handle, kind, config, configBytes) : kStatusEapLayerRefused;
}
Status eapLayerPacketIn(uint32_t handle, const uint8_t* packet) {
  const EapLayerTable* t = gLayerTable.load();
  return t != nullptr ? t->packetIn(handle, packet) : kStatusEapLayerRefused;
}
Status eapLayerCloseSession(uint32_t handle) {
  const EapLayerTable* t = gLayerTable.load();
  return t != nullptr ? t->closeSession(handle) : kStatusEapLayerRefused;
}

uint32_t eapTakeHandle() {
  while (gLayerNextHandle == 0 || gLayerNextHandle == kEapNoHandle) ++gLayerNextHandle;
  return gLayerNextHandle++;
}
void eapSetNextHandle(uint32_t value) { gLayerNextHandle = value; }

Status eapHandleBinding(uint32_t handle, uint32_t* bindingId) {
  std::lock_guard guard(gLayerMapLock);
  auto it = handleMap().find(handle);
  if (it == handleMap().end()) return kStatusNotFound;
  if (bindingId != nullptr) *bindingId = it->second;
  return kStatusSuccess;
}

size_t eapHandleMapSize() {
  std::lock_guard guard(gLayerMapLock);
  return handleMap().size();
}

// --- binding side ------------------------------------------------------------------

std::vector<uint8_t> eapBuildSessionConfig(const EapBinding& binding) {
  EapCredentialReader reader = gLayerCredentials.load();
  if (reader == nullptr) return {};
  char16_t user[kCredentialUnits] = {};
  char16_t domain[kCredentialUnits] = {};
  char16_t password[kCredentialUnits] = {};
  const bool userNameOnly = binding.userCredentialType == kCredentialTypeUserNameOnly;
  Status status = reader(binding.entityId, binding.bindingId, user, kCredentialUnits, domain, kCredentialUnits,
                         userNameOnly ? nullptr : password, userNameOnly ? 0 : kCredentialUnits);
  std::vector<uint8_t> record;
  if (succeeded(status)) {
    auto units = [](const char16_t* s) {
      uint32_t n = 0;
      while (n < kCredentialUnits - 1 && s[n] != 0) ++n;
      return n;
    };
    const uint32_t u = units(user);
    const uint32_t d = units(domain);
    const uint32_t p = units(password);
    const bool format32 = userNameOnly && p == 0;
    const uint32_t uCount = u != 0 ? u + 1 : 0;
    const uint32_t dCount = d != 0 ? d + 1 : 0;
    const uint32_t pCount = p + 1;  // always written; 1 for an empty password
    const uint32_t total = 20 + 2 * (uCount + dCount + pCount);
    record.assign(total, 0);
    const uint32_t head[5] = {format32 ? 32u : 1u, total, uCount, dCount, pCount};
    std::memcpy(record.data(), head, sizeof head);
    size_t at = 20;
    if (uCount != 0) std::memcpy(record.data() + at, user, 2 * u), at += 2 * uCount;
    if (dCount != 0) std::memcpy(record.data() + at, domain, 2 * d), at += 2 * dCount;
    std::memcpy(record.data() + at, password, 2 * p);
  }
  layerWipe(password, sizeof password);
  return record;
}

Status eapDeliverServerPacket(EapBinding& binding, const uint8_t* attribute, size_t available, uint32_t kind) {
  const uint32_t attributeLength = (attribute != nullptr && available >= 4) ? layerU16(attribute + 2) : 0;
  if (attributeLength < 14 || attributeLength > available) {
    reportMalformed("SMR_ID_EAP_PACKET", attributeLength, "BLOB", 14, attribute,
                    attribute != nullptr ? std::min<size_t>(available, attributeLength) : 0);
    return kStatusEapLayerMalformed;
  }
  const uint8_t* blob = attribute + 4;
  const uint32_t blobBytes = attributeLength - 4;
  const uint32_t claimed = layerU32(blob);
  if (static_cast<uint64_t>(claimed) + 4 > attributeLength || !CCommonBlob::check(blob, blobBytes)) {
    reportMalformed("SMR_ID_EAP_PACKET", attributeLength, "BLOB", claimed + 18, attribute, attributeLength);
    return kStatusEapLayerMalformed;
  }
  const uint8_t* segment = blobFindSegment(blob, blobBytes, kBlobSegEapPassthru);
  if (segment == nullptr) return kStatusEapLayerMalformed;
  const uint32_t segmentLength = layerU16(segment + 2);
  if (segmentLength < 8) {
    reportMalformed("DATA_HDR", segmentLength, "EAP_PACKET - but not enough", 0, segment + 4, segmentLength - 4);
    return kStatusEapLayerRefused;
  }
  const uint8_t* packet = segment + 4;
  const uint32_t eapLength = eapPacketLength(packet);
  // A packet shorter than its own head cannot be passed on either.
  if (segmentLength - 4 < eapLength || eapLength < 4) {
    reportMalformed("DATA_HDR", segmentLength, "EAP_PACKET", eapLength, packet, segmentLength - 4);
    return kStatusEapLayerMalformed;
  }
  const uint8_t code = packet[0];
  if (code == kEapCodeResponse) {
    reportInvalid(code, kTextNoAuthenticator);
    return kStatusEapLayerRefused;
  }
  if (gLayerTable.load() == nullptr) {
    reportInvalid(code, kTextNotInstalled);
    return kStatusEapLayerRefused;
  }
  if (binding.sessionState == 1) return eapLayerPacketIn(binding.sessionHandle, packet);
  if (binding.sessionState != 0) {
    reportInvalid(code, kTextNotInstalled);
    return kStatusEapLayerRefused;
  }
  if (code == kEapCodeFailure) return eapLayerPacketIn(binding.sessionHandle, packet);
  if (code != kEapCodeRequest) {
    reportInvalid(code, kTextNotFirst);
    return kStatusEapLayerRefused;
  }
  std::vector<uint8_t> config = eapBuildSessionConfig(binding);
  if (config.empty()) {
    krv::evt::report(EV_EAPLAYER_SESSION_INIT_ERROR, kEvtLevelError, kTextSession, binding.bindingId, kStatusNoMemory);
    return kStatusNoMemory;
  }
  const uint32_t handle = eapTakeHandle();
  binding.sessionHandle = handle;
  mapHandle(handle, binding.bindingId);
  const Status status = eapLayerOpenSession(handle, kind, config.data(), static_cast<uint32_t>(config.size()));
  layerWipe(config.data(), config.size());
  if (failed(status)) {
    krv::evt::report(EV_EAPLAYER_SESSION_INIT_ERROR, kEvtLevelError, kTextSession, binding.bindingId, status);
    unmapHandle(handle);
    binding.sessionHandle = kEapNoHandle;
    return status;
  }
  binding.sessionState = 1;
  krv::evt::report(EV_EAPLAYER_SESSION_INIT, kEvtLevelDebug, handle, binding.bindingId, kTextSession);
  return eapLayerPacketIn(handle, packet);
}

Status eapCloseBindingSession(EapBinding& binding) {
  if (binding.sessionState != 1) {
    krv::evt::report(EV_EAPLAYER_SESSION_RELEASE_CONTEXT_ERROR, kEvtLevelDebug, binding.sessionHandle,
                     binding.bindingId, "None", kStatusNotFound);
    return kStatusNotFound;
  }
  unmapHandle(binding.sessionHandle);
  const Status status = eapLayerCloseSession(binding.sessionHandle);
  if (failed(status)) {
    krv::evt::report(EV_EAPLAYER_SESSION_RELEASE_CONTEXT_ERROR, kEvtLevelError, binding.sessionHandle,
                     binding.bindingId, "7003", status);
  } else {
    krv::evt::report(EV_EAPLAYER_SESSION_RELEASE_CONTEXT, kEvtLevelDebug, binding.sessionHandle, binding.bindingId,
                     kTextSession);
  }
  binding.sessionState = 0;
  binding.sessionHandle = kEapNoHandle;
  return status;
}

Status eapLayerUserInput(EapBinding& binding, const uint8_t* record, size_t available) {
  if (record == nullptr || available < kAuthPromptHeadSize) return kStatusInvalidArg;
  const uint32_t dataLength = layerU32(record + 24);
  if (dataLength > available - kAuthPromptHeadSize) return kStatusInvalidArg;
  if (binding.sessionState != 1) return kStatusNotFound;
  return postServiceMessage(kEapR3UserInput, binding.sessionHandle, record, kAuthPromptHeadSize + dataLength, nullptr,
                            0);
}

// --- outbound ----------------------------------------------------------------------

bool eapLayerR3SendPacket(uint32_t handle, const uint8_t* packet) {
  std::vector<uint8_t> attribute = eapBuildPacketAttribute(packet, eapPacketLength(packet));
  if (attribute.empty()) return false;
  uint32_t bindingId = 0;
  if (bindingOf(handle, &bindingId, authEventName(static_cast<uint32_t>(AuthEventCode::SEND_EAP_PACKET))))
    authPostEvent(static_cast<uint32_t>(AuthEventCode::SEND_EAP_PACKET), bindingId,
                  static_cast<uint32_t>(attribute.size()), attribute.data());
  layerWipe(attribute.data(), attribute.size());
  return true;
}

uint32_t eapRejectReason(Status status) {
  const uint32_t u = static_cast<uint32_t>(status);
  if (((u >> 16) & 0x1FFF) != 0x12) return 0;
  const uint32_t low = u & 0xFFFF;
  return (low >= 1 && low <= 6) ? 129 + low : 128;
}

std::vector<uint8_t> eapRejectedPayload(Status status) {
  AuthStatusRecord r{};
  r.status = 0x80070001;
  r.reason = eapRejectReason(status);
  r.value1 = static_cast<uint32_t>(status);
  r.value2 = 0;
  r.flag = 0;
  r.origin = kEapRejectSource;
  r.entity = 0xFFFFFFFFu;
  std::vector<uint8_t> out(sizeof r);
  std::memcpy(out.data(), &r, sizeof r);
  return out;
}

std::vector<uint8_t> eapAcceptedPayload(const EapKeyMaterial* keys) {
  const uint32_t keyLength = keys != nullptr ? keys->length : 0;
  const uint32_t l = keyLength + 8;
  std::vector<uint8_t> out(static_cast<size_t>(l) + 4, 0);
  std::memcpy(out.data(), &l, 4);
  std::memcpy(out.data() + 4, &keyLength, 4);
  if (keyLength != 0) std::memcpy(out.data() + 8, keys->bytes, keyLength);
  return out;
}

Status eapLayerR3SessionComplete(uint32_t handle, Status status, const EapKeyMaterial* keys) {
  const bool accepted = status == kStatusSuccess;
  const auto code = accepted ? AuthEventCode::CLNT_SIDE_ACCEPTED : AuthEventCode::CLNT_SIDE_REJECTED;
  std::vector<uint8_t> payload = accepted ? eapAcceptedPayload(keys) : eapRejectedPayload(status);
  uint32_t bindingId = 0;
  if (bindingOf(handle, &bindingId, authEventName(static_cast<uint32_t>(code))))
    authPostEvent(static_cast<uint32_t>(code), bindingId, static_cast<uint32_t>(payload.size()), payload.data());
  layerWipe(payload.data(), payload.size());
  return kStatusSuccess;
}

Status eapLayerR3RequestUserInput(uint32_t handle, uint8_t* promptRecord) {
  if (promptRecord == nullptr) return kStatusInvalidArg;
  uint32_t bindingId = 0;
  const char* name = authEventName(static_cast<uint32_t>(AuthEventCode::PASSTHRU_PROMPT_REQUEST));
  if (!bindingOf(handle, &bindingId, name)) return kStatusSuccess;
  std::memcpy(promptRecord + 8, &bindingId, 4);
  const uint32_t dataLength = layerU32(promptRecord + 24);
  authPostEvent(static_cast<uint32_t>(AuthEventCode::PASSTHRU_PROMPT_REQUEST), bindingId,
                kAuthPromptHeadSize + dataLength, promptRecord);
  return kStatusSuccess;
}

// --- service messages ------------------------------------------------------------

void eapLayerServiceMessage(RequestBlock* message) {
  EapR3MessageHead* h = eapR3Head(message);
  if (h->size < sizeof(EapR3MessageHead)) return;
  const auto* payload = reinterpret_cast<const uint8_t*>(h + 1);
  const size_t bytes = h->size - sizeof(EapR3MessageHead);
  switch (h->kind) {
    case kEapR3OpenSession:
      if (bytes >= 4) EAPPeerStateMachine::OpenSession(h->context, layerU32(payload), payload + 4, bytes - 4);
      break;
    case kEapR3PacketIn: EAPPeerStateMachine::PacketIn(h->context, payload, bytes); break;
    case kEapR3UserInput: EAPPeerStateMachine::UserInput(h->context, payload, bytes); break;
    case kEapR3CloseSession: EAPPeerStateMachine::CloseSession(h->context); break;
    default: break;
  }
}

void eapLayerInstallOutbound() { eapPeerSetOutbound(&kOutbound); }
