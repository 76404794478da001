#include "auth/engine/auth_msg_codec.h"

#include <cstring>

#include "auth/engine/auth_engine_events.h"
#include "auth/engine/auth_queue.h"
#include "auth/engine/bnd_ctx.h"
#include "auth/engine/binding_connection.h"
#include "security/session/encrypt_session.h"
#include "core/heap.h"
#include "config/config_store.h"

namespace {

constexpr uint32_t mc(AuthEventCode c) { return static_cast<uint32_t>(c); }

uint16_t codecU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

uint32_t codecU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void codecPut16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void codecPut32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

constexpr uint32_t kCodecSmrMajor = 5;
constexpr uint32_t kCodecSmrMinor = 19;

const char* codecCredentialTypeName(uint32_t type) {
  switch (type) {
    case 0: return "Unspecified";
    case 1: return "Username, Password, Domain";
    case 2: return "One-Time-Passcode (OTP)";
    case 4: return "Device";
    case 8: return "Certificate";
    case 16: return "Pseudo";
    case 32: return "Username Only (EAP-GTC in RFC mode)";
    default: return "Unrecognized";
  }
}

AuthStatusRecord codecStatusRecord(Status status, const uint8_t* attribute, uint32_t flag) {
  // The 8 bytes after the status value: value 1 and value 2.
  return AuthStatusRecord{static_cast<uint32_t>(status), 0, codecU32(attribute + 6), codecU32(attribute + 10), flag,
                          558, 0xFFFFFFFFu};
}

}  // namespace

uint16_t authAttrType(const uint8_t* a) { return codecU16(a); }
uint16_t authAttrLength(const uint8_t* a) { return codecU16(a + 2); }

uint32_t authAttrMinLength(uint32_t type) {
  switch (type) {
    case 2: case 3: case 4: case 13: case 14: case 15: case 35: case 44: case 51: case 54: case 55: case 56:
    case 57: case 58: case 59: case 60: case 61: case 63: case 64: case 69: case 0x304: case 0x414: case 0x415:
    case 0x802: case 0x803: case 0x1014: case 0x1015: case 0x4002: case 0x8014: case 0x8015:
      return 6;
    case 16: case 17: case 33: case 37: case 38: case 45: case 46: case 47: case 48: case 49: case 50: case 0x5004:
      return 8;
    case 39: return 9;
    case 1: case 19: return 10;
    case 22: case 25: case 31: return 12;
    case 0x303: return 13;
    case 8: case 0x1002: case 0x1003: case 0x2002: case 0x5003: return 14;
    case 18: case 23: case 32: case 34: return 16;
    case 0x402: case 0x403: case 0x404: case 0x804: case 0x81B: return 18;
    case 53: case 0x81A: return 32;
    default: return 4;
  }
}

uint32_t authAttrTraceId(uint32_t t) {
  if (t == 1 || t == 2 || t == 3 || t == 4 || t == 8 || t == 12 || (t >= 13 && t <= 19)) return 2900 + t;
  if (t == 22) return 2935;
  if (t == 23) return 2936;
  if (t >= 25 && t <= 27) return 2947 + (t - 25);
  if (t >= 31 && t <= 34) return 2955 + (t - 31);
  if (t >= 35 && t <= 44) return 2960 + (t - 35);
  if (t >= 45 && t <= 60) return 2971 + (t - 45);
  if (t >= 61 && t <= 64) return 2993 + (t - 61);
  if (t >= 65 && t <= 69) return 2998 + (t - 65);
  if (t >= 0x302 && t <= 0x304) return 3003 + (t - 0x302);
  switch (t) {
    case 0x402: return 2930;
    case 0x403: return 2931;
    case 0x404: return 2932;
    case 0x414: return 2933;
    case 0x415: return 2934;
    case 0x802: return 2937;
    case 0x803: return 2938;
    case 0x804: return 2939;
    case 0x81A: return 2943;
    case 0x81B: return 2944;
    case 0x1002: return 2945;
    case 0x1003: return 2946;
    case 0x1014: return 2950;
    case 0x1015: return 2951;
    case 0x8014: return 2952;
    case 0x8015: return 2953;
    case 0x2002: return 2959;
    case 0x3003: return 2987;
    case 0x3004: return 2988;
    case 0x3014: return 2989;
    case 0x4002: return 2970;
    case 0x5002: return 2990;
    case 0x5003: return 2991;
    case 0x5004: return 2992;
    case 0x6002: return 2997;
    default: return 2900;
  }
}

