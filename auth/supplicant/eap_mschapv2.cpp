// EAP-MSCHAPv2 (type 26): answers the server's Challenge with an NT-Response
// from the configured identity and password, checks the server's
// authenticator response on Success and exports the 32-byte key, and
// handles Failure: retry (691) and the change of an expired password (648,
// version 3) with the 586-byte change-password response.
//
// A 691 failure that allows a retry ends the session with 0x80130002 and no
// response: the user machine rejects the user and credentials are collected
// again; the retry mark and the kept challenge live in this context only,
// so the next session starts fresh (nothing is replayed across sessions).
#include <cstdlib>
#include <cstring>
#include <string>

#include "auth/supplicant/eap_crypto.h"
#include "auth/supplicant/eap_random.h"
#include "auth/supplicant/eap_support.h"
#include "auth/supplicant/supplicant_os.h"
#include "auth/supplicant/wpa_shim.h"

namespace {

constexpr uint8_t kOpChallenge = 1;
constexpr uint8_t kOpResponse = 2;
constexpr uint8_t kOpSuccess = 3;
constexpr uint8_t kOpFailure = 4;
constexpr uint8_t kOpChangePassword = 7;

struct MschapState {
  uint8_t authResponse[20];
  bool authResponseValid;
  int prevError;
  uint8_t changeChallenge[16];
  bool changeChallengeValid;
  int changeVersion;
  uint8_t masterKey[16];
  bool masterKeyValid;
  bool success;
  wpabuf* previousChallenge;
};

void* mschapInit(ShimContext*) { return std::calloc(1, sizeof(MschapState)); }

void mschapDeinit(ShimContext*, void* state) {
  auto* s = static_cast<MschapState*>(state);
  if (!s) return;
  wpabuf_wipe_release(s->previousChallenge);
  bin_clear_free(s, sizeof *s);
}

// A Response of type 26 with `length` bytes of type data, the op first.
wpabuf* mschapResponse(uint8_t identifier, const uint8_t* typeData, size_t length) {
  return shimBuildResponse(26, identifier, typeData, length);
}

wpabuf* mschapChallenge(ShimContext* c, MschapState* s, MethodOutcome* out, uint8_t eapId, const uint8_t* data,
                        size_t length) {
  const std::string& identity = shimGetIdentity(c);
  const std::string& password = shimGetPassword(c);
  if (identity.empty() || password.empty()) return nullptr;
  eap_debug_print(kMsgDebug, "EAP-MSCHAPV2: Received challenge");
  if (length <= 4) {
    eap_debug_print(kMsgInfo, "EAP-MSCHAPV2: Too short challenge data (len %lu)", static_cast<unsigned long>(length));
    out->ignore = 1;
    return nullptr;
  }
  const uint8_t valueSize = data[4];
  if (valueSize != 16) {
    eap_debug_print(kMsgInfo, "EAP-MSCHAPV2: Invalid challenge length %lu", static_cast<unsigned long>(valueSize));
    out->ignore = 1;
    return nullptr;
  }
  if (length < 5 + 16) {
    eap_debug_print(kMsgInfo, "EAP-MSCHAPV2: Too short challenge packet: len=%lu challenge_len=%lu",
                    static_cast<unsigned long>(length), static_cast<unsigned long>(valueSize));
    out->ignore = 1;
    return nullptr;
  }
  const uint8_t* authChallenge = data + 5;
  if (s->changeChallengeValid) {
    eap_debug_print(kMsgDebug, "EAP-MSCHAPV2: Using challenge from the failure message");
    authChallenge = s->changeChallenge;
  }
  wpa_hexdump_text(kMsgDebug, "EAP-MSCHAPV2: Authentication Servername", data + 21, length - 21);
  out->ignore = 0;
  out->methodState = kMethodStateMayCont;
  out->decision = kDecisionFail;
  out->allowNotifications = 1;
  eap_debug_print(kMsgDebug, "EAP-MSCHAPV2: Generating Challenge Response");
  const size_t msLength = 54 + identity.size();
  std::string body(msLength, '\0');
  auto* b = reinterpret_cast<uint8_t*>(body.data());
  b[0] = kOpResponse;
  b[1] = static_cast<uint8_t>(data[1] + (s->prevError ? 1 : 0));
  b[2] = static_cast<uint8_t>(msLength >> 8);
  b[3] = static_cast<uint8_t>(msLength);
  b[4] = 49;
  uint8_t* peerChallenge = b + 5;
  if (random_get_bytes(peerChallenge, 16) != 0) {
    // No response without a strong peer challenge: the method fails.
    shimSetStatus(c, kStatusEapMethodFailed, true);
    return nullptr;
  }
  uint8_t* ntResponse = b + 5 + 16 + 8;
  if (mschapv2_derive_response(reinterpret_cast<const uint8_t*>(identity.data()), identity.size(),
                               reinterpret_cast<const uint8_t*>(password.data()), password.size(), false,
                               authChallenge, peerChallenge, ntResponse, s->authResponse, s->masterKey) != 0) {
    eap_debug_print(kMsgError, "EAP-MSCHAPV2: Failed to derive response");
    forced_memzero(body.data(), body.size());
    return nullptr;
  }
  s->authResponseValid = true;
  s->masterKeyValid = true;
  b[5 + 16 + 8 + 24] = 0;  // flags
  std::memcpy(b + 54, identity.data(), identity.size());
  eap_debug_print(kMsgDebug, "EAP-MSCHAPV2: TX identifier %d mschapv2_id %d (response)", eapId, b[1]);
  wpabuf* response = mschapResponse(eapId, b, body.size());
  forced_memzero(body.data(), body.size());
  return response;
}

wpabuf* mschapSuccess(ShimContext* c, MschapState* s, MethodOutcome* out, uint8_t eapId, const uint8_t* data,
                      size_t length) {
  eap_debug_print(kMsgDebug, "EAP-MSCHAPV2: Received success");
  if (!s->authResponseValid || mschapv2_verify_auth_response(s->authResponse, data + 4, length - 4) != 0) {
    eap_debug_print(kMsgWarning, "EAP-MSCHAPV2: Invalid authenticator response in success request");
    out->methodState = kMethodStateDone;
    out->decision = kDecisionFail;
    return nullptr;
  }
  eap_debug_print(kMsgInfo, "EAP-MSCHAPV2: Authentication succeeded");
  const uint8_t op = kOpSuccess;
  wpabuf* response = mschapResponse(eapId, &op, 1);
  if (!response) {
    eap_debug_print(kMsgError, "EAP-MSCHAPV2: Failed to allocate buffer for success response");
    out->ignore = 1;
    return nullptr;
  }
  out->ignore = 0;
  out->methodState = kMethodStateDone;
  out->decision = kDecisionUncondSucc;
  out->allowNotifications = 0;
  s->success = true;
  if (s->prevError == 648 && !shimGetNewPassword(c).empty()) {
    wpa_msg(nullptr, kMsgInfo, "CTRL-EVENT-PASSWORD-CHANGED EAP-MSCHAPV2: Password changed successfully");
    s->prevError = 0;
    ShimConfig& k = c->config;
    forced_memzero(k.password.data(), k.password.size());
    k.password = k.newPassword;
    forced_memzero(k.newPassword.data(), k.newPassword.size());
    k.newPassword.clear();
  }
  return response;
}

wpabuf* mschapChangePassword(ShimContext* c, MschapState* s, MethodOutcome* out, uint8_t eapId, uint8_t msId) {
  const std::string& identity = shimGetIdentity(c);
  const std::string& oldPassword = shimGetPassword(c);
  const std::string& newPassword = shimGetNewPassword(c);
  if (identity.empty() || oldPassword.empty() || newPassword.empty()) return nullptr;
  size_t userLength = identity.size();
  const uint8_t* user = skip_domain_prefix(reinterpret_cast<const uint8_t*>(identity.data()), &userLength);
  out->ignore = 0;
  out->methodState = kMethodStateMayCont;
  out->decision = kDecisionCondSucc;
  out->allowNotifications = 1;
  uint8_t b[586] = {};
  b[0] = kOpChangePassword;
  b[1] = static_cast<uint8_t>(msId + 1);
  b[2] = 586 >> 8;
  b[3] = 586 & 0xFF;
  const auto* np = reinterpret_cast<const uint8_t*>(newPassword.data());
  const auto* op = reinterpret_cast<const uint8_t*>(oldPassword.data());
  uint8_t* peerChallenge = b + 4 + 516 + 16;
  uint8_t* ntResponse = peerChallenge + 16 + 8;
  uint8_t newHash[16], hashHash[16];
  bool ok = NewPasswordEncryptedWithOldNtPasswordHash(np, newPassword.size(), op, oldPassword.size(), b + 4) == 0 &&
            OldNtPasswordHashEncryptedWithNewNtPasswordHash(np, newPassword.size(), op, oldPassword.size(),
                                                            b + 4 + 516) == 0 &&
            random_get_bytes(peerChallenge, 16) == 0 &&
            GenerateNTResponse(s->changeChallenge, peerChallenge, user, userLength, np, newPassword.size(),
                               ntResponse) == 0 &&
            GenerateAuthenticatorResponse(np, newPassword.size(), peerChallenge, s->changeChallenge, user, userLength,
                                          ntResponse, s->authResponse) == 0 &&
            NtPasswordHash(np, newPassword.size(), newHash) == 0 && HashNtPasswordHash(newHash, hashHash) == 0 &&
            GetMasterKey(hashHash, ntResponse, s->masterKey) == 0;
  forced_memzero(newHash, sizeof newHash);
  forced_memzero(hashHash, sizeof hashHash);
  if (!ok) {
    s->authResponseValid = false;
    forced_memzero(b, sizeof b);
    return nullptr;
  }
  s->authResponseValid = true;
  s->masterKeyValid = true;
  wpa_hexdump(kMsgDebug, "EAP-MSCHAPV2: auth_challenge", s->changeChallenge, 16);
  wpa_hexdump(kMsgDebug, "EAP-MSCHAPV2: peer_challenge", peerChallenge, 16);
  wpa_hexdump_text(kMsgDebug, "EAP-MSCHAPV2: username", user, userLength);
  wpa_hexdump_secret(kMsgDebug, "EAP-MSCHAPV2: new password", np, newPassword.size());
  wpa_hexdump(kMsgDebug, "EAP-MSCHAPV2: NT-Response", ntResponse, 24);
  eap_debug_print(kMsgDebug, "EAP-MSCHAPV2: TX identifier %d mschapv2_id %d (change pw)", eapId, b[1]);
  wpabuf* response = mschapResponse(eapId, b, sizeof b);
  forced_memzero(b, sizeof b);
  return response;
}

wpabuf* mschapFailure(ShimContext* c, MschapState* s, MethodOutcome* out, uint8_t eapId, const uint8_t* data,
                      size_t length) {
  eap_debug_print(kMsgDebug, "EAP-MSCHAPV2: Received failure");
  wpa_hexdump_text(kMsgDebug, "EAP-MSCHAPV2: Failure data", data + 4, length - 4);
  const std::string text(reinterpret_cast<const char*>(data + 4), length - 4);
  const char* p = text.c_str();
  int retry = 1;
  bool complete = false;
  std::string message;
  auto field = [&p](const char* name) { return std::strncmp(p, name, 2) == 0; };
  if (field("E=")) {
    s->prevError = std::atoi(p + 2);
    eap_debug_print(kMsgDebug, "EAP-MSCHAPV2: error %d", s->prevError);
    const char* space = std::strchr(p, ' ');
    p = space ? space + 1 : nullptr;
  }
  if (p && field("R=")) {
    retry = std::atoi(p + 2);
    eap_debug_print(kMsgDebug, "EAP-MSCHAPV2: retry is %sallowed", retry == 1 ? "" : "not ");
    const char* space = std::strchr(p, ' ');
    p = space ? space + 1 : nullptr;
  }
  if (p && field("C=")) {
    const char* space = std::strchr(p, ' ');
    const size_t hexLength = space ? static_cast<size_t>(space - (p + 2)) : std::strlen(p + 2);
    if (hexLength == 32 && hexstr2bin(p + 2, s->changeChallenge, 16) == 0) {
      s->changeChallengeValid = true;
      wpa_hexdump(kMsgDebug, "EAP-MSCHAPV2: failure challenge", s->changeChallenge, 16);
    } else if (hexLength == 32) {
      eap_debug_print(kMsgInfo, "EAP-MSCHAPV2: invalid failure challenge");
    } else {
      eap_debug_print(kMsgInfo, "EAP-MSCHAPV2: invalid failure challenge len %d", static_cast<int>(hexLength));
    }
    p = space ? space + 1 : nullptr;
    complete = p != nullptr;
  } else {
    eap_debug_print(kMsgInfo, "EAP-MSCHAPV2: required challenge field was not present in failure message");
  }
  if (p && field("V=")) {
    s->changeVersion = std::atoi(p + 2);
    eap_debug_print(kMsgDebug, "EAP-MSCHAPV2: password changing protocol version %d", s->changeVersion);
    const char* space = std::strchr(p, ' ');
    p = space ? space + 1 : nullptr;
  }
  if (p && field("M=")) message = p + 2;
  (void)complete;
  if (retry == 1 && s->prevError == 691 && c->config.phase2.find("mschapv2_retry=0") != std::string::npos) {
    eap_debug_print(kMsgDebug, "EAP-MSCHAPV2: mark password retry disabled based on local configuration");
    retry = 0;
  }
  wpa_msg(nullptr, kMsgWarning, "EAP-MSCHAPV2: failure message: '%s' (retry %sallowed, error %d)", message.c_str(),
          retry == 1 ? "" : "not ", s->prevError);
  const bool change = s->prevError == 648 && s->changeVersion == 3;
  if (change && shimGetNewPassword(c).empty()) {
    wpa_msg(nullptr, kMsgInfo, "EAP-MSCHAPV2: Password expired - password change required");
    shimRequestNewPassword(c);
  } else if (!change && retry == 1) {
    shimSetStatus(c, kStatusEapMethodFailed, true);
    c->config.mschapv2Retry = true;
  } else {
    c->config.mschapv2Retry = false;
  }
  out->ignore = 0;
  out->methodState = kMethodStateDone;
  out->decision = kDecisionFail;
  out->allowNotifications = 0;
  const uint8_t msId = data[1];
  if (change && !shimGetNewPassword(c).empty()) return mschapChangePassword(c, s, out, eapId, msId);
  if (change && c->config.newPasswordRequested) {
    out->methodState = kMethodStateMayCont;
    return nullptr;
  }
  if (retry == 1 && s->prevError == 691) return nullptr;
  const uint8_t op = kOpFailure;
  return mschapResponse(eapId, &op, 1);
}

wpabuf* mschapProcess(ShimContext* c, void* state, MethodOutcome* out, const wpabuf* request) {
  auto* s = static_cast<MschapState*>(state);
  if (shimGetIdentity(c).empty()) {
    eap_debug_print(kMsgInfo, "EAP-MSCHAPV2: Identity not configured");
    out->ignore = 1;
    return nullptr;
  }
  if (shimGetPassword(c).empty()) {
    eap_debug_print(kMsgInfo, "EAP-MSCHAPV2: Password not configured");
    shimRequestPassword(c);
    out->ignore = 1;
    return nullptr;
  }
  bool replaced = false;
  if (c->config.mschapv2Retry && s->previousChallenge && s->prevError == 691) {
    eap_debug_print(kMsgDebug, "EAP-MSCHAPV2: Replacing pending packet with the previous challenge");
    request = s->previousChallenge;
    c->config.mschapv2Retry = false;
    replaced = true;
  }
  size_t length = 0;
  const uint8_t* data = eap_check_header(0, 26, wpabuf_head(request), wpabuf_len(request), &length);
  if (!data || length <= 4) {
    out->ignore = 1;
    return nullptr;
  }
  const size_t msLength = static_cast<size_t>(data[2] << 8 | data[3]);
  if (msLength != length) {
    eap_debug_print(kMsgInfo, "EAP-MSCHAPV2: Invalid header: len=%lu ms_len=%lu", static_cast<unsigned long>(length),
                    static_cast<unsigned long>(msLength));
    out->ignore = 1;
    return nullptr;
  }
  const uint8_t eapId = eap_identifier_of(wpabuf_head(request), wpabuf_len(request));
  eap_debug_print(kMsgDebug, "EAP-MSCHAPV2: RX identifier %d mschapv2_id %d", eapId, data[1]);
  switch (data[0]) {
    case kOpFailure: return mschapFailure(c, s, out, eapId, data, length);
    case kOpSuccess: return mschapSuccess(c, s, out, eapId, data, length);
    case kOpChallenge:
      if (!replaced) {
        wpabuf_wipe_release(s->previousChallenge);
        s->previousChallenge = wpabuf_clone(request);
      }
      return mschapChallenge(c, s, out, eapId, data, length);
    default:
      eap_debug_print(kMsgInfo, "EAP-MSCHAPV2: Unknown op %d - ignored", data[0]);
      out->ignore = 1;
      return nullptr;
  }
}

bool mschapKeyAvailable(ShimContext*, void* state) {
  auto* s = static_cast<MschapState*>(state);
  return s->success && s->masterKeyValid;
}

uint8_t* mschapGetKey(ShimContext*, void* state, size_t* length) {
  auto* s = static_cast<MschapState*>(state);
  if (!s->success || !s->masterKeyValid) return nullptr;
  auto* key = static_cast<uint8_t*>(std::malloc(32));
  if (!key) return nullptr;
  GetAsymmetricStartKey(s->masterKey, key, 16, true, false);
  GetAsymmetricStartKey(s->masterKey, key + 16, 16, false, false);
  wpa_hexdump_secret(kMsgDebug, "EAP-MSCHAPV2: Derived key", key, 32);
  *length = 32;
  return key;
}

}  // namespace

int eap_peer_mschapv2_register() {
  eap_method_entry* e = eap_method_alloc(1, 0, 26, "MSCHAPV2");
  if (!e) return -1;
  e->init = mschapInit;
  e->deinit = mschapDeinit;
  e->process = mschapProcess;
  e->isKeyAvailable = mschapKeyAvailable;
  e->getKey = mschapGetKey;
  return eap_method_register(e);
}
