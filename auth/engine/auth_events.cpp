#include "auth/engine/auth_events.h"

#include <cstring>

#include "auth/engine/frame_records.h"
#include "core/heap.h"

namespace {

constexpr const char* kAuthEventNames[kAuthEventCodeCount + 1] = {
    "UNKNOWN", "CHILD_DISCONNECTED", "INIT_ACTION", "SSI_RELEASE", "BINDING", "BOUND", "UNBIND", "PEERS_SMR_VER",
    "IMPLICIT_AUTH_COMPLETE", "DEVICE_AUTHENTICATED", "USER_CONNECTED", "LOAD_BALANCE_COMPLETE", "ENTITY_REJECTED",
    "USER_AUTHENTICATED", "SEND_EAP_PACKET", "EAP_PACKET", "ERROR", "MAKE_SIGNATURE", "VERIFY_SIGNATURE",
    "CONTINUITY_SIG", "KEYS_EXCHANGED", "CONTINUITY_EXCHANGED", "DELETE_ALL_CONNECTIONS", "RX_FRAME", "TX_FRAME",
    "RX_RTFRAME", "TX_RTFRAME", "MSG_DELIVERY_STATUS", "ENTITY_DELETED", "NO_REDIRECTION", "RX_MESSAGE",
    "LOGON_NOTICE_ACCEPTED", "RETURN_MAKE_CERT_SIGNATURE", "RETURN_VERIFY_CERT_SIGNATURE", "KEYX_FINISHED_SIG",
    "AUTH_MODE_OBTAINED", "HELLO_NAK", "NAK_CRED_TYPE", "USER_AT_KRLOGON", "DESKTOP_USER_LOGON_SUCCESS",
    "USER_AT_DESKTOP", "USER_AT_DESKTOP_WITH_TRAY", "BEGIN_IMPLICIT_AUTH", "BEGIN_DEVICE_AUTH", "BEGIN_USER_AUTH",
    "OTP_DIALOG_CREDS", "TESSARU_DIALOG_CREDS", "NO_DEFAULT_CREDS", "TESSARU_USER_CREDS", "USER_CREDS_READY",
    "DEVICE_CREDS_READY", "IMA_CHALLENGE", "PENDING_CERT_REQUEST", "IMA_ACCEPT", "NTLM_CHALLENGE",
    "SAML_CHALLENGE", "SAML_ACCEPT", "OIDC_CHALLENGE", "OIDC_ACCEPT", "SECURID_PAP_CHALLENGE", "LEAP_CHALLENGE",
    "EAP_MD5_CHALLENGE", "SECURID_PROMPT_CHALLENGE", "UNKNOWN_CHALLENGE", "LEAP_ACCEPT", "UNKNOWN_ACCEPT",
    "NTLM_PASS_EXPIRED_CHANGE_USER", "NTLM_PASS_EXPIRED_CHANGE_ALLOWED", "NEW_NTLM_PASSWORD",
    "NTLM_PASS_CHANGE_RESTRICTION", "NTLM_PASS_WRONG_PASSWORD", "NTLM_PASS_CHANGE_FAILED",
    "NTLM_PASS_CHANGE_SUCCESSFUL", "NTLM_DOMAIN_PASS_CHANGE_SUCCESSFUL", "CLNT_SIDE_REJECTED",
    "CLNT_SIDE_ACCEPTED", "HANDLE_SVR_PARAMS", "DIALOG_CLOSED", "DLG_USER_CANCEL", "DLG_USER_BYPASS",
    "DLG_USER_DISCONNECT", "USER_CANCEL", "USER_BYPASS", "USER_DISCONNECT", "PASSTHRU_PROMPT_REQUEST",
    "PASSTHRU_PROMPT_RESPONSE", "GWS_NOT_READY", "RECONNECT_ALL_ENTITIES", "AUTH_MODE", "MODE_ACCEPTED",
    "USER_DOESNT_HAVE_CERT", "SESSION_RESUMED", "REAUTH_REQUEST", "IN_RANGE_TEST", "BLOCK_IO", "TOO_MANY_USERS",
    "CONTINUITY_ACK", "USER_LOGGED_OFF", "USER_RELEASED_TO_DESKTOP", "ZANSERV_STARTED", "ZANSERV_READY",
    "CHECK_SMARTCARD_VALIDITY", "CHECK_USER_COUNT", "BIOMETRIC_CHECK_SUCCESS", "RETURN_PREPARE_CLIENT_CERTIFICATE",
    "RETURN_GET_CLIENT_CERTIFICATE", "RETURN_REPLACE_CLIENT_CERTIFICATE", "FAST_RECONNECT_REFRESH",
    "REAUTH_POLICY_TRIGGER", "RETURN_VALIDATE_USER_MASTER_KEY", "MAX",
};

constexpr uint32_t kAuthEntityFirst = 1000;
constexpr uint32_t kAuthEntityLast = 1031;
constexpr const char* kAuthEntityEventNames[kAuthEntityLast - kAuthEntityFirst + 2] = {
    "UNKNOWN", "USERS_TRAY_IS_UP", "DESKTOP_USER_LOGOFF", "DESKTOP_USER_CANCELLED", "BIND", "UNBIND",
    "INTERNAL_UNBIND", "UNBIND_BYPASSED", "INTERNAL_UNBIND_BYPASSED", "UNBIND_FATAL", "INTERNAL_UNBIND_FATAL",
    "USER_CONNECTED", "DESKTOP_USER_LOGON", "DESKTOP_USER_LOGON_FAIL", "USER_AT_KRLOGON", "AUTH_TIMER_START",
    "AUTH_TIMER_STOP", "AUTH_TIMER_STOP_NO_DLG", "AUTH_TIMER_FIRED", "AUTH_TIMER_DLG_CLOSED",
    "AUTH_TIMER_USER_BYPASS", "AUTH_TIMER_USER_CANCEL", "AUTH_TIMER_USER_DISCONNECT", "WTS_SESSION_LOGON",
    "WTS_SESSION_LOGOFF", "WTS_CONSOLE_CONNECT", "WTS_CONSOLE_DISCONNECT", "WTS_REMOTE_CONNECT",
    "WTS_REMOTE_DISCONNECT", "WTS_SESSION_LOCK", "WTS_SESSION_UNLOCK", "WTS_SESSION_REMOTE_CONTROL", "MAX",
};

// How a code's payload length is found.
enum class AuthPayloadKind : uint8_t {
  None,
  Fixed,          // `fixed` bytes, always
  Optional,       // `fixed` bytes when a payload is given, else none
  Message,        // u32 body length at 0, + 10
  PromptRecord,   // u32 data length at 24, + 28
  ServiceReply,   // u32 total length at 4 (always posted with a payload)
  EapBlock,       // u16 whole length at 2 (always posted with a payload)
  SignRequest,    // u32 data length at 4, + 8
  VerifyRequest,  // u32 at 4 + u32 at 8, + 12
  KeyBlock,       // u32 length at 0, + 4
};

struct AuthPayloadRule {
  AuthPayloadKind kind;
  uint32_t fixed;
};

constexpr AuthPayloadRule authPayloadRule(uint32_t code) {
  using K = AuthPayloadKind;
  switch (code) {
    case 2: return {K::Optional, 4};
    case 3: case 16: case 22: case 74: return {K::Fixed, sizeof(AuthStatusRecord)};
    case 12: return {K::Optional, sizeof(AuthStatusRecord)};
    case 4: case 7: return {K::Fixed, 8};
    case 10: case 28: case 38: case 39: case 40: case 41: case 97: return {K::Fixed, 4};
    case 14: return {K::EapBlock, 0};
    case 15: case 19: case 30: case 34: case 36: case 51: case 52: case 53: case 54: case 55: case 56: case 57:
    case 58: case 60: case 61: case 62: case 64: case 76: case 88: case 92: case 107:
      return {K::Message, 0};
    case 17: return {K::SignRequest, 0};
    case 18: return {K::VerifyRequest, 0};
    case 23: return {K::Fixed, sizeof(AuthRxFrameDescriptor)};
    case 24: return {K::Fixed, sizeof(AuthTxFrameDescriptor)};
    case 25: return {K::Fixed, sizeof(AuthRxRtFrameDescriptor)};
    case 26: return {K::Fixed, sizeof(AuthTxRtFrameDescriptor)};
    case 27: return {K::Fixed, sizeof(AuthDeliveryStatus)};
    case 32: case 33: case 100: case 104: case 105: case 106: case 109: return {K::ServiceReply, 0};
    case 45: case 46: case 68: case 77: case 78: case 79: case 80: case 84: case 85: return {K::PromptRecord, 0};
    case 75: return {K::KeyBlock, 0};
    default: return {K::None, 0};
  }
}

uint32_t authReadU32(const void* p, size_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, 4);
  return v;
}

