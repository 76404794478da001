// The flow and process dumps: golden texts of the flow blocks (passthrough,
// a datagram flow without and with its policy, a TCP flow of the RPC proxy),
// the enumeration's retry over 150 flows, and the process lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "policy/dumps/proxy_dumps.h"
#include "services/policy/policy_services.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/flow/flow_snapshot.h"
#include "proxy/flow/flow_table.h"
#include "tests/fixtures/engine_test.h"

namespace proxy_dumps_test {

using vpn::proxy::FlowSnapshot;

bool append(const char* text, void* context) {
  static_cast<std::string*>(context)->append(text);
  return true;
}

SilSockAddress v4(uint8_t d, uint16_t port) {
  SilSockAddress s{};
  s.m_address.ipv4.addr_family = kSilFamilyIpv4;
  const uint8_t a[4] = {10, 0, 0, d};
  std::memcpy(s.m_address.ipv4.addr_b, a, 4);
  s.m_address.ipv4.port = static_cast<uint16_t>(port >> 8 | (port & 0xFF) << 8);
  return s;
}

FlowSnapshot flow(uint32_t id, uint32_t proxyType, uint8_t protocol) {
  FlowSnapshot f{};
  f.s_flowId = id;
  f.s_spewId = 2;
  f.s_pid = 77;
  f.s_osContext = 5;
  f.s_startTick = 100;
  f.s_lastUsedTick = 200;
  f.protocol = protocol;
  std::strcpy(f.s_protocol, protocol == 6 ? "TCP" : "UDP");
  f.s_localAddress = v4(2, 5000);
  f.s_remoteAddress = v4(9, 53);
  std::strcpy(f.s_remoteHostName, "ns.corp");
  f.s_bytesSent = 10;
  f.s_bytesReceived = 20;
  f.s_policyResult = POLICY_RESULT_ALLOW;
  f.s_proxyType = proxyType;
  return f;
}

std::string dump(const FlowSnapshot& f) {
  std::string out;
  dumpFlowRecord(f, append, &out);
  return out;
}

const char* const kCommon =
    "flow->s_flowId: 4\r\n"
    "flow->s_spewId: 2\r\n"
    "flow->s_pid: 77\r\n"
    "flow->s_isPassive: FALSE\r\n"
    "flow->s_isTls: FALSE\r\n"
    "flow->s_osContext: 5\r\n"
    "flow->s_startTick: 100\r\n"
    "flow->s_lastUsedTick: 200\r\n"
    "flow->s_protocol: UDP\r\n"
    "flow->s_localAddress: 10.0.0.2:5000\r\n"
    "flow->s_remoteAddress: 10.0.0.9:53\r\n"
    "flow->s_remoteHostName: ns.corp\r\n"
    "flow->s_bytesSent: 10\r\n"
    "flow->s_bytesReceived: 20\r\n"
    "flow->s_policyResult: POLICY_RESULT_ALLOW\r\n";

TEST(ProxyDumps, PassthroughFlowPrintsOnlyTheCommonLines) {
  EXPECT_EQ(dump(flow(4, vpn::proxy::PassThroughProxy, 17)),
            std::string(kCommon) + "flow->s_proxyType: PassThroughProxy\r\n\r\n");
  FlowSnapshot odd = flow(4, 9, 17);
  odd.s_policyResult = 42;
  const std::string text = dump(odd);
  EXPECT_NE(text.find("flow->s_policyResult: POLICY_RESULT_UNKNOWN\r\n"), std::string::npos);
  EXPECT_NE(text.find("flow->s_proxyType: UnknownProxy\r\n"), std::string::npos);
}

TEST(ProxyDumps, DatagramFlowWithoutPolicyStopsAfterTheId) {
  FlowSnapshot f = flow(4, vpn::proxy::RpcProxy, 17);
  f.datagramPartFilled = 1;
  f.s_datagram.s_isValid = 1;
  EXPECT_EQ(dump(f), std::string(kCommon) +
                         "flow->s_proxyType: RpcProxy\r\n"
                         "flow->s_datagram.s_isValid: TRUE\r\n"
                         "flow->s_datagram.s_rpc.s_datagramPolicyId: 0\r\n\r\n");
}

TEST(ProxyDumps, DatagramFlowWithItsPolicy) {
  FlowSnapshot f = flow(4, vpn::proxy::RpcProxy, 17);
  f.datagramPartFilled = 1;
  auto& r = f.s_datagram.s_rpc;
  f.s_datagram.s_isValid = 1;
  r.s_datagramPolicyId = 12;
  r.s_policyType = 3;
  r.s_isAcked = 1;
  r.s_localAddr = v4(2, 5000);
  r.s_remoteAddr = v4(9, 53);
  r.s_firstRemoteDnsAddr = v4(9, 53);
  std::strcpy(r.s_firstRemoteDnsName, "%s%n.corp");  // outside text is an argument, never a format
  r.s_serviceParameters.isDefault = 1;
  r.s_serviceParameters.expiryTime = 3000;
  r.s_serviceParameters.qosPriority = 255;
  r.s_serviceParameters.UdpForceFlush = 1;
  EXPECT_EQ(dump(f), std::string(kCommon) +
                         "flow->s_proxyType: RpcProxy\r\n"
                         "flow->s_datagram.s_isValid: TRUE\r\n"
                         "flow->s_datagram.s_rpc.s_datagramPolicyId: 12\r\n"
                         "flow->s_datagram.s_rpc.s_policyType: RPC_QZ_DATAGRAM_POLICY_TYPE_BLOCK_ALL\r\n"
                         "flow->s_datagram.s_rpc.s_isAcked: TRUE\r\n"
                         "flow->s_datagram.s_rpc.s_localAddr: 10.0.0.2:5000\r\n"
                         "flow->s_datagram.s_rpc.s_remoteAddr: 10.0.0.9:53\r\n"
                         "flow->s_datagram.s_rpc.s_isMicrosoftDns: FALSE\r\n"
                         "flow->s_datagram.s_rpc.s_firstRemoteDnsAddr: 10.0.0.9:53\r\n"
                         "flow->s_datagram.s_rpc.s_firstRemoteDnsName: %s%n.corp\r\n"
                         "flow->s_datagram.s_rpc.s_serviceParameters.addressObject: 0\r\n"
                         "flow->s_datagram.s_rpc.s_serviceParameters.dscpEcn: 0\r\n"
                         "flow->s_datagram.s_rpc.s_serviceParameters.expiryTime: 3000\r\n"
                         "flow->s_datagram.s_rpc.s_serviceParameters.fecDynamicEncodingRate: 0\r\n"
                         "flow->s_datagram.s_rpc.s_serviceParameters.fecEnableRTQOR: 0\r\n"
                         "flow->s_datagram.s_rpc.s_serviceParameters.fecEncoderBandwidthOptimization: 0\r\n"
                         "flow->s_datagram.s_rpc.s_serviceParameters.fecMaxK: 0\r\n"
                         "flow->s_datagram.s_rpc.s_serviceParameters.fecMaxN: 0\r\n"
                         "flow->s_datagram.s_rpc.s_serviceParameters.fecParityCoalesceTimeOut: 0\r\n"
                         "flow->s_datagram.s_rpc.s_serviceParameters.fecReceiveTimeOut: 0\r\n"
                         "flow->s_datagram.s_rpc.s_serviceParameters.fecToken: 0\r\n"
                         "flow->s_datagram.s_rpc.s_serviceParameters.isDefault: TRUE\r\n"
                         "flow->s_datagram.s_rpc.s_serviceParameters.qosPriority: 255\r\n"
                         "flow->s_datagram.s_rpc.s_serviceParameters.TcpForceFlush: 0\r\n"
                         "flow->s_datagram.s_rpc.s_serviceParameters.UdpForceFlush: 1\r\n\r\n");
}

TEST(ProxyDumps, TcpFlowOfTheLocalProxy) {
  FlowSnapshot f = flow(4, vpn::proxy::LocalProxy, 6);
  f.s_tcp.s_isValid = 1;
  std::strcpy(f.s_tcp.s_tcpState, "ESTABLISHED");
  f.s_tcp.s_mss = 1360;
  f.s_tcp.s_snd_data_bytes = 1ull << 33;
  f.s_tcp.s_local.s_localAddress = v4(3, 40000);
  std::strcpy(f.s_tcp.s_local.s_sendState, "open");
  const std::string text = dump(f);
  EXPECT_NE(text.find("flow->s_tcp.s_isValid: TRUE\r\nflow->s_tcp.s_tcpState: ESTABLISHED\r\n"), std::string::npos);
  EXPECT_NE(text.find("flow->s_tcp.s_mss: 1360\r\n"), std::string::npos);
  EXPECT_NE(text.find("flow->s_tcp.s_snd_data_bytes: 8589934592\r\n"), std::string::npos);
  EXPECT_NE(text.find("flow->s_tcp.s_local.s_localAddress: 10.0.0.3:40000\r\n"
                      "flow->s_tcp.s_local.s_sendState: open\r\n"
                      "flow->s_tcp.s_local.s_recvState: \r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(text.find("s_datagram"), std::string::npos);
}

// A flow table's enumeration over 150 flows in buckets of 30: TCP first
// (30 flows), then the others (120); a bucket that does not fit stops the call
// with 0x80000013.
class FakeEnumeration {
 public:
  Status operator()(void* buffer, uint64_t size, uint64_t* used, vpn::proxy::FlowCursor* cursor) {
    ++calls;
    *used = 0;
    if (buffer == nullptr) {
      *used = 100 * sizeof(FlowSnapshot);
      return kStatusMoreData;
    }
    const uint32_t buckets[2] = {1, 4};  // of 30 flows each
    while (cursor->table < 2) {
      if (cursor->bucket >= buckets[cursor->table]) {
        cursor->bucket = 0;
        ++cursor->table;
        if (cursor->table == 1) return kStatusSuccess;
        continue;
      }
      if (*used + 30 * sizeof(FlowSnapshot) > size) return kStatusTooLong;
      for (uint32_t i = 0; i < 30; ++i) {
        const uint32_t id = 1 + cursor->table * 30 + cursor->bucket * 30 + i;
        FlowSnapshot f = flow(id, vpn::proxy::PassThroughProxy, cursor->table == 0 ? 6 : 17);
        std::memcpy(static_cast<uint8_t*>(buffer) + *used, &f, sizeof f);
        *used += sizeof f;
      }
      ++cursor->bucket;
    }
    return kStatusEndOfData;
  }
  int calls = 0;
};

class ProxyDumpsEngineTest : public krv::testing::EngineTest {};

TEST_F(ProxyDumpsEngineTest, EveryFlowOfALargeTableIsPrintedOnce) {
  FakeEnumeration table;
  std::string out;
  dumpFlowsFrom(std::ref(table), append, &out);
  for (uint32_t id = 1; id <= 150; ++id) {
    const std::string line = "flow->s_flowId: " + std::to_string(id) + "\r\n";
    const size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << id;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << id;
  }
  EXPECT_EQ(out.find("flow->s_flowId: 151\r\n"), std::string::npos);
  EXPECT_EQ(table.calls, 4);  // sizing, TCP, a full buffer (0x80000013), the rest
}

TEST_F(ProxyDumpsEngineTest, AnEmptyTablePrintsNothing) {
  std::string out;
  dumpFlowsFrom([](void* b, uint64_t, uint64_t* used, vpn::proxy::FlowCursor*) {
    *used = b ? 0 : 10 * sizeof(FlowSnapshot);
    return b ? kStatusEndOfData : kStatusMoreData;
  }, append, &out);
  EXPECT_EQ(out, "");
}

std::vector<uint8_t> imageRecord(uint32_t processCount, const std::u16string& id, const std::u16string& name) {
  std::vector<uint8_t> r(2512, 0);
  const uint32_t head[4] = {6, 2512, processCount, 1};
  std::memcpy(r.data(), head, sizeof head);
  AppProcessImage image{};
  std::memcpy(image.identifier, id.data(), id.size() * 2);
  std::memcpy(image.name, name.data(), name.size() * 2);
  std::memcpy(image.path, u"/usr/bin/x", 20);
  std::memcpy(image.version, u"1.2", 6);
  std::memcpy(r.data() + 16, &image, sizeof image);
  return r;
}

TEST_F(ProxyDumpsEngineTest, ProcessLinesWithAndWithoutTheirCountAfterARetry) {
  std::vector<uint8_t> inventory;
  for (int i = 0; i < 14; ++i) {
    const auto r = imageRecord(i == 0 ? 0 : 2, u"com.example.app" + std::u16string(1, static_cast<char16_t>(u'a' + i)),
                               u"App");
    inventory.insert(inventory.end(), r.begin(), r.end());
    std::vector<uint8_t> process(28, 0);
    const uint32_t head[3] = {5, 28, 42};
    std::memcpy(process.data(), head, sizeof head);
    inventory.insert(inventory.end(), process.begin(), process.end());
  }
  ASSERT_GT(inventory.size(), 32768u);
  int calls = 0;
  std::string out;
  dumpProcessesFrom([&](uint8_t* b, int64_t size) {
    ++calls;
    if (static_cast<int64_t>(inventory.size()) <= size) std::memcpy(b, inventory.data(), inventory.size());
    return static_cast<int64_t>(inventory.size());
  }, append, &out);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(out.find(" com.example.appa, \"App\", /usr/bin/x, version 1.2\r\n"), 0u);
  EXPECT_NE(out.find(" com.example.appb, \"App\", /usr/bin/x, version 1.2, processCount 2\r\n"), std::string::npos);
  size_t lines = 0;
  for (size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 14u);
}

}  // namespace proxy_dumps_test
