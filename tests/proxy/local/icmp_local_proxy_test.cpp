// The local ICMP echo proxy over a scripted echo session: requests leave
// with the session's identifier and sequence, replies and errors come back
// byte-exact in the device's terms, pending echoes expire on the virtual
// clock and end with their flow, the part's stop or a failed send, and the
// own-echo test recognises a re-originated request.
#include <arpa/inet.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "net/packet/packet_parser.h"
#include "proxy/flow/flow_table.h"
#include "proxy/flow/fragment_key_map.h"
#include "proxy/flow/ip_fragment_table.h"
#include "proxy/local/icmp_local_proxy.h"
#include "proxy/local/local_proxy.h"
#include "proxy/statistics/proxy_statistics.h"
#include "core/timer.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_diags_notifications.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_proxy_bridge.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/timer_service_test.h"

namespace icmp_local_proxy_test {

using namespace vpn::proxy;
using namespace krv::testing;
using local::IcmpLocalProxy;
using sil::icmp::packet::Session;

// The session's identifier as it lies in the echo header.
constexpr uint16_t kWireIdentifier = 0x4321;

struct ScriptedRequest final : Session::EchoRequest {
  explicit ScriptedRequest(uint16_t sequence) : sequence(sequence) {}
  uint16_t getSequenceNumber() override { return sequence; }
  void start(const void* packet, uint16_t length, const sil::icmp::packet::SentCallback& sent,
             const sil::icmp::packet::ReceiveCallback& receive) override {
    bytes.assign(static_cast<const uint8_t*>(packet), static_cast<const uint8_t*>(packet) + length);
    onSent = sent;
    onReceive = receive;
  }
  void cancel(int status) override {
    cancelled = status;
    if (auto receive = std::exchange(onReceive, nullptr)) receive(status, nullptr, -1);
  }
  // Delivers an answer packet (rewritten in place by the proxy).
  void answer(Bytes& packet) {
    PacketInfo info;
    packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp);
    if (onReceive) onReceive(0, &info, 0);
  }
  const uint16_t sequence;
  Bytes bytes;
  sil::icmp::packet::SentCallback onSent;
  sil::icmp::packet::ReceiveCallback onReceive;
  int cancelled = 0;
};

struct ScriptedSession final : Session {
  explicit ScriptedSession(uint16_t family) : family(family) {}
  uint16_t getFamily() override { return family; }
  // As the platform socket's close does, fails the sends still out.
  void startClose(const std::function<void()>&) override {
    ++closes;
    for (auto& request : requests) {
      if (auto sent = std::exchange(request->onSent, nullptr)) sent(static_cast<int>(kStatusCancelled));
    }
  }
  std::shared_ptr<EchoRequest> createEchoRequest() override {
    if (closes) return nullptr;
    auto request = std::make_shared<ScriptedRequest>(htons(nextSequence++));
    requests.push_back(request);
    return request;
  }
  uint16_t getIdentifier() override { return kWireIdentifier; }
  bool init(uint16_t, sil::icmp::TunnelMode, bool) override { return true; }
  std::shared_ptr<sil::icmp::packet::SessionImpl> sharedFromThis() override { return nullptr; }
  uint16_t nextSequenceNumber() override { return nextSequence; }

  const uint16_t family;
  uint16_t nextSequence = 100;
  int closes = 0;
  std::vector<std::shared_ptr<ScriptedRequest>> requests;
};

std::vector<std::shared_ptr<ScriptedSession>>& sessions() {
  static std::vector<std::shared_ptr<ScriptedSession>> made;
  return made;
}
bool& refuseSessions() {
  static bool refuse = false;
  return refuse;
}
std::shared_ptr<Session> scriptedSession(uint16_t family) {
  if (refuseSessions()) return nullptr;
  sessions().push_back(std::make_shared<ScriptedSession>(family));
  return sessions().back();
}