uint32_t authUserAuthTypeTraceId(uint32_t mask) {
  if (mask == 0) return 3300;
  if ((mask & 3u) == 3u) return 3302;
  if (mask & (mask - 1)) return 3301;
  switch (mask) {
    case 1: return 3303;
    case 2: return 3305;
    case 8: return 3304;
    case 32: return 3306;
    case 64: return 3307;
    case 128: return 3311;
    case 256: return 3313;
    case 4096: return 3310;
    default: return 3309;
  }
}

// --- parsing -----------------------------------------------------------------

Status authMsgParseBody(uint32_t bindingId, uint8_t* body, uint32_t bodyLength, AuthMsgAttrTable& table,
                        bool traced) {
  table = AuthMsgAttrTable{};
  if (!body || bodyLength <= 4) {
    if (traced) {
      krv::evt::report(krv::auth::EV_SSI_SECURITY_MESSAGE_CORRUPT, kEvtLevelError, bindingId);
    } else {
      krv::evt::report(krv::auth::EV_SSI_SECURITY_MESSAGE_CORRUPT_INTERNAL, kEvtLevelError, bindingId);
    }
    return kStatusAuthBadMessage;
  }
  uint32_t remaining = bodyLength - 4;
  uint8_t* p = body + 4;
  uint32_t count = 0;
  while (remaining >= 4) {
    const uint16_t type = codecU16(p);
    if (type == 0) return kStatusSuccess;
    if (count == kAuthMsgMaxAttributes) {
      if (traced) {
        krv::evt::report(krv::auth::EV_SSI_SECURITY_MESSAGE_EXPANDED, kEvtLevelError, bindingId);
      } else {
        krv::evt::report(krv::auth::EV_SSI_SECURITY_MESSAGE_EXPANDED_INTERNAL, kEvtLevelError, bindingId);
      }
      return kStatusAuthBadMessage;
    }
    const uint16_t length = codecU16(p + 2);
    if (length < 4 || length > remaining || length < authAttrMinLength(type)) {
      if (traced) {
        krv::evt::report(krv::auth::EV_SSI_SECURITY_MESSAGE_INCONSISTENT, kEvtLevelError, length, remaining);
      } else {
        krv::evt::report(krv::auth::EV_SSI_SECURITY_MESSAGE_INCONSISTENT_INTERNAL, kEvtLevelError, length,
                         remaining);
      }
      return kStatusAuthBadMessage;
    }
    table.slots[count++] = p;
    if (traced)
      krv::evt::report(krv::auth::EV_SSI_SECURITY_RECORD_PARSED, kEvtLevelDebug, authAttrTraceId(type), bindingId);
    p += length;
    remaining -= length;
  }
  return kStatusSuccess;
}

Status authMsgParse(uint32_t bindingId, uint8_t* message, uint32_t available, AuthMsgAttrTable& table,
                    bool traced) {
  table = AuthMsgAttrTable{};
  if (!message || available < 10) return authMsgParseBody(bindingId, nullptr, 0, table, traced);
  uint32_t body = codecU32(message);
  if (body > available - 10) return authMsgParseBody(bindingId, nullptr, 0, table, traced);
  return authMsgParseBody(bindingId, message + 10, body, table, traced);
}

uint8_t* authMsgFindAttribute(const AuthMsgAttrTable& table, uint32_t type, uint32_t minimumLength) {
  for (uint8_t* a : table.slots) {
    if (!a) return nullptr;
    if (authAttrType(a) == type) return authAttrLength(a) >= minimumLength ? a : nullptr;
  }
  return nullptr;
}

