// The shared double of the user-space TCP endpoint's socket of one flow
// (vpn::proxy::TcpSocket), for the tests of the endpoint's owners: it records
// accepts, sends, disconnects and closes, and completes nothing by itself
// unless told (closeAtOnce reports the close to the owner at once). Safe for
// calls from several threads. Header only; EXPECT failures go to the test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "proxy/tcp/tcp_buffers.h"
#include "proxy/tcp/tcp_socket.h"

namespace krv::testing {

// The user-space TCP endpoint's socket of one flow.
class FakeVpnSocket final : public vpn::proxy::TcpSocket {
 public:
  explicit FakeVpnSocket(uint32_t id) : flowId(id) {}
  ~FakeVpnSocket() override {
    for (vpn::proxy::TcpSendBuffer* b : sent) delete b;
  }
  Status acceptComplete(const std::shared_ptr<vpn::proxy::TcpSocket>&, const vpn::proxy::AcceptCompleteData& data) override {
    accepts.push_back(data);
    return acceptStatus;
  }
  Status connect(const std::shared_ptr<vpn::proxy::TcpSocket>&, const vpn::proxy::VPN_FLOW_PARAMS&) override { return kStatusInvalidState; }
  Status send(const std::shared_ptr<vpn::proxy::TcpSocket>&, vpn::proxy::TcpSendBuffer* buffer, bool throughWorker) override {
    EXPECT_TRUE(throughWorker);
    std::lock_guard<std::mutex> g(mu);
    if (failed(sendStatus)) {
      delete buffer;  // the buffer is the endpoint's from the call on, as with the real flow
      return sendStatus;
    }
    sent.push_back(buffer);
    return kStatusSuccess;
  }
  Status disconnect(const std::shared_ptr<vpn::proxy::TcpSocket>&, bool abortive) override {
    std::lock_guard<std::mutex> g(mu);
    disconnects.push_back(abortive);
    return kStatusSuccess;
  }
  Status close(const std::shared_ptr<vpn::proxy::TcpSocket>&) override {
    {
      std::lock_guard<std::mutex> g(mu);
      ++closes;
    }
    if (closeAtOnce && owner) owner->socketCloseCompleteEvent();
    return kStatusSuccess;
  }
  Status enableReceiveEvents(const std::shared_ptr<vpn::proxy::TcpSocket>&) override {
    std::lock_guard<std::mutex> g(mu);
    ++enables;
    return kStatusSuccess;
  }
  uint32_t getFlowId() const override { return flowId; }
  Status allocateSendBuffer(const std::shared_ptr<vpn::proxy::TcpSocket>&, const void* source, uint32_t length,
                            vpn::proxy::TcpSendBuffer** out) override {
    {
      std::lock_guard<std::mutex> g(mu);
      if (allocations++ == failAllocationAt) return kStatusNoMemory;
    }
    vpn::proxy::TcpSendBufferImpl* b = vpn::proxy::tcpAllocSendBuffer(length, 0);
    if (!b) return kStatusNoMemory;
    if (source) std::memcpy(b->begin(), source, length);
    b->length = length;
    *out = b;
    return kStatusSuccess;
  }
  Status allocateSendBuffer(const std::shared_ptr<vpn::proxy::TcpSocket>&, uint32_t, vpn::proxy::TcpSendCopyFunction, void*,
                            vpn::proxy::TcpSendBuffer**) override {
    return kStatusNoMemory;
  }
  std::vector<uint32_t> sentLengths() const {
    std::vector<uint32_t> out;
    for (vpn::proxy::TcpSendBuffer* b : sent) out.push_back(b->length);
    return out;
  }

  const uint32_t flowId;
  std::mutex mu;  // the fields below may change on several threads at once
  vpn::proxy::TcpSocketEvents* owner = nullptr;
  bool closeAtOnce = true;
  Status acceptStatus = kStatusSuccess;
  Status sendStatus = kStatusSuccess;
  uint32_t failAllocationAt = UINT32_MAX;
  uint32_t allocations = 0;
  std::vector<vpn::proxy::AcceptCompleteData> accepts;
  std::vector<vpn::proxy::TcpSendBuffer*> sent;
  std::vector<bool> disconnects;
  int closes = 0;
  int enables = 0;
};

}  // namespace krv::testing
