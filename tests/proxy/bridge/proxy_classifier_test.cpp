// The classifier: verdict and proxy type, broadcast and multicast admission,
// the refused SYN's reset, the DNS proxy's hand-off, DNS-snooping owners, TLS
// detection, the A_RPC_TcpProxyMode setting and the classification trace.
#include <string>

#include "proxy/bridge/bridge_trace_events.h"
#include "proxy/flow/flow_trace_events.h"
#include "tests/fixtures/virtual_clock.h"
#include "tests/proxy/bridge/bridge_test_support.h"

namespace bridgetest {
namespace {

using namespace krv::testing;

using ClassifierTest = BridgeTest;

struct Verdict {
  ProxyType type = UndefinedProxy;
  uint32_t useTcpProxy = 9;
  Status status = 1;
};

class ClassifierTable : public ClassifierTest {
 protected:
  Verdict classify(const Parsed& p, uint32_t fromDevice = 1) {
    Verdict v;
    std::shared_ptr<FlowEntry> flow = flowOf(p, fromDevice);
    v.status = proxyClassifyPacket(flow, p.info, &v.type, &v.useTcpProxy, fromDevice);
    return v;
  }
  void multicast(bool enabled, bool capable, bool linkLocal, uint32_t minTtl = 2) {
    ProxyMulticastSettings m;
    m.multicastEnabled = enabled;
    m.serverMulticastCapable = capable;
    m.linkLocalMulticastAllowed = linkLocal;
    m.minimumMulticastTtl = minTtl;
    session.setMulticastSettings(m);
  }
};

TEST_F(ClassifierTable, VerdictDestinationTtlAndDatalink) {
  struct Case {
    const char* name;
    uint32_t result;
    Bytes packet;
    int ifType;
    bool multicastOn;
    bool linkLocal;
    Status status;
    ProxyType type;
    uint32_t useTcpProxy;
  };
  const Bytes goodMac = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
  const Bytes badMac = {0x02, 0x00, 0x5E, 0x01, 0x02, 0x03, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
  const Bytes mcast1 = udp4("100.64.0.2", "239.1.2.3", 5000, 6000, {}, 1);
  const Bytes mcast2 = udp4("100.64.0.2", "239.1.2.3", 5000, 6000, {}, 2);
  const std::vector<Case> cases = {
      {"allowed UDP", POLICY_RESULT_ALLOW, udp4("100.64.0.2", "198.18.0.1", 5000, 443), kIfTypeIp, false, false,
       kStatusSuccess, RpcProxy, 0},
      {"allowed TCP uses the endpoint", POLICY_RESULT_ALLOW, tcp4("100.64.0.2", "198.18.0.1", 5000, 443, 0x02),
       kIfTypeIp, false, false, kStatusSuccess, RpcProxy, 1},
      {"passthrough TCP is local", POLICY_RESULT_PASSTHRU, tcp4("100.64.0.2", "198.18.0.1", 5000, 443, 0x10),
       kIfTypeIp, false, false, kStatusSuccess, LocalProxy, 1},
      {"allow and passthrough", POLICY_RESULT_ALLOW_N_PASSTHRU, udp4("100.64.0.2", "198.18.0.1", 5000, 443),
       kIfTypeIp, false, false, kStatusSuccess, RpcProxy, 0},
      {"blocked", POLICY_RESULT_BLOCKED, udp4("100.64.0.2", "198.18.0.1", 5000, 443), kIfTypeIp, false, false,
       kStatusAccessDenied, DiscardProxy, 0},
      {"undefined", POLICY_RESULT_UNDEFINED, udp4("100.64.0.2", "198.18.0.1", 5000, 443), kIfTypeIp, false, false,
       kStatusAccessDenied, UndefinedProxy, 0},
      {"pending", POLICY_RESULT_PENDING, udp4("100.64.0.2", "198.18.0.1", 5000, 443), kIfTypeIp, false, false,
       kStatusAccessDenied, UndefinedProxy, 0},
      {"loopback", POLICY_RESULT_LOOPBACK, udp4("100.64.0.2", "198.18.0.1", 5000, 443), kIfTypeIp, false, false,
       kStatusAccessDenied, UndefinedProxy, 0},
      {"limited broadcast", POLICY_RESULT_ALLOW, udp4("100.64.0.2", "255.255.255.255", 68, 67), kIfTypeIp, false,
       false, kStatusAccessDenied, DiscardProxy, 0},
      {"directed broadcast", POLICY_RESULT_ALLOW, udp4("100.64.0.2", "100.64.0.255", 5000, 137), kIfTypeIp, false,
       false, kStatusAccessDenied, DiscardProxy, 0},
      {"multicast before the server pushed it", POLICY_RESULT_ALLOW, mcast2, kIfTypeIp, false, false,
       kStatusAccessDenied, DiscardProxy, 0},
      {"multicast TTL 1 below the minimum", POLICY_RESULT_ALLOW, mcast1, kIfTypeIp, true, false, kStatusAccessDenied,
       DiscardProxy, 0},
      {"multicast TTL 2", POLICY_RESULT_ALLOW, mcast2, kIfTypeIp, true, false, kStatusSuccess, RpcProxy, 0},
      {"SSDP group", POLICY_RESULT_ALLOW, udp4("100.64.0.2", "239.255.255.250", 5000, 1900, {}, 4), kIfTypeIp, true,
       false, kStatusAccessDenied, DiscardProxy, 0},
      {"mDNS group", POLICY_RESULT_ALLOW, udp4("100.64.0.2", "224.0.0.251", 5353, 5353, {}, 255), kIfTypeIp, true,
       false, kStatusAccessDenied, DiscardProxy, 0},
      {"mDNS group with link-local allowed", POLICY_RESULT_ALLOW,
       udp4("100.64.0.2", "224.0.0.251", 5353, 5353, {}, 255), kIfTypeIp, true, true, kStatusSuccess, RpcProxy, 0},
      {"multicast in a frame with a multicast MAC", POLICY_RESULT_ALLOW, concat({goodMac, mcast2}), kIfTypeEthernet,
       true, false, kStatusSuccess, RpcProxy, 0},
      {"multicast in a frame with a unicast MAC", POLICY_RESULT_ALLOW, concat({badMac, mcast2}), kIfTypeEthernet,
       true, false, kStatusAccessDenied, DiscardProxy, 0},
      {"IPv6 unicast is never a broadcast", POLICY_RESULT_ALLOW,
       ipv6Packet(17, ip6("fd00:64::2"), ip6("fd00:18::ffff"), {}, 17, udpDatagram(5000, 443)), kIfTypeIp, false,
       false, kStatusSuccess, RpcProxy, 0},
      {"IPv6 link-local group", POLICY_RESULT_ALLOW,
       ipv6Packet(17, ip6("fd00:64::2"), ip6("ff02::fb"), {}, 17, udpDatagram(5353, 5353)), kIfTypeIp, true, false,
       kStatusAccessDenied, DiscardProxy, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    policy.setFlowVerdict(FakePolicyEngine::verdictOf(c.result));
    multicast(c.multicastOn, true, c.linkLocal);
    Parsed p(c.packet, c.ifType);
    ASSERT_EQ(p.status, kStatusSuccess);
    const Verdict v = classify(p);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.useTcpProxy, c.useTcpProxy);
    flowTable()->closeAllFlows();
    flowTableDestroy();
    ASSERT_EQ(flowTableCreate(), kStatusSuccess);
  }
}

TEST_F(ClassifierTable, InboundMulticastIsTestedWithTtl255) {
  policy.setFlowVerdict(FakePolicyEngine::verdictOf(POLICY_RESULT_ALLOW));
  multicast(true, true, false, 200);
  Parsed out(udp4("100.64.0.2", "239.1.2.3", 5000, 6000, {}, 100));
  EXPECT_EQ(classify(out).status, kStatusAccessDenied);
  Parsed in(udp4("198.18.0.1", "239.1.2.3", 6000, 5000, {}, 1));
  EXPECT_EQ(classify(in, 0).status, kStatusSuccess);
  multicast(true, false, false);
  EXPECT_FALSE(proxyMulticastAdmitted(silV4("239.1.2.3"), 255)) << "the server must support multicast";
}

TEST_F(ClassifierTest, NoFlowEntryIsNotProxied) {
  Parsed p(udp4("100.64.0.2", "198.18.0.1", 1, 2));
  std::shared_ptr<FlowEntry> none;
  ProxyType type;
  uint32_t use = 0;
  EXPECT_EQ(proxyClassifyPacket(none, p.info, &type, &use, 1), kStatusNotFound);
  EXPECT_EQ(type, UndefinedProxy);
  const FlowKey k = flowKeyFromHeaders(p.info, true);
  EXPECT_TRUE(capture.reported(EV_CLASSIFY_UDP_OUT, 0u, k.local, k.remote, 28u, 0u, 0x1234u, "POLICY_RESULT_BLOCKED"))
      << capture.dump();
}

TEST_F(ClassifierTest, RefusedSynIsAnsweredWithRstAck) {
  policy.setFlowVerdict(FakePolicyEngine::verdictOf(POLICY_RESULT_BLOCKED));
  Bytes syn = tcp4("100.64.0.2", "198.18.0.1", 40000, 443, 0x02, Bytes{1, 2, 3});
  Parsed p(syn);
  auto flow = flowOf(p);
  ProxyType type;
  uint32_t use = 0;
  EXPECT_EQ(proxyClassifyPacket(flow, p.info, &type, &use, 1), kStatusAccessDenied);
  const auto writes = bridgeWrites();
  ASSERT_EQ(writes.size(), 1u);
  const Bytes& r = writes[0];
  ASSERT_EQ(r.size(), 40u);
  EXPECT_EQ(finish(sumBytes(r.data(), 20)), 0);
  EXPECT_EQ(finish(sumBytes(r.data() + 20, 20, pseudo4(r.data() + 12, r.data() + 16, 6, 20))), 0);
  EXPECT_EQ(r[8], 112) << "TTL";
  EXPECT_EQ(Bytes(r.begin() + 12, r.begin() + 16), (Bytes{198, 18, 0, 1}));
  EXPECT_EQ(Bytes(r.begin() + 16, r.begin() + 20), (Bytes{100, 64, 0, 2}));
  EXPECT_EQ(get16(r, 20), 443);
  EXPECT_EQ(get16(r, 22), 40000);
  EXPECT_EQ((Bytes(r.begin() + 24, r.begin() + 28)), (Bytes{0, 0, 0, 0})) << "sequence 0";
  EXPECT_EQ((Bytes(r.begin() + 28, r.begin() + 32)), (Bytes{0x01, 0x02, 0x03, 0x05})) << "the SYN's sequence + 1";
  EXPECT_EQ(r[33], 0x14) << "RST+ACK";
  EXPECT_EQ(get16(r, 34), 3) << "the window field is the SYN's payload size";

  // A refused non-SYN segment gets no answer (a refused datagram does: see
  // RefusedDatagramsAreAnsweredWithDestinationUnreachable).
  Parsed data(tcp4("100.64.0.2", "198.18.0.1", 40000, 443, 0x10));
  EXPECT_EQ(proxyClassifyPacket(flow, data.info, &type, &use, 1), kStatusAccessDenied);
  EXPECT_EQ(bridgeWrites().size(), 1u);
}

// A datagram the flow's policy refuses (blocked or killed: an IPv6 flow the
// tunnel cannot carry among them) is answered at once with "destination
// unreachable, administratively prohibited", quoting it, so the application
// gives up on it instead of waiting; nothing answers what may not be
// answered with an error (an ICMP error, a multicast or broadcast, a later
// fragment), a flow not refused, or the flood beyond 100 answers a second.
TEST_F(ClassifierTest, RefusedDatagramsAreAnsweredWithDestinationUnreachable) {
  krv::testing::VirtualClock clock;
  krv::testing::VirtualClock::Scope scope(clock);
  const Bytes echo6 = ipv6Packet(58, ip6("fd36:769a:6da1:3f9f:a79:7cc8::"), ip6("2001:db8:77::1"), {}, 58,
                                 icmpMessage(128, 0, 0x00010001, Bytes(56, 0x61)));
  const Bytes udp6 = ipv6Packet(17, ip6("fd36:769a:6da1:3f9f:a79:7cc8::"), ip6("2001:db8:77::1"), {}, 17,
                                udpDatagram(44137, 9, Bytes(1400, 0x78)));
  const Bytes echo4 = krv::testing::ipv4Packet(1, ip4("100.64.0.2"), ip4("198.18.0.1"), icmpMessage(8, 0, 7, {1, 2}));
  krv::testing::V4Options later;
  later.fragment = 0x00B9;
  struct Case {
    const char* name;
    uint32_t result;
    Bytes packet;
    int answerType;  // -1: no answer
    int answerCode;
  } cases[] = {
      {"IPv6 echo the tunnel cannot carry", POLICY_RESULT_KILL, echo6, 1, 1},
      {"IPv6 UDP, quoted up to 1,280 bytes", POLICY_RESULT_KILL, udp6, 1, 1},
      {"blocked IPv4 UDP", POLICY_RESULT_BLOCKED, udp4("100.64.0.2", "198.18.0.1", 5000, 443, {9, 9}), 3, 13},
      {"killed IPv4 echo", POLICY_RESULT_KILL, echo4, 3, 13},
      {"an allowed datagram", POLICY_RESULT_ALLOW, udp4("100.64.0.2", "198.18.0.1", 5000, 443), -1, 0},
      {"a verdict still pending", POLICY_RESULT_PENDING, udp4("100.64.0.2", "198.18.0.1", 5000, 443), -1, 0},
      {"an ICMP error", POLICY_RESULT_KILL,
       krv::testing::ipv4Packet(1, ip4("100.64.0.2"), ip4("198.18.0.1"), icmpMessage(3, 1, 0, Bytes(28, 0))), -1, 0},
      {"an ICMPv6 error", POLICY_RESULT_KILL,
       ipv6Packet(58, ip6("fd00:64::2"), ip6("2001:db8:77::1"), {}, 58, icmpMessage(1, 0, 0, Bytes(48, 0))), -1, 0},
      {"to a multicast group", POLICY_RESULT_KILL, udp4("100.64.0.2", "239.1.2.3", 5000, 6000), -1, 0},
      {"to the limited broadcast", POLICY_RESULT_KILL, udp4("100.64.0.2", "255.255.255.255", 68, 67), -1, 0},
      {"to an IPv6 group", POLICY_RESULT_KILL,
       ipv6Packet(17, ip6("fd00:64::2"), ip6("ff05::1:3"), {}, 17, udpDatagram(546, 547)), -1, 0},
      {"a later fragment", POLICY_RESULT_KILL,
       krv::testing::ipv4Packet(17, ip4("100.64.0.2"), ip4("198.18.0.1"), Bytes(16, 0), later), -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    policy.setFlowVerdict(FakePolicyEngine::verdictOf(c.result));
    Parsed p(c.packet);
    ASSERT_EQ(p.status, kStatusSuccess);
    auto flow = flowOf(p);
    const size_t before = bridgeWrites().size();
    ProxyType type;
    uint32_t use = 0;
    proxyClassifyPacket(flow, p.info, &type, &use, 1);
    const auto writes = bridgeWrites();
    flowTable()->closeAllFlows();  // each case's flow takes its own verdict
    flowTableDestroy();
    ASSERT_EQ(flowTableCreate(), kStatusSuccess);
    if (c.answerType < 0) {
      EXPECT_EQ(writes.size(), before);
      continue;
    }
    ASSERT_EQ(writes.size(), before + 1);
    const Bytes& a = writes.back();
    const bool v6 = (c.packet[0] >> 4) == 6;
    const size_t header = v6 ? 40 : 20;
    const size_t quoted = std::min(c.packet.size(), (v6 ? size_t{1280} : size_t{576}) - header - 8);
    ASSERT_EQ(a.size(), header + 8 + quoted);
    EXPECT_EQ(a[header], c.answerType);
    EXPECT_EQ(a[header + 1], c.answerCode);
    EXPECT_EQ(Bytes(a.begin() + header + 8, a.end()), Bytes(c.packet.begin(), c.packet.begin() + quoted));
    if (v6) {
      EXPECT_EQ(Bytes(a.begin() + 8, a.begin() + 24), Bytes(c.packet.begin() + 24, c.packet.begin() + 40)) << "from";
      EXPECT_EQ(Bytes(a.begin() + 24, a.begin() + 40), Bytes(c.packet.begin() + 8, c.packet.begin() + 24)) << "to";
      EXPECT_EQ(finish(sumBytes(a.data() + 40, a.size() - 40,
                                pseudo6(a.data() + 8, a.data() + 24, 58, static_cast<uint32_t>(a.size() - 40)))),
                0);
    } else {
      EXPECT_EQ(Bytes(a.begin() + 12, a.begin() + 16), Bytes(c.packet.begin() + 16, c.packet.begin() + 20)) << "from";
      EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 20), Bytes(c.packet.begin() + 12, c.packet.begin() + 16)) << "to";
      EXPECT_EQ(finish(sumBytes(a.data(), 20)), 0);
      EXPECT_EQ(finish(sumBytes(a.data() + 20, a.size() - 20)), 0);
    }
  }

  // A flood: 100 answers in one second, then the next second's.
  clock.advanceMs(1000);
  policy.setFlowVerdict(FakePolicyEngine::verdictOf(POLICY_RESULT_KILL));
  Parsed flood(echo6);
  auto floodFlow = flowOf(flood);
  const size_t before = bridgeWrites().size();
  ProxyType type;
  uint32_t use = 0;
  for (int i = 0; i < 150; ++i) proxyClassifyPacket(floodFlow, flood.info, &type, &use, 1);
  EXPECT_EQ(bridgeWrites().size(), before + 100);
  clock.advanceMs(1000);
  proxyClassifyPacket(floodFlow, flood.info, &type, &use, 1);
  EXPECT_EQ(bridgeWrites().size(), before + 101);
}

Status takeQuery(const std::shared_ptr<FlowEntry>&, const PacketInfo&, FlowVerdict& verdict) {
  verdict.result = POLICY_RESULT_BLOCKED;
  verdict.provisional = 1;
  return kStatusAccessDenied;
}

TEST_F(ClassifierTest, DnsQueryTakenByTheDnsProxyIsNotProxied) {
  policy.setFlowVerdict(FakePolicyEngine::verdictOf(POLICY_RESULT_ALLOW));
  const Bytes query = dnsHeader(0x1234, 0x0100, 1, 0);
  Parsed p(udp4("100.64.0.2", "198.18.0.53", 5353, 53, concat({query, dnsQuestion(dnsWireName("example.com"), 1)})));
  auto flow = flowOf(p);
  ProxyType type;
  uint32_t use = 0;
  // Without a DNS proxy every query passes as an ordinary flow.
  EXPECT_EQ(proxyClassifyPacket(flow, p.info, &type, &use, 1), kStatusSuccess);
  EXPECT_EQ(type, RpcProxy);

  setDnsQueryPolicyCheck(takeQuery);
  EXPECT_EQ(proxyClassifyPacket(flow, p.info, &type, &use, 1), kStatusAccessDenied);
  {
    FlowLockGuard g(*flow);
    EXPECT_EQ(flow->verdict.result, static_cast<uint32_t>(POLICY_RESULT_BLOCKED)) << "the flow state was updated";
  }
  EXPECT_TRUE(capture.reported(EV_CLASSIFY_DNS_POLICY_OUT, flow->flowId, "Udp", flow->key.local, flow->key.remote,
                               kPolicyResultTextBase + POLICY_RESULT_BLOCKED))
      << capture.dump();

  // TCP to port 53 is classified like any other flow.
  Parsed tcp(tcp4("100.64.0.2", "198.18.0.53", 5000, 53, 0x02));
  auto tcpFlow = flowOf(tcp);
  EXPECT_EQ(proxyClassifyPacket(tcpFlow, tcp.info, &type, &use, 1), kStatusSuccess);
}

TEST_F(ClassifierTest, OwnerFromDnsSnoopingAndAnswersRecordedForTheFlowsProcess) {
  policy.setFlowVerdict(FakePolicyEngine::verdictOf(POLICY_RESULT_ALLOW));
  policy.addProcess(77, u"browser");
  SilSockAddress web{};
  web.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, "198.18.0.80", web.m_address.ipv4.addr_b);
  policy.setSnoopedOwner(web, 77);
  Parsed p(udp4("100.64.0.2", "198.18.0.80", 5000, 443));
  auto flow = flowOf(p);
  ProxyType type;
  uint32_t use = 0;
  EXPECT_EQ(proxyClassifyPacket(flow, p.info, &type, &use, 1), kStatusSuccess);
  EXPECT_EQ(flow->pid, 77u);
  EXPECT_EQ(capture.count(EV_CLASSIFY_SNOOPED_OWNER), 1u);

