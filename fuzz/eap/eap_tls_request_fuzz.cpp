// EAP-TLS requests into the framing as the method sees them: a sequence of
// requests ({u16 big-endian length, bytes} each) through request parsing
// (flags, TLS Message Length), reassembly and, for a whole message, the
// handshake step. Byte 0 chooses an outgoing flight left pending (so that
// ACKs and data-while-waiting are reached) and the phase-2 limit. Every
// response must be a well-formed EAP-Response of type 13 within its limit.
#include <cstdint>
#include <cstring>
#include <vector>

#include "auth/supplicant/eap_tls_common.h"
#include "auth/supplicant/wpa_shim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ShimContext c;
  c.phase2 = data[0] & 1;
  c.tls = tls_init(nullptr);
  if (!c.tls) return 0;
  eap_tls_framing framing;
  if (eap_tls_ssl_init(&c, &framing, &c.config, 13) != 0) {
    tls_deinit(c.tls);
    return 0;
  }
  if (data[0] & 2) {
    const std::vector<uint8_t> flight(static_cast<size_t>(data[0] >> 2) * 97 + 1, 0x16);
    framing.tls_out = wpabuf_create_copy(flight.data(), flight.size());
  }
  size_t at = 1;
  while (at + 2 <= size) {
    const size_t n = static_cast<size_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    if (n > size - at) break;
    wpabuf* request = wpabuf_create_copy(data + at, n);
    at += n;
    if (!request) break;
    MethodOutcome outcome{};
    size_t length = 0;
    uint8_t flags = 0;
    const uint8_t* pos = eap_tls_process_init(&c, &framing, 13, &outcome, request, &length, &flags);
    if (pos) {
      if (pos < wpabuf_head(request) || pos + length > wpabuf_head(request) + wpabuf_len(request)) __builtin_trap();
      wpabuf* response = nullptr;
      const int res = eap_tls_process_input(&c, &framing, 13, 0, 7, pos, length, &response);
      if (response) {
        const uint8_t* r = wpabuf_head(response);
        const size_t rl = wpabuf_len(response);
        if (rl < 6 || r[0] != 2 || r[4] != 13 || (static_cast<size_t>(r[2]) << 8 | r[3]) != rl) __builtin_trap();
        if (rl > 6 + 4 + framing.tls_out_limit) __builtin_trap();
      }
      if (res == 2 && !response) __builtin_trap();
      wpabuf_wipe_release(response);
      if (framing.tls_in && wpabuf_len(framing.tls_in) > EAP_TLS_MAX_MESSAGE) __builtin_trap();
    }
    wpabuf_release(request);
  }
  eap_tls_ssl_deinit(&c, &framing);
  tls_deinit(c.tls);
  return 0;
}
