// Fixture of the proxy bridge tests: a virtual clock, the shared doubles of
// the policy engine, the diagnostics manager and the session core (virtual
// address 100.64.0.2/24), a fresh flow table, and a bridge built with the
// real classifier and a writeToDevice that captures every packet.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/bridge/proxy_classifier.h"
#include "proxy/flow/flow_table.h"
#include "proxy/flow/fragment_key_map.h"
#include "proxy/flow/ip_fragment_table.h"
#include "core/worker_pools.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"

namespace bridgetest {

using namespace vpn::proxy;
using krv::testing::Bytes;

// A packet and its parsed view (the view points into the bytes).
struct Parsed {
  explicit Parsed(Bytes b, int ifType = kIfTypeIp) : bytes(std::move(b)) {
    status = packetParse(info, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, ifType);
  }
  Parsed(const Parsed&) = delete;
  Bytes bytes;
  PacketInfo info;
  Status status;
};

// What the bridge's writeToDevice received (process-wide for the test).
std::vector<Bytes> devicePackets();
void clearDevicePackets();
Status captureWrite(const PacketInfo& packet);

class BridgeTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<ProxyBridgeImpl> makeBridge();
  // The flow of a packet from the device (added when missing).
  std::shared_ptr<FlowEntry> flowOf(const Parsed& p, uint32_t fromDevice = 1);
  // The packet bridge's writes (the classifier's resets go there).
  std::vector<Bytes> bridgeWrites() {
    std::lock_guard<std::mutex> g(mu);
    return sessionWrites;
  }

  krv::testing::EventCapture capture;
  krv::testing::FakePolicyEngine policy;
  krv::testing::FakeDiagsNotifications diags;
  krv::testing::FakeSessionCore session;
  std::mutex mu;
  std::vector<Bytes> sessionWrites;
};

// The test's TCP flow key: the device 100.64.0.2:40000, the remote 198.18.0.1:80.
inline FlowKey flowKey() {
  FlowKey k{};
  k.local.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, "100.64.0.2", k.local.m_address.ipv4.addr_b);
  k.local.m_address.ipv4.port = htons(40000);
  k.remote.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, "198.18.0.1", k.remote.m_address.ipv4.addr_b);
  k.remote.m_address.ipv4.port = htons(80);
  k.protocol = 6;
  return k;
}

inline Bytes udp4(const char* src, const char* dst, uint16_t sport, uint16_t dport, Bytes payload = {},
                  uint8_t ttl = 64) {
  Bytes p = krv::testing::ipv4Packet(17, krv::testing::ip4(src), krv::testing::ip4(dst),
                                     krv::testing::udpDatagram(sport, dport, payload));
  p[8] = ttl;
  krv::testing::put16(p, 10, 0);
  krv::testing::put16(p, 10, krv::testing::finish(krv::testing::sumBytes(p.data(), 20)));
  return p;
}

inline Bytes tcp4(const char* src, const char* dst, uint16_t sport, uint16_t dport, uint8_t flags, Bytes payload = {}) {
  return krv::testing::ipv4Packet(6, krv::testing::ip4(src), krv::testing::ip4(dst),
                                  krv::testing::tcpSegment(sport, dport, flags, payload));
}

}  // namespace bridgetest
