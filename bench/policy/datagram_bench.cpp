// The datagram relay and the local-port bindings, next to a packet memcpy in
// the same run:
// - the relay's lookup and rewrite of one 1200-byte UDP datagram of a flow
//   with an accepted policy (type of service written, the request handed to
//   a tunnel that completes it at once), target at most 1 us;
// - a 64 KiB TCP segment split into real-time pieces (MSS 1244), against
//   copying the same bytes once;
// - a binding decision for an allowed flow on a port already bound.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "services/hvx/hvx_services.h"
#include "net/packet/packet_parser.h"
#include "policy/datagram/datagram_policy.h"
#include "policy/datagram/datagram_relay.h"
#include "policy/datagram/port_bindings.h"
#include "services/policy/policy_services.h"
#include "session/rpc/rpc_messages.h"
#include "services/session/client_device.h"
#include "services/session/session_services.h"
#include "core/heap.h"
#include "core/packet_queue.h"

using namespace krv::policy;

namespace {

ClientDevice g_device{};

// The session as the relay reads it, and a policy engine that only answers.
class BenchSession final : public StoppedSessionCoreServices {
 public:
  ClientDevice* clientCurrentDevice() override { return &g_device; }
  uint32_t rpcCurrentMaxMessageSize() override { return 1400; }
  Status rpcQueueRequest(RequestBlock* block, uint32_t) override {
    pktComplete(block, kStatusSuccess);  // runs at once, as on the engine thread
    return kStatusSuccess;
  }
  RequestBlock* rpcAllocMessage(ClientDevice*, uint8_t** payload, uint32_t size, uint32_t, uint32_t, uint16_t,
                                uint16_t, uint16_t, uint32_t) override {
    auto* b = static_cast<RequestBlock*>(heapAlloc(utilityHeap(), sizeof(RequestBlock) + 8 + size, 0));
    if (b == nullptr) return nullptr;
    std::memset(b, 0, sizeof *b);
    b->data = reinterpret_cast<uint8_t*>(b + 1);
    b->length = 8 + size;
    *payload = b->data + 8;
    return b;
  }
  Status rpcSendMessage(RequestBlock* request, uint32_t) override {
    pktFreeChain(request);
    return kStatusSuccess;
  }
};

class BenchTunnel final : public StoppedHvxServices {
 public:
  Status hvxPairPurge() override { return kStatusSuccess; }
  Status hvxDispatchRequest(RequestBlock* request) override {
    pktComplete(request, kStatusSuccess);
    return kStatusSuccess;
  }
};

class BenchFlows final : public StoppedPolicyFlowServices {
 public:
  uint32_t policyGetFlowVerdict(uint32_t, const char16_t*, uint64_t, uint64_t, uint64_t, const SilSockAddress*,
                                const SilSockAddress*, uint8_t, uint32_t, uint32_t, uint8_t, uint8_t, FlowVerdict* v,
                                ReputationSnapshot*, uint8_t) override {
    v->result = POLICY_RESULT_ALLOW;
    return v->result;
  }
  void policyInitVerdict(PolicyVerdict*) override {}
  void policyFillFlowVerdict(uint32_t, const char16_t*, uint64_t, const SilSockAddress*, const SilSockAddress*,
                             uint8_t, uint8_t, uint8_t, PolicyVerdict*) override {}
  const char16_t* policyGetPolicyName(uint16_t) override { return u""; }
  const char16_t* policyGetRuleName(uint16_t) override { return u""; }
  void portPolicyBindUdpFlow(uint32_t, const char16_t*, uint64_t, const SilSockAddress*, const SilSockAddress*,
                             const SilSockAddress*, uint32_t, uint32_t) override {}
  Status rpcqzCancelDatagramPolicy(uint32_t) override { return kStatusSuccess; }
  bool portPolicyReleasePort(const SilSockAddress*) override { return false; }
  void portPolicyDropBlock(const SilSockAddress*) override {}
  Status datagramPolicyDescribe(const SilSockAddress&, const SilSockAddress&, uint8_t,
                                vpn::proxy::FlowSnapshotDatagram*) override {
    return kStatusSuccess;
  }
  Status getConnectorGroupIndex(const uint8_t*, uint16_t* index, bool) override {
    *index = 0;
    return kStatusSuccess;
  }
};

SilSockAddress endpoint(uint8_t a, uint8_t d, uint16_t port) {
  SilSockAddress s{};
  s.m_address.ipv4.addr_family = kSilFamilyIpv4;
  s.m_address.ipv4.addr_b[0] = a;
  s.m_address.ipv4.addr_b[3] = d;
  s.m_address.ipv4.port = htons(port);
  return s;
}

uint16_t sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) s += static_cast<uint32_t>(p[n - 1] << 8);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

std::vector<uint8_t> ipv4(uint8_t protocol, const std::vector<uint8_t>& transport) {
  std::vector<uint8_t> p(20);
  p[0] = 0x45;
  const uint16_t total = static_cast<uint16_t>(20 + transport.size());
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = protocol;
  const uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {10, 0, 0, 9};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  const uint16_t c = sum(p.data(), 20);
  p[10] = static_cast<uint8_t>(c >> 8);
  p[11] = static_cast<uint8_t>(c);
  p.insert(p.end(), transport.begin(), transport.end());
  return p;
}

