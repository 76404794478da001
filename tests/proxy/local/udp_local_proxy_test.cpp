// The local UDP proxy over real loopback sockets: flows of one device
// endpoint share one local socket; replies and datagrams from new remote
// hosts come back as byte-exact packets for the device; the ordered close
// of a shared socket; DNS diversion; and the ICMP error relay fed with
// hand-made error packets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "net/packet/packet_parser.h"
#include "policy/dns/dns_snoop.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/dns/dns_local_resolution.h"
#include "proxy/flow/flow_table.h"
#include "proxy/flow/fragment_key_map.h"
#include "proxy/flow/ip_fragment_table.h"
#include "proxy/local/local_proxy.h"
#include "proxy/local/local_proxy_trace_events.h"
#include "proxy/local/udp_local_proxy.h"
#include "proxy/statistics/proxy_statistics.h"
#include "base/ip/sockaddr.h"
#include "sil/dns/dns_record.h"
#include "tests/proxy/local/support/local_test_support.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_proxy_bridge.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/sil_sock_test.h"

namespace udp_local_proxy_test {

using namespace vpn::proxy;
using namespace krv::testing;
using local::UdpLocalProxy;
using localtest::endpoint;

// A plain UDP socket standing for a remote host.
class Peer {
 public:
  explicit Peer(const char* address) {
    const SilSockAddress a = endpoint(address, 0);
    const SilBsdSockaddr bsd = silNetToBsdSockaddr(a);
    fd_ = ::socket(bsd.sa.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::bind(fd_, &bsd.sa, bsd.length);
    sockaddr_in6 bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    sockAddressFromSockaddr(&address_, reinterpret_cast<sockaddr*>(&bound), length);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() { ::close(fd_); }
  const SilSockAddress& address() const { return address_; }
  uint16_t port() const { return ntohs(address_.m_address.ipv4.port); }
  // One datagram and the port it came from (empty after 10 s).
  std::string receive(uint16_t* fromPort = nullptr) {
    char data[2048];
    sockaddr_in6 from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return {};
    if (fromPort) *fromPort = ntohs(from.sin6_port);  // the same offset in sockaddr_in
    return std::string(data, static_cast<size_t>(n));
  }
  void sendTo(uint16_t port, const std::string& bytes, const char* host = "127.0.0.1") {
    const SilBsdSockaddr to = silNetToBsdSockaddr(endpoint(host, port));
    ::sendto(fd_, bytes.data(), bytes.size(), 0, &to.sa, to.length);
  }

 private:
  int fd_ = -1;
  SilSockAddress address_{};
};

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Ip4 ip4Of(const SilSockAddress& a) {
  Ip4 out{};
  std::memcpy(out.data(), a.m_address.ipv4.addr_b, 4);
  return out;
}

// Interface 7 owns 192.0.2.10; nothing else is the device's own.
Status ownAddressLookup(const SilAddress* address, uint32_t* index) {
  const SilSockAddress own = endpoint("192.0.2.10", 0);
  if (address->m_address.head.addr_family != kSilFamilyIpv4 ||
      std::memcmp(&address->m_address.ipv4.addr, &own.m_address.ipv4.addr, 4) != 0) {
    return kStatusNotFound;
  }
  *index = 7;
  return kStatusSuccess;
}

class UdpLocalProxyTest : public SilSockTest {
 protected:
  void SetUp() override {
    SilSockTest::SetUp();
    useVirtualClock();
    ASSERT_EQ(flowTableCreate(), kStatusSuccess);
    ASSERT_EQ(ipFragmentTableCreate(), kStatusSuccess);
    policy.setFlowVerdict(FakePolicyEngine::verdictOf(POLICY_RESULT_PASSTHRU));
    Status status = kStatusFail;
    proxy = std::make_shared<local::LocalProxyImpl>(&status, bridge, nullptr);
    ASSERT_EQ(status, kStatusSuccess);
    proxy->setInterfaceLookup(&ownAddressLookup);
    udp = std::make_shared<UdpLocalProxy>(proxy, local::UdpLocalProxyOptions{false});
    proxy->setDatagramParts(udp, nullptr);
    ASSERT_EQ(proxy->start(), kStatusSuccess);
  }
  void TearDown() override {
    if (proxy) {
      proxy->stop();
      EXPECT_EQ(proxy->waitStopped(), kStatusSuccess);
      waitFor([&] { return udp->proxyFlows().count() == 0 && socketsOpen() == 0; }, "every socket closed");
    }
    udp.reset();
    proxy.reset();
    flowTableDestroy();
    ipFragmentTableDestroy();
    fragmentKeyToFlowKeyTableReset();
    SilSockTest::TearDown();
  }

  static uint64_t socketsOpen() {
    auto& s = proxyStatistics().localProxy;
    return s.s_proxy4.s_udp.s_created.load() + s.s_proxy6.s_udp.s_created.load() -
           s.s_proxy4.s_udp.s_destroyed.load() - s.s_proxy6.s_udp.s_destroyed.load();
  }

  template <class Done>
  void waitFor(Done done, const char* what) {
    krv::testing::pollUntil(done);
    EXPECT_TRUE(done()) << what;
  }

  // A LocalProxy flow of the table.
  std::shared_ptr<FlowEntry> addLocalFlow(const SilSockAddress& local, const SilSockAddress& remote) {
    FlowKey key{};
    key.local = local;
    key.remote = remote;
    key.protocol = 17;
    auto flow = flowTable()->addFlow(key, kUnknownProcessId, 0, 0, 0);
    if (flow) {
      FlowLockGuard g(*flow);
      flow->proxyType.store(ProxyType::LocalProxy);
      flow->context = std::make_shared<DefaultFlowContext>();
    }
    return flow;
  }
  void endFlow(const std::shared_ptr<FlowEntry>& flow) {
    flow->releaseContexts();
    if (flow->markRemoved()) flowTable()->removeFlow(flow, "test");
  }

  // The device sends `payload` from `from` to `to`.
  void deviceSends(const SilSockAddress& from, const SilSockAddress& to, const std::string& payload, uint8_t tos = 0) {
    Bytes packet = ipv4Packet(17, ip4Of(from), ip4Of(to),
                              udpDatagram(ntohs(from.m_address.ipv4.port), ntohs(to.m_address.ipv4.port),
                                          bytesOf(payload)));
    packet[1] = tos;
    PacketInfo info;
    packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp);
    udp->receivePacketFromVpn(info);
  }

  size_t writeCount() { return bridge.writeCount(); }
  Bytes write(size_t i) { return bridge.writtenBytes(i); }
  void waitWrites(size_t n) {
    waitFor([&] { return writeCount() >= n; }, "packets written to the device");
  }

  uint32_t entryRefs(const SilSockAddress& device) {
    auto* entry = udp->proxyFlows().find(device);
    if (!entry) return 0;
    const uint32_t refs = entry->refs.load() - 1;
    udp->proxyFlows().releaseEntry(entry);
    return refs;
  }

  EventCapture events;
  FakePolicyEngine policy;
  FakeDiagsNotifications diags;
  FakeSessionCore session;
  FakeProxyBridge bridge;
  std::shared_ptr<local::LocalProxyImpl> proxy;
  std::shared_ptr<UdpLocalProxy> udp;
  SilSockAddress device = endpoint("100.64.0.2", 40000);
};

TEST_F(UdpLocalProxyTest, FlowsOfOneDeviceEndpointShareOneSocketAndRepliesComeBackByteExact) {
  Peer a("127.0.0.1");
  Peer b("127.0.0.2");
  auto flowA = addLocalFlow(device, a.address());
  auto flowB = addLocalFlow(device, b.address());
  deviceSends(device, a.address(), "to a", 0x10);
  deviceSends(device, b.address(), "to b");
  uint16_t portA = 0, portB = 0;
  EXPECT_EQ(a.receive(&portA), "to a");
  EXPECT_EQ(b.receive(&portB), "to b");
  EXPECT_EQ(portA, portB);  // one local socket for the endpoint
  EXPECT_EQ(udp->proxyFlows().count(), 1u);
  EXPECT_EQ(entryRefs(device), 2u);
  EXPECT_TRUE(udp->portSet(kSilFamilyIpv4).contains(portA));
  const SilSockAddress stored = udp->endpoints().lookup(kSilFamilyIpv4, portA);
  EXPECT_EQ(std::memcmp(&device, &stored, sizeof device), 0);

  // Each reply reaches the device with its own remote host as the source.
  a.sendTo(portA, "from a");
  waitWrites(1);
  b.sendTo(portA, "from b");
  waitWrites(2);
  for (size_t i = 0; i < 2; ++i) {
    const Bytes got = write(i);
    const Peer& from = i == 0 ? a : b;
    V4Options o;
    o.id = get16(got, 4);
    const Bytes expected = ipv4Packet(17, ip4Of(from.address()), ip4Of(device),
                                      udpDatagram(from.port(), 40000, bytesOf(i == 0 ? "from a" : "from b")), o);
    EXPECT_EQ(got, expected) << "reply " << i;
    EXPECT_NE(o.id, 0);  // a fresh identification
  }
  EXPECT_NE(get16(write(0), 4), get16(write(1), 4));

  // Expiring one flow keeps the socket; expiring both closes it, in order,
  // with the port gone before the socket's shutdown is asked.
  endFlow(flowA);
  flowA.reset();
  EXPECT_EQ(entryRefs(device), 1u);
  EXPECT_TRUE(udp->portSet(kSilFamilyIpv4).contains(portA));
  endFlow(flowB);
  flowB.reset();
  waitFor([&] { return udp->proxyFlows().count() == 0 && socketsOpen() == 0; }, "the shared socket closed");
  EXPECT_FALSE(udp->portSet(kSilFamilyIpv4).contains(portA));
  EXPECT_EQ(silFamily(udp->endpoints().lookup(kSilFamilyIpv4, portA)), kSilFamilyNone);
  std::vector<std::string> steps;
  for (const auto& e : events.withId(30257)) steps.push_back(e.arguments.at(2).text());
  EXPECT_EQ(steps, (std::vector<std::string>{"Shutting down the proxy flow.", "No more activity is allowed.",
                                             "Closing the local socket.", "The local socket is closed."}));
}

TEST_F(UdpLocalProxyTest, ADatagramFromAThirdHostMakesANewFlowBoundToTheSameSocket) {
  Peer a("127.0.0.1");
  Peer c("127.0.0.3");
  auto flowA = addLocalFlow(device, a.address());
  deviceSends(device, a.address(), "hello");
  uint16_t port = 0;
  EXPECT_EQ(a.receive(&port), "hello");
  c.sendTo(port, "unsolicited");
  waitWrites(1);
  FlowKey key{};
  key.local = device;
  key.remote = c.address();
  key.protocol = 17;
  const auto flowC = flowTable()->findFlow(key);
  ASSERT_NE(flowC, nullptr);
  const auto context = local::udpFlowContextCast(flowC->getContext(ProxyType::LocalProxy));
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(entryRefs(device), 2u);
  const Bytes got = write(0);
  V4Options o;
  o.id = get16(got, 4);
  EXPECT_EQ(got, ipv4Packet(17, ip4Of(c.address()), ip4Of(device), udpDatagram(c.port(), 40000, bytesOf("unsolicited")), o));
  // The device's reply to the third host leaves from the same socket.
  deviceSends(device, c.address(), "reply");
  uint16_t from = 0;
  EXPECT_EQ(c.receive(&from), "reply");
  EXPECT_EQ(from, port);
  endFlow(flowA);
}

TEST_F(UdpLocalProxyTest, DatagramsFromTheDevicesOwnAddressesAreDropped) {
  Peer a("127.0.0.1");
  auto flowA = addLocalFlow(device, a.address());
  deviceSends(device, a.address(), "hello");
  uint16_t port = 0;
  EXPECT_EQ(a.receive(&port), "hello");
  auto* entry = udp->proxyFlows().find(device);
  ASSERT_NE(entry, nullptr);
  const std::shared_ptr<local::UdpProxyFlow> flow = entry->value;
  udp->proxyFlows().releaseEntry(entry);
  const uint8_t payload[] = {1, 2, 3};
  flow->receiveDatagram(payload, sizeof payload, endpoint("192.0.2.10", 53));
  flow->receiveDatagram(payload, sizeof payload, a.address());
  EXPECT_EQ(writeCount(), 1u);
  endFlow(flowA);
}

TEST_F(UdpLocalProxyTest, ALargeDatagramIsFragmentedTowardTheDeviceWithAFreshIdentificationEachTime) {
  Peer a("127.0.0.1");
  auto flowA = addLocalFlow(device, a.address());
  deviceSends(device, a.address(), "hello");
  uint16_t port = 0;
  EXPECT_EQ(a.receive(&port), "hello");
  const std::string big(1473, 'z');
  a.sendTo(port, big);
  waitWrites(2);
  a.sendTo(port, big);
  waitWrites(4);
  ASSERT_EQ(writeCount(), 4u);
  uint32_t total = 0;
  for (size_t i = 0; i < 2; ++i) {
    const Bytes f = write(i);
    total += get16(f, 2) - 20;
    EXPECT_EQ(get16(f, 4), get16(write(0), 4));
  }
  EXPECT_EQ(total + 20, 1501u);  // 20 + 8 + 1473
  EXPECT_NE(get16(write(0), 4), get16(write(2), 4));  // the second datagram's own reassembly key
  endFlow(flowA);
}

TEST_F(UdpLocalProxyTest, ASendTheSocketLayerFailsIsCountedForTheDestinationsFamily) {
  const SilSockAddress nowhere = endpoint("127.0.0.1", 0);  // port 0 cannot be sent to
  auto flow = addLocalFlow(device, nowhere);
  auto& udp4 = proxyStatistics().localProxy.s_proxy4.s_udp;
  const uint64_t errors = udp4.s_sendErrors.load();
  deviceSends(device, nowhere, "lost");
  waitFor([&] { return udp4.s_sendErrors.load() != errors; }, "the failed send counted");
  EXPECT_EQ(udp4.s_sendErrors.load() - errors, 1u);
  endFlow(flow);
}

TEST_F(UdpLocalProxyTest, OwnPacketsAreRecognisedByPortWithinTheirFamily) {
  Peer a("127.0.0.1");
  auto flowA = addLocalFlow(device, a.address());
  deviceSends(device, a.address(), "hello");
  uint16_t port = 0;
  EXPECT_EQ(a.receive(&port), "hello");
  Bytes v4 = ipv4Packet(17, ip4("10.0.0.5"), ip4("127.0.0.1"), udpDatagram(port, a.port()));
  Bytes v6 = ipv6Packet(17, ip6("fd00::5"), ip6("::1"), {}, 17, udpDatagram(port, a.port()));
  Bytes tcp = ipv4Packet(6, ip4("10.0.0.5"), ip4("127.0.0.1"), tcpSegment(port, a.port(), 0x02));
  PacketInfo p4, p6, pt;
  packetParse(p4, PacketBuffer{v4.data(), 0, static_cast<uint32_t>(v4.size())}, kIfTypeIp);
  packetParse(p6, PacketBuffer{v6.data(), 0, static_cast<uint32_t>(v6.size())}, kIfTypeIp);
  packetParse(pt, PacketBuffer{tcp.data(), 0, static_cast<uint32_t>(tcp.size())}, kIfTypeIp);
  EXPECT_TRUE(udp->isOwnPacket(p4));
  EXPECT_FALSE(udp->isOwnPacket(p6));
  EXPECT_FALSE(udp->isOwnPacket(pt));
  endFlow(flowA);
}

TEST_F(UdpLocalProxyTest, TwoThreadsCreatingOneEndpointsProxyFlowLeaveOneEntryAndOneSocket) {
  for (int round = 0; round < 20; ++round) {
    std::shared_ptr<local::UdpProxyFlow> got[2];
    std::atomic<int> ready{0};
    auto create = [&](int i) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      got[i] = udp->findOrCreateProxyFlow(1, kUnknownProcessId, proxy, device);
    };
    std::thread t0(create, 0), t1(create, 1);
    t0.join();
    t1.join();
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(udp->proxyFlows().count(), 1u);
    udp->releaseProxyFlow(1, got[0]);
    udp->releaseProxyFlow(1, got[1]);
    got[0].reset();
    got[1].reset();
    waitFor([&] { return udp->proxyFlows().count() == 0 && socketsOpen() == 0; }, "the socket closed");
  }
}

// The DNS proxy's lookups, controlled by the test: answered at once with
// 192.0.2.1, or refused to start.
std::vector<std::string> g_lookups;
bool g_lookupFails = false;
Status answeringLookup(const char* name, uint16_t type) {
  g_lookups.emplace_back(name);
  if (g_lookupFails) return kStatusFail;
  dnsProxyLookupComplete(kStatusSuccess, name, type, {sil::dns::DnsRecord(name, 1, 30, {192, 0, 2, 1})});
  return kStatusSuccess;
}

TEST_F(UdpLocalProxyTest, DnsQueriesGoToLocalResolutionNeverToASocket) {
  g_lookups.clear();
  g_lookupFails = false;
  setDnsLookupStarter(&answeringLookup);
  const SilSockAddress server = endpoint("127.0.0.53", 53);
  auto flow = addLocalFlow(device, server);
  auto query = [&](const std::string& name, uint16_t port, const char* to = "127.0.0.53") {
    Bytes packet = ipv4Packet(17, ip4Of(device), ip4(to),
                              udpDatagram(40000, port, concat({dnsHeader(0x4242, 0x0100, 1, 0),
                                                               dnsQuestion(dnsWireName(name), 1)})));
    PacketInfo info;
    packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp);
    udp->receivePacketFromVpn(info);
  };
  const size_t rcodeAt = 28 + 3;

