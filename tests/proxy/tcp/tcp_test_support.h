// Fixture of the TCP endpoint tests: a virtual clock with the timer service,
// the worker pools with "toss-device", the shared doubles of the policy
// engine (every flow allowed), the diagnostics manager and the session core,
// a fresh flow table, and one TCP proxy of type RpcProxy whose events capture
// every segment written to the device and hand each accepted flow to a
// recording test owner.
//
// The device end is scripted: deviceSend() builds an IPv4 (or IPv6) segment
// from the application 100.64.0.2:40000 to 198.18.0.1:80 with the packet
// builder (which shares no code with the endpoint), hands it to the proxy
// and waits until the flow's queue is quiet. written() parses what the
// endpoint wrote, checking every checksum on the way.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/flow/flow_table.h"
#include "proxy/flow/fragment_key_map.h"
#include "proxy/flow/ip_fragment_table.h"
#include "proxy/tcp/tcp_flow.h"
#include "proxy/tcp/tcp_proxy.h"
#include "proxy/tcp/tcp_trace_events.h"
#include "core/timer.h"
#include "core/worker_pools.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/tcp_test_owner.h"
#include "tests/fixtures/timer_service_test.h"

namespace tcptest {

using namespace vpn::proxy;
using krv::testing::Bytes;
using krv::testing::TcpTestOwner;

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20;

// One segment the endpoint wrote, as parsed by the test.
struct Seg {
  uint8_t flags = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint16_t window = 0;
  uint16_t sport = 0;
  uint16_t dport = 0;
  uint8_t ttl = 0;
  Bytes options;
  Bytes payload;
  Bytes raw;
};

// A segment from the device end.
struct Out {
  uint8_t flags = ACK;
  uint32_t seq = 0;
  uint32_t ack = 0;
  Bytes payload;
  uint16_t window = 65535;
  Bytes options;
  uint16_t urgent = 0;
};

// Writes what the endpoint sends and offers accepted flows to the owner.
class CapturingEvents final : public TcpProxyVpnEvents {
 public:
  Status writePacket(const PacketInfo& packet) override {
    std::lock_guard<std::mutex> g(mu);
    const uint8_t* start = packet.m_pktBuf.data + packet.m_startOffset;
    packets.emplace_back(start, start + packet.m_network.m_totalSize);
    return kStatusSuccess;
  }
  Status socketAcceptEvent(const std::shared_ptr<TcpSocket>& socket, const SilSockAddress&, const SilSockAddress&,
                           const VPN_FLOW_PARAMS& params, TcpSocketEvents** owner) override {
    std::lock_guard<std::mutex> g(mu);
    ++accepts;
    accepted = socket;
    acceptParams = params;
    if (acceptStatus != kStatusSuccess) return acceptStatus;
    if (acceptOwner) {
      acceptOwner->setSocket(socket);
      acceptOwner->setParams(params);
      *owner = acceptOwner;
    }
    return kStatusSuccess;
  }

  std::mutex mu;
  std::vector<Bytes> packets;
  int accepts = 0;
  std::shared_ptr<TcpSocket> accepted;
  VPN_FLOW_PARAMS acceptParams{};
  Status acceptStatus = kStatusSuccess;
  TcpTestOwner* acceptOwner = nullptr;
};

class TcpEndpointTest : public krv::testing::TimerServiceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The flow table entry of the test connection (added on first use).
  std::shared_ptr<FlowEntry> entry();
  FlowKey key() const;
  // Builds and hands one segment to the proxy; its processPacket status.
  Status deviceSend(const Out& out);
  // The same for raw packet bytes.
  Status deviceSendRaw(Bytes packet);
  // Waits until the test flow's queue is quiet (work drained by any thread).
  void settle();
  std::vector<Seg> written();
  // The segments written since the last take.
  std::vector<Seg> take();
  std::shared_ptr<TcpFlow> flow();
  // SYN from the device (ISN `irs`, MSS 1400, window scale `shift` when >= 0).
  Status sendSyn(uint32_t irs = 1000, int shift = -1, const Bytes& payload = {});
  // The owner's accept with the given parameters.
  void acceptWith(Status status = kStatusSuccess, VPN_FLOW_PARAMS params = {1460, 0, 0});
  // SYN, accept, ACK: an established passive flow; the SYN-ACK is taken.
  void establish(uint32_t irs = 1000);
  // Closes the test flow through its owner and waits for the release.
  void closeFlow();
  // An active flow of the test key made through the proxy for the owner,
  // which holds its socket.
  void connectActive(std::shared_ptr<TcpSocket>& socket);
  // The same, with the owner's connect (MSS 1460) made and settled: the SYN
  // is written.
  void startActiveOpen(std::shared_ptr<TcpSocket>& socket);
  void advance(uint64_t ms) {
    advanceMs(ms);
    settle();
  }

  krv::testing::EventCapture capture;
  krv::testing::FakePolicyEngine policy;
  krv::testing::FakeDiagsNotifications diags;
  krv::testing::FakeSessionCore session;
  std::shared_ptr<CapturingEvents> events;
  std::shared_ptr<TcpProxy> proxy;
  std::unique_ptr<TcpTestOwner> ownerStore_;
  TcpTestOwner* owner = nullptr;  // fresh for each SetUp
  bool ipv6 = false;
  uint32_t iss = 0;   // the endpoint's ISS once the SYN-ACK was seen
  uint32_t irs = 0;   // the device's ISN
  size_t taken_ = 0;
};

Seg parseSegment(const Bytes& packet);

}  // namespace tcptest
