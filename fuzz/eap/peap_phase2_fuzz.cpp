// Decrypted Phase 2 plaintext into EAP-PEAP as if it came out of the tunnel:
// the version-0 header rules, inner requests (Identity, expanded types, the
// inner methods, the Nak), the TLV walk and crypto-binding validation, with
// fixed key material. Byte 0 picks the PEAP version (bit 0) and the
// crypto-binding mode (bits 1-2); the rest is the plaintext.
#include <cstdint>

#include "auth/supplicant/eap_tls_common.h"
#include "auth/supplicant/wpa_shim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    eap_peer_tls_register();
    eap_peer_mschapv2_register();
    eap_peer_peap_register();
    gtc_method_register();
    return true;
  }();
  (void)registered;
  if (size < 1) return 0;
  ShimContext c;
  c.config.identity = "CORP\\alice";
  c.config.password = "S3cret!";
  c.config.cert2.privateKey = "cert://inner";
  MethodOutcome outcome{};
  peap_phase2_plaintext_for_tests(&c, data[0] & 1, (data[0] >> 1) % 3, data + 1, size - 1, &outcome);
  if (outcome.methodState > 4 || outcome.decision > 2) __builtin_trap();
  return 0;
}