  // Resolved locally: the answer goes to the querier.
  query("example.com", 53);
  ASSERT_EQ(writeCount(), 1u);
  const Bytes answer = write(0);
  EXPECT_EQ(answer[rcodeAt] & 0x0F, 0);
  EXPECT_EQ(get16(answer, 22), 40000);
  EXPECT_EQ(Bytes(answer.end() - 4, answer.end()), (Bytes{192, 0, 2, 1}));

  // A lookup that cannot start: the DNS proxy answers REFUSED.
  g_lookupFails = true;
  query("refused.example", 53);
  ASSERT_EQ(writeCount(), 2u);
  EXPECT_EQ(write(1)[rcodeAt] & 0x0F, 5);

  // 5353 is diverted too; a query cut short is dropped.
  g_lookupFails = false;
  query("printer.local", 5353, "224.0.0.251");
  EXPECT_EQ(g_lookups, (std::vector<std::string>{"example.com", "refused.example", "printer.local"}));
  EXPECT_EQ(writeCount(), 3u);
  Bytes cut = ipv4Packet(17, ip4Of(device), ip4("127.0.0.53"),
                         udpDatagram(40000, 53, Bytes{0, 5, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 3}));
  PacketInfo cutInfo;
  packetParse(cutInfo, PacketBuffer{cut.data(), 0, static_cast<uint32_t>(cut.size())}, kIfTypeIp);
  udp->receivePacketFromVpn(cutInfo);
  EXPECT_EQ(writeCount(), 3u);

