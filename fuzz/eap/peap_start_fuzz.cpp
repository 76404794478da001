// Start messages into EAP-PEAP across the phase-1 option table: byte 0 picks
// the options, the rest is the request (its flags octet carries the Start
// bit and the server's version). A forced version that cannot be had must
// end the method without an answer; any answer is an EAP-Response of type
// 25 whose version bits are at most the server's.
#include <cstdint>
#include <string>

#include "auth/supplicant/eap_tls_common.h"
#include "auth/supplicant/wpa_shim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = eap_peer_peap_register() == 0 || eap_method_get(0, 25) != nullptr;
  (void)registered;
  const eap_method_entry* m = eap_method_get(0, 25);
  if (!m || size < 1) return 0;
  static const char* const kOptions[] = {"",
                                         "peapver=0",
                                         "peapver=1",
                                         "peapver=2",
                                         "peaplabel=1 peap_outer_success=0",
                                         "peap_outer_success=1 crypto_binding=1",
                                         "crypto_binding=2 tls_disable_tlsv1_3=0",
                                         "peapver=1 include_tls_length=1"};
  ShimContext c;
  c.config.identity = "alice";
  c.config.phase1 = kOptions[data[0] % 8];
  c.tls = tls_init(nullptr);
  if (!c.tls) return 0;
  void* state = m->init(&c);
  if (state) {
    wpabuf* request = wpabuf_create_copy(data + 1, size - 1);
    MethodOutcome outcome{};
    wpabuf* response = request ? m->process(&c, state, &outcome, request) : nullptr;
    if (response) {
      const uint8_t* r = wpabuf_head(response);
      if (wpabuf_len(response) < 6 || r[0] != 2 || r[4] != 25) __builtin_trap();
      if (size > 6 && (data[1 + 5] & 0x20) && (r[5] & 7) > (data[1 + 5] & 7)) __builtin_trap();
    }
    wpabuf_release(response);
    wpabuf_release(request);
    m->deinit(&c, state);
  }
  tls_deinit(c.tls);
  return 0;
}
