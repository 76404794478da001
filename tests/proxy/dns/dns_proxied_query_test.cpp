#include "proxy/dns/dns_proxied_query.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/packet/dns_parser.h"
#include "session/rpc/rpc_messages.h"
#include "proxy/dns/dns_proxy_events.h"
#include "session/dns_servers/dns_proxy_servers.h"
#include "proxy/dns/pending_query_table.h"
#include "proxy/statistics/proxy_statistics.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_spoof_address_source.h"
#include "net/packet/dns_spoof_map.h"
#include <arpa/inet.h>
#include "tests/fixtures/hex_bytes.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/virtual_clock.h"

namespace dns_proxied_query_test {

using namespace vpn::proxy;
using krv::testing::Bytes;
using krv::testing::get16;
using krv::testing::hexBytes;
using krv::testing::ip4;
using krv::testing::silV4;
using krv::testing::silV6;

Bytes dnsQueryMessage(uint16_t id, const std::string& name, uint16_t type, const Bytes& additional = {},
                      uint16_t arcount = 0) {
  Bytes dns = krv::testing::dnsHeader(id, 0x0100, 1, 0, 0, arcount);
  const Bytes q = krv::testing::dnsQuestion(krv::testing::dnsWireName(name), type);
  dns.insert(dns.end(), q.begin(), q.end());
  dns.insert(dns.end(), additional.begin(), additional.end());
  return dns;
}

Bytes dnsReplyMessage(uint16_t id, const std::string& name, uint16_t type, uint16_t flags, const Bytes& address) {
  Bytes dns = krv::testing::dnsHeader(id, flags, 1, address.empty() ? 0 : 1);
  const Bytes q = krv::testing::dnsQuestion(krv::testing::dnsWireName(name), type);
  dns.insert(dns.end(), q.begin(), q.end());
  if (!address.empty()) {
    const Bytes r = krv::testing::dnsRecord(krv::testing::dnsPointer(12), type, 60, address);
    dns.insert(dns.end(), r.begin(), r.end());
  }
  return dns;
}

Bytes udp4(const char* src, uint16_t sport, const char* dst, uint16_t dport, const Bytes& payload) {
  return krv::testing::ipv4Packet(17, ip4(src), ip4(dst), krv::testing::udpDatagram(sport, dport, payload));
}

// The test's own view of a UDP packet.
struct Udp {
  std::string source, destination;  // "a.b.c.d:port"
  Bytes dns;
  bool checksumsOk = false;
};

std::string endpointText(const uint8_t* a, uint16_t port) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]) +
         ":" + std::to_string(port);
}

Udp readUdp4(const Bytes& b) {
  Udp u;
  const size_t h = (b[0] & 0x0F) * 4;
  u.source = endpointText(&b[12], get16(b, h));
  u.destination = endpointText(&b[16], get16(b, h + 2));
  u.dns.assign(b.begin() + static_cast<long>(h + 8), b.end());
  const size_t n = b.size() - h;
  const bool ipOk = krv::testing::finish(krv::testing::sumBytes(b.data(), h)) == 0;
  const bool udpOk =
      krv::testing::finish(krv::testing::sumBytes(b.data() + h, n, krv::testing::pseudo4(&b[12], &b[16], 17, n))) == 0;
  u.checksumsOk = ipOk && udpOk && b[8] == 112;
  return u;
}

std::vector<Bytes> g_answers;
void captureAnswer(const PacketInfo& answer) {
  g_answers.emplace_back(answer.m_pktBuf.data, answer.m_pktBuf.data + answer.m_pktBuf.totalSize);
}

class ProxiedDnsTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    clock_ = &useVirtualClock();
    g_answers.clear();
    setDnsProxyAnswerSink(&captureAnswer);
    session_.currentDevice = reinterpret_cast<ClientDevice*>(uintptr_t{0x1000});
    session_.addVirtualAddress(silV4("10.0.0.2"), 3);
    session_.setDnsServerLists({silV4("10.9.0.1"), silV4("10.9.0.3")}, {silV4("10.9.0.2")});
    session_.answer = [this](RequestBlock* block) {
      if (block->requestCode != 0x1103) return;
      auto* record = reinterpret_cast<RpcDataRecord*>(block->data);
      const RpcMessageHeader h = rpcReadHeader(record->messages);
      datagrams_.emplace_back(record->messages + 8, record->messages + 8 + h.length);
      types_.push_back(h.type);
    };
    dnsProxyCancelPending();
    dnsProxyResetServers(true);
  }
  void TearDown() override {
    dnsProxyCancelPending();
    dnsProxyForgetServers();
    setDnsProxyAnswerSink(nullptr);
    EngineTest::TearDown();
  }

  uint32_t query(const Bytes& packet) {
    Bytes copy = packet;
    PacketInfo info;
    EXPECT_EQ(packetParse(info, PacketBuffer{copy.data(), 0, static_cast<uint32_t>(copy.size())}, kIfTypeIp),
              kStatusSuccess);
    const uint32_t r = dnsProxyHandleQuery(info, 1, 0, nullptr);
    session_.pump();
    return r;
  }
  Status reply(const Bytes& packet) {
    Bytes copy = packet;
    PacketInfo info;
    EXPECT_EQ(packetParse(info, PacketBuffer{copy.data(), 0, static_cast<uint32_t>(copy.size())}, kIfTypeIp),
              kStatusSuccess);
    const Status s = dnsProxyHandleResponse(info);
    session_.pump();
    return s;
  }
  // The destination of the last datagram sent.
  std::string lastSentTo() { return datagrams_.empty() ? "" : readUdp4(datagrams_.back()).destination; }

  krv::testing::FakeSessionCore session_;
  krv::testing::FakePolicyEngine policy_;
  krv::testing::VirtualClock* clock_ = nullptr;
  std::vector<Bytes> datagrams_;
  std::vector<uint16_t> types_;
};

TEST_F(ProxiedDnsTest, QueryIsReaddressedAndTheAnswerRestored) {
  const Bytes dns = dnsQueryMessage(0x4242, "app.corp", 1);
  EXPECT_EQ(query(udp4("192.168.1.5", 40000, "8.8.8.8", 53, dns)), 1u);
  ASSERT_EQ(datagrams_.size(), 1u);
  EXPECT_EQ(types_[0], 61);
  const Udp sent = readUdp4(datagrams_[0]);
  EXPECT_EQ(sent.source, "10.0.0.2:40000");
  EXPECT_EQ(sent.destination, "10.9.0.1:53");
  EXPECT_EQ(sent.dns, dns);
  EXPECT_TRUE(sent.checksumsOk);

  const Bytes answer = dnsReplyMessage(0x4242, "app.corp", 1, 0x8180, {10, 20, 30, 40});
  EXPECT_EQ(reply(udp4("10.9.0.1", 53, "10.0.0.2", 40000, answer)), kStatusSuccess);
  ASSERT_EQ(g_answers.size(), 1u);
  const Udp delivered = readUdp4(g_answers[0]);
  EXPECT_EQ(delivered.source, "8.8.8.8:53");
  EXPECT_EQ(delivered.destination, "192.168.1.5:40000");
  EXPECT_EQ(delivered.dns, answer);
  EXPECT_TRUE(delivered.checksumsOk);
  EXPECT_EQ(pendingQueryTableTotal(), 0u);
  // A second copy of the reply finds nothing: the caller delivers it.
  EXPECT_EQ(reply(udp4("10.9.0.1", 53, "10.0.0.2", 40000, answer)), kStatusNotFound);
  EXPECT_EQ(g_answers.size(), 1u);
}

