// Arbitrary bytes into the gateway's ICMP origin: as a client's packet in
// message 61 (an echo request is re-originated or answered with time
// exceeded) and as an ICMP or ICMPv6 message reaching the gateway's raw
// sockets (an answer goes back to the client). The first byte picks the way
// and the family. Nothing may read outside the input; what goes back to the
// client is a whole IP packet whose length field matches.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "testing/gateway/gateway_datagram.h"

namespace {

class IcmpFuzzUdpOrigin : public krv::gateway::GatewayUdpOrigin {
 public:
  void send(uint64_t, const krv::gateway::GwUdpEndpoint&, const uint8_t*, size_t) override {}
  void close(uint64_t) override {}
};

class IcmpFuzzOrigin : public krv::gateway::GatewayIcmpOrigin {
 public:
  void sendEcho(uint8_t, const krv::gateway::GwIpAddress&, uint8_t hopLimit, uint16_t identifier, uint16_t,
                const std::vector<uint8_t>&) override {
    if (hopLimit == 0) abort();  // a request with TTL 1 or less never leaves
    identifiers.push_back(identifier);
  }
  bool localAddressToward(uint8_t, const krv::gateway::GwIpAddress&, krv::gateway::GwIpAddress* out) override {
    *out = krv::gateway::GwIpAddress{10, 201, 3, 1};
    return true;
  }
  std::vector<uint16_t> identifiers;
};

void checkPacket(const std::vector<uint8_t>& p) {
  if (p.empty()) abort();
  if ((p[0] >> 4) == 4) {
    if (p.size() < 20 || ((p[2] << 8) | p[3]) != static_cast<int>(p.size())) abort();
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 40 || ((p[4] << 8) | p[5]) + 40 != static_cast<int>(p.size())) abort();
  } else {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  IcmpFuzzUdpOrigin udp;
  IcmpFuzzOrigin icmp;
  krv::gateway::GatewayDatagramServer server(udp, nullptr, [](uint16_t, std::vector<uint8_t> payload) {
    checkPacket(payload);
  });
  server.attachIcmpOrigin(&icmp);
  const std::vector<uint8_t> bytes(data + 1, data + size);
  if ((data[0] & 1) == 0) {
    server.onClientMessage(krv::gateway::kGwDatagram, bytes.data(), bytes.size());
    return 0;
  }
  // Prime one mapping per family so that answers can match, then feed the
  // input as a received message.
  const uint8_t family = (data[0] & 2) ? 6 : 4;
  const std::vector<uint8_t> v4 = {0x45, 0, 0, 28, 0, 0, 0, 0, 5, 1, 0, 0, 10, 77, 0, 5, 10, 201, 5, 2,
                                   8, 0, 0, 0, 0x12, 0x34, 0, 1};
  std::vector<uint8_t> v6(48, 0);
  v6[0] = 0x60;
  v6[5] = 8;
  v6[6] = 58;
  v6[7] = 5;
  v6[8] = 0xfd;
  v6[24] = 0xfd;
  v6[40] = 128;
  server.onClientMessage(krv::gateway::kGwDatagram, v4.data(), v4.size());
  server.onClientMessage(krv::gateway::kGwDatagram, v6.data(), v6.size());
  std::vector<uint8_t> message = bytes;
  // Point the answer at a primed identifier where the input leaves room.
  if (!icmp.identifiers.empty() && message.size() >= 8 && (data[0] & 4)) {
    const uint16_t id = icmp.identifiers[family == 4 ? 0 : icmp.identifiers.size() - 1];
    message[4] = static_cast<uint8_t>(id >> 8);
    message[5] = static_cast<uint8_t>(id);
  }
  server.originIcmp(family, krv::gateway::GwIpAddress{10, 201, 4, 2}, message.data(), message.size());
  return 0;
}
