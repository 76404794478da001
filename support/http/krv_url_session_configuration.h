// KRVURLSessionConfiguration: how the connections of one session of the
// system's own HTTP client are made (direct or through the tunnel,
// certificate rules, time limits, pooling). The connection pool builds its
// connections from it; the session keeps a copy.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "support/http/tcp_connection.h"

namespace krv::support {

class KRVURLSessionConfiguration {
 public:
  explicit KRVURLSessionConfiguration(bool throughTunnel, bool requireTrustedCert,
                                      std::optional<std::vector<uint8_t>> certificateThumbprint = std::nullopt,
                                      int64_t timeoutSec = TCPConnection::DEFAULT_CONNECTION_TIMEOUT_SEC,
                                      double tunnelIOTimeout = 0, bool tcpConnectionPoolUsed = true)
      : requireTrustedCert(requireTrustedCert),
        certificateThumbprint(std::move(certificateThumbprint)),
        tunnelIOTimeout(tunnelIOTimeout),
        tcpConnectionPoolUsed(tcpConnectionPoolUsed),
        throughTunnel_(throughTunnel),
        timeoutSec_(timeoutSec) {}

  // Fixed at creation: carry the connections through the tunnel rather than
  // over a direct socket; the connect time limit in seconds.
  bool throughTunnel() const { return throughTunnel_; }
  int64_t timeoutSec() const { return timeoutSec_; }

  bool requireTrustedCert;  // the server certificate must be trusted by the platform
  std::optional<std::vector<uint8_t>> certificateThumbprint;  // the thumbprint the server certificate must have
  double tunnelIOTimeout;      // seconds; 0 keeps the tunnel transport's own read and write limit
  bool tcpConnectionPoolUsed;  // take connections from the pool and hand them back

 private:
  bool throughTunnel_;
  int64_t timeoutSec_;
};

}  // namespace krv::support