TEST_F(ProxiedDnsTest, QueriesThatAreNotTaken) {
  // A reply sent by the device, and an unparsable packet, go on unchanged.
  EXPECT_EQ(query(udp4("10.0.0.2", 40000, "10.9.0.1", 53, dnsReplyMessage(1, "x.corp", 1, 0x8180, {}))), 0u);
  session_.dnsConnectorMode = true;
  EXPECT_EQ(query(udp4("10.0.0.2", 40000, "10.9.0.1", 53, hexBytes("0001"))), 1u);
  EXPECT_TRUE(datagrams_.empty());
  EXPECT_EQ(pendingQueryTableTotal(), 0u);
  // Replies that are not usable.
  EXPECT_EQ(reply(udp4("10.9.0.1", 53, "10.0.0.2", 40000, dnsQueryMessage(1, "x.corp", 1))), kStatusWouldBlock);
}

TEST_F(ProxiedDnsTest, TruncatedReplyIsRetriedWithEdnsAndKeptForAFailedRetry) {
  const Bytes dns = dnsQueryMessage(0x0101, "big.corp", 16);
  query(udp4("10.0.0.2", 41000, "10.9.0.1", 53, dns));
  ASSERT_EQ(datagrams_.size(), 1u);
  const Bytes truncated = dnsReplyMessage(0x0101, "big.corp", 16, 0x8380, {});
  reply(udp4("10.9.0.1", 53, "10.0.0.2", 41000, truncated));
  EXPECT_TRUE(g_answers.empty());
  ASSERT_EQ(datagrams_.size(), 2u);
  const Udp retry = readUdp4(datagrams_[1]);
  EXPECT_TRUE(retry.checksumsOk);
  ASSERT_EQ(retry.dns.size(), dns.size() + 11);
  EXPECT_EQ(get16(retry.dns, 10), 1);  // ARCOUNT + 1
  EXPECT_EQ(Bytes(retry.dns.end() - 11, retry.dns.end()), hexBytes("00 0029 04d0 00 00 0000 0000"));
  // The retry fails with an RCODE: the saved truncated reply is delivered.
  reply(udp4("10.9.0.1", 53, "10.0.0.2", 41000, dnsReplyMessage(0x0101, "big.corp", 16, 0x8182, {})));
  ASSERT_EQ(g_answers.size(), 1u);
  EXPECT_EQ(readUdp4(g_answers[0]).dns, truncated);
  EXPECT_EQ(pendingQueryTableTotal(), 0u);
}

TEST_F(ProxiedDnsTest, LargeEdnsPayloadSizeIsClampedTo1232) {
  const Bytes opt = hexBytes("00 0029 1000 00 00 8000 0000");  // 4096, DO set
  query(udp4("10.0.0.2", 41001, "10.9.0.1", 53, dnsQueryMessage(7, "opt.corp", 1, opt, 1)));
  ASSERT_EQ(datagrams_.size(), 1u);
  const Udp sent = readUdp4(datagrams_[0]);
  EXPECT_TRUE(sent.checksumsOk);
  EXPECT_EQ(Bytes(sent.dns.end() - 11, sent.dns.end()), hexBytes("00 0029 04d0 00 00 8000 0000"));
  // A retry of a query that already has an OPT record is refused.
  PacketInfo info;
  Bytes packet = udp4("10.0.0.2", 41001, "10.9.0.1", 53, dnsQueryMessage(7, "opt.corp", 1, opt, 1));
  ASSERT_EQ(packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp), 0);
  SilSockAddress a{};
  EXPECT_EQ(dnsProxySendQueryDatagram(a, a, info, 1, true), makeStatus(0x80000025));
}

TEST_F(ProxiedDnsTest, FailoverAfterFiveTimeoutsAndResetByAnAnswer) {
  for (uint16_t i = 0; i < 5; ++i) {
    query(udp4("10.0.0.2", 42000, "8.8.8.8", 53, dnsQueryMessage(static_cast<uint16_t>(100 + i), "lost.corp", 1)));
    EXPECT_EQ(lastSentTo(), "10.9.0.1:53") << i;
    clock_->advanceMs(6001);
  }
  // This query's handling expires the fifth one first.
  query(udp4("10.0.0.2", 42000, "8.8.8.8", 53, dnsQueryMessage(200, "next.corp", 1)));
  EXPECT_EQ(dnsProxyGetServers()->servers[0].failures.load(), 5u);
  EXPECT_EQ(lastSentTo(), "10.9.0.2:53");
  // One answer from server 0 resets it.
  query(udp4("10.0.0.2", 42001, "10.9.0.1", 53, dnsQueryMessage(201, "direct.corp", 1)));
  EXPECT_EQ(lastSentTo(), "10.9.0.1:53");
  reply(udp4("10.9.0.1", 53, "10.0.0.2", 42001, dnsReplyMessage(201, "direct.corp", 1, 0x8180, {1, 1, 1, 1})));
  EXPECT_EQ(dnsProxyGetServers()->servers[0].failures.load(), 0u);
  query(udp4("10.0.0.2", 42000, "8.8.8.8", 53, dnsQueryMessage(202, "again.corp", 1)));
  EXPECT_EQ(lastSentTo(), "10.9.0.1:53");
}