uint16_t authReadU16(const void* p, size_t offset) {
  uint16_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, 2);
  return v;
}

AuthEventRecord* authAllocRecord(uint32_t kind, uint32_t code, uint32_t id, const void* payload, uint64_t length) {
  // A length that the payload's own fields claim but that no record could
  // hold is refused rather than wrapped.
  if (length > 0x7FFFFFFFu) return nullptr;
  auto* r = static_cast<AuthEventRecord*>(heapAlloc(fastHeap(), kAuthEventHeaderSize + length, kHeapWipeOnFree));
  if (!r) return nullptr;
  r->link = {};
  r->kind = kind;
  r->flags = 0;
  r->code = code;
  r->id = id;
  r->payloadLength = static_cast<uint32_t>(length);
  r->reserved = 0;
  if (length && payload) std::memcpy(r->payload(), payload, length);
  return r;
}

}  // namespace

const char* authEventName(uint32_t code) {
  return code < kAuthEventCodeCount ? kAuthEventNames[code] : kAuthEventNames[0];
}

const char* authEntityEventName(uint32_t code) {
  if (code < kAuthEntityFirst || code > kAuthEntityLast) return kAuthEntityEventNames[0];
  return kAuthEntityEventNames[code - kAuthEntityFirst];
}

uint32_t authEventPayloadSize(uint32_t code, const void* payload) {
  const AuthPayloadRule rule = authPayloadRule(code);
  using K = AuthPayloadKind;
  if (rule.kind == K::Fixed) return rule.fixed;
  if (!payload) return 0;
  uint64_t n = 0;
  switch (rule.kind) {
    case K::None: return 0;
    case K::Fixed: return rule.fixed;
    case K::Optional: return rule.fixed;
    case K::Message: n = uint64_t{authReadU32(payload, 0)} + 10; break;
    case K::PromptRecord: n = uint64_t{authReadU32(payload, 24)} + 28; break;
    case K::ServiceReply: n = authReadU32(payload, 4); break;
    case K::EapBlock: n = authReadU16(payload, 2); break;
    case K::SignRequest: n = uint64_t{authReadU32(payload, 4)} + 8; break;
    case K::VerifyRequest: n = uint64_t{authReadU32(payload, 4)} + authReadU32(payload, 8) + 12; break;
    case K::KeyBlock: n = uint64_t{authReadU32(payload, 0)} + 4; break;
  }
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

uint32_t authEntityEventPayloadSize(uint32_t code) {
  if (code >= 1005 && code <= 1011) return 8;
  if (code == static_cast<uint32_t>(AuthEntityEventCode::DESKTOP_USER_LOGOFF)) return 4;
  return 0;
}

AuthEventRecord* authMakeEventRecord(uint32_t code, uint32_t id, const void* payload) {
  // A fixed-size code posted without a payload gets its size zero-filled,
  // so that its handler never reads past the record.
  const uint32_t length = authEventPayloadSize(code, payload);
  return authAllocRecord(kAuthRecordEvent, code, id, payload, length);
}

AuthEventRecord* authMakeEntityEventRecord(uint32_t code, uint32_t id, const void* payload) {
  const uint32_t length = payload ? authEntityEventPayloadSize(code) : 0;
  return authAllocRecord(kAuthRecordEntityEvent, code, id, payload, length);
}

AuthEventRecord* authCopyEventRecord(const AuthEventRecord* record) {
  if (!record) return nullptr;
  return authAllocRecord(record->kind, record->code, record->id, record->payload(), record->payloadLength);
}

void authFreeEventRecord(AuthEventRecord* record) {
  if (record) heapFree(record);
}
