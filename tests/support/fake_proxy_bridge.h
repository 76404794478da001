// The shared double of the proxy bridge (vpn::proxy::ProxyBridge) for the
// proxies' tests: it records registrations and the packets written towards
// the device. Header only.
#pragma once

#include <mutex>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/bridge/proxy_bridge.h"

namespace krv::testing {

// The proxy bridge as the local proxy sees it: registrations and writes.
class FakeProxyBridge final : public vpn::proxy::ProxyBridge {
 public:
  void processPacket(const PacketInfo&) override {}
  Status registerProxy(int32_t type, const vpn::proxy::ProxyCallbacks* callbacks) override {
    registeredType = type;
    if (callbacks) registered = *callbacks;
    return registerStatus;
  }
  void unregisterProxy(int32_t type) override { unregisteredType = type; }
  void writePacket(int32_t type, const PacketInfo& packet, uint32_t classifyFirst) override {
    std::lock_guard<std::mutex> g(mu);
    const uint8_t* start = packet.m_pktBuf.data + packet.m_startOffset;
    writes.push_back(Write{type, classifyFirst, std::vector<uint8_t>(start, start + packet.m_network.m_totalSize)});
  }
  Status connect(std::shared_ptr<vpn::proxy::TcpSocket>*, int32_t, const SilSockAddress&, const SilSockAddress&,
                 vpn::proxy::TcpSocketEvents*) override {
    return kStatusInvalidState;
  }
  struct Write {
    int32_t type;
    uint32_t classifyFirst;
    std::vector<uint8_t> bytes;
  };
  // The number of packets written, and the bytes of the i-th (taken under
  // the lock, for tests whose writes come from other threads).
  size_t writeCount() {
    std::lock_guard<std::mutex> g(mu);
    return writes.size();
  }
  std::vector<uint8_t> writtenBytes(size_t i) {
    std::lock_guard<std::mutex> g(mu);
    return writes.at(i).bytes;
  }
  std::mutex mu;
  std::vector<Write> writes;
  Status registerStatus = kStatusSuccess;
  int32_t registeredType = -1;
  int32_t unregisteredType = -1;
  vpn::proxy::ProxyCallbacks registered{};
};

}  // namespace krv::testing