TEST_F(ProxiedDnsTest, WithoutRoundRobinAlwaysServerZero) {
  dnsProxyResetServers(false);
  auto s = dnsProxyGetServers();
  SilSockAddress first{};
  std::memcpy(&first, &s->servers[0].address, sizeof(SilAddress));
  for (int i = 0; i < 6; ++i) s->noteFailure(first);
  query(udp4("10.0.0.2", 42000, "8.8.8.8", 53, dnsQueryMessage(300, "rr.corp", 1)));
  EXPECT_EQ(lastSentTo(), "10.9.0.1:53");
}

TEST_F(ProxiedDnsTest, RefusedReachesOnlyTheClientThatAskedThatServer) {
  const Bytes dns = dnsQueryMessage(0x0505, "two.corp", 1);
  query(udp4("10.0.0.2", 43000, "10.9.0.1", 53, dns));
  query(udp4("10.0.0.2", 43000, "10.9.0.2", 53, dns));
  ASSERT_EQ(datagrams_.size(), 2u);
  EXPECT_EQ(pendingQueryTableTotal(), 1u);  // one pending query with two clients
  reply(udp4("10.9.0.2", 53, "10.0.0.2", 43000, dnsReplyMessage(0x0505, "two.corp", 1, 0x8185, {})));
  ASSERT_EQ(g_answers.size(), 1u);
  EXPECT_EQ(readUdp4(g_answers[0]).source, "10.9.0.2:53");
  EXPECT_EQ(pendingQueryTableTotal(), 1u);
  // The good answer then reaches the remaining client.
  reply(udp4("10.9.0.1", 53, "10.0.0.2", 43000, dnsReplyMessage(0x0505, "two.corp", 1, 0x8180, {9, 9, 9, 9})));
  ASSERT_EQ(g_answers.size(), 2u);
  EXPECT_EQ(readUdp4(g_answers[1]).source, "10.9.0.1:53");
  EXPECT_EQ(pendingQueryTableTotal(), 0u);
}

TEST_F(ProxiedDnsTest, ReplyMustRepeatTheQuestionNameAndClass) {
  krv::testing::EventCapture events;
  query(udp4("10.0.0.2", 44000, "10.9.0.1", 53, dnsQueryMessage(0x0606, "Real.Corp", 1)));
  reply(udp4("10.9.0.1", 53, "10.0.0.2", 44000, dnsReplyMessage(0x0606, "evil.corp", 1, 0x8180, {6, 6, 6, 6})));
  EXPECT_TRUE(g_answers.empty());
  EXPECT_EQ(events.count(EV_DNSPROXY_REPLY_UNMATCHED), 1u);
  EXPECT_EQ(pendingQueryTableTotal(), 1u);
  reply(udp4("10.9.0.1", 53, "10.0.0.2", 44000, dnsReplyMessage(0x0606, "real.CORP", 1, 0x8180, {6, 6, 6, 6})));
  EXPECT_EQ(g_answers.size(), 1u);
}