// Recomputes an IPv4 header checksum after a test changed the header.
void fixIpv4Checksum(Bytes& b, size_t at = 0) {
  put16(b, at + 10, 0);
  put16(b, at + 10, finish(sumBytes(b.data() + at, (b[at] & 0x0F) * 4u)));
}

SilSockAddress hostOf(const char* text) {
  SilSockAddress a{};
  if (inet_pton(AF_INET, text, a.m_address.ipv4.addr_b) == 1) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  } else {
    inet_pton(AF_INET6, text, a.m_address.ipv6.addr);
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
  }
  return a;
}

class IcmpLocalProxyTest : public TimerServiceTest {
 protected:
  void SetUp() override {
    TimerServiceTest::SetUp();
    sessions().clear();
    refuseSessions() = false;
    ASSERT_EQ(flowTableCreate(), kStatusSuccess);
    ASSERT_EQ(ipFragmentTableCreate(), kStatusSuccess);
    Status status = kStatusFail;
    proxy = std::make_shared<local::LocalProxyImpl>(&status, bridge, nullptr);
    ASSERT_EQ(status, kStatusSuccess);
    icmp = std::make_shared<IcmpLocalProxy>(proxy, local::IcmpLocalProxyOptions{&scriptedSession});
    proxy->setDatagramParts(nullptr, icmp);
    ASSERT_EQ(proxy->start(), kStatusSuccess);
  }
  void TearDown() override {
    for (auto& f : flows) endFlow(f);
    flows.clear();
    if (proxy) {
      proxy->stop();
      EXPECT_EQ(proxy->waitStopped(), kStatusSuccess);
    }
    icmp.reset();
    proxy.reset();
    sessions().clear();
    flowTableDestroy();
    ipFragmentTableDestroy();
    fragmentKeyToFlowKeyTableReset();
    TimerServiceTest::TearDown();
  }

  std::shared_ptr<FlowEntry> addLocalFlow(const char* local, const char* remote, uint8_t protocol = 1) {
    FlowKey key{};
    key.local = hostOf(local);
    key.remote = hostOf(remote);
    key.protocol = protocol;
    auto flow = flowTable()->addFlow(key, kUnknownProcessId, 0, 0, 0);
    if (flow) {
      FlowLockGuard g(*flow);
      flow->proxyType.store(ProxyType::LocalProxy);
      flow->context = std::make_shared<DefaultFlowContext>();
      flows.push_back(flow);
    }
    return flow;
  }
  void endFlow(const std::shared_ptr<FlowEntry>& flow) {
    flow->releaseContexts();
    if (flow->markRemoved()) flowTable()->removeFlow(flow, "test");
  }

  Bytes echoRequest(uint16_t id, uint16_t seq, const Bytes& payload = bytesOf("abcdefgh"), uint16_t ipId = 0x5555) {
    V4Options o;
    o.id = ipId;
    return ipv4Packet(1, ip4("100.64.0.2"), ip4("198.18.0.9"), icmpMessage(8, 0, uint32_t{id} << 16 | seq, payload), o);
  }
  static Bytes bytesOf(const char* s) { return Bytes(s, s + std::strlen(s)); }
  void fromDevice(Bytes packet) {
    PacketInfo info;
    packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp);
    icmp->receivePacketFromVpn(info);
  }
  // The reply the network gives to a request as sent (with the kernel's source filled).
  static Bytes replyTo(const Bytes& sent, uint8_t ttl = 55) {
    Bytes icmpPart(sent.begin() + 20, sent.end());
    icmpPart[0] = 0;
    put16(icmpPart, 2, 0);
    put16(icmpPart, 2, finish(sumBytes(icmpPart.data(), icmpPart.size())));
    V4Options o;
    o.id = 0x9999;
    Bytes reply = ipv4Packet(1, ip4("198.18.0.9"), ip4("10.0.0.5"), icmpPart, o);
    reply[8] = ttl;
    fixIpv4Checksum(reply);
    return reply;
  }
  ScriptedRequest& request(size_t i) { return *sessions().at(0)->requests.at(i); }
  size_t writeCount() { return bridge.writeCount(); }
  Bytes write(size_t i) { return bridge.writtenBytes(i); }

  EventCapture events;
  FakePolicyEngine policy;
  FakeDiagsNotifications diags;
  FakeSessionCore session;
  FakeProxyBridge bridge;
  std::shared_ptr<local::LocalProxyImpl> proxy;
  std::shared_ptr<IcmpLocalProxy> icmp;
  std::vector<std::shared_ptr<FlowEntry>> flows;
};

