// Requests into EAP-MSCHAPv2 as the supplicant module runs it (identity and
// password configured): challenges, successes, failure messages with their
// fields, and a second request after the first.
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "auth/supplicant/wpa_shim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = eap_peer_mschapv2_register() == 0 || eap_method_get(0, 26) != nullptr;
  (void)registered;
  const eap_method_entry* m = eap_method_get(0, 26);
  if (!m || size < 2) return 0;
  ShimContext c;
  c.method = m;
  c.config.identity = "CORP\\alice";
  c.config.password = "S3cret!";
  if (data[0] & 1) c.config.newPassword = "N3w!";
  if (data[0] & 2) c.config.phase2 = "mschapv2_retry=0";
  void* state = m->init(&c);
  if (!state) return 0;
  const size_t half = 1 + (size - 1) / 2;
  for (auto [from, to] : {std::pair<size_t, size_t>{1, half}, std::pair<size_t, size_t>{half, size}}) {
    wpabuf* request = wpabuf_create_copy(data + from, to - from);
    if (!request) break;
    MethodOutcome outcome{};
    wpabuf* response = m->process(&c, state, &outcome, request);
    wpabuf_wipe_release(response);
    wpabuf_release(request);
  }
  size_t length = 0;
  if (m->isKeyAvailable(&c, state)) {
    uint8_t* key = m->getKey(&c, state, &length);
    std::free(key);
  }
  m->deinit(&c, state);
  return 0;
}