TEST_F(ProxiedDnsTest, TenthClientIsRefused) {
  krv::testing::EventCapture events;
  const Bytes dns = dnsQueryMessage(0x0707, "busy.corp", 1);
  for (int i = 1; i <= 10; ++i) {
    const std::string destination = "8.8.8." + std::to_string(i);
    query(udp4("10.0.0.2", 45000, destination.c_str(), 53, dns));
  }
  EXPECT_EQ(datagrams_.size(), 9u);
  EXPECT_EQ(events.count(EV_DNSPROXY_QUERY_FAILED), 1u) << events.dump();
  EXPECT_EQ(pendingQueryTableTotal(), 1u);
}

// At most 2,048 queries are pending: at the bound the next query is still
// sent, past it the application is answered REFUSED at once and the refusal
// counted.
TEST_F(ProxiedDnsTest, PendingQueriesStopAt2048AndAFurtherQueryIsRefused) {
  const uint64_t refused = proxyStatistics().bounds.s_dnsQueriesRefused.load();
  std::vector<Bytes> toDevice;  // the answers written to the tunnel interface
  session_.onWritePacket = [&](const PacketInfo& p) {
    toDevice.emplace_back(p.m_pktBuf.data, p.m_pktBuf.data + p.m_pktBuf.totalSize);
    return kStatusSuccess;
  };
  for (uint32_t id = 1; id <= kPendingQueryLimit; ++id) {
    query(udp4("10.0.0.2", 46000, "10.9.0.1", 53, dnsQueryMessage(static_cast<uint16_t>(id), "many.corp", 1)));
  }
  EXPECT_EQ(pendingQueryTableTotal(), kPendingQueryLimit);
  EXPECT_EQ(datagrams_.size(), kPendingQueryLimit) << "sent up to the bound";
  EXPECT_TRUE(toDevice.empty());
  EXPECT_EQ(proxyStatistics().bounds.s_dnsQueriesRefused.load() - refused, 0u);

  const Bytes past = dnsQueryMessage(0x9999, "one.more.corp", 1);
  EXPECT_EQ(query(udp4("10.0.0.2", 46000, "10.9.0.1", 53, past)), 1u);
  EXPECT_EQ(datagrams_.size(), kPendingQueryLimit) << "not sent";
  EXPECT_EQ(pendingQueryTableTotal(), kPendingQueryLimit);
  ASSERT_EQ(toDevice.size(), 1u);
  const Udp answer = readUdp4(toDevice[0]);
  session_.onWritePacket = nullptr;
  EXPECT_EQ(answer.destination, "10.0.0.2:46000");
  ASSERT_GE(answer.dns.size(), 4u);
  EXPECT_EQ(get16(answer.dns, 0), 0x9999);
  EXPECT_EQ(answer.dns[3] & 0x0F, 5) << "REFUSED";
  EXPECT_EQ(proxyStatistics().bounds.s_dnsQueriesRefused.load() - refused, 1u);
}

TEST_F(ProxiedDnsTest, NoServerListFailsTheQuery) {
  dnsProxyForgetServers();
  krv::testing::EventCapture events;
  EXPECT_EQ(query(udp4("10.0.0.2", 45001, "8.8.8.8", 53, dnsQueryMessage(1, "none.corp", 1))), 1u);
  EXPECT_TRUE(datagrams_.empty());
  EXPECT_EQ(events.count(EV_DNSPROXY_QUERY_FAILED), 1u);
  EXPECT_EQ(pendingQueryTableTotal(), 0u);
}

// --- connector mode --------------------------------------------------------------------