uint8_t* authMsgFindHelloRefused(const AuthMsgAttrTable& table) {
  for (uint8_t* a : table.slots) {
    if (!a) return nullptr;
    if (authAttrType(a) == 25 || authAttrType(a) == 34) return a;
  }
  return nullptr;
}

uint8_t* authMsgFindChallenge(const AuthMsgAttrTable& table) {
  for (uint8_t* a : table.slots) {
    if (!a) return nullptr;
    const uint16_t t = authAttrType(a);
    if (t == 3 || (t & 0xFF) == 3 || (t & 0xFF) == 0x1A) return a;
  }
  return nullptr;
}

uint8_t* authMsgFindAccept(const AuthMsgAttrTable& table) {
  for (uint8_t* a : table.slots) {
    if (!a) return nullptr;
    if ((authAttrType(a) & 0xFF) == 0x14) return a;
  }
  return nullptr;
}

void authMsgAddAttribute(AuthMsgAttrTable& table, uint8_t* attribute, uint16_t type) {
  if (type) codecPut16(attribute, type);
  for (uint8_t*& slot : table.slots) {
    if (!slot) {
      slot = attribute;
      return;
    }
  }
  krv::evt::report(krv::auth::EV_SSI_SM_RECORDS_FULL, kEvtLevelError, authAttrType(attribute));
}

void authMsgWriteSmrVersion(uint8_t buffer[8]) {
  codecPut16(buffer, 16);
  codecPut16(buffer + 2, 8);
  codecPut16(buffer + 4, kCodecSmrMajor);
  codecPut16(buffer + 6, kCodecSmrMinor);
}

bool authMsgAddSmrVersion(BndCtx& c, uint8_t buffer[8], AuthMsgAttrTable& table) {
  if (c.smrVersionSent) return false;
  authMsgAddSmrVersionAlways(c, buffer, table);
  return true;
}

void authMsgAddSmrVersionAlways(BndCtx& c, uint8_t buffer[8], AuthMsgAttrTable& table) {
  authMsgWriteSmrVersion(buffer);
  authMsgAddAttribute(table, buffer, 0);
  c.smrVersionSent = 1;
}

// --- building and sending ----------------------------------------------------------

Status authMsgBuild(BndCtx& c, const AuthMsgAttrTable& table, uint8_t** out, uint32_t contextValue) {
  *out = nullptr;
  uint64_t sum = 0;
  for (uint8_t* a : table.slots) {
    if (!a) break;
    sum += authAttrLength(a);
  }
  const bool encrypted = c.sessionEncrypted != 0;
  uint64_t area = sum;
  if (encrypted) {
    Encrypt_Session* s = c.connection ? c.connection->sendSession : nullptr;
    if (!s) return kStatusNoMemory;  // no session to size (and later encrypt) the message
    const uint64_t block = s->padBlock() ? s->padBlock() : 1;
    area = (sum + 4 + block - 1) / block * block + s->tagLength();
  }
  auto* m = static_cast<uint8_t*>(area + 12 > 0xFFFFFFFFu ? nullptr
                                                          : heapAlloc(utilityHeap(), area + 12, kHeapWipeOnFree));
  if (!m) {
    krv::evt::report(krv::auth::EV_SSI_ERR_ALLOCANDCONCATSM, kEvtLevelError, static_cast<uint32_t>(area + 12));
    return kStatusNoMemory;
  }
  uint32_t marker = 0;
  uint8_t* p = m + 12;
  for (uint8_t* a : table.slots) {
    if (!a) break;
    const uint16_t type = authAttrType(a);
    const uint16_t length = authAttrLength(a);
    if (type == 0 || length == 0) break;
    std::memcpy(p, a, length);
    p += length;
    if (!c.serverSmrAtLeast5_16() && (type == 19 || type == 49)) marker = type;
    if (type == 8 && length >= 6 && codecU16(a + 4) != 0) {
      krv::evt::report(krv::auth::EV_SSI_SECURITY_ERROR_RECORD_QUEUED, kEvtLevelDebug, codecU16(a + 4),
                       contextValue, c.bindingIdValue);
    } else {
      krv::evt::report(krv::auth::EV_SSI_SECURITY_RECORD_QUEUED, kEvtLevelDebug, authAttrTraceId(type),
                       c.bindingIdValue);
    }
  }
  if (encrypted) {
    codecPut16(p, 0);
    codecPut16(p + 2, 4);
  }
  codecPut32(m, static_cast<uint32_t>(area + 4));
  m[4] = encrypted ? 1 : 0;
  codecPut32(m + 8, marker);
  *out = m;
  return kStatusSuccess;
}

