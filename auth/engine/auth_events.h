// The authentication engine's event vocabulary: the 110 authentication event
// codes that the binding machines handle, the 32 entity event codes that the
// "auth" thread handles itself, the queue record that carries either kind,
// the payload size of every code and the 28-byte status record of failures.
// The names are printed in every trace of the engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/platform_core.h"
#include "services/auth/auth_services.h"

enum class AuthEventCode : uint32_t {
  UNKNOWN = 0, CHILD_DISCONNECTED = 1, INIT_ACTION = 2, SSI_RELEASE = 3, BINDING = 4, BOUND = 5, UNBIND = 6,
  PEERS_SMR_VER = 7, IMPLICIT_AUTH_COMPLETE = 8, DEVICE_AUTHENTICATED = 9, USER_CONNECTED = 10,
  LOAD_BALANCE_COMPLETE = 11, ENTITY_REJECTED = 12, USER_AUTHENTICATED = 13, SEND_EAP_PACKET = 14,
  EAP_PACKET = 15, ERROR = 16, MAKE_SIGNATURE = 17, VERIFY_SIGNATURE = 18, CONTINUITY_SIG = 19,
  KEYS_EXCHANGED = 20, CONTINUITY_EXCHANGED = 21, DELETE_ALL_CONNECTIONS = 22, RX_FRAME = 23, TX_FRAME = 24,
  RX_RTFRAME = 25, TX_RTFRAME = 26, MSG_DELIVERY_STATUS = 27, ENTITY_DELETED = 28, NO_REDIRECTION = 29,
  RX_MESSAGE = 30, LOGON_NOTICE_ACCEPTED = 31, RETURN_MAKE_CERT_SIGNATURE = 32,
  RETURN_VERIFY_CERT_SIGNATURE = 33, KEYX_FINISHED_SIG = 34, AUTH_MODE_OBTAINED = 35, HELLO_NAK = 36,
  NAK_CRED_TYPE = 37, USER_AT_KRLOGON = 38, DESKTOP_USER_LOGON_SUCCESS = 39, USER_AT_DESKTOP = 40,
  USER_AT_DESKTOP_WITH_TRAY = 41, BEGIN_IMPLICIT_AUTH = 42, BEGIN_DEVICE_AUTH = 43, BEGIN_USER_AUTH = 44,
  OTP_DIALOG_CREDS = 45, TESSARU_DIALOG_CREDS = 46, NO_DEFAULT_CREDS = 47, TESSARU_USER_CREDS = 48,
  USER_CREDS_READY = 49, DEVICE_CREDS_READY = 50, IMA_CHALLENGE = 51, PENDING_CERT_REQUEST = 52,
  IMA_ACCEPT = 53, NTLM_CHALLENGE = 54, SAML_CHALLENGE = 55, SAML_ACCEPT = 56, OIDC_CHALLENGE = 57,
  OIDC_ACCEPT = 58, SECURID_PAP_CHALLENGE = 59, LEAP_CHALLENGE = 60, EAP_MD5_CHALLENGE = 61,
  SECURID_PROMPT_CHALLENGE = 62, UNKNOWN_CHALLENGE = 63, LEAP_ACCEPT = 64, UNKNOWN_ACCEPT = 65,
  NTLM_PASS_EXPIRED_CHANGE_USER = 66, NTLM_PASS_EXPIRED_CHANGE_ALLOWED = 67, NEW_NTLM_PASSWORD = 68,
  NTLM_PASS_CHANGE_RESTRICTION = 69, NTLM_PASS_WRONG_PASSWORD = 70, NTLM_PASS_CHANGE_FAILED = 71,
  NTLM_PASS_CHANGE_SUCCESSFUL = 72, NTLM_DOMAIN_PASS_CHANGE_SUCCESSFUL = 73, CLNT_SIDE_REJECTED = 74,
  CLNT_SIDE_ACCEPTED = 75, HANDLE_SVR_PARAMS = 76, DIALOG_CLOSED = 77, DLG_USER_CANCEL = 78,
  DLG_USER_BYPASS = 79, DLG_USER_DISCONNECT = 80, USER_CANCEL = 81, USER_BYPASS = 82, USER_DISCONNECT = 83,
  PASSTHRU_PROMPT_REQUEST = 84, PASSTHRU_PROMPT_RESPONSE = 85, GWS_NOT_READY = 86,
  RECONNECT_ALL_ENTITIES = 87, AUTH_MODE = 88, MODE_ACCEPTED = 89, USER_DOESNT_HAVE_CERT = 90,
  SESSION_RESUMED = 91, REAUTH_REQUEST = 92, IN_RANGE_TEST = 93, BLOCK_IO = 94, TOO_MANY_USERS = 95,
  CONTINUITY_ACK = 96, USER_LOGGED_OFF = 97, USER_RELEASED_TO_DESKTOP = 98, ZANSERV_STARTED = 99,
  ZANSERV_READY = 100, CHECK_SMARTCARD_VALIDITY = 101, CHECK_USER_COUNT = 102, BIOMETRIC_CHECK_SUCCESS = 103,
  RETURN_PREPARE_CLIENT_CERTIFICATE = 104, RETURN_GET_CLIENT_CERTIFICATE = 105,
  RETURN_REPLACE_CLIENT_CERTIFICATE = 106, FAST_RECONNECT_REFRESH = 107, REAUTH_POLICY_TRIGGER = 108,
  RETURN_VALIDATE_USER_MASTER_KEY = 109, MAX = 110,
};