TEST_F(IcmpLocalProxyTest, TwoPingsShareOneContextAndEachReplyReturnsInTheDevicesTerms) {
  auto flow = addLocalFlow("100.64.0.2", "198.18.0.9");
  const Bytes first = echoRequest(0x0001, 7);
  const Bytes second = echoRequest(0x0002, 7, bytesOf("abcdefgh"), 0x5556);
  fromDevice(first);
  fromDevice(second);
  ASSERT_EQ(sessions().size(), 1u);  // one context, one session
  const auto context = flow->getContext(ProxyType::LocalProxy);
  ASSERT_EQ(context->contextKind, kLocalIcmpContextKind);
  EXPECT_EQ(flow->icmpType, 8);
  ASSERT_EQ(sessions()[0]->requests.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // Sent with the session's identifier and the request's own sequence, the
    // source left for the kernel; everything else as the device sent it.
    const Bytes& sent = request(i).bytes;
    Bytes expected = i == 0 ? first : second;
    std::memset(expected.data() + 12, 0, 4);
    fixIpv4Checksum(expected);
    std::memcpy(expected.data() + 24, &kWireIdentifier, 2);
    const uint16_t sequence = request(i).sequence;
    std::memcpy(expected.data() + 26, &sequence, 2);
    put16(expected, 22, 0);
    put16(expected, 22, finish(sumBytes(expected.data() + 20, expected.size() - 20)));
    EXPECT_EQ(sent, expected) << "request " << i;
    std::exchange(request(i).onSent, nullptr)(static_cast<int>(sent.size()));
  }
  EXPECT_TRUE(context->isIdle(*flow) == false);

  // The replies, answered in reverse order, each go back with their own
  // identifier and sequence; destination, identification and checksums are
  // rewritten, source and TTL are not.
  for (size_t i : {1u, 0u}) {
    Bytes reply = replyTo(request(i).bytes);
    request(i).answer(reply);
  }
  ASSERT_EQ(writeCount(), 2u);
  for (size_t w = 0; w < 2; ++w) {
    const Bytes got = write(w);
    const uint16_t deviceId = w == 0 ? 0x0002 : 0x0001;
    V4Options o;
    o.id = get16(got, 4);
    Bytes expected = ipv4Packet(1, ip4("198.18.0.9"), ip4("100.64.0.2"),
                                icmpMessage(0, 0, uint32_t{deviceId} << 16 | 7, bytesOf("abcdefgh")), o);
    expected[8] = 55;
    fixIpv4Checksum(expected);
    EXPECT_EQ(got, expected) << "reply " << w;
    EXPECT_NE(o.id, 0x9999);
  }
  // A reply does not end its echo: a second one is forwarded too.
  Bytes again = replyTo(request(0).bytes);
  request(0).answer(again);
  EXPECT_EQ(writeCount(), 3u);
}