  EXPECT_EQ(socketsOpen(), 0u);
  EXPECT_EQ(udp->proxyFlows().count(), 0u);
  dnsProxyContextClear();
  setDnsLookupStarter(nullptr);
  endFlow(flow);
}

TEST_F(UdpLocalProxyTest, DnsResponsesFromPort53Or5353PassDnsSnoopingOthersDoNot) {
  ASSERT_TRUE(krv::policy::DnsSnoopCache::start());
  // Multicast DNS answers are snooped between 5353 and 5353, for .local names.
  struct Case {
    uint16_t port;
    uint16_t devicePort;
    const char* name;
    const char* address;
    bool snooped;
  } cases[] = {{53, 40000, "one.example", "203.0.113.7", true},
               {5353, 5353, "printer.local", "203.0.113.8", true},
               {5300, 40000, "three.example", "203.0.113.9", false}};
  size_t written = 0;
  for (const Case& c : cases) {
    const SilSockAddress server = endpoint("127.0.0.53", c.port);
    const SilSockAddress app = endpoint("100.64.0.2", c.devicePort);
    auto flow = addLocalFlow(app, server);
    FlowKey key{};
    key.local = app;
    key.remote = server;
    key.protocol = 17;
    const auto context = udp->getInboundFlowContext(proxy, key, kUnknownProcessId, nullptr);
    ASSERT_NE(context, nullptr);
    const Ip4 answer = ip4(c.address);
    Bytes response = ipv4Packet(
        17, ip4("127.0.0.53"), ip4Of(device),
        udpDatagram(c.port, c.devicePort,
                    concat({dnsHeader(7, 0x8180, 1, 1), dnsQuestion(dnsWireName(c.name), 1),
                            dnsRecord(dnsWireName(c.name), 1, 60, Bytes(answer.begin(), answer.end()))})));
    PacketInfo info;
    packetParse(info, PacketBuffer{response.data(), 0, static_cast<uint32_t>(response.size())}, kIfTypeIp);
    context->deliverPacket(info);
    ASSERT_EQ(writeCount(), ++written);
    char name[256] = {};
    const SilSockAddress asked = endpoint(c.address, 443);
    const bool found = krv::policy::DnsSnoopCache::instance()->getName(&asked, name, sizeof name) == kStatusSuccess;
    EXPECT_EQ(found, c.snooped) << c.port;
    if (c.snooped) {
      EXPECT_STREQ(name, c.name);
    }
    endFlow(flow);
  }
  krv::policy::DnsSnoopCache::stop();
  session.pump();
}

