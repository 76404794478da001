// Echo replies and ICMP errors into the local ICMP echo proxy's matching
// and rewrite. A scripted echo session stands for the platform's: the
// device's requests of an IPv4 and an IPv6 flow are registered through the
// real packet path, and each input is delivered as an answer to one of
// them. Input: a byte that picks the request (bit 0: the family), then the
// answer packet, into which the request's identifier and sequence are
// patched (the echo header of a reply, or the quoted echo header of an
// error) when the bytes hold them. What reaches the device must parse and
// carry valid checksums.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/proxy/checking_bridge.h"
#include "net/packet/packet_parser.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/flow/packet_flow_key.h"
#include "proxy/flow/flow_table.h"
#include "proxy/flow/ip_fragment_table.h"
#include "proxy/local/icmp_local_proxy.h"
#include "proxy/local/local_proxy.h"
#include "core/heap.h"
#include "core/timer.h"
#include "base/packet/checksum.h"

namespace {

using namespace vpn::proxy;
using sil::icmp::packet::Session;

struct ScriptedRequest final : Session::EchoRequest {
  explicit ScriptedRequest(uint16_t sequence) : sequence(sequence) {}
  uint16_t getSequenceNumber() override { return sequence; }
  void start(const void*, uint16_t, const sil::icmp::packet::SentCallback& sent,
             const sil::icmp::packet::ReceiveCallback& receive) override {
    sent(64);
    onReceive = receive;
  }
  void cancel(int status) override {
    if (auto receive = std::exchange(onReceive, nullptr)) receive(status, nullptr, -1);
  }
  const uint16_t sequence;
  sil::icmp::packet::ReceiveCallback onReceive;
};

struct ScriptedSession final : Session {
  explicit ScriptedSession(uint16_t family) : family(family) {}
  uint16_t getFamily() override { return family; }
  void startClose(const std::function<void()>&) override {}
  std::shared_ptr<EchoRequest> createEchoRequest() override {
    auto request = std::make_shared<ScriptedRequest>(htons(++sequence));
    last = request;
    return request;
  }
  uint16_t getIdentifier() override { return htons(0x4242); }
  bool init(uint16_t, sil::icmp::TunnelMode, bool) override { return true; }
  std::shared_ptr<sil::icmp::packet::SessionImpl> sharedFromThis() override { return nullptr; }
  uint16_t nextSequenceNumber() override { return sequence; }
  const uint16_t family;
  uint16_t sequence = 0;
  std::weak_ptr<ScriptedRequest> last;
};

std::shared_ptr<ScriptedSession> g_sessions[2];

std::shared_ptr<Session> scriptedSession(uint16_t family) {
  auto s = std::make_shared<ScriptedSession>(family);
  g_sessions[family == kSilFamilyIpv6 ? 1 : 0] = s;
  return s;
}

uint16_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The device's echo request of one family, with valid checksums.
std::vector<uint8_t> deviceRequest(bool v6) {
  std::vector<uint8_t> p;
  const uint8_t icmp[16] = {static_cast<uint8_t>(v6 ? 128 : 8), 0, 0, 0, 0x12, 0x34, 0x00, 0x07,
                            'k', 'r', 'v', 'p', 'i', 'n', 'g', '!'};
  if (!v6) {
    p = {0x45, 0, 0, 36, 0x55, 0x55, 0, 0, 64, 1, 0, 0, 100, 64, 0, 2, 198, 18, 0, 9};
    p.insert(p.end(), icmp, icmp + 16);
    const uint16_t h = sum16(p.data(), 20);
    p[10] = static_cast<uint8_t>(h >> 8);
    p[11] = static_cast<uint8_t>(h);
    const uint16_t c = sum16(p.data() + 20, 16);
    p[22] = static_cast<uint8_t>(c >> 8);
    p[23] = static_cast<uint8_t>(c);
  } else {
    p = {0x60, 0x0A, 0x12, 0x34, 0, 16, 58, 64};
    const uint8_t src[16] = {0xfd, 0, 0, 0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    p.insert(p.end(), src, src + 16);
    p.insert(p.end(), dst, dst + 16);
    p.insert(p.end(), icmp, icmp + 16);
    uint32_t pseudo = 0;
    for (size_t i = 8; i < 40; i += 2) pseudo += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    pseudo += 16 + 58;
    const uint16_t c = sum16(p.data() + 40, 16, pseudo);
    p[42] = static_cast<uint8_t>(c >> 8);
    p[43] = static_cast<uint8_t>(c);
  }
  return p;
}

struct EchoBed {
  proxy_fuzz::CheckingBridge bridge{true};
  std::shared_ptr<local::LocalProxyImpl> proxy;
  std::shared_ptr<local::IcmpLocalProxy> icmp;

  EchoBed() {
    heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
    if (failed(tmrConfigure()) || failed(tmrStart())) abort();
    flowTableCreate();
    ipFragmentTableCreate();
    Status status = kStatusFail;
    proxy = std::make_shared<local::LocalProxyImpl>(&status, bridge, nullptr);
    icmp = std::make_shared<local::IcmpLocalProxy>(proxy, local::IcmpLocalProxyOptions{&scriptedSession});
    proxy->setDatagramParts(nullptr, icmp);
    if (failed(proxy->start())) abort();
    for (bool v6 : {false, true}) {
      std::vector<uint8_t> request = deviceRequest(v6);
      PacketInfo info;
      packetParse(info, PacketBuffer{request.data(), 0, static_cast<uint32_t>(request.size())}, kIfTypeIp);
      auto flow = flowTable()->addFlow(flowKeyForPacket(info, true), kUnknownProcessId, 0, 0, 0);
      if (!flow) abort();
      FlowLockGuard g(*flow);
      flow->proxyType.store(ProxyType::LocalProxy);
      flow->context = std::make_shared<DefaultFlowContext>();
    }
  }

  // A pending request of the family (a new one when the last has expired).
  std::shared_ptr<ScriptedRequest> request(bool v6) {
    auto& session = g_sessions[v6 ? 1 : 0];
    std::shared_ptr<ScriptedRequest> r = session ? session->last.lock() : nullptr;
    if (r && r->onReceive) return r;
    std::vector<uint8_t> packet = deviceRequest(v6);
    PacketInfo info;
    packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp);
    icmp->receivePacketFromVpn(info);
    return g_sessions[v6 ? 1 : 0] ? g_sessions[v6 ? 1 : 0]->last.lock() : nullptr;
  }
};

EchoBed* g_bed = nullptr;

// The timer thread must be gone before the process clock is destroyed.
void stopBed() {
  g_bed->proxy->stop();
  tmrShutdown();
  tmrCleanup();
}

EchoBed& echoBed() {
  if (!g_bed) {
    g_bed = new EchoBed;  // lives for the whole run
    std::atexit(&stopBed);
  }
  return *g_bed;
}

size_t ipHeaderLength(const std::vector<uint8_t>& p, size_t at) {
  if (at >= p.size()) return 0;
  if ((p[at] >> 4) == 4) return (p[at] & 0x0F) * 4u;
  if ((p[at] >> 4) == 6) return 40;
  return 0;
}

void patch(std::vector<uint8_t>& p, size_t at, uint16_t id, uint16_t seq) {
  if (at + 4 > p.size()) return;
  std::memcpy(p.data() + at, &id, 2);
  std::memcpy(p.data() + at + 2, &seq, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  EchoBed& b = echoBed();
  const bool v6 = (data[0] & 1) != 0;
  const std::shared_ptr<ScriptedRequest> request = b.request(v6);
  if (!request || !request->onReceive) return 0;
  std::vector<uint8_t> packet(data + 1, data + size);  // exactly sized
  const size_t outer = ipHeaderLength(packet, 0);
  if (outer != 0 && outer < packet.size()) {
    const uint8_t type = packet[outer];
    const uint16_t id = htons(0x4242);
    if (type == 0 || type == 129) {
      patch(packet, outer + 4, id, request->sequence);
    } else if (const size_t inner = ipHeaderLength(packet, outer + 8)) {
      patch(packet, outer + 8 + inner + 4, id, request->sequence);
    }
  }
  PacketInfo info;
  if (packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp) ==
      kStatusSuccess) {
    request->onReceive(0, &info, 0);
  }
  return 0;
}
