// Requests into EAP-GTC with a token, a password or neither configured.
#include <cstdint>

#include "auth/supplicant/wpa_shim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool registered = gtc_method_register() == 0 || eap_method_get(0, 6) != nullptr;
  (void)registered;
  const eap_method_entry* m = eap_method_get(0, 6);
  if (!m || size < 1) return 0;
  ShimContext c;
  c.method = m;
  c.config.identity = "alice";
  if (data[0] & 1) c.config.token = "123456";
  if (data[0] & 2) c.config.password = "S3cret!";
  void* state = m->init(&c);
  wpabuf* request = wpabuf_create_copy(data + 1, size - 1);
  if (request && state) {
    MethodOutcome outcome{};
    wpabuf_wipe_release(m->process(&c, state, &outcome, request));
  }
  wpabuf_release(request);
  if (state) m->deinit(&c, state);
  return 0;
}