Status authMsgSend(BndCtx& c, uint8_t* message, uint32_t messageId) {
  c_SecHvxConnectionClnt* conn = c.connection;
  if (!conn) {
    heapFree(message);
    return kStatusFail;
  }
  if (conn->messageWaitingPlacesFull()) {
    krv::evt::report(krv::auth::EV_SSI_SEND_SEC_MSG_ERR, kEvtLevelError, c.bindingIdValue, 516u);
    const AuthStatusRecord r{static_cast<uint32_t>(kStatusSecUnusable), 15, 0, 0, 0, 524, 0xFFFFFFFFu};
    authQueuePostEvent(mc(AuthEventCode::ERROR), c.bindingIdValue, &r);
    heapFree(message);
    return kStatusSecUnusable;
  }
  if (!conn->messageInFlight()) {
    const Status s = conn->sendInFlight(message, messageId);
    if (s < 0) {
      krv::evt::report(krv::auth::EV_SSI_SEND_SEC_MSG_ERR, kEvtLevelDebug, c.bindingIdValue, 650u);
      const AuthStatusRecord r{static_cast<uint32_t>(kStatusSecUnusable), 15, 0, 0, 0, 685, 0xFFFFFFFFu};
      authQueuePostEvent(mc(AuthEventCode::ERROR), c.bindingIdValue, &r);
    }
    return s;
  }
  conn->queueWaiting(message, messageId);
  return kStatusSuccess;
}

bool authMsgIsPending(BndCtx& c, uint32_t messageId) {
  return c.connection && c.connection->messagePending(messageId);
}

Status authMsgSendWithPayload(BndCtx& c, const uint8_t* data, uint16_t length, const uint8_t* second,
                              uint16_t secondLength) {
  if (uint32_t{length} + 6 > 0xFFFF || uint32_t{secondLength} + 6 > 0xFFFF) return kStatusInvalidArg;
  AuthMsgAttrTable table;
  uint8_t smr[8];
  authMsgAddSmrVersion(c, smr, table);
  auto* first = static_cast<uint8_t*>(heapAlloc(fastHeap(), uint64_t{length} + 6, kHeapWipeOnFree));
  auto* next = second ? static_cast<uint8_t*>(heapAlloc(fastHeap(), uint64_t{secondLength} + 6, kHeapWipeOnFree))
                      : nullptr;
  Status s = kStatusNoMemory;
  if (first && (!second || next)) {
    codecPut16(first + 2, static_cast<uint16_t>(length + 6));
    codecPut16(first + 4, length);
    if (length) std::memcpy(first + 6, data, length);
    authMsgAddAttribute(table, first, 35);
    if (next) {
      codecPut16(next + 2, static_cast<uint16_t>(secondLength + 6));
      codecPut16(next + 4, secondLength);
      if (secondLength) std::memcpy(next + 6, second, secondLength);
      authMsgAddAttribute(table, next, 54);
    }
    uint8_t* message = nullptr;
    s = authMsgBuild(c, table, &message, 35);
    if (s == kStatusSuccess) s = authMsgSend(c, message, 35);
  }
  if (first) heapFree(first);
  if (next) heapFree(next);
  return s;
}

