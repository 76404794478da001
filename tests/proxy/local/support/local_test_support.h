// Fixture and doubles of the local proxy tests: a fake proxy bridge that
// records what the proxy writes, a fake VPN socket (the user-space TCP
// endpoint's side of a flow) and a fake local socket (the connection to the
// destination), handed out by a socket factory the proxy is built with.
// Each fake completes nothing by itself unless told: tests drive every
// completion, so each step of the relay is observed in order.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/flow/flow_table.h"
#include "proxy/flow/fragment_key_map.h"
#include "proxy/flow/ip_fragment_table.h"
#include "proxy/local/local_proxy.h"
#include "proxy/local/tcp_flow_context.h"
#include "proxy/tcp/tcp_buffers.h"
#include "tests/support/engine_test.h"
#include "tests/support/event_capture.h"
#include "tests/support/fake_diags_notifications.h"
#include "tests/support/fake_policy_engine.h"
#include "tests/support/fake_session_core.h"
#include "tests/support/packet_builder.h"

namespace localtest {

using namespace vpn::proxy;
using krv::testing::Bytes;

inline SilSockAddress endpoint(const char* address, uint16_t port) {
  SilSockAddress a{};
  if (inet_pton(AF_INET, address, a.m_address.ipv4.addr_b) == 1) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  } else {
    inet_pton(AF_INET6, address, a.m_address.ipv6.addr);
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
  }
  a.m_address.ipv4.port = htons(port);
  return a;
}

// A packet and its parsed view (the view points into the bytes).
struct Parsed {
  explicit Parsed(Bytes b) : bytes(std::move(b)) {
    packetParse(info, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, kIfTypeIp);
  }
  Parsed(const Parsed&) = delete;
  Bytes bytes;
  PacketInfo info;
};

// The proxy bridge as the local proxy sees it: registrations and writes.
class FakeProxyBridge final : public ProxyBridge {
 public:
  void processPacket(const PacketInfo&) override {}
  Status registerProxy(int32_t type, const ProxyCallbacks* callbacks) override {
    registeredType = type;
    if (callbacks) registered = *callbacks;
    return registerStatus;
  }
  void unregisterProxy(int32_t type) override { unregisteredType = type; }
  void writePacket(int32_t type, const PacketInfo& packet, uint32_t classifyFirst) override {
    std::lock_guard<std::mutex> g(mu);
    const uint8_t* start = packet.m_pktBuf.data + packet.m_startOffset;
    writes.push_back(Write{type, classifyFirst, Bytes(start, start + packet.m_network.m_totalSize)});
  }
  Status connect(std::shared_ptr<vpn::proxy::TcpSocket>*, int32_t, const SilSockAddress&, const SilSockAddress&,
                 TcpSocketEvents*) override {
    return kStatusInvalidState;
  }
  struct Write {
    int32_t type;
    uint32_t classifyFirst;
    Bytes bytes;
  };
  std::mutex mu;
  std::vector<Write> writes;
  Status registerStatus = kStatusSuccess;
  int32_t registeredType = -1;
  int32_t unregisteredType = -1;
  ProxyCallbacks registered{};
};

// The user-space TCP endpoint's socket of one flow.
class FakeVpnSocket final : public vpn::proxy::TcpSocket {
 public:
  explicit FakeVpnSocket(uint32_t id) : flowId(id) {}
  ~FakeVpnSocket() override {
    for (TcpSendBuffer* b : sent) delete b;
  }
  Status acceptComplete(const std::shared_ptr<TcpSocket>&, const AcceptCompleteData& data) override {
    accepts.push_back(data);
    return acceptStatus;
  }
  Status connect(const std::shared_ptr<TcpSocket>&, const VPN_FLOW_PARAMS&) override { return kStatusInvalidState; }
  Status send(const std::shared_ptr<TcpSocket>&, TcpSendBuffer* buffer, bool throughWorker) override {
    EXPECT_TRUE(throughWorker);
    std::lock_guard<std::mutex> g(mu);
    if (failed(sendStatus)) return sendStatus;
    sent.push_back(buffer);
    return kStatusSuccess;
  }
  Status disconnect(const std::shared_ptr<TcpSocket>&, bool abortive) override {
    std::lock_guard<std::mutex> g(mu);
    disconnects.push_back(abortive);
    return kStatusSuccess;
  }
  Status close(const std::shared_ptr<TcpSocket>&) override {
    {
      std::lock_guard<std::mutex> g(mu);
      ++closes;
    }
    if (closeAtOnce && owner) owner->socketCloseCompleteEvent();
    return kStatusSuccess;
  }
  Status enableReceiveEvents(const std::shared_ptr<TcpSocket>&) override {
    std::lock_guard<std::mutex> g(mu);
    ++enables;
    return kStatusSuccess;
  }
  uint32_t getFlowId() const override { return flowId; }
  Status allocateSendBuffer(const std::shared_ptr<TcpSocket>&, const void* source, uint32_t length,
                            TcpSendBuffer** out) override {
    {
      std::lock_guard<std::mutex> g(mu);
      if (allocations++ == failAllocationAt) return kStatusNoMemory;
    }
    TcpSendBufferImpl* b = tcpAllocSendBuffer(length, 0);
    if (!b) return kStatusNoMemory;
    if (source) std::memcpy(b->begin(), source, length);
    b->length = length;
    *out = b;
    return kStatusSuccess;
  }
  Status allocateSendBuffer(const std::shared_ptr<TcpSocket>&, uint32_t, TcpSendCopyFunction, void*,
                            TcpSendBuffer**) override {
    return kStatusNoMemory;
  }
  std::vector<uint32_t> sentLengths() const {
    std::vector<uint32_t> out;
    for (TcpSendBuffer* b : sent) out.push_back(b->length);
    return out;
  }