// --- ICMP error relay ---

class UdpIcmpErrorTest : public UdpLocalProxyTest {
 protected:
  // A flow of the device endpoint to the peer, with its socket's port.
  void openFlow(Peer& peer) {
    flow = addLocalFlow(device, peer.address());
    deviceSends(device, peer.address(), "probe");
    EXPECT_EQ(peer.receive(&localPort), "probe");
  }
  // An ICMPv4 error from 203.0.113.1 about a datagram our socket sent to the peer.
  Bytes icmpError(uint8_t type, uint8_t code, const Peer& peer, uint8_t quotedProtocol = 17, size_t quoteBytes = 0) {
    Bytes transport = quotedProtocol == 17 ? udpDatagram(localPort, peer.port(), bytesOf("probe"))
                                           : tcpSegment(localPort, peer.port(), 0x02);
    V4Options o;
    o.id = 0x7777;
    Bytes quoted = ipv4Packet(quotedProtocol, ip4("10.0.0.5"), ip4Of(peer.address()), transport, o);
    if (quoteBytes) quoted.resize(quoteBytes);
    return ipv4Packet(1, ip4("203.0.113.1"), ip4("10.0.0.5"), icmpMessage(type, code, 0, quoted));
  }
  void feed(Bytes& packet) {
    PacketInfo info;
    packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp);
    if (info.isIpv4()) {
      udp->onIcmpv4Packet(info);
    } else {
      udp->onIcmpv6Packet(info);
    }
  }
  void TearDown() override {
    if (flow) endFlow(flow);
    flow.reset();
    UdpLocalProxyTest::TearDown();
  }

  std::shared_ptr<FlowEntry> flow;
  uint16_t localPort = 0;
};

