// The DNS service over c-ares: each connection reads the resolver
// configuration (platform/netif/resolver_config.h) once, owns one c-ares
// channel with those name servers and search domains, and runs it on a
// thread of its own ("dns resolver") that waits on the channel's sockets.
// Record queries go to the name servers as they are (no search list);
// address lookups also consult the hosts file and the search domains. The
// answers are split into records (dns_answer.h) and handed to the
// connection's queue as a batch.
//
// A connection refuses new queries with "service not running" once the
// resolver configuration differs from the one it was made with (or its
// thread has ended), so its owner reconnects and picks up the new servers.
// A configuration without name servers gives no connection. Owned by the
// DNS platform layer.
#pragma once

#include <cstdint>

#include "sil/dnssd/dns_service.h"

namespace krv::platform {

class ResolverConfig;

class CaresDnsService final : public DnsService {
 public:
  // `config` null reads the installed resolver configuration; `port` is the
  // name servers' port (tests run their server on another one).
  explicit CaresDnsService(ResolverConfig* config = nullptr, uint16_t port = 53) : config_(config), port_(port) {}

  int32_t createConnection(dispatch::QueuePtr queue, std::unique_ptr<DnsServiceConnection>* out) override;

 private:
  ResolverConfig* config_;
  uint16_t port_;
};

}  // namespace krv::platform