TEST_F(IcmpLocalProxyTest, AReplyAfterElevenSecondsIsDropped) {
  addLocalFlow("100.64.0.2", "198.18.0.9");
  fromDevice(echoRequest(1, 1));
  std::exchange(request(0).onSent, nullptr)(36);
  EXPECT_EQ(icmp->pendingCount(), 1u);
  advanceMs(9000);
  EXPECT_EQ(icmp->pendingCount(), 1u);
  advanceMs(2000);
  EXPECT_EQ(icmp->pendingCount(), 0u);
  EXPECT_EQ(request(0).cancelled, static_cast<int>(kStatusCancelled));
  Bytes reply = replyTo(request(0).bytes);
  request(0).answer(reply);
  EXPECT_EQ(writeCount(), 0u);
}

TEST_F(IcmpLocalProxyTest, ATimeExceededErrorReachesTheDeviceWithItsOwnRequestQuoted) {
  addLocalFlow("100.64.0.2", "198.18.0.9");
  Bytes original = echoRequest(0x0a0b, 3);
  original[8] = 1;  // ping -t 1
  fixIpv4Checksum(original);
  fromDevice(original);
  std::exchange(request(0).onSent, nullptr)(36);
  // What the router quotes: the request as it left, with the kernel's source.
  Bytes quoted = request(0).bytes;
  std::memcpy(quoted.data() + 12, ip4("10.0.0.5").data(), 4);
  fixIpv4Checksum(quoted);
  const uint64_t errors = proxyStatistics().localProxy.s_proxy4.s_icmpErrorReceived.load();
  Bytes error = ipv4Packet(1, ip4("198.51.100.1"), ip4("10.0.0.5"), icmpMessage(11, 0, 0, quoted));
  request(0).answer(error);
  ASSERT_EQ(writeCount(), 1u);
  const Bytes got = write(0);
  V4Options o;
  o.id = get16(got, 4);
  EXPECT_EQ(got, ipv4Packet(1, ip4("198.51.100.1"), ip4("100.64.0.2"), icmpMessage(11, 0, 0, original), o));
  EXPECT_EQ(proxyStatistics().localProxy.s_proxy4.s_icmpErrorReceived.load() - errors, 1u);

  // An error whose destination is not the quoted source is counted, not sent.
  Bytes stray = ipv4Packet(1, ip4("198.51.100.1"), ip4("10.0.0.6"), icmpMessage(11, 0, 0, quoted));
  request(0).answer(stray);
  EXPECT_EQ(writeCount(), 1u);
  EXPECT_EQ(proxyStatistics().localProxy.s_proxy4.s_icmpErrorReceived.load() - errors, 2u);
}

TEST_F(IcmpLocalProxyTest, Icmpv6RepliesAndErrorsComeBackInTheDevicesTerms) {
  addLocalFlow("fd00::2", "2001:db8::9", 58);
  Bytes original = ipv6Packet(58, ip6("fd00::2"), ip6("2001:db8::9"), {}, 58, icmpMessage(128, 0, 0x00110022, bytesOf("v6v6")));
  original[1] = 0x0A;  // flow label 0xA1234
  original[2] = 0x12;
  original[3] = 0x34;
  fromDevice(original);
  ASSERT_EQ(sessions().size(), 1u);
  ScriptedRequest& r = request(0);
  std::exchange(r.onSent, nullptr)(static_cast<int>(r.bytes.size()));
  // Sent with a zero source, the session's identifier and sequence.
  EXPECT_EQ(Bytes(r.bytes.begin() + 8, r.bytes.begin() + 24), Bytes(16, 0));

  Bytes icmpPart(r.bytes.begin() + 40, r.bytes.end());
  icmpPart[0] = 129;
  Bytes reply = ipv6Packet(58, ip6("2001:db8::9"), ip6("fd00::5"), {}, 58, icmpPart);
  r.answer(reply);
  ASSERT_EQ(writeCount(), 1u);
  EXPECT_EQ(write(0), ipv6Packet(58, ip6("2001:db8::9"), ip6("fd00::2"), {}, 58,
                                 icmpMessage(129, 0, 0x00110022, bytesOf("v6v6"))));

  Bytes quoted = r.bytes;
  std::memcpy(quoted.data() + 8, ip6("fd00::5").data(), 16);
  quoted[1] = 0;  // the label the kernel chose
  quoted[2] = 0;
  quoted[3] = 0;
  Bytes error = ipv6Packet(58, ip6("2001:db8::1"), ip6("fd00::5"), {}, 58, icmpMessage(3, 0, 0, quoted));
  r.answer(error);
  ASSERT_EQ(writeCount(), 2u);
  EXPECT_EQ(write(1), ipv6Packet(58, ip6("2001:db8::1"), ip6("fd00::2"), {}, 58, icmpMessage(3, 0, 0, original)));
}