TEST_F(UdpIcmpErrorTest, APortUnreachableReachesTheApplicationRewritten) {
  Peer a("127.0.0.1");
  openFlow(a);
  const uint64_t received = proxyStatistics().localProxy.s_proxy4.s_icmpErrorReceived.load();
  Bytes error = icmpError(3, 3, a);
  feed(error);
  ASSERT_EQ(writeCount(), 1u);
  const Bytes got = write(0);
  // What the application must see: the error about its own datagram.
  V4Options quotedOptions;
  quotedOptions.id = 0x7777;
  Bytes quoted = ipv4Packet(17, ip4("10.0.0.5"), ip4Of(a.address()), udpDatagram(localPort, a.port(), bytesOf("probe")),
                            quotedOptions);
  std::memcpy(quoted.data() + 12, ip4Of(device).data(), 4);  // quoted source := device
  put16(quoted, 4, 1);                                        // quoted identification := 1
  put16(quoted, 20, 40000);                                   // quoted source port := device port
  V4Options outer;
  outer.id = get16(got, 4);
  const Bytes expected = ipv4Packet(1, ip4("203.0.113.1"), ip4Of(device), icmpMessage(3, 3, 0, quoted), outer);
  EXPECT_EQ(got, expected);
  EXPECT_NE(outer.id, 0x0000);
  EXPECT_EQ(proxyStatistics().localProxy.s_proxy4.s_icmpErrorReceived.load() - received, 1u);
}