  // A proxied DNS answer of a known process records its A answers for it.
  SilSockAddress answered{};
  answered.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, "192.0.2.10", answered.m_address.ipv4.addr_b);
  policy.addSnoopRecord(answered);
  const Bytes answer = concat({dnsHeader(7, 0x8180, 1, 2), dnsQuestion(dnsWireName("a.test"), 1),
                               dnsRecord(dnsWireName("a.test"), 1, 60, Bytes{192, 0, 2, 10}),
                               dnsRecord(dnsWireName("a.test"), 1, 60, Bytes{192, 0, 2, 11})});
  Parsed dnsOut(udp4("100.64.0.2", "198.18.0.53", 6000, 53, concat({dnsHeader(7, 0x0100, 1, 0),
                                                                    dnsQuestion(dnsWireName("a.test"), 1)})));
  auto dnsFlow = flowOf(dnsOut);
  ASSERT_EQ(dnsFlow->setApp(77), kStatusSuccess);
  ASSERT_EQ(proxyClassifyPacket(dnsFlow, dnsOut.info, &type, &use, 1), kStatusSuccess) << "the query";
  Parsed dnsIn(udp4("198.18.0.53", "100.64.0.2", 53, 6000, answer));
  ASSERT_EQ(flowOf(dnsIn, 0), dnsFlow);
  EXPECT_EQ(proxyClassifyPacket(dnsFlow, dnsIn.info, &type, &use, 0), kStatusSuccess);
  EXPECT_EQ(policy.snoopedOwner(answered), 77u);
  EXPECT_EQ(capture.count(EV_CLASSIFY_SNOOP_NO_RECORD), 1u) << "192.0.2.11 has no record";
}