TEST_F(IcmpLocalProxyTest, ClosingTheFlowAndStoppingCompleteEveryPendingEcho) {
  auto flowA = addLocalFlow("100.64.0.2", "198.18.0.9");
  auto flowB = addLocalFlow("100.64.0.2", "198.18.0.10");
  fromDevice(echoRequest(1, 1));
  fromDevice(echoRequest(1, 2));
  Bytes toB = ipv4Packet(1, ip4("100.64.0.2"), ip4("198.18.0.10"), icmpMessage(8, 0, 0x00010003, bytesOf("x")));
  fromDevice(toB);
  ASSERT_EQ(sessions().size(), 2u);
  EXPECT_EQ(icmp->pendingCount(), 3u);
  endFlow(flowA);
  EXPECT_EQ(icmp->pendingCount(), 1u);
  EXPECT_EQ(sessions()[0]->requests[0]->cancelled, static_cast<int>(kStatusCancelled));
  EXPECT_EQ(sessions()[0]->requests[1]->cancelled, static_cast<int>(kStatusCancelled));
  EXPECT_GE(sessions()[0]->closes, 1);
  proxy->stop();
  EXPECT_EQ(icmp->pendingCount(), 0u);
  EXPECT_EQ(sessions()[1]->requests[0]->cancelled, static_cast<int>(kStatusCancelled));
  // Nothing registers after the stop.
  fromDevice(toB);
  EXPECT_EQ(icmp->pendingCount(), 0u);
}

// At most 1,024 echoes are in flight, over all flows: at the bound the next
// request is still sent, past it it is dropped unsent and counted; an echo
// that completes makes room again.
TEST_F(IcmpLocalProxyTest, PendingEchoesStopAt1024InAll) {
  auto flowA = addLocalFlow("100.64.0.2", "198.18.0.9");
  auto flowB = addLocalFlow("100.64.0.2", "198.18.0.10");
  const uint64_t refused = proxyStatistics().bounds.s_icmpEchoesRefused.load();
  for (uint16_t i = 0; i < local::kIcmpPendingEchoLimit - 1; ++i) fromDevice(echoRequest(1, i));
  Bytes toB = ipv4Packet(1, ip4("100.64.0.2"), ip4("198.18.0.10"), icmpMessage(8, 0, 0x00010001, bytesOf("x")));
  fromDevice(toB);  // the 1,024th, of another flow
  ASSERT_EQ(sessions().size(), 2u);
  EXPECT_EQ(icmp->pendingCount(), local::kIcmpPendingEchoLimit);
  EXPECT_FALSE(sessions()[1]->requests.at(0)->bytes.empty()) << "sent at the bound";
  EXPECT_EQ(proxyStatistics().bounds.s_icmpEchoesRefused.load() - refused, 0u);

  fromDevice(echoRequest(1, 5000));
  EXPECT_EQ(icmp->pendingCount(), local::kIcmpPendingEchoLimit);
  const auto& past = sessions()[0]->requests.back();
  EXPECT_TRUE(past->bytes.empty()) << "past the bound: never sent";
  EXPECT_EQ(past->cancelled, static_cast<int>(kStatusCancelled));
  EXPECT_EQ(proxyStatistics().bounds.s_icmpEchoesRefused.load() - refused, 1u);

  endFlow(flowB);  // its echo completes
  fromDevice(echoRequest(1, 5001));
  EXPECT_FALSE(sessions()[0]->requests.back()->bytes.empty());
  EXPECT_EQ(icmp->pendingCount(), local::kIcmpPendingEchoLimit);
  EXPECT_EQ(proxyStatistics().bounds.s_icmpEchoesRefused.load() - refused, 1u);
}

