// EAP-PEAP (type 25): a TLS tunnel through the EAP-TLS framing, then a second
// EAP conversation inside it (MSCHAPv2, GTC or TLS), the server's Result and
// Crypto-Binding TLVs answered, and the session's keys exported. The inner
// conversation only starts once the server's chain has passed the platform
// check, so no inner credential ever goes to an unchecked server.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "auth/supplicant/eap_crypto.h"
#include "auth/supplicant/eap_method.h"
#include "auth/supplicant/eap_tls_common.h"
#include "auth/supplicant/supplicant_os.h"
#include "auth/supplicant/wpa_shim.h"

namespace {

constexpr uint8_t kEapTypePeap = 25;
constexpr uint8_t kEapTypeTlv = 33;
constexpr size_t kPeapKeyLength = 64;
constexpr uint16_t kTlvResult = 3;
constexpr uint16_t kTlvNak = 4;
constexpr uint16_t kTlvCryptoBinding = 12;

struct eap_peap_data {
  eap_tls_framing framing;
  int peapVersion = 1;
  int forceVersion = -1;
  bool forceNewLabel = false;
  std::vector<ShimPhase2Type> allowed;
  ShimPhase2Type selected{0, 0};
  const eap_method_entry* phase2Method = nullptr;
  void* phase2State = nullptr;
  bool phase2Success = false;
  bool phase2EapSuccess = false;
  bool phase2EapStarted = false;
  bool resuming = false;
  bool reauth = false;
  bool cryptoBindingUsed = false;
  int outerSuccess = 2;
  int cryptoBinding = 0;
  uint8_t* keyData = nullptr;  // MSK then EMSK
  uint8_t* sessionId = nullptr;
  size_t sessionIdLength = 0;
  wpabuf* pendingPhase2 = nullptr;
  uint8_t bindingNonce[32] = {};
  uint8_t ipmk[40] = {};
  uint8_t cmk[20] = {};
};

void peapFreeKey(eap_peap_data* data) {
  bin_clear_free(data->keyData, 2 * kPeapKeyLength);
  data->keyData = nullptr;
}

void peapFreeSessionId(eap_peap_data* data) {
  std::free(data->sessionId);
  data->sessionId = nullptr;
  data->sessionIdLength = 0;
}

void peapDropPending(eap_peap_data* data) {
  wpabuf_wipe_release(data->pendingPhase2);
  data->pendingPhase2 = nullptr;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void peapDeinit(ShimContext* context, void* state) {
  auto* data = static_cast<eap_peap_data*>(state);
  if (!data) return;
  if (data->phase2Method && data->phase2State) data->phase2Method->deinit(context, data->phase2State);
  eap_tls_ssl_deinit(context, &data->framing);
  peapFreeKey(data);
  peapFreeSessionId(data);
  peapDropPending(data);
  forced_memzero(data->ipmk, sizeof data->ipmk);
  forced_memzero(data->cmk, sizeof data->cmk);
  forced_memzero(data->bindingNonce, sizeof data->bindingNonce);
  delete data;
}

void* peapInit(ShimContext* context) {
  auto* data = new (std::nothrow) eap_peap_data;
  if (!data) return nullptr;
  const std::string& phase1 = context->config.phase1;
  if (const char* pos = std::strstr(phase1.c_str(), "peapver=")) {
    data->forceVersion = data->peapVersion = std::atoi(pos + 8);
    eap_debug_print(kMsgDebug, "EAP-PEAP: Forced PEAP version %d", data->forceVersion);
  }
  if (phase1.find("peaplabel=1") != std::string::npos) {
    data->forceNewLabel = true;
    eap_debug_print(kMsgDebug, "EAP-PEAP: Force new label for key derivation");
  }
  static const char* const kOuterTexts[] = {"EAP-PEAP: terminate authentication on tunneled EAP-Success",
                                            "EAP-PEAP: send tunneled EAP-Success after receiving tunneled EAP-Success",
                                            "EAP-PEAP: send PEAP/TLS ACK after receiving tunneled EAP-Success"};
  for (int mode = 0; mode < 3; ++mode) {
    if (phase1.find("peap_outer_success=" + std::to_string(mode)) != std::string::npos) {
      data->outerSuccess = mode;
      eap_debug_print(kMsgDebug, "%s", kOuterTexts[mode]);
      break;
    }
  }
  static const char* const kBindingTexts[] = {"EAP-PEAP: Do not use cryptobinding", "EAP-PEAP: Optional cryptobinding",
                                              "EAP-PEAP: Require cryptobinding"};
  for (int mode = 0; mode < 3; ++mode) {
    if (phase1.find("crypto_binding=" + std::to_string(mode)) != std::string::npos) {
      data->cryptoBinding = mode;
      eap_debug_print(kMsgDebug, "%s", kBindingTexts[mode]);
      break;
    }
  }
  if (eap_tls_select_phase2_methods(context, &context->config, "auth=", &data->allowed, false) != 0) {
    delete data;
    return nullptr;
  }
  if (eap_tls_ssl_init(context, &data->framing, &context->config, kEapTypePeap) != 0) {
    eap_debug_print(kMsgInfo, "EAP-PEAP: Failed to initialize SSL.");
    peapDeinit(context, data);
    return nullptr;
  }
  return data;
}

// The keys of the inner conversation and the Compound MAC key; false when
// they cannot be had.
bool peapDeriveCmk(ShimContext* context, eap_peap_data* data) {
  if (!data->keyData) {
    eap_debug_print(kMsgInfo, "EAP-PEAP: Could not derive CMK");
    return false;
  }
  const bool resumed = tls_connection_resumed(data->framing.tls_ctx, data->framing.conn) == 1;
  wpa_hexdump_secret(kMsgDebug, "EAP-PEAP: TK", data->keyData, 60);
  eap_debug_print(kMsgDebug, "EAP-PEAP: CMK derivation - reauth=%d resumed=%d phase2_eap_started=%d phase2_success=%d",
                  data->reauth, resumed, data->phase2EapStarted, data->phase2Success);
  if (data->reauth && !data->phase2EapStarted && resumed) {
    std::memcpy(data->ipmk, data->keyData, 40);
    std::memcpy(data->cmk, data->keyData + 40, 20);
    wpa_hexdump_secret(kMsgDebug, "EAP-PEAP: IPMK from TK", data->ipmk, 40);
    wpa_hexdump_secret(kMsgDebug, "EAP-PEAP: CMK from TK", data->cmk, 20);
    return true;
  }
  uint8_t isk[32] = {};
  const eap_method_entry* m = data->phase2Method;
  if (m && m->isKeyAvailable && m->getKey) {
    size_t length = 0;
    uint8_t* key = m->isKeyAvailable(context, data->phase2State) ? m->getKey(context, data->phase2State, &length)
                                                                  : nullptr;
    if (!key) {
      eap_debug_print(kMsgInfo, "EAP-PEAP: Could not get key material from Phase 2");
      return false;
    }
    std::memcpy(isk, key, length < sizeof isk ? length : sizeof isk);
    bin_clear_free(key, length);
  }
  wpa_hexdump_secret(kMsgDebug, "EAP-PEAP: ISK", isk, sizeof isk);
  wpa_hexdump_secret(kMsgDebug, "EAP-PEAP: TempKey", data->keyData, 40);
  uint8_t imck[60];
  const int res = peap_prfplus(data->peapVersion, data->keyData, 40, "Inner Methods Compound Keys", isk, sizeof isk,
                               imck, sizeof imck);
  forced_memzero(isk, sizeof isk);
  if (res != 0) return false;
  wpa_hexdump_secret(kMsgDebug, "EAP-PEAP: IMCK (IPMKj)", imck, sizeof imck);
  std::memcpy(data->ipmk, imck, 40);
  std::memcpy(data->cmk, imck + 40, 20);
  forced_memzero(imck, sizeof imck);
  wpa_hexdump_secret(kMsgDebug, "EAP-PEAP: IPMK (S-IPMKj)", data->ipmk, 40);
  wpa_hexdump_secret(kMsgDebug, "EAP-PEAP: CMK (CMKj)", data->cmk, 20);
  return true;
}

bool peapValidCryptoBinding(ShimContext* context, eap_peap_data* data, const uint8_t* tlv, size_t length) {
  if (!peapDeriveCmk(context, data)) return false;
  if (length != 60) {
    eap_debug_print(kMsgInfo, "EAP-PEAP: Invalid cryptobinding TLV length %d", static_cast<int>(length));
    return false;
  }
  if (tlv[5] != data->peapVersion) {
    eap_debug_print(kMsgInfo, "EAP-PEAP: Cryptobinding TLV Version mismatch (was %d; expected %d)", tlv[5],
                    data->peapVersion);
    return false;
  }
  if (tlv[7] != 0) {
    eap_debug_print(kMsgInfo, "EAP-PEAP: Unexpected Cryptobinding TLV SubType %d", tlv[7]);
    return false;
  }
  std::memcpy(data->bindingNonce, tlv + 8, 32);
  uint8_t buffer[61];
  std::memcpy(buffer, tlv, 60);
  std::memset(buffer + 40, 0, 20);
  buffer[60] = kEapTypePeap;
  wpa_hexdump(kMsgMsgdump, "EAP-PEAP: Compound_MAC data", buffer, sizeof buffer);
  uint8_t mac[20];
  if (hmac_sha1(data->cmk, sizeof data->cmk, buffer, sizeof buffer, mac) != 0) return false;
  if (os_memcmp_const(mac, tlv + 40, 20) != 0) {
    eap_debug_print(kMsgInfo, "EAP-PEAP: Invalid Compound_MAC in cryptobinding TLV");
    wpa_hexdump(kMsgMsgdump, "EAP-PEAP: Received MAC", tlv + 40, 20);
    wpa_hexdump(kMsgMsgdump, "EAP-PEAP: Expected MAC", mac, 20);
    return false;
  }
  eap_debug_print(kMsgDebug, "EAP-PEAP: Valid cryptobinding TLV received");
  return true;
}

// An EAP-Response/TLV carrying the Result TLV and, after a validated
// Crypto-Binding TLV, the module's own.
wpabuf* peapTlvResult(eap_peap_data* data, uint8_t identifier, bool success, bool binding) {
  const size_t length = 6 + (binding ? 60 : 0);
  wpabuf* resp = eap_build_message(0, kEapTypeTlv, length, kEapCodeResponse, identifier);
  if (!resp) return nullptr;
  const uint8_t result[6] = {0x80, kTlvResult, 0, 2, 0, static_cast<uint8_t>(success ? 1 : 2)};
  wpabuf_put_data(resp, result, sizeof result);
  if (binding) {
    uint8_t tlv[60];
    if (peap_crypto_binding_tlv(data->peapVersion, data->cmk, data->bindingNonce, tlv) != 0) {
      wpabuf_release(resp);
      return nullptr;
    }
    wpabuf_put_data(resp, tlv, sizeof tlv);
    data->cryptoBindingUsed = true;
  }
  return resp;
}

// Whether the inner authentication has been done, so that the server may
// declare success: the inner EAP method completed successfully, or this is
// a re-authentication over a resumed TLS session (whose first run did the
// inner method) in which none started. A server's Success before that would
// let a server that never checked the user (or anyone holding a trusted
// certificate, with validation off: anyone) end the method with success
// and an MSK made of the TLS keys alone.
bool peapInnerDone(eap_peap_data* data) {
  if (data->phase2EapSuccess) return true;
  return data->reauth && !data->phase2EapStarted &&
         tls_connection_resumed(data->framing.tls_ctx, data->framing.conn) == 1;
}

// 0 an answer (or none) made, -1 failure.
int peapProcessTlv(ShimContext* context, eap_peap_data* data, MethodOutcome* outcome, const uint8_t* request,
                   size_t length, wpabuf** resp) {
  const uint8_t identifier = request[1];
  const uint8_t* pos = request + 5;
  size_t left = length - 5;
  bool earlierFailure = !peapInnerDone(data);
  wpa_hexdump(kMsgMsgdump, "EAP-TLV: Received TLVs", pos, left);
  const uint8_t* result = nullptr;
  size_t resultLength = 0;
  const uint8_t* binding = nullptr;
  size_t bindingLength = 0;
  while (left >= 4) {
    const bool mandatory = pos[0] & 0x80;
    const uint16_t type = be16(pos) & 0x3FFF;
    const size_t tlvLength = be16(pos + 2);
    if (tlvLength > left - 4) {
      eap_debug_print(kMsgInfo, "EAP-TLV: TLV underrun (tlv_len=%lu left=%lu)", static_cast<unsigned long>(tlvLength),
                      static_cast<unsigned long>(left - 4));
      return -1;
    }
    if (type == kTlvResult) {
      result = pos + 4;
      resultLength = tlvLength;
    } else if (type == kTlvCryptoBinding) {
      binding = pos;
      bindingLength = tlvLength + 4;
    } else {
      eap_debug_print(kMsgDebug, "EAP-TLV: Unsupported TLV Type %d%s", type, mandatory ? " (mandatory)" : "");
      if (mandatory) {
        *resp = eap_build_message(0, kEapTypeTlv, 10, kEapCodeResponse, identifier);
        if (!*resp) return -1;
        const uint8_t nak[10] = {0x80, kTlvNak, 0, 6, 0, 0, 0, 0, static_cast<uint8_t>(type >> 8),
                                 static_cast<uint8_t>(type)};
        wpabuf_put_data(*resp, nak, sizeof nak);
        return 0;
      }
    }
    pos += 4 + tlvLength;
    left -= 4 + tlvLength;
  }
  if (left) {
    eap_debug_print(kMsgInfo, "EAP-TLV: Last TLV too short in Request (left=%lu)", static_cast<unsigned long>(left));
    return -1;
  }
  bool bindingValid = false;
  if (binding && data->cryptoBinding != 0) {
    wpa_hexdump(kMsgMsgdump, "EAP-PEAP: Cryptobinding TLV", binding, bindingLength);
    bindingValid = peapValidCryptoBinding(context, data, binding, bindingLength);
    if (!bindingValid) {
      if (!result) return -1;
      earlierFailure = true;
    }
  } else if (!binding && data->cryptoBinding == 2) {
    eap_debug_print(kMsgInfo, "EAP-PEAP: No cryptobinding TLV");
    return -1;
  }
  if (!result) return 0;
  wpa_hexdump(kMsgMsgdump, "EAP-TLV: Result TLV", result, resultLength);
  if (resultLength < 2) {
    eap_debug_print(kMsgInfo, "EAP-TLV: Too short Result TLV (len=%lu)", static_cast<unsigned long>(resultLength));
    return -1;
  }
  const uint16_t status = be16(result);
  bool success = false;
  if (status == 1) {
    eap_debug_print(kMsgDebug, "EAP-TLV: TLV Result - Success - EAP-TLV/Phase2 Completed");
    if (earlierFailure) {
      eap_debug_print(kMsgInfo, "EAP-TLV: Earlier failure or no inner authentication - force failed Phase 2");
      outcome->decision = kDecisionFail;
    } else {
      success = true;
      outcome->decision = kDecisionUncondSucc;
    }
  } else if (status == 2) {
    eap_debug_print(kMsgInfo, "EAP-TLV: TLV Result - Failure");
    outcome->decision = kDecisionFail;
  } else {
    eap_debug_print(kMsgInfo, "EAP-TLV: Unknown TLV Result Status %d", status);
    outcome->decision = kDecisionFail;
  }
  outcome->methodState = kMethodStateDone;
  // Only a success exports keys.
  data->phase2Success = success;
  *resp = peapTlvResult(data, identifier, success, bindingValid && data->cryptoBinding != 0);
  return 0;
}

// An inner Request: 0 with an answer (or none), -1 failure.
int peapPhase2Request(ShimContext* context, eap_peap_data* data, MethodOutcome* outcome, const uint8_t* request,
                      size_t length, wpabuf** resp) {
  const size_t declared = be16(request + 2);
  if (declared <= 4) {
    eap_debug_print(kMsgInfo, "EAP-PEAP: too short Phase 2 request (len=%lu)", static_cast<unsigned long>(declared));
    return -1;
  }
  const uint8_t type = request[4];
  eap_debug_print(kMsgDebug, "EAP-PEAP: Phase 2 Request: type=%d", type);
  if (type == 1) {
    *resp = shimBuildIdentityResponse(context, request[1]);
    return 0;
  }
  if (type == kEapTypeTlv) return peapProcessTlv(context, data, outcome, request, length, resp);
  ShimPhase2Type wanted{0, type};
  if (type == 254) {
    if (declared <= 11) {
      eap_debug_print(kMsgInfo, "EAP-PEAP: Too short Phase 2 request (expanded header) (len=%lu)",
                      static_cast<unsigned long>(declared));
      return -1;
    }
    wanted.vendor = static_cast<uint32_t>(request[5]) << 16 | static_cast<uint32_t>(request[6]) << 8 | request[7];
    wanted.type = static_cast<uint32_t>(request[8]) << 24 | static_cast<uint32_t>(request[9]) << 16 |
                  static_cast<uint32_t>(request[10]) << 8 | request[11];
  }
  if (data->selected.vendor == 0 && data->selected.type == 0) {
    for (const ShimPhase2Type& t : data->allowed) {
      if (t.vendor == wanted.vendor && t.type == wanted.type) {
        data->selected = t;
        eap_debug_print(kMsgDebug, "EAP-PEAP: Selected Phase 2 EAP vendor %u method %u", t.vendor, t.type);
        shimCheckPhase2Method(context, t.vendor, t.type);
        break;
      }
    }
  }
  if (data->selected.vendor != wanted.vendor || data->selected.type != wanted.type ||
      (wanted.vendor == 0 && wanted.type == 0))
    return eap_tls_phase2_nak(data->allowed, request, length, resp);
  if (context->fatal) return -1;
  if (!data->phase2State) {
    data->phase2Method = eap_method_get(wanted.vendor, wanted.type);
    if (data->phase2Method) {
      context->phase2 = true;
      data->phase2State = data->phase2Method->init ? data->phase2Method->init(context) : nullptr;
      context->phase2 = false;
    }
    if (!data->phase2State) {
      eap_debug_print(kMsgInfo, "EAP-PEAP: failed to initialize Phase 2 EAP method %u", wanted.type);
      outcome->methodState = kMethodStateDone;
      outcome->decision = kDecisionFail;
      return -1;
    }
  }
  data->phase2EapStarted = true;
  MethodOutcome inner{};
  wpabuf* in = wpabuf_create_copy(request, length);
  if (!in) return -1;
  *resp = data->phase2Method->process(context, data->phase2State, &inner, in);
  wpabuf_release(in);
  if ((inner.methodState == kMethodStateMayCont || inner.methodState == kMethodStateDone) &&
      (inner.decision == kDecisionCondSucc || inner.decision == kDecisionUncondSucc)) {
    data->phase2EapSuccess = true;
    data->phase2Success = true;
  }
  return 0;
}

int peapPhase2Plain(ShimContext* context, eap_peap_data* data, MethodOutcome* outcome, uint8_t outerCode,
                    uint8_t identifier, wpabuf* plain, bool fullHeader, wpabuf** out);

// Whether a decrypted inner message carries its own EAP header: a 5-byte
// Request/Identity of length 5, or a TLV Request.
bool peapFullHeader(const wpabuf* plain) {
  const uint8_t* p = wpabuf_head(plain);
  const size_t n = wpabuf_len(plain);
  return (n == 5 && p[0] == 1 && be16(p + 2) == 5 && p[4] == 1) || (n >= 5 && p[0] == 1 && p[4] == kEapTypeTlv);
}

// Phase 2: 0 a response (or none), 1 answer with an ACK, -1 failure.
int peapPhase2(ShimContext* context, eap_peap_data* data, MethodOutcome* outcome, uint8_t outerCode,
               uint8_t identifier, const uint8_t* in, size_t inLength, wpabuf** out) {
  *out = nullptr;
  eap_debug_print(kMsgDebug, "EAP-PEAP: received %lu bytes encrypted data for Phase 2",
                  static_cast<unsigned long>(inLength));
  if (data->pendingPhase2) {
    eap_debug_print(kMsgDebug, "EAP-PEAP: Pending Phase 2 request - skip decryption and use old data");
    eap_tls_reset_input(&data->framing);
    wpabuf* plain = data->pendingPhase2;
    data->pendingPhase2 = nullptr;
    return peapPhase2Plain(context, data, outcome, outerCode, identifier, plain, true, out);
  }
  if (inLength == 0)
    return eap_tls_encrypt(context, &data->framing, kEapTypePeap, data->peapVersion, identifier, nullptr, out) == 0
               ? 0
               : -1;
  wpabuf* plain = nullptr;
  const int res = eap_tls_decrypt(context, &data->framing, in, inLength, &plain);
  if (res) return res;
  if (wpabuf_len(plain) == 0) {
    wpabuf_release(plain);
    return 1;
  }
  wpa_hexdump_secret(kMsgMsgdump, "EAP-PEAP: Decrypted Phase 2 EAP", wpabuf_head(plain), wpabuf_len(plain));
  return peapPhase2Plain(context, data, outcome, outerCode, identifier, plain, peapFullHeader(plain), out);
}

// The decrypted inner message (owned): header rules, then by inner code.
int peapPhase2Plain(ShimContext* context, eap_peap_data* data, MethodOutcome* outcome, uint8_t outerCode,
                    uint8_t identifier, wpabuf* plain, bool fullHeader, wpabuf** out) {
  if (data->peapVersion == 0 && !fullHeader) {
    const size_t n = wpabuf_len(plain);
    wpabuf* withHeader = n + 4 <= 0xFFFF ? wpabuf_create(n + 4) : nullptr;
    if (withHeader) {
      const uint8_t head[4] = {outerCode, identifier, static_cast<uint8_t>((n + 4) >> 8),
                               static_cast<uint8_t>(n + 4)};
      wpabuf_put_data(withHeader, head, 4);
      wpabuf_put_data(withHeader, wpabuf_head(plain), n);
    } else {
      eap_debug_print(kMsgInfo, "EAP-PEAP: Length mismatch in Phase 2 EAP frame (len=%lu hdr->length=%lu)",
                      static_cast<unsigned long>(n), static_cast<unsigned long>(n + 4));
    }
    wpabuf_wipe_release(plain);
    plain = withHeader;
    if (!plain) return 0;
  }
  const uint8_t* p = wpabuf_head(plain);
  const size_t n = wpabuf_len(plain);
  if (n < 4) {
    eap_debug_print(kMsgInfo, "EAP-PEAP: Too short Phase 2 EAP frame (len=%lu)", static_cast<unsigned long>(n));
    wpabuf_wipe_release(plain);
    return 0;
  }
  const size_t declared = be16(p + 2);
  if (n < declared) {
    eap_debug_print(kMsgInfo, "EAP-PEAP: Length mismatch in Phase 2 EAP frame (len=%lu hdr->length=%lu)",
                    static_cast<unsigned long>(n), static_cast<unsigned long>(declared));
    wpabuf_wipe_release(plain);
    return 0;
  }
  if (declared < n)
    eap_debug_print(kMsgDebug, "EAP-PEAP: Odd.. Phase 2 EAP header has shorter length than full decrypted data (%lu < %lu)",
                    static_cast<unsigned long>(declared), static_cast<unsigned long>(n));
  eap_debug_print(kMsgDebug, "EAP-PEAP: received Phase 2: code=%d identifier=%d length=%lu", p[0], p[1],
                  static_cast<unsigned long>(declared));
  wpabuf* resp = nullptr;
  int ret = 0;
  switch (p[0]) {
    case 1:
      if (peapPhase2Request(context, data, outcome, p, declared < n ? declared : n, &resp) != 0) {
        eap_debug_print(kMsgInfo, "EAP-PEAP: Phase2 Request processing failed");
        outcome->methodState = kMethodStateDone;
        outcome->decision = kDecisionFail;
        wpabuf_wipe_release(resp);
        wpabuf_wipe_release(plain);
        return 0;
      }
      break;
    case 3:
      eap_debug_print(kMsgDebug, "EAP-PEAP: Phase 2 Success");
      if (data->peapVersion == 1) {
        if (!peapInnerDone(data)) {
          eap_debug_print(kMsgInfo,
                          "EAP-PEAP: Phase 2 Success used to indicate success, but Phase 2 EAP was not yet "
                          "completed successfully");
          outcome->methodState = kMethodStateDone;
          outcome->decision = kDecisionFail;
          wpabuf_wipe_release(plain);
          return 0;
        }
        eap_debug_print(kMsgDebug, "EAP-PEAP: Version 1 - EAP-Success within TLS tunnel - authentication completed");
        outcome->methodState = kMethodStateDone;
        outcome->decision = kDecisionUncondSucc;
        data->phase2Success = true;
        if (data->outerSuccess == 1) {
          resp = wpabuf_create(4);
          const uint8_t success[4] = {3, p[1], 0, 4};
          if (resp) wpabuf_put_data(resp, success, 4);
        } else if (data->outerSuccess == 2) {
          eap_debug_print(kMsgDebug, "EAP-PEAP: Use TLS ACK to finish authentication");
          ret = 1;
        }
      }
      break;
    case 4: {
      eap_debug_print(kMsgDebug, "EAP-PEAP: Phase 2 Failure");
      outcome->methodState = kMethodStateDone;
      outcome->decision = kDecisionFail;
      outcome->allowNotifications = 0;
      resp = wpabuf_create(4);
      const uint8_t failure[4] = {4, p[1], 0, 4};
      if (resp) wpabuf_put_data(resp, failure, 4);
      break;
    }
    default:
      eap_debug_print(kMsgInfo, "EAP-PEAP: Unexpected code=%d in Phase 2 EAP header", p[0]);
      break;
  }
  if (resp) {
    wpa_hexdump_secret(kMsgDebug, "EAP-PEAP: Encrypting Phase 2 data", wpabuf_head(resp), wpabuf_len(resp));
    wpabuf* sent = resp;
    wpabuf* stripped = nullptr;
    const uint8_t* r = wpabuf_head(resp);
    if (data->peapVersion == 0 && !(wpabuf_len(resp) >= 5 && r[0] == 2 && r[4] == kEapTypeTlv)) {
      stripped = wpabuf_create_copy(r + 4, wpabuf_len(resp) - 4);
      sent = stripped;
    }
    if (!sent || eap_tls_encrypt(context, &data->framing, kEapTypePeap, data->peapVersion, identifier, sent, out) != 0)
      eap_debug_print(kMsgInfo, "EAP-PEAP: Failed to encrypt a Phase 2 frame");
    wpabuf_wipe_release(stripped);
    wpabuf_wipe_release(resp);
  } else if (ret == 0 && (context->config.passwordNeeded || context->config.newPasswordRequested ||
                          !context->config.tokenChallenge.empty())) {
    // The user is asked: the request waits, to be replayed with the answer.
    peapDropPending(data);
    data->pendingPhase2 = plain;
    plain = nullptr;
  }
  wpabuf_wipe_release(plain);
  return ret;
}

wpabuf* peapProcess(ShimContext* context, void* state, MethodOutcome* outcome, const wpabuf* request) {
  auto* data = static_cast<eap_peap_data*>(state);
  size_t left = 0;
  uint8_t flags = 0;
  const uint8_t* pos = eap_tls_process_init(context, &data->framing, kEapTypePeap, outcome, request, &left, &flags);
  if (!pos) return nullptr;
  const uint8_t* head = wpabuf_head(request);
  const uint8_t identifier = head[1];
  if (flags & EAP_TLS_FLAGS_START) {
    const int server = flags & EAP_TLS_VERSION_MASK;
    eap_debug_print(kMsgDebug, "EAP-PEAP: Start (server ver=%d, own ver=%d)", server, data->peapVersion);
    if (server < data->peapVersion) data->peapVersion = server;
    if (data->forceVersion >= 0 && data->forceVersion != data->peapVersion) {
      eap_debug_print(kMsgInfo, "EAP-PEAP: Failed to select forced PEAP version %d", data->forceVersion);
      outcome->methodState = kMethodStateDone;
      outcome->decision = kDecisionFail;
      outcome->allowNotifications = 0;
      return nullptr;
    }
    eap_debug_print(kMsgDebug, "EAP-PEAP: Using PEAP version %d", data->peapVersion);
    left = 0;
  }
  wpabuf* resp = nullptr;
  int res = 0;
  bool toPhase2 = false;
  if (tls_connection_established(data->framing.tls_ctx, data->framing.conn) && !data->resuming) {
    toPhase2 = true;
  } else {
    res = eap_tls_process_input(context, &data->framing, kEapTypePeap, data->peapVersion, identifier, pos, left, &resp);
    if (res < 0) {
      eap_debug_print(kMsgInfo, "EAP-PEAP: TLS processing failed");
      outcome->methodState = kMethodStateDone;
      outcome->decision = kDecisionFail;
      return resp;
    }
    if (tls_connection_established(data->framing.tls_ctx, data->framing.conn)) {
      eap_debug_print(kMsgDebug, "EAP-PEAP: TLS done, proceed to Phase 2");
      peapFreeKey(data);
      const uint8_t typeContext[1] = {kEapTypePeap};
      const char* label = data->framing.tls_v13 ? "EXPORTER_EAP_TLS_Key_Material"
                          : data->forceNewLabel ? "client PEAP encryption"
                                                : "client EAP encryption";
      eap_debug_print(kMsgDebug, "EAP-PEAP: using label '%s' in key derivation", label);
      data->keyData = eap_tls_derive_key(context, &data->framing, label, data->framing.tls_v13 ? typeContext : nullptr,
                                         data->framing.tls_v13 ? 1 : 0, 2 * kPeapKeyLength);
      if (data->keyData) {
        wpa_hexdump_secret(kMsgDebug, "EAP-PEAP: Derived key", data->keyData, kPeapKeyLength);
        wpa_hexdump_secret(kMsgDebug, "EAP-PEAP: Derived EMSK", data->keyData + kPeapKeyLength, kPeapKeyLength);
      } else {
        eap_debug_print(kMsgDebug, "EAP-PEAP: Failed to derive key");
      }
      peapFreeSessionId(data);
      data->sessionId = eap_tls_session_id(context, &data->framing, kEapTypePeap, &data->sessionIdLength);
      if (data->sessionId)
        wpa_hexdump(kMsgDebug, "EAP-PEAP: Derived Session-Id", data->sessionId, data->sessionIdLength);
      else
        eap_debug_print(kMsgDebug, "EAP-PEAP: Failed to derive Session-Id");
      data->resuming = false;
      if (res == 2) {
        peapDropPending(data);
        data->pendingPhase2 = resp;  // application data with the final flight
        resp = nullptr;
        toPhase2 = true;
        pos = nullptr;
        left = 0;
      }
    }
  }
  if (toPhase2) {
    // Inner credentials go only to a server whose chain passed the check.
    if (!tls_connection_server_checked(data->framing.conn)) {
      eap_debug_print(kMsgInfo, "EAP-PEAP: server not accepted - no Phase 2");
      outcome->methodState = kMethodStateDone;
      outcome->decision = kDecisionFail;
      wpabuf_wipe_release(resp);
      peapDropPending(data);
      return nullptr;
    }
    wpabuf_wipe_release(resp);
    resp = nullptr;
    res = peapPhase2(context, data, outcome, head[0], identifier, pos, left, &resp);
    if (res < 0) {
      outcome->methodState = kMethodStateDone;
      outcome->decision = kDecisionFail;
    }
  }
  if (outcome->methodState == kMethodStateDone) outcome->allowNotifications = 0;
  if (res == 1) {
    wpabuf_wipe_release(resp);
    return eap_tls_build_ack(identifier, kEapTypePeap, data->peapVersion);
  }
  return resp;
}

bool peapIsKeyAvailable(ShimContext*, void* state) {
  auto* data = static_cast<eap_peap_data*>(state);
  return data->keyData && data->phase2Success;
}

uint8_t* peapGetKey(ShimContext*, void* state, size_t* length) {
  auto* data = static_cast<eap_peap_data*>(state);
  if (!data->keyData || !data->phase2Success) return nullptr;
  auto* key = static_cast<uint8_t*>(std::malloc(kPeapKeyLength));
  if (!key) return nullptr;
  if (data->cryptoBindingUsed) {
    uint8_t csk[128];
    const uint8_t seed[1] = {0};
    if (peap_prfplus(data->peapVersion, data->ipmk, 40, "Session Key Generating Function", seed, 1, csk,
                     sizeof csk) != 0) {
      std::free(key);
      return nullptr;
    }
    wpa_hexdump_secret(kMsgDebug, "EAP-PEAP: CSK", csk, sizeof csk);
    std::memcpy(key, csk, kPeapKeyLength);
    forced_memzero(csk, sizeof csk);
  } else {
    std::memcpy(key, data->keyData, kPeapKeyLength);
  }
  wpa_hexdump_secret(kMsgDebug, "EAP-PEAP: Derived key", key, kPeapKeyLength);
  *length = kPeapKeyLength;
  return key;
}

uint8_t* peapGetEmsk(ShimContext*, void* state, size_t* length) {
  auto* data = static_cast<eap_peap_data*>(state);
  if (!data->keyData || !data->phase2Success || data->cryptoBindingUsed) return nullptr;
  auto* key = static_cast<uint8_t*>(std::malloc(kPeapKeyLength));
  if (!key) return nullptr;
  std::memcpy(key, data->keyData + kPeapKeyLength, kPeapKeyLength);
  *length = kPeapKeyLength;
  return key;
}

uint8_t* peapGetSessionId(ShimContext*, void* state, size_t* length) {
  auto* data = static_cast<eap_peap_data*>(state);
  if (!data->phase2Success || !data->sessionId) return nullptr;
  auto* id = static_cast<uint8_t*>(std::malloc(data->sessionIdLength));
  if (!id) return nullptr;
  std::memcpy(id, data->sessionId, data->sessionIdLength);
  *length = data->sessionIdLength;
  return id;
}

int peapGetStatus(ShimContext* context, void* state, char* buffer, size_t size, int verbose) {
  auto* data = static_cast<eap_peap_data*>(state);
  int n = eap_tls_status(context, &data->framing, buffer, size, verbose);
  if (n <= 0 || !data->phase2Method) return n;
  const int more = std::snprintf(buffer + n, size - static_cast<size_t>(n), "EAP-PEAPv%d Phase2 method=%s\n",
                                 data->peapVersion, data->phase2Method->name);
  if (more < 0 || static_cast<size_t>(more) >= size - static_cast<size_t>(n)) return n;
  return n + more;
}

bool peapHasReauthData(ShimContext*, void* state) {
  auto* data = static_cast<eap_peap_data*>(state);
  return tls_connection_established(data->framing.tls_ctx, data->framing.conn) && data->phase2Success;
}

void peapDeinitForReauth(ShimContext* context, void* state) {
  auto* data = static_cast<eap_peap_data*>(state);
  if (data->phase2Method && data->phase2Method->deinitForReauth)
    data->phase2Method->deinitForReauth(context, data->phase2State);
  peapDropPending(data);
  data->cryptoBindingUsed = false;
}

void* peapInitForReauth(ShimContext* context, void* state) {
  auto* data = static_cast<eap_peap_data*>(state);
  peapFreeKey(data);
  peapFreeSessionId(data);
  if (eap_tls_reauth_init(context, &data->framing) != 0) {
    peapDeinit(context, data);
    return nullptr;
  }
  if (data->phase2Method && data->phase2Method->initForReauth && data->phase2State)
    data->phase2State = data->phase2Method->initForReauth(context, data->phase2State);
  data->phase2Success = data->phase2EapSuccess = data->phase2EapStarted = false;
  data->resuming = data->reauth = true;
  return data;
}

}  // namespace

int peap_prfplus(int version, const uint8_t* key, size_t keyLength, const char* label, const uint8_t* seed,
                 size_t seedLength, uint8_t* out, size_t outLength) {
  uint8_t block[20];
  size_t have = 0;
  size_t previous = 0;
  const size_t labelLength = std::strlen(label);
  for (unsigned i = 1; have < outLength; ++i) {
    uint8_t tail[3];
    size_t tailLength;
    if (version == 0) {
      tail[0] = static_cast<uint8_t>(i);
      tail[1] = tail[2] = 0;
      tailLength = 3;
    } else {
      tail[0] = static_cast<uint8_t>(outLength & 0xFF);
      tail[1] = static_cast<uint8_t>(i);
      tailLength = 2;
    }
    const uint8_t* pieces[4] = {block, reinterpret_cast<const uint8_t*>(label), seed, tail};
    const size_t lengths[4] = {previous, labelLength, seedLength, tailLength};
    if (hmac_sha1_vector(key, keyLength, 4, pieces, lengths, block) != 0) {
      forced_memzero(block, sizeof block);
      return -1;
    }
    previous = sizeof block;
    const size_t take = outLength - have < sizeof block ? outLength - have : sizeof block;
    std::memcpy(out + have, block, take);
    have += take;
  }
  forced_memzero(block, sizeof block);
  return 0;
}

int peap_crypto_binding_tlv(int version, const uint8_t cmk[20], const uint8_t nonce[32], uint8_t out[60]) {
  std::memset(out, 0, 60);
  out[0] = 0x00;
  out[1] = kTlvCryptoBinding;
  out[2] = 0;
  out[3] = 56;
  out[4] = 0;
  out[5] = static_cast<uint8_t>(version);
  out[6] = static_cast<uint8_t>(version);
  out[7] = 1;
  std::memcpy(out + 8, nonce, 32);
  uint8_t data[61];
  std::memcpy(data, out, 60);
  data[60] = kEapTypePeap;
  uint8_t mac[20];
  if (hmac_sha1(cmk, 20, data, sizeof data, mac) != 0) return -1;
  std::memcpy(out + 40, mac, 20);
  return 0;
}

int peap_phase2_plaintext_for_tests(ShimContext* context, int version, int cryptoBinding, const uint8_t* plain,
                                    size_t length, MethodOutcome* outcome) {
  auto* data = new (std::nothrow) eap_peap_data;
  if (!data) return -1;
  data->peapVersion = version;
  data->cryptoBinding = cryptoBinding;
  data->allowed = shimAllowedPhase2Types(nullptr);
  data->keyData = static_cast<uint8_t*>(std::malloc(2 * kPeapKeyLength));
  if (data->keyData)
    for (size_t i = 0; i < 2 * kPeapKeyLength; ++i) data->keyData[i] = static_cast<uint8_t>(i * 13 + 7);
  wpabuf* in = wpabuf_create_copy(plain, length);
  wpabuf* out = nullptr;
  int res = -1;
  if (in) res = peapPhase2Plain(context, data, outcome, 1, 5, in, peapFullHeader(in), &out);
  wpabuf_wipe_release(out);
  size_t keyLength = 0;
  if (uint8_t* key = peapGetKey(context, data, &keyLength)) bin_clear_free(key, keyLength);
  peapDeinit(context, data);
  return res;
}

int eap_peer_peap_register() {
  eap_method_entry* e = eap_method_alloc(1, 0, kEapTypePeap, "PEAP");
  if (!e) return -1;
  e->init = peapInit;
  e->deinit = peapDeinit;
  e->process = peapProcess;
  e->isKeyAvailable = peapIsKeyAvailable;
  e->getKey = peapGetKey;
  e->getStatus = peapGetStatus;
  e->hasReauthData = peapHasReauthData;
  e->deinitForReauth = peapDeinitForReauth;
  e->initForReauth = peapInitForReauth;
  e->getEmsk = peapGetEmsk;
  e->getSessionId = peapGetSessionId;
  return eap_method_register(e);
}