  const uint32_t flowId;
  std::mutex mu;  // the fields below may change on several threads at once
  TcpSocketEvents* owner = nullptr;
  bool closeAtOnce = true;
  Status acceptStatus = kStatusSuccess;
  Status sendStatus = kStatusSuccess;
  uint32_t failAllocationAt = UINT32_MAX;
  uint32_t allocations = 0;
  std::vector<AcceptCompleteData> accepts;
  std::vector<TcpSendBuffer*> sent;
  std::vector<bool> disconnects;
  int closes = 0;
  int enables = 0;
};

// The local socket of one flow: records every request and keeps its
// completion for the test to run.
class FakeLocalSocket final : public local::TcpSocket {
 public:
  void connect(const SilSockAddress& destination, ConnectCompletion completion, ReceiveCallback receive,
               DisconnectCallback disconnect) override {
    connectedTo = destination;
    ++connects;
    connectDone = std::move(completion);
    onReceive = std::move(receive);
    onDisconnect = std::move(disconnect);
  }
  void send(const void*, uint32_t length, SendCompletion completion) override {
    std::lock_guard<std::mutex> g(mu);
    sends.push_back(Pending{length, std::move(completion)});
  }
  void restartReceiveSignalling(StatusCompletion completion) override {
    {
      std::lock_guard<std::mutex> g(mu);
      ++restarts;
    }
    if (completion) completion(restartStatus);
  }
  void disconnect(uint32_t graceful, StatusCompletion completion) override {
    {
      std::lock_guard<std::mutex> g(mu);
      disconnects.push_back(graceful);
      if (!completeDisconnectAtOnce) {
        disconnectDone = std::move(completion);
        return;
      }
    }
    if (completion) completion(kStatusSuccess);
  }
  void shutdown(ShutdownCompletion completion) override {
    {
      std::lock_guard<std::mutex> g(mu);
      ++shutdowns;
      // Dropped with the socket's callbacks, as the real socket does once closed.
      connectDone = nullptr;
      onReceive = nullptr;
      onDisconnect = nullptr;
    }
    if (completion) completion();
  }
  SilSockAddress getLocalAddress() override { return ownAddress; }
  uint32_t getMss() override { return mss; }
  Status setReceiveMss(uint32_t value) override {
    receiveMss = value;
    return receiveMssStatus;
  }
  // Completes the oldest pending send with all its bytes; false when none is pending.
  bool completeSend(Status status = kStatusSuccess) {
    Pending p;
    {
      std::lock_guard<std::mutex> g(mu);
      if (sends.empty()) return false;
      p = std::move(sends.front());
      sends.pop_front();
    }
    p.completion(status, failed(status) ? 0 : p.length);
    return true;
  }

  struct Pending {
    uint32_t length = 0;
    SendCompletion completion;
  };
  std::mutex mu;  // the fields below may change on several threads at once
  bool completeDisconnectAtOnce = false;
  SilSockAddress ownAddress = endpoint("192.0.2.10", 50000);
  uint32_t mss = 1460;
  uint32_t receiveMss = 0;
  Status receiveMssStatus = kStatusSuccess;
  Status restartStatus = kStatusSuccess;
  SilSockAddress connectedTo{};
  int connects = 0;
  ConnectCompletion connectDone;
  ReceiveCallback onReceive;
  DisconnectCallback onDisconnect;
  std::deque<Pending> sends;
  std::vector<uint32_t> disconnects;
  StatusCompletion disconnectDone;
  int restarts = 0;
  int shutdowns = 0;
};

// The sockets the factory hands out, in order; a null entry refuses.
struct SocketSupply {
  std::deque<std::shared_ptr<FakeLocalSocket>> next;
  Status refusal = kStatusNoMemory;
  int made = 0;
};
SocketSupply& socketSupply();
std::shared_ptr<local::TcpSocket> fakeSocketFactory(Status* status, const std::shared_ptr<local::LocalProxy>& proxy,
                                                    uint16_t family, const SILSock::DebugLoggerRef& logger);

// Interface 7 owns 192.0.2.10 (the fake local sockets' address); no other.
Status fakeInterfaceLookup(const SilAddress* address, uint32_t* index);

class LocalProxyTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A running proxy over the fake bridge and the socket supply.
  std::shared_ptr<local::LocalProxyImpl> makeProxy(bool start = true);
  // A LocalProxy flow of the table for the key.
  std::shared_ptr<FlowEntry> addLocalFlow(const FlowKey& key);
  FlowKey key() const;

  krv::testing::EventCapture events;
  krv::testing::FakePolicyEngine policy;
  krv::testing::FakeDiagsNotifications diags;
  krv::testing::FakeSessionCore session;
  FakeProxyBridge bridge;
  krv::testing::VirtualClock* clock = nullptr;
  SilSockAddress app = endpoint("100.64.0.2", 40000);
  SilSockAddress remote = endpoint("198.18.0.1", 80);
};

}  // namespace localtest
