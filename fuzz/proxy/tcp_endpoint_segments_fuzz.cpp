// Random segments into one established flow of the user-space TCP endpoint,
// whose owner is a sink. Every payload is cut from one reference stream at
// the sequence number it claims, so whatever the flags, offsets, windows
// and options, the bytes the owner receives must be a prefix of that
// stream; RCV.NXT never goes back; the reassembly queue stays within its
// cap; and closing frees everything (the sanitizers catch leaks).
//
// Input: records of 8 bytes: flags, sequence offset (u16, big-endian, from
// the first byte of the stream), payload length (u16, at most 1500),
// window (u16), and a byte whose bits choose the acknowledgement (bit 0:
// acknowledge the SYN-ACK), an urgent pointer (bit 1), window-scale and MSS
// options (bit 2), an enableReceiveEvents call (bit 3) and whether the sink
// pushes back (bit 4).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/flow/flow_entry.h"
#include "proxy/tcp/tcp_flow.h"
#include "proxy/tcp/tcp_proxy.h"

namespace {

using namespace vpn::proxy;

uint8_t streamByte(uint32_t offset) { return static_cast<uint8_t>(offset * 131u + (offset >> 8) + 7u); }

// The sink owner: checks every delivery against the reference stream.
class PrefixSink final : public TcpSocketEvents {
 public:
  void socketConnectCompleteEvent(const VPN_FLOW_PARAMS*, Status) override {}
  Status socketReceiveEvent(TcpRecvBufferImpl* buffer) override {
    if (pushBack) return kStatusWouldBlock;
    for (uint32_t i = 0; i < buffer->length; ++i) {
      if (buffer->begin()[i] != streamByte(delivered + i)) abort();  // not the stream's next byte
    }
    delivered += buffer->length;
    delete buffer;
    return kStatusSuccess;
  }
  void socketSendCompleteEvent(uint32_t) override {}
  void socketErrorEvent(Status) override {}
  void socketCloseCompleteEvent() override { closed = true; }
  Status socketDisconnectEvent(bool) override { return kStatusSuccess; }
  void socketDisconnectCompleteEvent(Status) override {}

  uint32_t delivered = 0;
  bool pushBack = false;
  bool closed = false;
};

class CaptureEvents final : public TcpProxyVpnEvents {
 public:
  Status writePacket(const PacketInfo& packet) override {
    if (packet.m_transport.m_tcp == nullptr) abort();  // the endpoint writes only TCP
    const uint8_t* tcp = reinterpret_cast<const uint8_t*>(packet.m_transport.m_tcp);
    if (tcp[13] == 0x12) iss = packetRead32(tcp + 4);
    return kStatusSuccess;
  }
  Status socketAcceptEvent(const std::shared_ptr<TcpSocket>& s, const SilSockAddress&, const SilSockAddress&,
                           const VPN_FLOW_PARAMS&, TcpSocketEvents** owner) override {
    socket = s;
    *owner = sink;
    return kStatusSuccess;
  }
  PrefixSink* sink = nullptr;
  std::shared_ptr<TcpSocket> socket;
  uint32_t iss = 0;
};

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}

