// Carries a binding's messages between the client engine and the test
// gateway's binding peer in frames, in process: the client's messages in
// flight (and those waiting behind them) as TX frames the gateway opens,
// each acknowledged with the id the client keeps it under, and the
// gateway's messages as RX frames. The test drains the engine's queue.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "auth/engine/bnd_ctx.h"
#include "auth/engine/binding_connection.h"
#include "services/auth/auth_services.h"
#include "testing/gateway/auth/gateway_auth.h"
#include "tests/auth/engine/auth_engine_fixture.h"
#include "tests/auth/engine/frame_test_support.h"

namespace gateway_frames {

class GatewayFrames {
 public:
  GatewayFrames(std::function<BndCtx*()> binding, std::function<void()> drain)
      : binding_(std::move(binding)), drain_(std::move(drain)) {}

  krv::gateway::GatewayBindingPeer& peer() { return peer_; }

  // Every message the client has handed over, with the ids it sent them under.
  std::vector<krv::gateway::GwAuthMessage> clientMessages(std::vector<uint32_t>* ids = nullptr) {
    std::vector<krv::gateway::GwAuthMessage> out;
    BndCtx* c = binding_();
    c_SecHvxConnectionClnt* conn = c ? c->connection : nullptr;
    while (conn && conn->messageInFlight()) {
      uint32_t body;
      std::memcpy(&body, conn->inFlight.buffer, 4);
      const uint32_t messageId = conn->inFlight.id;
      auth_engine_fixture::FrameRecord& record = records_.emplace_back();
      // Room for the signature the message asks for (its head's byte 6).
      const uint32_t signatureLength = conn->inFlight.buffer[6];
      krv::gateway::Bytes& header = headers_.emplace_back(2 + signatureLength + body, 0);
      int& frame = txFrames_.emplace_back(0);
      const uint32_t sequence = ++clientSequence_;
      authPostTxFrame(77, c->bindingIdValue, record.record(), conn->inFlight.buffer, header.data(), sequence, &frame,
                      nullptr, 0, nullptr, nullptr, 0, 0, nullptr, 0);
      drain_();
      auto m = peer_.takeClientHeader(header, sequence);
      if (!m) {
        ADD_FAILURE() << "the gateway cannot read the client's message";
        break;
      }
      out.push_back(*m);
      if (ids) ids->push_back(messageId);
      for (const auto& r : peer_.takeDeliveryReports()) {
        authPostMsgDeliveryStatus(messageId, c->bindingIdValue, 0, r.sequence, 0);
        drain_();
      }
      c = binding_();
      conn = c ? c->connection : nullptr;
    }
    return out;
  }
  void gatewaySends(const krv::gateway::GwAuthMessage& m) {
    BndCtx* c = binding_();
    if (!c) return;
    const uint32_t sequence = ++serverSequence_;
    const krv::gateway::Bytes& header = headers_.emplace_back(peer_.makeHeader(m, sequence));
    auth_engine_fixture::FrameRecord& record = records_.emplace_back();
    frame_test_support::Block& empty = rxFrames_.emplace_back(std::vector<uint8_t>{});
    authPostRxFrame(77, c->bindingIdValue, record.record(), &empty.rb, header.data(),
                    static_cast<uint32_t>(header.size()), sequence, nullptr, 0);
    drain_();
  }

 private:
  std::function<BndCtx*()> binding_;
  std::function<void()> drain_;
  krv::gateway::GatewayBindingPeer peer_;
  uint32_t clientSequence_ = 0, serverSequence_ = 0;
  std::deque<auth_engine_fixture::FrameRecord> records_;
  std::deque<krv::gateway::Bytes> headers_;
  std::deque<int> txFrames_;
  std::deque<frame_test_support::Block> rxFrames_;
};

}  // namespace gateway_frames
