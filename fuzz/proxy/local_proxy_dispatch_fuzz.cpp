// Packets and fragments into the local proxy: the own-packet test
// (localProxyHandlePacket), the packet callback with its fragment
// collection and dispatch, and the way back to the device with its
// fragmentation, behind a recording bridge and recording UDP and ICMP parts.
// Input: a byte whose low bits pick a TCP port registered as the proxy's
// own, then records of a big-endian u16 length and that many packet bytes.
// What reaches a part must be a whole parsed datagram of its protocol;
// what reaches the bridge must fit 1500 bytes and parse.
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/proxy/checking_bridge.h"
#include "net/packet/packet_parser.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/flow/fragment_key_map.h"
#include "proxy/flow/ip_fragment_table.h"
#include "proxy/local/local_proxy.h"

namespace {

using namespace vpn::proxy;

class CheckingPart final : public local::LocalDatagramPart {
 public:
  explicit CheckingPart(bool udp) : udp_(udp) {}
  Status start() override { return kStatusSuccess; }
  void stop() override {}
  bool isOwnPacket(const PacketInfo&) override { return false; }
  void receivePacketFromVpn(const PacketInfo& packet) override {
    const uint8_t protocol = packet.m_transport.m_protocol;
    if (packet.m_status != kStatusSuccess || packet.m_network.m_fragmentOffset != 0) abort();
    if (udp_ ? protocol != 17 : (protocol != 1 && protocol != 58)) abort();
    local::localProxyWritePacket(packet);  // an answer of the same size goes back
  }

 private:
  const bool udp_;
};

std::shared_ptr<local::LocalProxy> proxy() {
  static proxy_fuzz::CheckingBridge bridge(false);
  static std::shared_ptr<local::LocalProxy> instance = [] {
    ipFragmentTableCreate();
    local::localProxyCreateWith(bridge, nullptr);
    auto p = std::static_pointer_cast<local::LocalProxyImpl>(local::localProxyInstance());
    p->setDatagramParts(std::make_shared<CheckingPart>(true), std::make_shared<CheckingPart>(false));
    local::localProxyStart();
    return local::localProxyInstance();
  }();
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto p = proxy();
  const uint16_t ownPort = static_cast<uint16_t>(1024 + (data[0] & 0x0F));
  p->tcpProxy().addLocalPort(data[0] & 0x10 ? 23 : 2, ownPort, 1);
  size_t at = 1;
  while (at + 2 <= size) {
    const size_t n = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 2);
    std::vector<uint8_t> packet(data + at + 2, data + at + 2 + n);  // exactly sized
    at += 2 + n;
    PacketInfo info;
    packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp);
    const bool own = local::localProxyHandlePacket(info);
    if (own && (info.m_transport.m_protocol != 6 || info.m_network.m_fragmentOffset != 0)) abort();
    std::shared_ptr<FlowEntry> none;
    local::localProxyReceivePacket(none, info);
    if (info.m_status == kStatusSuccess) local::localProxyWritePacket(info);
  }
  p->tcpProxy().removeLocalPort(data[0] & 0x10 ? 23 : 2, ownPort);
  ipFragmentTable()->flushEntries();
  fragmentKeyToFlowKeyTableReset();
  return 0;
}