// --- parameter blocks --------------------------------------------------------------

Status authParseParamBlock(const uint8_t* attribute) {
  if (!attribute) return kStatusInvalidArg;
  const uint32_t total = authAttrLength(attribute);
  if (total < 8) return kStatusCheckFailed;
  const uint8_t* value = attribute + 4;
  const uint32_t valueLength = total - 4;
  if (codecU16(value) != 1) return kStatusCheckFailed;
  const uint32_t entries = codecU16(value + 2);
  uint32_t offset = 4;
  uint32_t read = 0;
  int64_t length5 = -1, length13 = -1;
  while (read < entries && valueLength - offset >= 10) {
    const uint8_t* e = value + offset;
    const uint32_t type = codecU32(e);
    const uint32_t count = codecU16(e + 6);
    const uint32_t dataLength = codecU16(e + 8);
    offset += 10;
    if (dataLength > valueLength - offset) return kStatusCheckFailed;
    const uint8_t* data = value + offset;
    if (count != 0) {
      if (dataLength < 6) return kStatusCheckFailed;
      uint32_t at = 0;
      for (uint32_t i = 0; i < count; ++i) {
        if (dataLength - at < 6) return kStatusCheckFailed;
        const uint32_t kind = codecU32(data + at);
        const uint32_t n = codecU16(data + at + 4);
        at += 6;
        if (n > dataLength - at) return kStatusCheckFailed;
        if (kind == 0 && n != 0) return kStatusCheckFailed;
        if (kind == 1 && (n < 2 || (n & 1) || codecU16(data + at + n - 2) != 0)) return kStatusCheckFailed;
        if (kind == 2 && n != 4) return kStatusCheckFailed;
        at += n;
      }
      if (at != dataLength) return kStatusCheckFailed;
    }
    if (type == 5) length5 = dataLength;
    if (type == 13) length13 = dataLength;
    offset += dataLength;
    ++read;
  }
  if (read != entries) return kStatusCheckFailed;
  const uint32_t left = valueLength - offset;
  if (left == 0) return kStatusSuccess;
  if (length5 >= 0 && length13 >= 0 && int64_t{left} == 2 * (length13 - length5)) return kStatusSuccess;
  return kStatusCheckFailed;
}

// --- reception ------------------------------------------------------------------------

