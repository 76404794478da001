// Fixture of the local proxy tests: the shared doubles of the proxy bridge,
// the VPN socket (the user-space TCP endpoint's side of a flow) and the local
// socket (the connection to the destination), the latter handed out by a
// socket factory the proxy is built with. The fakes complete nothing by
// themselves unless told: tests drive every completion, so each step of the
// relay is observed in order.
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
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_local_tcp_socket.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_proxy_bridge.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_vpn_tcp_socket.h"
#include "tests/fixtures/packet_builder.h"

namespace localtest {

using namespace vpn::proxy;
using krv::testing::Bytes;
using krv::testing::FakeLocalSocket;
using krv::testing::FakeProxyBridge;
using krv::testing::FakeVpnSocket;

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
