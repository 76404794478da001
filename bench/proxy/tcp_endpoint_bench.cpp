// The user-space TCP endpoint's receive path: one in-order segment of 1400
// bytes taken by the TCP proxy, queued to its established flow, delivered to
// an owner that frees it, and acknowledged by the ACK rule (every second
// segment), with the allocations per segment counted; next to a memcpy of
// the same segment. Then the cost per segment of a backlog: small in-order
// segments that an owner refusing them leaves with the flow, for backlogs
// of 64 to 8192 segments: the time per segment must not grow with the
// square of the backlog, as it did while each segment's bookkeeping walked
// the bytes held before it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/support/allocation_count.h"
#include "net/packet/packet_parser.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/tcp/tcp_flow.h"
#include "proxy/tcp/tcp_proxy.h"
#include "core/heap.h"

namespace {

using namespace vpn::proxy;

constexpr uint32_t kPayload = 1400;

class Sink final : public TcpSocketEvents {
 public:
  void socketConnectCompleteEvent(const VPN_FLOW_PARAMS*, Status) override {}
  Status socketReceiveEvent(TcpRecvBufferImpl* buffer) override {
    if (refuse) return kStatusWouldBlock;
    bytes += buffer->length;
    delete buffer;
    return kStatusSuccess;
  }
  void socketSendCompleteEvent(uint32_t) override {}
  void socketErrorEvent(Status) override {}
  void socketCloseCompleteEvent() override {}
  Status socketDisconnectEvent(bool) override { return kStatusSuccess; }
  void socketDisconnectCompleteEvent(Status) override {}
  uint64_t bytes = 0;
  bool refuse = false;
};

class CountingEvents final : public TcpProxyVpnEvents {
 public:
  Status writePacket(const PacketInfo& packet) override {
    const auto* tcp = reinterpret_cast<const uint8_t*>(packet.m_transport.m_tcp);
    if (tcp[13] == 0x12) iss = packetRead32(tcp + 4);
    ++written;
    return kStatusSuccess;
  }
  Status socketAcceptEvent(const std::shared_ptr<TcpSocket>& s, const SilSockAddress&, const SilSockAddress&,
                           const VPN_FLOW_PARAMS&, TcpSocketEvents** owner) override {
    socket = s;
    *owner = &sink;
    return kStatusSuccess;
  }
  Sink sink;
  std::shared_ptr<TcpSocket> socket;
  uint32_t iss = 0;
  uint64_t written = 0;
};

// An IPv4 segment from the device (its checksum is not checked).
std::vector<uint8_t> segmentBytes(uint8_t flags, uint32_t seq, uint32_t ack, uint32_t payload) {
  std::vector<uint8_t> p(40 + payload, 0x5A);
  std::memset(p.data(), 0, 40);
  p[0] = 0x45;
  packetWrite16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 6;
  const uint8_t src[4] = {100, 64, 0, 2}, dst[4] = {198, 18, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  packetWrite16(&p[20], 40000);
  packetWrite16(&p[22], 80);
  packetWrite16(&p[24], static_cast<uint16_t>(seq >> 16));
  packetWrite16(&p[26], static_cast<uint16_t>(seq));
  packetWrite16(&p[28], static_cast<uint16_t>(ack >> 16));
  packetWrite16(&p[30], static_cast<uint16_t>(ack));
  p[32] = 0x50;
  p[33] = flags;
  packetWrite16(&p[34], 65535);
  return p;
}

struct Connection {
  Connection() {
    heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
    FlowKey key{};
    key.local.m_address.ipv4.addr_family = kSilFamilyIpv4;
    inet_pton(AF_INET, "100.64.0.2", key.local.m_address.ipv4.addr_b);
    key.local.m_address.ipv4.port = htons(40000);
    key.remote.m_address.ipv4.addr_family = kSilFamilyIpv4;
    inet_pton(AF_INET, "198.18.0.1", key.remote.m_address.ipv4.addr_b);
    key.remote.m_address.ipv4.port = htons(80);
    key.protocol = 6;
    entry = std::make_shared<FlowEntry>(key, 2, 0, 0, 1);
    {
      FlowLockGuard guard(*entry);
      entry->verdict.result = POLICY_RESULT_ALLOW;  // cached: the per-packet refresh keeps it
    }
    events = std::make_shared<CountingEvents>();
    proxy = std::make_shared<TcpProxy>(RpcProxy);
    proxy->attach(events);
    const Status syn = feed(segmentBytes(0x02, 999, 0, 0));
    if (!events->socket) {
      std::fprintf(stderr, "the SYN was not accepted: %08X\n", static_cast<unsigned>(syn));
      std::abort();
    }
    events->socket->acceptComplete(events->socket, AcceptCompleteData{{1460, 0, 0}, kStatusSuccess});
    feed(segmentBytes(0x10, 1000, events->iss + 1, 0));
  }
  ~Connection() {
    events->socket->close(events->socket);
    events->socket.reset();
    proxy.reset();
    entry.reset();
    heapsDestroy();
  }
  Status feed(std::vector<uint8_t> bytes) {
    PacketInfo info;
    const Status parsed = packetParse(info, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, kIfTypeIp);
    if (parsed != kStatusSuccess) return parsed;
    return proxy->processPacket(entry, info);
  }
  std::shared_ptr<FlowEntry> entry;
  std::shared_ptr<CountingEvents> events;
  std::shared_ptr<TcpProxy> proxy;
};

void BM_InOrderSegmentDeliveredAndAcked(benchmark::State& state) {
  Connection c;
  std::vector<uint8_t> bytes = segmentBytes(0x10, 1000, c.events->iss + 1, kPayload);
  PacketInfo info;
  packetParse(info, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, kIfTypeIp);
  uint32_t seq = 1000;
  const uint64_t allocations = krv::bench::allocationCount();
  const uint64_t acks = c.events->written;
  for (auto _ : state) {
    packetWrite16(&bytes[24], static_cast<uint16_t>(seq >> 16));
    packetWrite16(&bytes[26], static_cast<uint16_t>(seq));
    c.proxy->processPacket(c.entry, info);
    seq += kPayload;
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(krv::bench::allocationCount() - allocations), benchmark::Counter::kAvgIterations);
  state.counters["acks"] =
      benchmark::Counter(static_cast<double>(c.events->written - acks), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(c.events->sink.bytes));
  if (c.events->sink.bytes != uint64_t{kPayload} * state.iterations()) state.SkipWithError("bytes went missing");
}

void BM_BacklogHeldForASlowOwner(benchmark::State& state) {
  const auto backlog = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kSmall = 7;  // 8192 x 7 bytes stay inside the 64 KiB window
  for (auto _ : state) {
    state.PauseTiming();
    {
      Connection c;
      c.events->sink.refuse = true;
      std::vector<uint8_t> bytes = segmentBytes(0x10, 1000, c.events->iss + 1, kSmall);
      PacketInfo info;
      packetParse(info, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, kIfTypeIp);
      uint32_t seq = 1000;
      state.ResumeTiming();
      for (uint32_t i = 0; i < backlog; ++i) {
        packetWrite16(&bytes[24], static_cast<uint16_t>(seq >> 16));
        packetWrite16(&bytes[26], static_cast<uint16_t>(seq));
        c.proxy->processPacket(c.entry, info);
        seq += kSmall;
      }
      state.PauseTiming();
      const auto* flow = static_cast<const TcpFlow*>(c.events->socket.get());
      if (flow->sequence().rcvNxt != 1000 + kSmall * backlog) state.SkipWithError("a segment was not taken");
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * backlog));
}

void BM_MemcpyOfTheSegment(benchmark::State& state) {
  std::vector<uint8_t> from(40 + kPayload, 0x5A), to(40 + kPayload);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * from.size()));
}

}  // namespace

BENCHMARK(BM_InOrderSegmentDeliveredAndAcked);
BENCHMARK(BM_BacklogHeldForASlowOwner)->RangeMultiplier(8)->Range(64, 8192);
BENCHMARK(BM_MemcpyOfTheSegment);
