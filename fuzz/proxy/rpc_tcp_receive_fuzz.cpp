// Received RPC TCP messages of arbitrary bytes into rpcTcpReceiveMessage with
// a table holding three established flows (ids 1, 2, 3). The first input byte
// picks the type (63, 66, 67, 68 or 75), the rest is the payload; the flows'
// work then runs. Nothing may read outside the payload, and every buffer
// made for the endpoint must reach it or be freed.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proxy/rpc_tcp/rpc_tcp_proxy.h"
#include "tests/proxy/rpc_tcp/rpc_tcp_memory_host.h"
#include "tests/fixtures/fake_tunnel_protocol.h"
#include "tests/fixtures/fake_vpn_tcp_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vpn::proxy;
  static const uint16_t kTypes[] = {63, 66, 67, 68, 75};
  if (size < 1) return 0;
  krv::testing::FakeTunnelProtocol tunnel;
  rpc_tcp_testing::MemoryHost host;
  rpcTcpSetHost(&host);
  std::vector<std::shared_ptr<krv::testing::FakeVpnSocket>> sockets;
  for (uint32_t id = 1; id <= 3; ++id) {
    auto socket = std::make_shared<krv::testing::FakeVpnSocket>(id);
    RpcTcpFlow::Outbound setup;
    setup.socket = socket;
    setup.remote = rpc_tcp_testing::endpoint4(0xC6120001, id == 3 ? 53 : 443);
    std::shared_ptr<RpcTcpFlow> flow;
    if (RpcTcpFlow::createOutbound(host, setup, &flow) != 0) abort();
    socket->owner = flow.get();
    host.drain();
    if (id != 2) flow->postCreateResponse(0, 0, SilSockAddress{});  // flow 2 stays connecting
    host.drain();
    sockets.push_back(socket);
  }
  uint16_t type = kTypes[data[0] % 5];
  std::vector<uint8_t> payload(data + 1, data + size);  // exactly sized: over-reads are caught
  rpcTcpReceiveMessage(nullptr, type, 1, payload.empty() ? nullptr : payload.data(),
                       static_cast<uint32_t>(payload.size()));
  host.drain();
  host.advance(60000);
  rpcTcpSetHost(nullptr);
  return 0;
}