TEST_F(IcmpLocalProxyTest, AFailedSendIsCountedAndFreesItsEchoAtOnce) {
  auto flow = addLocalFlow("100.64.0.2", "198.18.0.9");
  auto& s = proxyStatistics().localProxy;
  const uint64_t icmpErrors = s.s_proxy4.s_icmp.s_sendErrors.load();
  const uint64_t dgramErrors = s.s_dgram.s_sendErrors.load();
  fromDevice(echoRequest(1, 1));
  std::exchange(request(0).onSent, nullptr)(static_cast<int>(kStatusFail));
  EXPECT_EQ(s.s_proxy4.s_icmp.s_sendErrors.load() - icmpErrors, 1u);
  EXPECT_EQ(s.s_dgram.s_sendErrors.load() - dgramErrors, 1u);
  EXPECT_EQ(icmp->pendingCount(), 0u);
  EXPECT_EQ(request(0).cancelled, static_cast<int>(kStatusCancelled));
  const auto context = flow->getContext(ProxyType::LocalProxy);
  EXPECT_EQ(static_cast<local::IcmpFlowContext&>(*context).pendingCount(), 0u);
}

TEST_F(IcmpLocalProxyTest, TheOwnEchoTestRecognisesAReOriginatedRequest) {
  addLocalFlow("100.64.0.2", "198.18.0.9");
  const Bytes original = echoRequest(0x0001, 0x0002);
  fromDevice(original);
  Bytes sent = request(0).bytes;
  std::memcpy(sent.data() + 12, ip4("10.0.0.5").data(), 4);
  PacketInfo own, device;
  packetParse(own, PacketBuffer{sent.data(), 0, static_cast<uint32_t>(sent.size())}, kIfTypeIp);
  Bytes copy = original;
  packetParse(device, PacketBuffer{copy.data(), 0, static_cast<uint32_t>(copy.size())}, kIfTypeIp);
  EXPECT_TRUE(icmp->isOwnPacket(own));
  EXPECT_FALSE(icmp->isOwnPacket(device));
  std::exchange(request(0).onSent, nullptr)(static_cast<int>(kStatusFail));  // the echo completes
  EXPECT_FALSE(icmp->isOwnPacket(own));
}

TEST_F(IcmpLocalProxyTest, OnlyEchoRequestsOfLocalProxyFlowsAreSent) {
  addLocalFlow("100.64.0.2", "198.18.0.9");
  Bytes reply = ipv4Packet(1, ip4("100.64.0.2"), ip4("198.18.0.9"), icmpMessage(0, 0, 0x00010001, bytesOf("x")));
  Bytes shortEcho = ipv4Packet(1, ip4("100.64.0.2"), ip4("198.18.0.9"), Bytes{8, 0, 0xF7, 0xFF});
  Bytes otherHost = ipv4Packet(1, ip4("100.64.0.2"), ip4("198.18.0.77"), icmpMessage(8, 0, 0x00010001, bytesOf("x")));
  for (Bytes* p : {&reply, &shortEcho, &otherHost}) fromDevice(*p);
  EXPECT_TRUE(sessions().empty());
  refuseSessions() = true;  // no session: the request is dropped, the next one tries again
  fromDevice(echoRequest(1, 1));
  EXPECT_TRUE(sessions().empty());
  refuseSessions() = false;
  fromDevice(echoRequest(1, 1));
  EXPECT_EQ(sessions().size(), 1u);
}

}  // namespace icmp_local_proxy_test
