// The shared double of the servers behind the test gateway's RPC TCP side
// (krv::gateway::GatewayTcpOrigin): records connects, bytes, shutdowns and
// closes per flow, and answers a connect at once (refused when told) unless
// answerAtOnce is off. Single-threaded use. Header only.
#pragma once

#include <map>
#include <vector>

#include "testing/gateway/gateway_rpc_tcp.h"

namespace krv::testing {

struct RecordingTcpOrigin final : gateway::GatewayTcpOrigin {
  void connect(uint32_t flowId, const gateway::GwTcpEndpoint& remote) override {
    connects[flowId] = remote;
    if (server && answerAtOnce) server->originConnected(flowId, refuse ? static_cast<Status>(0x80000000u) : 0);
  }
  void send(uint32_t flowId, const uint8_t* data, size_t n) override {
    bytes[flowId].insert(bytes[flowId].end(), data, data + n);
  }
  void shutdown(uint32_t flowId, bool reset) override { shutdowns[flowId].push_back(reset); }
  void close(uint32_t flowId) override { closes.push_back(flowId); }

  gateway::GatewayRpcTcpServer* server = nullptr;
  bool answerAtOnce = true;
  bool refuse = false;
  std::map<uint32_t, gateway::GwTcpEndpoint> connects;
  std::map<uint32_t, std::vector<uint8_t>> bytes;
  std::map<uint32_t, std::vector<bool>> shutdowns;
  std::vector<uint32_t> closes;
};

}  // namespace krv::testing