AuthMsgVerdict authMsgSelectEvent(const AuthMsgAttrTable& table, uint32_t behaviour, uint32_t bindingId) {
  using P = AuthMsgVerdict::Payload;
  AuthMsgVerdict v;
  auto withMessage = [&](AuthEventCode code) {
    v.event = mc(code);
    v.payload = P::Message;
    return v;
  };
  auto without = [&](AuthEventCode code) {
    v.event = mc(code);
    v.payload = P::None;
    return v;
  };
  auto rejected = [&](Status status, const uint8_t* a, uint32_t reason, uint32_t flag) {
    v.payload = P::Status;
    v.status = codecStatusRecord(status, a, flag);
    if (behaviour == 2) {
      v.event = mc(AuthEventCode::ENTITY_REJECTED);
    } else {
      v.event = mc(AuthEventCode::ERROR);
      v.status.reason = reason;
    }
    return v;
  };
  if (authMsgFindAttribute(table, 0x1003, 14)) return withMessage(AuthEventCode::EAP_PACKET);
  if (const uint8_t* a = authMsgFindAttribute(table, 8, 14)) {
    const uint16_t value = codecU16(a + 4);
    switch (value) {
      case 0: {
        const uint32_t serverCode = codecU32(a + 6);
        if (behaviour == 2 || BndCtx::isFatalEapStatus(serverCode)) {
          v.payload = P::Status;
          v.status = codecStatusRecord(kStatusAuthRejected, a, 0);
          v.event = mc(AuthEventCode::ENTITY_REJECTED);
          return v;
        }
        krv::evt::report(krv::auth::EV_SSI_SPE_AUTH_FAILED, kEvtLevelDebug);
        v.payload = P::Status;
        v.status = codecStatusRecord(kStatusAuthUserDisconnect, a, 0);
        v.status.reason = 51;
        v.event = mc(AuthEventCode::ERROR);
        return v;
      }
      case 1: return v;
      case 2:
        v.payload = P::Status;
        v.status = codecStatusRecord(kStatusAuthServerFailed, a, 0);
        v.event = mc(AuthEventCode::ERROR);
        return v;
      case 3: return rejected(kStatusSecUnusable, a, 0, 0);
      case 4: return without(AuthEventCode::NTLM_PASS_EXPIRED_CHANGE_USER);
      case 6: return without(AuthEventCode::NTLM_PASS_EXPIRED_CHANGE_ALLOWED);
      case 7: return without(AuthEventCode::NTLM_PASS_CHANGE_SUCCESSFUL);
      case 8: return without(AuthEventCode::NTLM_PASS_CHANGE_RESTRICTION);
      case 9: return without(AuthEventCode::NTLM_PASS_WRONG_PASSWORD);
      default:
        krv::evt::report(krv::auth::EV_SSI_UNSPECIFIED_ERROR, kEvtLevelDebug, value);
        return rejected(kStatusAuthRejected, a, 51, 1);
    }
  }
  if (authMsgFindHelloRefused(table)) return withMessage(AuthEventCode::HELLO_NAK);
  if (const uint8_t* a = authMsgFindChallenge(table)) {
    switch (authAttrType(a)) {
      case 0x5003: return withMessage(AuthEventCode::SAML_CHALLENGE);
      case 0x3003: return withMessage(AuthEventCode::IMA_CHALLENGE);
      case 0x81A: return withMessage(AuthEventCode::SECURID_PROMPT_CHALLENGE);
      case 0x1003: return v;
      case 0x403: return withMessage(AuthEventCode::LEAP_CHALLENGE);
      case 0x803: return without(AuthEventCode::SECURID_PAP_CHALLENGE);
      case 3: return withMessage(AuthEventCode::NTLM_CHALLENGE);
      case 0x303: return withMessage(AuthEventCode::OIDC_CHALLENGE);
      default: return without(AuthEventCode::UNKNOWN_CHALLENGE);
    }
  }
  if (const uint8_t* a = authMsgFindAccept(table)) {
    switch (authAttrType(a)) {
      case 0x414: return withMessage(AuthEventCode::LEAP_ACCEPT);
      case 0x3014: return withMessage(AuthEventCode::IMA_ACCEPT);
      default:
        krv::evt::report(krv::auth::EV_SSI_UNKNOWN_ACCEPT, kEvtLevelError, authAttrType(a), bindingId);
        return without(AuthEventCode::UNKNOWN_ACCEPT);
    }
  }
  if (authMsgFindAttribute(table, 62, 4)) return withMessage(AuthEventCode::PENDING_CERT_REQUEST);
  if (authMsgFindAttribute(table, 1, 10)) return withMessage(AuthEventCode::HANDLE_SVR_PARAMS);
  if (authMsgFindAttribute(table, 35, 6)) return withMessage(AuthEventCode::CONTINUITY_SIG);
  if (authMsgFindAttribute(table, 36, 4)) return without(AuthEventCode::CONTINUITY_ACK);
  if (authMsgFindAttribute(table, 60, 6)) return withMessage(AuthEventCode::KEYX_FINISHED_SIG);
  if (authMsgFindAttribute(table, 33, 8)) return withMessage(AuthEventCode::AUTH_MODE);
  if (authMsgFindAttribute(table, 39, 9)) return withMessage(AuthEventCode::REAUTH_REQUEST);
  if (authMsgFindAttribute(table, 42, 4)) return without(AuthEventCode::IN_RANGE_TEST);
  if (authMsgFindAttribute(table, 41, 4)) return without(AuthEventCode::BLOCK_IO);
  if (authMsgFindAttribute(table, 66, 6)) return withMessage(AuthEventCode::FAST_RECONNECT_REFRESH);
  return v;
}