constexpr uint32_t kAuthEventCodeCount = 110;
// The binding id that addresses every binding at once.
constexpr uint32_t kAuthAllBindings = 0x4031966;

// Record kinds.
constexpr uint32_t kAuthRecordStop = 0;
constexpr uint32_t kAuthRecordEvent = 1;
constexpr uint32_t kAuthRecordEntityEvent = 2;
// Flag bit 0: the record's memory belongs to someone else (a frame's record);
// the queue drain does not free it.
constexpr uint32_t kAuthRecordForeign = 1;

// The unit of the queue: a 40-byte header and the payload right behind it.
struct AuthEventRecord {
  PAL::DListEntry link;  // the queue's list or a binding's pending list
  uint32_t kind;
  uint32_t flags;
  uint32_t code;
  uint32_t id;  // binding id (kind 1), entity or subject id (kind 2)
  uint32_t payloadLength;
  uint32_t reserved;

  uint8_t* payload() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* payload() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};
static_assert(sizeof(AuthEventRecord) == 40);
constexpr uint32_t kAuthEventHeaderSize = sizeof(AuthEventRecord);

// Payload of SSI_RELEASE, ERROR, ENTITY_REJECTED, DELETE_ALL_CONNECTIONS and
// CLNT_SIDE_REJECTED (little-endian u32 fields).
struct AuthStatusRecord {
  uint32_t status;
  uint32_t reason;  // disconnect reason; the log shows reason + 34000
  uint32_t value1;
  uint32_t value2;
  uint32_t flag;    // low byte: 1 when the server sent a status the engine does not know
  uint32_t origin;  // place that raised the failure
  uint32_t entity;  // entity to blame, 0xFFFFFFFF for none
};
static_assert(sizeof(AuthStatusRecord) == 28);

// Payload of MSG_DELIVERY_STATUS.
#pragma pack(push, 4)
struct AuthDeliveryStatus {
  uint32_t messageId;
  uint64_t value;
  uint32_t value2;
  uint32_t value3;
  uint32_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(AuthDeliveryStatus) == 24);

const char* authEventName(uint32_t code);
const char* authEntityEventName(uint32_t code);
// The payload length the code carries with this payload (Part of the event
// table): fixed sizes, sizes read from the payload's own length fields, 0
// for codes without payload and for the variable codes posted without one.
uint32_t authEventPayloadSize(uint32_t code, const void* payload);
uint32_t authEntityEventPayloadSize(uint32_t code);

// Records of the fast data heap (wipe on free); null without memory.
AuthEventRecord* authMakeEventRecord(uint32_t code, uint32_t id, const void* payload);
AuthEventRecord* authMakeEntityEventRecord(uint32_t code, uint32_t id, const void* payload);
AuthEventRecord* authCopyEventRecord(const AuthEventRecord* record);
void authFreeEventRecord(AuthEventRecord* record);
