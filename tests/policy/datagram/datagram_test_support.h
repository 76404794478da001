// Shared set-up of the datagram policy and relay tests: an engine with the
// session core, the tunnel, forward error correction and the policy engine's
// doubles, a current device with a connection, and small endpoint and
// message helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "transport/fec/rpc_fec.h"
#include "policy/datagram/datagram_policy.h"
#include "services/session/client_device.h"
#include "tests/transport/fec/rpc_fec_test_support.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_protocol.h"

namespace datagram_test {

using namespace krv::policy;
using Bytes = std::vector<uint8_t>;
using krv::testing::rpcfec::FecTunnel;
constexpr uint32_t kConnection = 0x4411;

inline SilSockAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  SilSockAddress s{};
  s.m_address.ipv4.addr_family = kSilFamilyIpv4;
  const uint8_t addr[4] = {a, b, c, d};
  std::memcpy(s.m_address.ipv4.addr_b, addr, 4);
  s.m_address.ipv4.port = static_cast<uint16_t>(port >> 8 | (port & 0xFF) << 8);
  return s;
}

inline SilSockAddress v6(uint8_t last, uint16_t port) {
  SilSockAddress s{};
  s.m_address.ipv6.addr_family = kSilFamilyIpv6;
  s.m_address.ipv6.addr[0] = 0xFD;
  s.m_address.ipv6.addr[15] = last;
  s.m_address.ipv6.port = static_cast<uint16_t>(port >> 8 | (port & 0xFF) << 8);
  return s;
}

inline uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

inline PolicyServiceParams params(uint32_t rtqor = 0, uint32_t n = 0, uint32_t k = 0) {
  PolicyServiceParams p{};
  p.isDefault = 0;
  p.udpForceFlush = 1;
  p.expiryTime = 3000;
  p.qosPriority = 255;
  p.fecEnableRtqor = rtqor;
  p.fecMaxN = n;
  p.fecMaxK = k;
  return p;
}

class DatagramEngineTest : public krv::testing::EngineTest {
 protected:
  explicit DatagramEngineTest(krv::testing::FakeSessionCore::Rpc mode = krv::testing::FakeSessionCore::Rpc::Inline)
      : mode_(mode) {}
  void SetUp() override {
    EngineTest::SetUp();
    core_ = std::make_unique<krv::testing::FakeSessionCore>(mode_);
    device_.connectionHandle = kConnection;
    core_->currentDevice = &device_;
    tunnel_ = std::make_unique<krv::testing::FakeTunnelProtocol>();
    wire_ = std::make_unique<FecTunnel>(*tunnel_);
    engine_ = std::make_unique<krv::testing::FakePolicyEngine>();
    addService("fec", [] { return succeeded(rpcFecInit()); }, [] { rpcFecShutdown(); });
    addService("datagram policy", [] { return succeeded(datagramPolicyStart()); }, [] { datagramPolicyStop(); });
  }
  void TearDown() override {
    EngineTest::TearDown();
    engine_.reset();
    wire_.reset();
    tunnel_.reset();
    core_.reset();
  }

  // Installs a UDP (or TCP) policy at once; its id.
  uint32_t install(const SilSockAddress& local, const SilSockAddress& remote, uint8_t protocol = 17,
                   PolicyServiceParams p = params(), uint32_t allow = 1, uint32_t defer = 0) {
    uint32_t id = 0;
    EXPECT_EQ(rpcqzAddDatagramPolicyNow(7, &local, &remote, protocol, allow, defer, &p, 0, &id), kStatusSuccess);
    return id;
  }
  uint32_t stateOf(uint32_t id) {
    DatagramPolicy p{};
    return datagramPolicyCopy(id, &p) ? p.state : 0xFF;
  }
  DatagramPolicy copyOf(uint32_t id) {
    DatagramPolicy p{};
    EXPECT_TRUE(datagramPolicyCopy(id, &p));
    return p;
  }
  void answer71(uint32_t id, int16_t status, int16_t realtime) {
    uint8_t m[8];
    std::memcpy(m, &id, 4);
    std::memcpy(m + 4, &status, 2);
    std::memcpy(m + 6, &realtime, 2);
    EXPECT_EQ(rpcqzHandlePolicyReplyPayload(m, sizeof m), kStatusSuccess);
  }
  void answer73(uint32_t id) {
    uint8_t m[6] = {};
    std::memcpy(m, &id, 4);
    EXPECT_EQ(rpcqzHandleCancelReplyPayload(m, sizeof m), kStatusSuccess);
  }
  std::vector<krv::testing::FakeSessionCore::SentMessage> sent(uint16_t type) { return core_->sentMessages(type); }

  krv::testing::FakeSessionCore::Rpc mode_;
  ClientDevice device_{};
  std::unique_ptr<krv::testing::FakeSessionCore> core_;
  std::unique_ptr<krv::testing::FakeTunnelProtocol> tunnel_;
  std::unique_ptr<FecTunnel> wire_;
  std::unique_ptr<krv::testing::FakePolicyEngine> engine_;
};

}  // namespace datagram_test