void authMsgReceive(BndCtx& c, AuthEventRecord& r) {
  if (r.payloadLength < 10) return c.exitFailed(15, 384);
  uint8_t* message = r.payload();
  uint32_t body = codecU32(message);
  if (body > r.payloadLength - 10) return c.exitFailed(45, 428);
  if (c.sessionEncrypted) {
    if (body <= 4) {
      krv::evt::report(krv::auth::EV_SSI_SECURITY_MESSAGE_CORRUPT, kEvtLevelDebug, c.bindingIdValue);
      return c.exitFailed(45, 401);
    }
    Encrypt_Session* s = c.connection ? c.connection->receiveSession : nullptr;
    // An attribute area shorter than the tag cannot have been protected.
    if (!s || body - 4 < s->tagLength()) return c.exitFailed(45, 412);
    if (s->unprotectMessage(message + 14, body - 4, codecU32(message + 4)) == 0) return c.exitFailed(45, 412);
    body -= s->tagLength();
  }
  AuthMsgAttrTable table;
  if (authMsgParseBody(c.bindingIdValue, message + 10, body, table, true) != kStatusSuccess)
    return c.exitFailed(45, 428);
  if (uint8_t* smr = authMsgFindAttribute(table, 16, 8))
    authQueuePostEvent(mc(AuthEventCode::PEERS_SMR_VER), c.bindingIdValue, smr);
  // Rule a's credential-type check: once per binding, after a user hello.
  if (authMsgFindAttribute(table, 0x1003, 14) && c.awaitingServerCredType) {
    c.awaitingServerCredType = 0;
    const uint8_t* credential = authMsgFindAttribute(table, 50, 8);
    if (!c.serverCredTypeReceived && credential) {
      c.serverCredTypeReceived = 1;
      const uint32_t server = codecU32(credential + 4);
      c.serverCredentialType = server;
      krv::evt::report(krv::auth::EV_SSI_SERVERS_CRED_TYPE, kEvtLevelDebug, codecCredentialTypeName(server));
      const uint32_t client = c.userCredentialType;
      if ((client == 1 || client == 8) && server == 32) c.eapFlagB = 0;
      if (client == 32 && server == 1) {
        // The user's next attempt asks with a password; with automatic
        // answers to EAP-GTC turned off, the server's version is kept for it.
        using krv::ConfigScope;
        krv::configSetDword(1, "UserCredentialType", nullptr, ConfigScope::ProfileCurrentSubkey);
        uint32_t noAutoResponse = 0;
        if (krv::configGetDword(&noAutoResponse, "DisableAutoResponseEapGtc", nullptr, ConfigScope::ProfileState) ==
                0 &&
            noAutoResponse != 0) {
          uint32_t major = c.smrMajor, minor = c.smrMinor;
          if (const uint8_t* smr = authMsgFindAttribute(table, 16, 8)) {
            major = codecU16(smr + 4);
            minor = codecU16(smr + 6);
          }
          krv::configSetDword(major, "ServerSMRVersionMajor", nullptr, ConfigScope::ProfileCurrentSubkey);
          krv::configSetDword(minor, "ServerSMRVersionMinor", nullptr, ConfigScope::ProfileCurrentSubkey);
        }
        return c.exitFailed(121, 0);
      }
    }
  }
  const AuthMsgVerdict v = authMsgSelectEvent(table, c.authenticationBehavior, c.bindingIdValue);
  if (!v.event) return;
  switch (v.payload) {
    case AuthMsgVerdict::Payload::None: authQueuePostEvent(v.event, c.bindingIdValue, nullptr); break;
    case AuthMsgVerdict::Payload::Message: authQueuePostEvent(v.event, c.bindingIdValue, message); break;
    case AuthMsgVerdict::Payload::Status: authQueuePostEvent(v.event, c.bindingIdValue, &v.status); break;
  }
}
