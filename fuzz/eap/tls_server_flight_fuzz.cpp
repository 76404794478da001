// Bytes from a server after our ClientHello, into the TLS engine with its
// callbacks live (info, message with the heartbeat guard, the server-chain
// check over an empty keychain). Byte 0 picks TLS 1.3 on or off and how the
// rest is cut into steps; each step is one handshake call, and the last
// input also goes through decryption. The engine must never crash, and a
// connection without an accepted server never exports a key.
#include <cstdint>
#include <memory>

#include "auth/supplicant/eap_support.h"
#include "auth/supplicant/tls_openssl.h"
#include "platform/defaults/memory_shared_defaults.h"
#include "platform/keychain/memory_keychain.h"
#include "config/config_backend.h"
#include "config/config_store.h"

namespace {

class FlightFuzzProfile final : public krv::ConfigProfileSource {
 public:
  std::string profileName() override { return "corp"; }
};

void flightFuzzStore() {
  static const bool once = [] {
    krv::configStoreSetBackend(
        std::make_shared<krv::SharedDefaultsConfigBackend>(std::make_shared<krv::platform::MemorySharedDefaults>()));
    krv::configStoreSetProfileSource(std::make_shared<FlightFuzzProfile>());
    krv::platform::setProcessKeychain(std::make_shared<krv::platform::MemoryKeychain>());
    return true;
  }();
  (void)once;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  flightFuzzStore();
  tls_context* ctx = tls_init(nullptr);
  if (!ctx) return 0;
  tls_connection* conn = tls_connection_init(ctx);
  tls_connection_params params{};
  params.flags = (data[0] & 1) ? 0 : TLS_CONN_DISABLE_TLSv1_3;
  if (conn && tls_connection_set_params(ctx, conn, &params) == 0) {
    wpabuf* hello = tls_connection_handshake(ctx, conn, nullptr, nullptr);
    wpabuf_release(hello);
    const size_t steps = 1 + (data[0] >> 1) % 4;
    const size_t chunk = (size - 1 + steps - 1) / steps;
    for (size_t at = 1; at < size; at += chunk ? chunk : 1) {
      const size_t n = size - at < chunk ? size - at : chunk;
      wpabuf* in = wpabuf_create_copy(data + at, n);
      wpabuf* appl = nullptr;
      wpabuf* out = tls_connection_handshake(ctx, conn, in, &appl);
      wpabuf_release(out);
      wpabuf_wipe_release(appl);
      if (at + chunk >= size) {
        wpabuf* plain = tls_connection_decrypt(ctx, conn, in);
        wpabuf_wipe_release(plain);
      }
      wpabuf_release(in);
    }
    uint8_t key[64];
    if (!tls_connection_server_checked(conn) &&
        tls_connection_export_key(ctx, conn, "client EAP encryption", nullptr, 0, key, sizeof key) == 0)
      __builtin_trap();
  }
  tls_connection_deinit(ctx, conn);
  tls_deinit(ctx);
  return 0;
}