// An IPv4 segment from 100.64.0.2:40000 to 198.18.0.1:80 (checksums are not checked).
std::vector<uint8_t> segment(uint8_t flags, uint32_t seq, uint32_t ack, uint16_t window, uint16_t urgent,
                             const std::vector<uint8_t>& options, const uint8_t* payload, size_t n) {
  const size_t tcpLength = 20 + options.size();
  std::vector<uint8_t> p(20 + tcpLength + n, 0);
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 6;
  const uint8_t src[4] = {100, 64, 0, 2}, dst[4] = {198, 18, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  put16(p, 20, 40000);
  put16(p, 22, 80);
  put32(p, 24, seq);
  put32(p, 28, ack);
  p[32] = static_cast<uint8_t>((tcpLength / 4) << 4);
  p[33] = flags;
  put16(p, 34, window);
  put16(p, 38, urgent);
  if (!options.empty()) std::memcpy(&p[40], options.data(), options.size());
  if (n) std::memcpy(&p[20 + tcpLength], payload, n);
  return p;
}

void feed(TcpProxy& proxy, const std::shared_ptr<FlowEntry>& entry, std::vector<uint8_t> bytes) {
  PacketInfo info;
  if (packetParse(info, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, kIfTypeIp) != 0) return;
  proxy.processPacket(entry, info);
}

class NoWork final : public WorkItem {
 public:
  void run() override {}
};

// Runs what is still queued (no worker pool runs here: each enqueue drains two).
void settle(TcpFlow& flow, const std::shared_ptr<TcpSocket>& socket) {
  for (int i = 0; i < 10000 && flow.workQueue().count() != 0; ++i) {
    flow.workQueue().enqueue(makeWorkItem<NoWork>(), false, socket);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FlowKey key{};
  key.local.m_address.ipv4.addr_family = kSilFamilyIpv4;
  const uint8_t device[4] = {100, 64, 0, 2}, remote[4] = {198, 18, 0, 1};
  std::memcpy(key.local.m_address.ipv4.addr_b, device, 4);
  key.local.m_address.ipv4.port = htons(40000);
  key.remote.m_address.ipv4.addr_family = kSilFamilyIpv4;
  std::memcpy(key.remote.m_address.ipv4.addr_b, remote, 4);
  key.remote.m_address.ipv4.port = htons(80);
  key.protocol = 6;

  PrefixSink sink;
  auto events = std::make_shared<CaptureEvents>();
  events->sink = &sink;
  auto proxy = std::make_shared<TcpProxy>(RpcProxy);
  proxy->attach(events);
  auto entry = std::make_shared<FlowEntry>(key, 2, 0, 0, 1);
  std::vector<uint8_t> stream(65536 + 1600);
  for (uint32_t i = 0; i < stream.size(); ++i) stream[i] = streamByte(i);

  const uint32_t irs = 5000;
  feed(*proxy, entry, segment(0x02, irs, 0, 65535, 0, {2, 4, 0x05, 0xB4}, nullptr, 0));
  if (!events->socket) return 0;
  auto flow = std::static_pointer_cast<TcpFlow>(events->socket);
  flow->acceptComplete(flow, AcceptCompleteData{{1460, 0, 0}, kStatusSuccess});
  settle(*flow, flow);
  feed(*proxy, entry, segment(0x10, irs + 1, events->iss + 1, 65535, 0, {}, nullptr, 0));

  uint32_t lastRcvNxt = flow->sequence().rcvNxt;
  for (size_t at = 0; at + 8 <= size; at += 8) {
    const uint8_t* r = data + at;
    const uint8_t flags = r[0];
    const uint32_t offset = (uint32_t{r[1]} << 8) | r[2];
    const uint32_t length = std::min<uint32_t>((uint32_t{r[3]} << 8) | r[4], 1500);
    const uint16_t window = static_cast<uint16_t>((r[5] << 8) | r[6]);
    const uint8_t choice = r[7];
    std::vector<uint8_t> options;
    if (choice & 4) options = {1, 3, 3, static_cast<uint8_t>(choice >> 4), 2, 4, r[5], r[6]};
    sink.pushBack = (choice & 16) != 0;
    const uint32_t ack = (choice & 1) ? events->iss + 1 : events->iss + (r[6] & 3);
    feed(*proxy, entry,
         segment(flags, irs + 1 + offset, ack, window, (choice & 2) ? r[4] : 0, options, &stream[offset], length));
    if (choice & 8) flow->enableReceiveEvents(flow);
    settle(*flow, flow);
    const uint32_t rcvNxt = flow->sequence().rcvNxt;
    if (static_cast<int32_t>(rcvNxt - lastRcvNxt) < 0) abort();  // RCV.NXT went back
    lastRcvNxt = rcvNxt;
    if (flow->reassemblySegmentCount() > TcpEndpointLimits::kMaxReassemblySegments) abort();
  }
  flow->close(flow);
  settle(*flow, flow);
  if (!sink.closed || !flow->released()) abort();
  events->socket.reset();
  return 0;
}
