// Client RPC TCP messages of arbitrary bytes into the test gateway's RPC TCP
// side, with one flow open towards an in-memory origin. The first byte picks
// the type (60, 62, 64, 66, 67, 69, 74, or another), the rest is the payload;
// an accept request (id 1) is outstanding for an accept response to answer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "testing/gateway/gateway_rpc_tcp.h"

namespace {

struct FuzzOrigin final : krv::gateway::GatewayTcpOrigin {
  void connect(uint32_t flowId, const krv::gateway::GwTcpEndpoint&) override { server->originConnected(flowId, 0); }
  void send(uint32_t, const uint8_t*, size_t) override {}
  void shutdown(uint32_t, bool) override {}
  void close(uint32_t) override {}
  krv::gateway::GatewayRpcTcpServer* server = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint16_t kTypes[] = {60, 62, 64, 66, 67, 69, 74, 99};
  if (size < 1) return 0;
  FuzzOrigin origin;
  krv::gateway::GatewayRpcTcpOptions options;
  options.window = 4096;
  krv::gateway::GatewayRpcTcpServer server(origin, [](uint16_t, std::vector<uint8_t>) {}, options);
  origin.server = &server;
  // Flow 1: created by a well-formed IPv4 request.
  std::vector<uint8_t> create = {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 12, 0, 2, 0, 10, 0, 0, 2, 0x9c, 0x40, 0, 0,
                                 12, 0, 2, 0, 10, 0, 0, 1, 0, 80, 0, 0};
  server.onClientMessage(62, create.data(), create.size());
  std::vector<uint8_t> big(10000, 0x55);
  server.originData(1, big.data(), big.size());
  krv::gateway::GwTcpEndpoint device{2, {100, 64, 0, 2}, 8080};
  server.offerAccept(1, device, device, device);
  std::vector<uint8_t> payload(data + 1, data + size);
  server.onClientMessage(kTypes[data[0] % 8], payload.empty() ? nullptr : payload.data(), payload.size());
  return 0;
}
