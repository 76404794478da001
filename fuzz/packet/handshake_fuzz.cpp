// TLS, DTLS and QUIC first-packet detection and server-name extraction over
// arbitrary datagrams and segments.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/packet/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);  // exact size: reads past it are caught
  char name[300];
  if (tlsIsClientHello(bytes.data(), size)) {
    if (tlsClientHelloServerName(bytes.data(), size, name, sizeof name) == kStatusSuccess &&
        std::strlen(name) >= sizeof name) {
      abort();
    }
    char tiny[4];
    tlsClientHelloServerName(bytes.data(), size, tiny, sizeof tiny);
  } else if (tlsClientHelloServerName(bytes.data(), size, name, sizeof name) != kStatusInvalidArg) {
    abort();
  }
  if (dtlsIsClientHello(bytes.data(), size)) {
    dtlsClientHelloServerName(bytes.data(), size, name, sizeof name);
  }
  quicIsInitial(bytes.data(), size);
  return 0;
}