TEST_F(UdpIcmpErrorTest, ErrorsOfOtherTypesShortOnesAndTcpQuotesAreNotRelayed) {
  Peer a("127.0.0.1");
  openFlow(a);
  struct Case {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"echo reply", icmpError(0, 0, a)},
      {"echo request", icmpError(8, 0, a)},
      {"timestamp", icmpError(13, 0, a)},
      {"35 bytes", icmpError(3, 3, a, 17, 27)},
      {"TCP quote", icmpError(3, 3, a, 6)},
  };
  for (auto& c : cases) {
    feed(c.packet);
    EXPECT_EQ(writeCount(), 0u) << c.what;
  }
  // The shortest relayed: 36 bytes of message.
  Bytes shortest = icmpError(11, 0, a, 17, 28);
  feed(shortest);
  EXPECT_EQ(writeCount(), 1u);
}

TEST_F(UdpIcmpErrorTest, Icmpv6ErrorsOfTypesOneToFourAreRelayedAndEchoRequestsIgnored) {
  device = endpoint("fd00::2", 40000);
  Peer a("::1");
  flow = addLocalFlow(device, a.address());
  Bytes packet = ipv6Packet(17, ip6("fd00::2"), ip6("::1"), {}, 17, udpDatagram(40000, a.port(), bytesOf("probe")));
  PacketInfo info;
  packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp);
  udp->receivePacketFromVpn(info);
  EXPECT_EQ(a.receive(&localPort), "probe");
  auto errorOfType = [&](uint8_t type) {
    const Bytes quoted = ipv6Packet(17, ip6("fd00::5"), ip6("::1"), {}, 17, udpDatagram(localPort, a.port(), bytesOf("probe")));
    return ipv6Packet(58, ip6("2001:db8::1"), ip6("fd00::5"), {}, 58, icmpMessage(type, 4, 0, quoted));
  };
  for (uint8_t type : {1, 2, 3, 4}) {
    Bytes error = errorOfType(type);
    feed(error);
    ASSERT_EQ(writeCount(), type) << int{type};
    const Bytes got = write(type - 1u);
    const Bytes quoted = ipv6Packet(17, ip6("fd00::2"), ip6("::1"), {}, 17, udpDatagram(localPort, a.port(), bytesOf("probe")));
    Bytes quotedRewritten = quoted;
    put16(quotedRewritten, 40, 40000);
    // The quoted UDP checksum stays as it was sent.
    const Bytes original = ipv6Packet(17, ip6("fd00::5"), ip6("::1"), {}, 17, udpDatagram(localPort, a.port(), bytesOf("probe")));
    put16(quotedRewritten, 46, get16(original, 46));
    EXPECT_EQ(got, ipv6Packet(58, ip6("2001:db8::1"), ip6("fd00::2"), {}, 58, icmpMessage(type, 4, 0, quotedRewritten)));
  }
  Bytes echo = errorOfType(128);
  feed(echo);
  EXPECT_EQ(writeCount(), 4u);
}

