// The RPC side of the gateway's transport tests: an RPC message to carry in
// a client Data frame, and the wait for an RPC message of one type among
// the gateway's Data frames that a test peer receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "testing/gateway/gateway_rpc.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/testing/gateway/gateway_test_frames.h"
#include "tests/testing/gateway/udp_test_peer.h"

namespace krv::gwtest {

// {type, flags 0, sequence, payload length} little-endian, then the payload.
inline Bytes rpcMessage(uint16_t type, uint16_t sequence, const Bytes& payload) {
  Bytes o = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0, 0, static_cast<uint8_t>(sequence),
             static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(payload.size()),
             static_cast<uint8_t>(payload.size() >> 8)};
  o.insert(o.end(), payload.begin(), payload.end());
  return o;
}

// The payload of the first RPC message of `type` in the gateway's Data
// frames the peer receives within the test wait bound; other frames and
// messages are passed over.
inline std::optional<Bytes> awaitRpcMessage(UdpTestPeer& peer, uint16_t type) {
  const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while (std::chrono::steady_clock::now() < giveUp) {
    auto frame = peer.receive();
    if (!frame || frame->size() <= 24 || (*frame)[2] != 'L') continue;
    std::vector<krv::gateway::GatewayRpcMessage> messages;
    if (failed(krv::gateway::gatewayRpcSplit(frame->data() + 24, frame->size() - 24, &messages))) continue;
    for (auto& m : messages) {
      if (m.type == type) return m.payload;
    }
  }
  return std::nullopt;
}

}  // namespace krv::gwtest