struct BenchEnvironment {
  BenchEnvironment() {
    heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
    g_device.connectionHandle = 1;
    g_device.pathMtuSecond = 1300;
    setSessionCoreServices(&session);
    setHvxServices(&tunnel);
    setPolicyFlowServices(&flows);
    vpnSetTunnelFlowState(1);
    datagramPolicyStart();
    portBindingsStart();
    PolicyServiceParams p{};
    p.dscpEcn = 46;
    uint32_t id = 0;
    const SilSockAddress local = endpoint(10, 2, 5000), remote = endpoint(10, 9, 9000);
    rpcqzAddDatagramPolicyNow(1, &local, &remote, 17, 1, 0, &p, 0, &id);
    const uint8_t accept[8] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0, 0, 0, 0, 0};
    rpcqzHandlePolicyReplyPayload(accept, sizeof accept);
    // Many other policies, so the lookup walks a loaded table.
    for (uint16_t port = 10000; port < 12000; ++port) {
      const SilSockAddress l = endpoint(10, 2, port);
      rpcqzAddDatagramPolicyNow(1, &l, &remote, 17, 1, 1, &p, 0, &id);
    }
  }
  BenchSession session;
  BenchTunnel tunnel;
  BenchFlows flows;
};

BenchEnvironment& environment() {
  static BenchEnvironment e;
  return e;
}

std::vector<uint8_t> udpPacket() {
  std::vector<uint8_t> udp(8 + 1172, 0x5A);
  udp[0] = 0x13, udp[1] = 0x88, udp[2] = 0x23, udp[3] = 0x28;  // 5000 -> 9000
  udp[4] = static_cast<uint8_t>(udp.size() >> 8);
  udp[5] = static_cast<uint8_t>(udp.size());
  udp[6] = udp[7] = 0;
  return ipv4(17, udp);
}

RequestBlock* request(const std::vector<uint8_t>& packet) {
  const size_t size = sizeof(RequestBlock) + sizeof(RpcDataRecord) + 8 + packet.size();
  auto* base = static_cast<uint8_t*>(heapAlloc(fastHeap(), size, 0));
  std::memset(base, 0, sizeof(RequestBlock) + sizeof(RpcDataRecord));
  auto* block = reinterpret_cast<RequestBlock*>(base);
  auto* record = reinterpret_cast<RpcDataRecord*>(base + sizeof(RequestBlock));
  uint8_t* message = base + sizeof(RequestBlock) + sizeof(RpcDataRecord);
  rpcWriteHeader(message, RpcMessageHeader{61, 0, 1, static_cast<uint16_t>(packet.size())});
  std::memcpy(message + 8, packet.data(), packet.size());
  block->requestCode = kRpcSendNormal;
  block->data = reinterpret_cast<uint8_t*>(record);
  block->length = sizeof(RpcDataRecord);
  record->connectionHandle = 1;
  record->messageCount = 1;
  record->totalLength = static_cast<uint32_t>(8 + packet.size());
  record->messages = message;
  return block;
}

void BM_PacketMemcpy(benchmark::State& state) {
  environment();
  const std::vector<uint8_t> packet = udpPacket();
  for (auto _ : state) {
    RequestBlock* r = request(packet);  // the same allocation and copy the relay's caller makes
    benchmark::DoNotOptimize(r);
    pktFreeChain(r);
  }
}
BENCHMARK(BM_PacketMemcpy);

void BM_RelayLookupAndRewrite(benchmark::State& state) {
  environment();
  const std::vector<uint8_t> packet = udpPacket();
  for (auto _ : state) {
    if (datagramRelaySend(request(packet)) != kStatusSuccess) state.SkipWithError("send failed");
  }
}
BENCHMARK(BM_RelayLookupAndRewrite);

std::vector<uint8_t> tcpSegment64k() {
  std::vector<uint8_t> tcp(20 + 65536 - 40, 0x33);
  tcp[12] = 0x50;
  tcp[13] = 0x18;
  return ipv4(6, tcp);
}

Status dropPiece(void*, const uint8_t* p, uint32_t n) {
  benchmark::DoNotOptimize(p);
  benchmark::DoNotOptimize(n);
  return kStatusSuccess;
}

void BM_TcpSplit64k(benchmark::State& state) {
  environment();
  std::vector<uint8_t> segment = tcpSegment64k();
  PacketInfo info;
  packetParse(info, PacketBuffer{segment.data(), 0, static_cast<uint32_t>(segment.size())}, kIfTypeIp);
  for (auto _ : state) benchmark::DoNotOptimize(rpcDatagramSegmentTcp(info, 1244, dropPiece, nullptr));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(segment.size()));
}
BENCHMARK(BM_TcpSplit64k);

void BM_Memcpy64k(benchmark::State& state) {
  std::vector<uint8_t> from = tcpSegment64k(), to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(from.size()));
}
BENCHMARK(BM_Memcpy64k);

void BM_PortBindingOnABoundPort(benchmark::State& state) {
  environment();
  const SilSockAddress local = endpoint(10, 2, 7000), remote = endpoint(10, 9, 9000);
  krv::policy::portPolicyBindUdpFlow(1, nullptr, 1, &local, &local, &remote, POLICY_RESULT_ALLOW, 1);
  for (auto _ : state) krv::policy::portPolicyBindUdpFlow(1, nullptr, 1, &local, &local, &remote, POLICY_RESULT_ALLOW, 1);
}
BENCHMARK(BM_PortBindingOnABoundPort);

}  // namespace
