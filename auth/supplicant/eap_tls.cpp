// EAP-TLS (type 13): the client proves itself with a certificate and a key
// the platform holds, inside a TLS handshake carried in EAP packets. The MSK
// and EMSK come from the TLS exporter once the handshake is done (and only
// after the server's chain passed the platform check).
#include <cstdlib>
#include <cstring>
#include <new>

#include "auth/supplicant/eap_method.h"
#include "auth/supplicant/eap_tls_common.h"
#include "auth/supplicant/supplicant_os.h"
#include "auth/supplicant/wpa_shim.h"

namespace {

constexpr uint8_t kEapTypeTls = 13;
constexpr size_t kEapTlsKeyLength = 64;

struct eap_tls_data {
  eap_tls_framing framing;  // first member
  uint8_t* keyData = nullptr;  // MSK then EMSK
  uint8_t* sessionId = nullptr;
  size_t sessionIdLength = 0;
  tls_context* tls = nullptr;
  uint8_t eapType = kEapTypeTls;
};

void eapTlsFreeKey(eap_tls_data* data) {
  bin_clear_free(data->keyData, 2 * kEapTlsKeyLength);
  data->keyData = nullptr;
}

void eapTlsFreeSessionId(eap_tls_data* data) {
  std::free(data->sessionId);
  data->sessionId = nullptr;
  data->sessionIdLength = 0;
}

void* eapTlsInit(ShimContext* context) {
  const ShimCertBlock& block = context->phase2 ? context->config.cert2 : context->config.cert;
  if (block.privateKey.empty()) {
    eap_debug_print(kMsgInfo, "EAP-TLS: Private key not configured");
    shimSetStatus(context, kStatusEapNoCertificate, true);
    return nullptr;
  }
  auto* data = new (std::nothrow) eap_tls_data;
  if (!data) return nullptr;
  data->tls = context->tls;
  if (eap_tls_ssl_init(context, &data->framing, &context->config, kEapTypeTls) != 0) {
    eap_debug_print(kMsgInfo, "EAP-TLS: Failed to initialize SSL.");
    if (block.privateKeyPasswd.empty()) eap_debug_print(kMsgInfo, "EAP-TLS: Requesting private key passphrase");
    delete data;
    return nullptr;
  }
  data->eapType = kEapTypeTls;
  return data;
}

void eapTlsDeinit(ShimContext* context, void* state) {
  auto* data = static_cast<eap_tls_data*>(state);
  if (!data) return;
  eap_tls_ssl_deinit(context, &data->framing);
  eapTlsFreeKey(data);
  eapTlsFreeSessionId(data);
  delete data;
}

// The handshake is over: the method may succeed, with its keys.
void eapTlsSuccess(ShimContext* context, eap_tls_data* data, MethodOutcome* outcome) {
  eap_debug_print(kMsgDebug, "EAP-TLS: Done");
  const bool v13 = data->framing.tls_v13;
  outcome->methodState = v13 ? kMethodStateMayCont : kMethodStateDone;
  outcome->decision = v13 ? kDecisionCondSucc : kDecisionUncondSucc;
  eapTlsFreeKey(data);
  static const uint8_t kTypeContext[1] = {kEapTypeTls};
  data->keyData = v13 ? eap_tls_derive_key(context, &data->framing, "EXPORTER_EAP_TLS_Key_Material", kTypeContext, 1,
                                           2 * kEapTlsKeyLength)
                      : eap_tls_derive_key(context, &data->framing, "client EAP encryption", nullptr, 0,
                                           2 * kEapTlsKeyLength);
  if (data->keyData) {
    wpa_hexdump_secret(kMsgDebug, "EAP-TLS: Derived key", data->keyData, kEapTlsKeyLength);
    wpa_hexdump_secret(kMsgDebug, "EAP-TLS: Derived EMSK", data->keyData + kEapTlsKeyLength, kEapTlsKeyLength);
  } else {
    eap_debug_print(kMsgInfo, "EAP-TLS: Failed to derive key");
    // Without keys there is no success (a server never vouched for, or an
    // exporter failure).
    outcome->methodState = kMethodStateDone;
    outcome->decision = kDecisionFail;
  }
  eapTlsFreeSessionId(data);
  data->sessionId = eap_tls_session_id(context, &data->framing, kEapTypeTls, &data->sessionIdLength);
  if (data->sessionId)
    wpa_hexdump(kMsgDebug, "EAP-TLS: Derived Session-Id", data->sessionId, data->sessionIdLength);
  else
    eap_debug_print(kMsgError, "EAP-TLS: Failed to derive Session-Id");
}

wpabuf* eapTlsProcess(ShimContext* context, void* state, MethodOutcome* outcome, const wpabuf* request) {
  auto* data = static_cast<eap_tls_data*>(state);
  size_t left = 0;
  uint8_t flags = 0;
  const uint8_t* pos = eap_tls_process_init(context, &data->framing, kEapTypeTls, outcome, request, &left, &flags);
  if (!pos) return nullptr;
  const uint8_t identifier = eap_identifier_of(wpabuf_head(request), wpabuf_len(request));
  if (flags & EAP_TLS_FLAGS_START) {
    eap_debug_print(kMsgDebug, "EAP-TLS: Start");
    left = 0;  // the Start carries no TLS data we use
  }
  wpabuf* resp = nullptr;
  int res = eap_tls_process_input(context, &data->framing, kEapTypeTls, 0, identifier, pos, left, &resp);
  if (res < 0) {
    eap_debug_print(kMsgInfo, "EAP-TLS: TLS processing failed");
    outcome->methodState = kMethodStateDone;
    outcome->decision = kDecisionFail;
    return resp ? resp : eap_tls_build_ack(identifier, kEapTypeTls, 0);
  }
  if (res == 2) {
    // Application data with the final flight: under TLS 1.3 a single zero
    // byte is the server's Commitment Message. Anything else is unexpected
    // and ends the method.
    const bool commitment = data->framing.tls_v13 && resp && wpabuf_len(resp) == 1 && wpabuf_head(resp)[0] == 0;
    wpabuf_wipe_release(resp);
    resp = nullptr;
    eap_tls_reset_output(&data->framing);
    if (!commitment) {
      eap_debug_print(kMsgInfo, "EAP-TLS: Unexpected application data");
      outcome->methodState = kMethodStateDone;
      outcome->decision = kDecisionFail;
      return eap_tls_build_ack(identifier, kEapTypeTls, 0);
    }
    eap_debug_print(kMsgDebug, "EAP-TLS: ACKing Commitment Message");
    res = 1;
  }
  if (tls_connection_established(data->tls, data->framing.conn)) {
    if (!data->framing.tls_out)
      eapTlsSuccess(context, data, outcome);
    else
      eap_debug_print(kMsgDebug, "EAP-TLS: Fragment(s) remaining");
  }
  if (res == 1) {
    wpabuf_release(resp);
    return eap_tls_build_ack(identifier, kEapTypeTls, 0);
  }
  return resp;
}

bool eapTlsIsKeyAvailable(ShimContext*, void* state) { return static_cast<eap_tls_data*>(state)->keyData != nullptr; }

uint8_t* eapTlsCopy(const uint8_t* from, size_t length, size_t* outLength) {
  if (!from) return nullptr;
  auto* out = static_cast<uint8_t*>(std::malloc(length));
  if (!out) return nullptr;
  std::memcpy(out, from, length);
  *outLength = length;
  return out;
}

uint8_t* eapTlsGetKey(ShimContext*, void* state, size_t* length) {
  return eapTlsCopy(static_cast<eap_tls_data*>(state)->keyData, kEapTlsKeyLength, length);
}

uint8_t* eapTlsGetEmsk(ShimContext*, void* state, size_t* length) {
  auto* data = static_cast<eap_tls_data*>(state);
  return data->keyData ? eapTlsCopy(data->keyData + kEapTlsKeyLength, kEapTlsKeyLength, length) : nullptr;
}

uint8_t* eapTlsGetSessionId(ShimContext*, void* state, size_t* length) {
  auto* data = static_cast<eap_tls_data*>(state);
  return eapTlsCopy(data->sessionId, data->sessionIdLength, length);
}

int eapTlsGetStatus(ShimContext* context, void* state, char* buffer, size_t size, int verbose) {
  return eap_tls_status(context, &static_cast<eap_tls_data*>(state)->framing, buffer, size, verbose);
}

bool eapTlsHasReauthData(ShimContext*, void* state) {
  auto* data = static_cast<eap_tls_data*>(state);
  return tls_connection_established(data->tls, data->framing.conn) == 1;
}

void eapTlsDeinitForReauth(ShimContext*, void*) {}

void* eapTlsInitForReauth(ShimContext* context, void* state) {
  auto* data = static_cast<eap_tls_data*>(state);
  eapTlsFreeKey(data);
  eapTlsFreeSessionId(data);
  if (eap_tls_reauth_init(context, &data->framing) != 0) {
    eapTlsDeinit(context, data);
    return nullptr;
  }
  return data;
}

}  // namespace

int eap_peer_tls_register() {
  eap_method_entry* e = eap_method_alloc(1, 0, kEapTypeTls, "TLS");
  if (!e) return -1;
  e->init = eapTlsInit;
  e->deinit = eapTlsDeinit;
  e->process = eapTlsProcess;
  e->isKeyAvailable = eapTlsIsKeyAvailable;
  e->getKey = eapTlsGetKey;
  e->getStatus = eapTlsGetStatus;
  e->hasReauthData = eapTlsHasReauthData;
  e->deinitForReauth = eapTlsDeinitForReauth;
  e->initForReauth = eapTlsInitForReauth;
  e->getEmsk = eapTlsGetEmsk;
  e->getSessionId = eapTlsGetSessionId;
  return eap_method_register(e);
}