TEST_F(UdpIcmpErrorTest, AnErrorWhoseQuoteDoesNotParseIsReportedAndNotRelayed) {
  Peer a("127.0.0.1");
  openFlow(a);
  // A quote the parser refuses outright (cut-short quotes are accepted): a
  // routing header with segments left.
  const Bytes quoted = ipv6Packet(43, ip6("fd00::5"), ip6("::1"), extension8(17, 0, 1), 17,
                                  udpDatagram(localPort, a.port(), bytesOf("probe")));
  Bytes error = ipv4Packet(1, ip4("203.0.113.1"), ip4("10.0.0.5"), icmpMessage(3, 3, 0, quoted));
  feed(error);
  EXPECT_EQ(writeCount(), 0u);
  ASSERT_EQ(events.count(local::EV_LP_ICMP_INNER_PARSE_FAILED), 1u) << events.dump();
  const auto reported = events.withId(36540).at(0);
  EXPECT_EQ(reported.arguments.at(0).text(), "Failed to parse inner packet for ICMP error");
  EXPECT_EQ(reported.arguments.at(1).u32(), 3u);
  EXPECT_EQ(reported.arguments.at(4).u32(), quoted.size());
}

TEST_F(UdpIcmpErrorTest, AnErrorDuringStopIsNotRelayedAndDoesNotBlockTheStop) {
  Peer a("127.0.0.1");
  openFlow(a);
  proxy->stop();
  Bytes error = icmpError(3, 3, a);
  feed(error);
  EXPECT_EQ(writeCount(), 0u);
  endFlow(flow);
  flow.reset();
  EXPECT_EQ(proxy->waitStopped(), kStatusSuccess);
}

}  // namespace udp_local_proxy_test