TEST_F(ClassifierTest, TlsClientHelloMarksTheFlow) {
  policy.setFlowVerdict(FakePolicyEngine::verdictOf(POLICY_RESULT_ALLOW));
  // A minimal TLS record with a ClientHello handshake header.
  Bytes hello = {0x16, 0x03, 0x01, 0x00, 0x2F, 0x01, 0x00, 0x00, 0x2B, 0x03, 0x03};
  hello.resize(5 + 0x2F, 0);
  Parsed p(tcp4("100.64.0.2", "198.18.0.1", 5000, 443, 0x18, hello));
  auto flow = flowOf(p);
  ProxyType type;
  uint32_t use = 0;
  EXPECT_EQ(proxyClassifyPacket(flow, p.info, &type, &use, 1), kStatusSuccess);
  EXPECT_EQ(flow->isTls, 1);
  EXPECT_EQ(flow->bytesSent, hello.size());
}

TEST_F(ClassifierTest, TcpProxyModeOneSendsRpcTcpOverTheIpPath) {
  policy.setFlowVerdict(FakePolicyEngine::verdictOf(POLICY_RESULT_ALLOW));
  session.tcpProxyMode = 1;
  Parsed p(tcp4("100.64.0.2", "198.18.0.1", 5000, 443, 0x02));
  auto flow = flowOf(p);
  ProxyType type;
  uint32_t use = 9;
  EXPECT_EQ(proxyClassifyPacket(flow, p.info, &type, &use, 1), kStatusSuccess);
  EXPECT_EQ(type, RpcProxy);
  EXPECT_EQ(use, 0u);
  session.tcpProxyMode = 2;  // counts as 0
  EXPECT_EQ(proxyClassifyPacket(flow, p.info, &type, &use, 1), kStatusSuccess);
  EXPECT_EQ(use, 1u);
}

}  // namespace
}  // namespace bridgetest
