// Client messages of arbitrary bytes into the gateway's datagram and DNS
// side. The first input byte picks the message (61, 87, 89 or 91) and the
// options; the rest is the payload. A reply from the server side follows for
// every mapping made. Nothing may read outside the payload.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testing/gateway/gateway_datagram.h"

namespace {

class NullOrigin : public krv::gateway::GatewayUdpOrigin {
 public:
  void send(uint64_t mapping, const krv::gateway::GwUdpEndpoint&, const uint8_t*, size_t) override {
    mappings.push_back(mapping);
  }
  void close(uint64_t) override {}
  std::vector<uint64_t> mappings;
};

class EchoResolver : public krv::gateway::GatewayDnsResolver {
 public:
  void resolve(const std::string& name, uint16_t type,
               std::function<void(uint8_t, std::vector<krv::gateway::GwDnsRecord>)> done) override {
    done(0, {krv::gateway::GwDnsRecord{name, type, 1, {}, {1, 2, 3, 4}}});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t kTypes[] = {61, 87, 89, 91};
  if (size < 1) return 0;
  NullOrigin origin;
  EchoResolver resolver;
  krv::gateway::GatewayDatagramOptions options;
  options.truncateFirstDnsReply = (data[0] & 0x10) != 0;
  if (data[0] & 0x20) options.refuseServers.push_back({10, 9, 0, 1});
  krv::gateway::GatewayDatagramServer server(origin, &resolver, [](uint16_t, std::vector<uint8_t>) {}, options);
  std::vector<uint8_t> payload(data + 1, data + size);  // exactly sized: over-reads are caught
  server.onClientMessage(kTypes[data[0] % 4], payload.empty() ? nullptr : payload.data(), payload.size());
  for (uint64_t m : origin.mappings) {
    server.originReply(m, payload.empty() ? nullptr : payload.data(), payload.size());
  }
  return 0;
}