Bytes tlv(uint16_t id, const Bytes& value) {
  Bytes b{static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(value.size()),
          static_cast<uint8_t>(value.size() >> 8)};
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
Bytes le32(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

TEST_F(ProxiedDnsTest, ConnectorModeSendsOneQueryAndAnswersEveryClient) {
  session_.dnsConnectorMode = true;
  DnsRouteInfo route{};
  for (int i = 0; i < 16; ++i) {
    route.first[i] = static_cast<uint8_t>(0xA0 + i);
    route.second[i] = static_cast<uint8_t>(0xB0 + i);
  }
  route.groupIndex = 3;
  Bytes p1 = udp4("10.0.0.2", 46000, "10.0.0.1", 53, dnsQueryMessage(0x0808, "svc.corp", 1));
  Bytes p2 = udp4("10.0.0.2", 46000, "10.0.0.9", 53, dnsQueryMessage(0x0808, "svc.corp", 1));
  for (Bytes* p : {&p1, &p2}) {
    PacketInfo info;
    ASSERT_EQ(packetParse(info, PacketBuffer{p->data(), 0, static_cast<uint32_t>(p->size())}, kIfTypeIp), 0);
    EXPECT_EQ(dnsProxyHandleQuery(info, 1, 0, &route), 1u);
  }
  auto sent = session_.sentMessages(kRpcMsgDnsQuery);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes expected = hexBytes(
      "0f00 0800 0808 b0b3 0100 0000"                                     // key: id, port 46000, type 1
      "1300 1000 a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"                        // first identifier
      "0600 1000 b0b1b2b3b4b5b6b7b8b9babbbcbdbebf"                        // second identifier
      "1200 0400 03000000"                                                // group index
      "1000 0900 7376632e636f727000"                                      // "svc.corp"
      "1100 0400 01000000");                                              // type
  EXPECT_EQ(sent[0].payload, expected);
  EXPECT_TRUE(datagrams_.empty());

  // Message 88: one A record and one AAAA record; no IPv6 virtual address,
  // so the AAAA record is left out.
  Bytes record1 = tlv(22, Bytes{'s', 'v', 'c', '.', 'c', 'o', 'r', 'p', 0});
  for (const Bytes& f : {tlv(23, le32(1)), tlv(25, le32(30)), tlv(26, Bytes{10, 1, 2, 3}), tlv(27, Bytes{172, 16, 0, 3})}) {
    record1.insert(record1.end(), f.begin(), f.end());
  }
  Bytes record2 = tlv(22, Bytes{'s', 'v', 'c', '.', 'c', 'o', 'r', 'p', 0});
  for (const Bytes& f : {tlv(23, le32(28)), tlv(25, le32(30)), tlv(27, Bytes(16, 0x20))}) {
    record2.insert(record2.end(), f.begin(), f.end());
  }
  Bytes body = tlv(15, hexBytes("0808 b0b3 0100 0000"));
  for (const Bytes& f : {tlv(29, Bytes{0}), tlv(21, record1), tlv(21, record2)}) body.insert(body.end(), f.begin(), f.end());
  EXPECT_EQ(dnsProxyRpcResponseHandler(body.data(), static_cast<uint32_t>(body.size())), kStatusSuccess);
  ASSERT_EQ(g_answers.size(), 2u);
  const Bytes answerDns = hexBytes(
      "0808 8000 0001 0001 0000 0000"
      "03737663 04636f7270 00 0001 0001"
      "03737663 04636f7270 00 0001 0001 0000001e 0004 0a010203");
  const Udp a = readUdp4(g_answers[0]);
  const Udp b = readUdp4(g_answers[1]);
  EXPECT_EQ(a.dns, answerDns);
  EXPECT_EQ(a.source, "10.0.0.1:53");
  EXPECT_EQ(b.source, "10.0.0.9:53");
  EXPECT_EQ(a.destination, "10.0.0.2:46000");
  EXPECT_TRUE(a.checksumsOk);
  EXPECT_EQ(pendingQueryTableTotal(), 0u);
}

TEST_F(ProxiedDnsTest, ConnectorAnswerKeepsAaaaWithAnIpv6VirtualAddressAndRejectsBadRecords) {
  session_.dnsConnectorMode = true;
  session_.addVirtualAddress(silV6("fd00::2"), 3);
  DnsRouteInfo route{};
  Bytes p = udp4("10.0.0.2", 46001, "10.0.0.1", 53, dnsQueryMessage(0x0909, "six.corp", 28));
  PacketInfo info;
  ASSERT_EQ(packetParse(info, PacketBuffer{p.data(), 0, static_cast<uint32_t>(p.size())}, kIfTypeIp), 0);
  dnsProxyHandleQuery(info, 1, 0, &route);
  const Bytes key = hexBytes("0909 b1b3 1c00 0000");
  // Field 26 of a length other than field 27's: the message is unusable.
  Bytes bad = tlv(22, Bytes{'s', 'i', 'x', 0});
  for (const Bytes& f : {tlv(23, le32(28)), tlv(26, Bytes(4, 1)), tlv(27, Bytes(16, 1))}) bad.insert(bad.end(), f.begin(), f.end());
  Bytes body = tlv(15, key);
  Bytes r = tlv(21, bad);
  body.insert(body.end(), r.begin(), r.end());
  dnsProxyRpcResponseHandler(body.data(), static_cast<uint32_t>(body.size()));
  EXPECT_TRUE(g_answers.empty());
  EXPECT_EQ(pendingQueryTableTotal(), 1u);
  // Malformed TLV lists are ignored.
  Bytes cut = body;
  cut.pop_back();
  dnsProxyRpcResponseHandler(cut.data(), static_cast<uint32_t>(cut.size()));
  EXPECT_TRUE(g_answers.empty());

  Bytes good = tlv(22, Bytes{'s', 'i', 'x', '.', 'c', 'o', 'r', 'p', 0});
  for (const Bytes& f : {tlv(23, le32(28)), tlv(25, le32(5)), tlv(27, Bytes(16, 0x20))}) good.insert(good.end(), f.begin(), f.end());
  body = tlv(15, key);
  r = tlv(21, good);
  body.insert(body.end(), r.begin(), r.end());
  dnsProxyRpcResponseHandler(body.data(), static_cast<uint32_t>(body.size()));
  ASSERT_EQ(g_answers.size(), 1u);
  EXPECT_EQ(get16(readUdp4(g_answers[0]).dns, 6), 1);
}

TEST_F(ProxiedDnsTest, ConnectorAnswerAddressCollidingWithALocalSubnetIsSubstituted) {
  session_.dnsConnectorMode = true;
  krv::testing::FakeSpoofAddressSource source;
  in_addr local{}, inRange{}, range{};
  inet_pton(AF_INET, "192.168.1.10", &local);
  inet_pton(AF_INET, "100.64.1.5", &inRange);  // an interface inside the spoof range puts it in use
  inet_pton(AF_INET, "100.64.0.0", &range);
  source.addresses = {silNetIpv4Prefix(inRange.s_addr, 16), silNetIpv4Prefix(local.s_addr, 24)};
  auto map = std::make_unique<DnsSpoofAddressMap>(silNetIpv4Prefix(range.s_addr, 10), &source);
  setDnsProxySpoofMap(map.get());
  DnsRouteInfo route{};
  Bytes p = udp4("10.0.0.2", 46002, "10.0.0.1", 53, dnsQueryMessage(0x0E0E, "lan.corp", 1));
  PacketInfo info;
  ASSERT_EQ(packetParse(info, PacketBuffer{p.data(), 0, static_cast<uint32_t>(p.size())}, kIfTypeIp), 0);
  dnsProxyHandleQuery(info, 1, 0, &route);
  Bytes record = tlv(22, Bytes{'l', 'a', 'n', '.', 'c', 'o', 'r', 'p', 0});
  for (const Bytes& f : {tlv(23, le32(1)), tlv(25, le32(30)), tlv(26, Bytes{192, 168, 1, 20}), tlv(27, Bytes{192, 168, 1, 20})}) {
    record.insert(record.end(), f.begin(), f.end());
  }
  Bytes body = tlv(15, hexBytes("0e0e b2b3 0100 0000"));
  const Bytes r = tlv(21, record);
  body.insert(body.end(), r.begin(), r.end());
  dnsProxyRpcResponseHandler(body.data(), static_cast<uint32_t>(body.size()));
  setDnsProxySpoofMap(nullptr);
  map.reset();
  ASSERT_EQ(g_answers.size(), 1u);
  const Bytes dns = readUdp4(g_answers[0]).dns;
  EXPECT_EQ(Bytes(dns.end() - 4, dns.end()), (Bytes{100, 127, 255, 1}));
}

}  // namespace dns_proxied_query_test
