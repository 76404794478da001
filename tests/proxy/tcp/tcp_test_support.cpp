#include "tests/proxy/tcp/tcp_test_support.h"

#include <arpa/inet.h>

namespace tcptest {

using namespace krv::testing;

namespace {

const Ip4 kDevice4 = ip4("100.64.0.2");
const Ip4 kRemote4 = ip4("198.18.0.1");
const Ip6 kDevice6 = ip6("fd00:64::2");
const Ip6 kRemote6 = ip6("fd00:18::1");
constexpr uint16_t kDevicePort = 40000;
constexpr uint16_t kRemotePort = 80;

SilSockAddress endpointOf(bool v6, bool device) {
  SilSockAddress a{};
  if (v6) {
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
    std::memcpy(a.m_address.ipv6.addr, (device ? kDevice6 : kRemote6).data(), 16);
  } else {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
    std::memcpy(a.m_address.ipv4.addr_b, (device ? kDevice4 : kRemote4).data(), 4);
  }
  a.m_address.ipv4.port = htons(device ? kDevicePort : kRemotePort);
  return a;
}

Bytes buildSegment(const Out& o) {
  Bytes t = tcpSegment(kDevicePort, kRemotePort, o.flags, o.payload, o.options);
  put16(t, 4, static_cast<uint16_t>(o.seq >> 16));
  put16(t, 6, static_cast<uint16_t>(o.seq));
  put16(t, 8, static_cast<uint16_t>(o.ack >> 16));
  put16(t, 10, static_cast<uint16_t>(o.ack));
  put16(t, 14, o.window);
  put16(t, 18, o.urgent);
  return t;
}

}  // namespace

Seg parseSegment(const Bytes& p) {
  Seg s;
  s.raw = p;
  EXPECT_GE(p.size(), 40u);
  if (p.size() < 40) return s;
  size_t ipLength = 0;
  uint32_t pseudo = 0;
  size_t total = 0;
  if ((p[0] >> 4) == 4) {
    ipLength = (p[0] & 0x0F) * 4u;
    total = get16(p, 2);
    s.ttl = p[8];
    EXPECT_EQ(finish(sumBytes(p.data(), ipLength)), 0) << "IPv4 header checksum";
    pseudo = pseudo4(p.data() + 12, p.data() + 16, 6, static_cast<uint32_t>(total - ipLength));
  } else {
    ipLength = 40;
    total = 40u + get16(p, 4);
    s.ttl = p[7];
    pseudo = pseudo6(p.data() + 8, p.data() + 24, 6, static_cast<uint32_t>(total - 40));
  }
  EXPECT_EQ(total, p.size());
  const uint8_t* t = p.data() + ipLength;
  const size_t tcpTotal = total - ipLength;
  EXPECT_EQ(finish(sumBytes(t, tcpTotal, pseudo)), 0) << "TCP checksum";
  const size_t header = (t[12] >> 4) * 4u;
  s.sport = static_cast<uint16_t>((t[0] << 8) | t[1]);
  s.dport = static_cast<uint16_t>((t[2] << 8) | t[3]);
  s.seq = (uint32_t{t[4]} << 24) | (uint32_t{t[5]} << 16) | (uint32_t{t[6]} << 8) | t[7];
  s.ack = (uint32_t{t[8]} << 24) | (uint32_t{t[9]} << 16) | (uint32_t{t[10]} << 8) | t[11];
  s.flags = t[13];
  s.window = static_cast<uint16_t>((t[14] << 8) | t[15]);
  s.options.assign(t + 20, t + header);
  s.payload.assign(t + header, t + tcpTotal);
  return s;
}

void TcpEndpointTest::SetUp() {
  TimerServiceTest::SetUp();
  if (HasFatalFailure()) return;
  addService(
      "toss",
      [] {
        return tossConfigurePool("toss-general", kTossPoolGeneral, 1, 1, 0) == kTossPoolGeneral &&
               tossConfigurePool("toss-device", kTossPoolDevice, 1, 1, 0) == kTossPoolDevice &&
               tossStart() == kStatusSuccess;
      },
      [] {
        tossShutdown();
        tossCleanup();
      });
  diags.flowLocksHeld = policy.flowLocksHeld = [] { return flowLocksHeldByThisThread(); };
  policy.setFlowVerdict(FakePolicyEngine::verdictOf(POLICY_RESULT_ALLOW));
  ASSERT_EQ(flowTableCreate(), kStatusSuccess);
  ownerStore_ = std::make_unique<TcpTestOwner>();
  owner = ownerStore_.get();
  taken_ = 0;
  events = std::make_shared<CapturingEvents>();
  events->acceptOwner = owner;
  proxy = std::make_shared<TcpProxy>(RpcProxy);
  ASSERT_EQ(proxy->attach(events), kStatusSuccess);
}

void TcpEndpointTest::TearDown() {
  if (auto f = flow(); f && !f->released()) closeFlow();
  events->accepted.reset();
  owner->setSocket(nullptr);
  proxy.reset();
  events.reset();
  flowTableDestroy();
  ipFragmentTableDestroy();
  fragmentKeyToFlowKeyTableReset();
  TimerServiceTest::TearDown();
  ownerStore_.reset();
  owner = nullptr;
}

FlowKey TcpEndpointTest::key() const {
  FlowKey k{};
  k.local = endpointOf(ipv6, true);
  k.remote = endpointOf(ipv6, false);
  k.protocol = 6;
  return k;
}

std::shared_ptr<FlowEntry> TcpEndpointTest::entry() {
  return flowTable()->addFlow(key(), kUnknownProcessId, 0, 0, 0);
}

std::shared_ptr<TcpFlow> TcpEndpointTest::flow() {
  std::shared_ptr<TcpSocket> s;
  {
    std::lock_guard<std::mutex> g(events->mu);
    s = events->accepted;
  }
  if (!s) s = owner->socket();
  return std::static_pointer_cast<TcpFlow>(s);
}

Status TcpEndpointTest::deviceSendRaw(Bytes packet) {
  PacketInfo info;
  EXPECT_EQ(packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp),
            kStatusSuccess);
  const Status s = proxy->processPacket(entry(), info);
  settle();
  return s;
}

