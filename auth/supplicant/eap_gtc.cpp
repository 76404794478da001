// EAP-GTC (type 6): answers the server's text challenge with the one-time
// token when one is set, else the configured password; with neither the
// challenge becomes the token prompt's text and the request waits for the
// answer. A used token is forgotten, so the next challenge prompts again.
#include <cstdlib>

#include "auth/supplicant/eap_support.h"
#include "auth/supplicant/wpa_shim.h"

namespace {

struct GtcState {
  int prefix;  // stays 0
};

void* gtcInit(ShimContext*) { return std::calloc(1, sizeof(GtcState)); }
void gtcDeinit(ShimContext*, void* state) { std::free(state); }

wpabuf* gtcProcess(ShimContext* c, void*, MethodOutcome* out, const wpabuf* request) {
  size_t length = 0;
  const uint8_t* text = eap_check_header(0, 6, wpabuf_head(request), wpabuf_len(request), &length);
  if (!text) {
    out->ignore = 1;
    return nullptr;
  }
  wpa_hexdump_text(kMsgMsgdump, "EAP-GTC: Request message", text, length);
  const bool token = !shimGetToken(c).empty();
  const std::string& credential = token ? shimGetToken(c) : shimGetPassword(c);
  if (credential.empty()) {
    eap_debug_print(kMsgInfo, "EAP-GTC: Password not configured");
    shimSetTokenChallenge(c, reinterpret_cast<const char*>(text), length);
    out->ignore = 1;
    return nullptr;
  }
  out->ignore = 0;
  out->methodState = kMethodStateDone;
  out->decision = kDecisionCondSucc;
  out->allowNotifications = 0;
  if (shimGetIdentity(c).empty()) return nullptr;
  wpabuf* response = shimBuildResponse(6, eap_identifier_of(wpabuf_head(request), wpabuf_len(request)),
                                       reinterpret_cast<const uint8_t*>(credential.data()), credential.size());
  if (response) wpa_hexdump_text_secret(kMsgMsgdump, "EAP-GTC: Response", credential.data(), credential.size());
  if (token) {
    eap_debug_print(kMsgDebug, "EAP-GTC: Forgetting used password");
    shimClearToken(c);
  }
  return response;
}

}  // namespace

int gtc_method_register() {
  eap_method_entry* e = eap_method_alloc(1, 0, 6, "GTC");
  if (!e) return -1;
  e->init = gtcInit;
  e->deinit = gtcDeinit;
  e->process = gtcProcess;
  return eap_method_register(e);
}
