// TCPConnection: the transport under the system's own HTTP/1.1 client, one
// TCP connection (optionally TLS) to one host and port. Here only its class
// constant, the default connect time-out, which the session configuration
// also takes as its default; the connection itself, its pooled form and its
// delegate protocol come with the transports.
#pragma once

#include <cstdint>

namespace krv::support {

class TCPConnection {
 public:
  // Seconds `open()` may take before the connection gives up.
  static constexpr int64_t DEFAULT_CONNECTION_TIMEOUT_SEC = 60;
};

}  // namespace krv::support