Status TcpEndpointTest::deviceSend(const Out& o) {
  const Bytes t = buildSegment(o);
  const Bytes p = ipv6 ? ipv6Packet(6, kDevice6, kRemote6, {}, 6, t) : ipv4Packet(6, kDevice4, kRemote4, t);
  return deviceSendRaw(p);
}

void TcpEndpointTest::settle() {
  for (int i = 0; i < 1000; ++i) {
    auto f = flow();
    if (!f) return;
    if (f->workQueue().idle() == 1 && f->workQueue().count() == 0) return;
    tossFlushItemWorker(tcpFlowTossItemId());
  }
  ADD_FAILURE() << "the flow's work queue did not settle";
}

std::vector<Seg> TcpEndpointTest::written() {
  std::vector<Bytes> copy;
  {
    std::lock_guard<std::mutex> g(events->mu);
    copy = events->packets;
  }
  std::vector<Seg> out;
  for (const Bytes& p : copy) out.push_back(parseSegment(p));
  return out;
}

std::vector<Seg> TcpEndpointTest::take() {
  std::vector<Seg> all = written();
  std::vector<Seg> fresh(all.begin() + static_cast<long>(std::min(taken_, all.size())), all.end());
  taken_ = all.size();
  return fresh;
}

Status TcpEndpointTest::sendSyn(uint32_t isn, int shift, const Bytes& payload) {
  irs = isn;
  Out o;
  o.flags = SYN;
  o.seq = isn;
  o.payload = payload;
  o.options = {2, 4, 0x05, 0x78};  // MSS 1400
  if (shift >= 0) {
    o.options.insert(o.options.end(), {1, 3, 3, static_cast<uint8_t>(shift)});
  }
  return deviceSend(o);
}

void TcpEndpointTest::acceptWith(Status status, VPN_FLOW_PARAMS params) {
  auto f = flow();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->acceptComplete(f, AcceptCompleteData{params, status}), kStatusSuccess);
  settle();
}

void TcpEndpointTest::establish(uint32_t isn) {
  ASSERT_EQ(sendSyn(isn), kStatusNoMemory);  // the SYN made a new flow
  acceptWith();
  auto segs = take();
  ASSERT_EQ(segs.size(), 1u);
  ASSERT_EQ(segs[0].flags, SYN | ACK);
  iss = segs[0].seq;
  Out ack;
  ack.seq = irs + 1;
  ack.ack = iss + 1;
  ASSERT_EQ(deviceSend(ack), kStatusSuccess);
  ASSERT_EQ(flow()->tcpState(), EstablishedState);
}

void TcpEndpointTest::closeFlow() {
  auto f = flow();
  if (!f) return;
  f->close(f);
  settle();
}

void TcpEndpointTest::connectActive(std::shared_ptr<TcpSocket>& socket) {
  FlowKey k = key();
  ASSERT_EQ(proxy->connect(&socket, k.local, k.remote, owner), kStatusSuccess);
  owner->setSocket(socket);
}

void TcpEndpointTest::startActiveOpen(std::shared_ptr<TcpSocket>& socket) {
  ASSERT_NO_FATAL_FAILURE(connectActive(socket));
  socket->connect(socket, VPN_FLOW_PARAMS{1460, 0, 0});
  settle();
}

}  // namespace tcptest
