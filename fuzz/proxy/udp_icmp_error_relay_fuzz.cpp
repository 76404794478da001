// ICMP and ICMPv6 errors into the local UDP proxy's relay, with a few live
// proxy flows (real loopback sockets) whose ports the errors may quote.
// Input: a byte that picks the flow whose local port is patched into the
// quoted UDP source port (when the quote is long enough to hold it), then
// the error packet. Whatever is relayed must parse, go to the device as
// the local proxy's, and carry a valid ICMP checksum.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/proxy/checking_bridge.h"
#include "net/packet/packet_parser.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/flow/flow_table.h"
#include "proxy/flow/ip_fragment_table.h"
#include "proxy/local/local_proxy.h"
#include "proxy/local/udp_local_proxy.h"
#include "core/heap.h"
#include "sil/sock/completion_context_impl.h"
#include "sil/sock/layer_state.h"
#include "sil/sock/provider_impl.h"
#include "sil/sock/ready_socket_manager.h"
#include "base/packet/checksum.h"

namespace {

using namespace vpn::proxy;

SilSockAddress endpoint(const char* text, uint16_t port) {
  SilSockAddress a{};
  if (inet_pton(AF_INET, text, a.m_address.ipv4.addr_b) == 1) {
    a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  } else {
    inet_pton(AF_INET6, text, a.m_address.ipv6.addr);
    a.m_address.ipv6.addr_family = kSilFamilyIpv6;
  }
  a.m_address.ipv4.port = htons(port);
  return a;
}

struct Bed {
  proxy_fuzz::CheckingBridge bridge{true};
  SILSock::CTOSSTaskOffload offload;
  std::shared_ptr<local::LocalProxyImpl> proxy;
  std::shared_ptr<local::UdpLocalProxy> udp;
  std::vector<std::shared_ptr<FlowEntry>> flows;
  std::vector<uint16_t> ports;  // host order

  Bed() {
    heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast);
    SILSock::CUnixProvider* provider = nullptr;
    SILSock::CCompletionContextFactory* factory = nullptr;
    SILSock::ReadySocketManager* manager = nullptr;
    if (failed(SILSock::registerTaskOffload(&offload)) || !(manager = SILSock::silReadyManagerCreate()) ||
        !SILSock::publishReadyManager(manager) || failed(SILSock::CUnixProvider::create(&provider)) ||
        failed(provider->getCompletionContextFactory(&factory)) || !SILSock::installDefaults(provider, factory)) {
      abort();
    }
    flowTableCreate();
    ipFragmentTableCreate();
    Status status = kStatusFail;
    proxy = std::make_shared<local::LocalProxyImpl>(&status, bridge, nullptr);
    proxy->setInterfaceLookup(nullptr);
    udp = std::make_shared<local::UdpLocalProxy>(proxy, local::UdpLocalProxyOptions{false});
    proxy->setDatagramParts(udp, nullptr);
    proxy->start();
    // Two device endpoints per family, each with a flow to the discard port.
    const char* devices[] = {"100.64.0.2", "100.64.0.3", "fd00:64::2", "fd00:64::3"};
    for (const char* device : devices) {
      const bool v6 = std::strchr(device, ':') != nullptr;
      FlowKey key{};
      key.local = endpoint(device, 40000);
      key.remote = endpoint(v6 ? "::1" : "127.0.0.1", 9);
      key.protocol = 17;
      auto flow = flowTable()->addFlow(key, kUnknownProcessId, 0, 0, 0);
      if (!flow) abort();
      {
        FlowLockGuard g(*flow);
        flow->proxyType.store(ProxyType::LocalProxy);
        flow->context = std::make_shared<DefaultFlowContext>();
      }
      flows.push_back(flow);
      auto made = udp->findOrCreateProxyFlow(flow->flowId, kUnknownProcessId, proxy, key.local);
      if (!made) abort();
      ports.push_back(made->localPort());
      // The context that the relay finds: attached as the device's first datagram would.
      auto context = local::UdpFlowContextImpl::create(flow->flowId, kUnknownProcessId, proxy, key.local, key.remote,
                                                       made);
      udp->releaseProxyFlow(flow->flowId, made);
      if (!context || !flow->setContext(ProxyType::LocalProxy, flow->context, context)) abort();
    }
  }
};

Bed& bed() {
  static Bed* b = new Bed;  // lives for the whole run
  return *b;
}

// Patches the quoted UDP source port when the quote holds it.
void patchQuotedPort(std::vector<uint8_t>& p, uint16_t port) {
  if (p.empty()) return;
  size_t outer = 0;
  if ((p[0] >> 4) == 4) outer = (p[0] & 0x0F) * 4u;
  if ((p[0] >> 4) == 6) outer = 40;
  const size_t quote = outer + 8;
  if (quote >= p.size()) return;
  size_t inner = 0;
  if ((p[quote] >> 4) == 4) inner = (p[quote] & 0x0F) * 4u;
  if ((p[quote] >> 4) == 6) inner = 40;
  if (inner == 0 || quote + inner + 2 > p.size()) return;
  p[quote + inner] = static_cast<uint8_t>(port >> 8);
  p[quote + inner + 1] = static_cast<uint8_t>(port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Bed& b = bed();
  std::vector<uint8_t> packet(data + 1, data + size);  // exactly sized
  patchQuotedPort(packet, b.ports[data[0] % b.ports.size()]);
  PacketInfo info;
  if (packetParse(info, PacketBuffer{packet.data(), 0, static_cast<uint32_t>(packet.size())}, kIfTypeIp) !=
      kStatusSuccess) {
    return 0;
  }
  if (info.isIpv4()) {
    b.udp->onIcmpv4Packet(info);
  } else if (info.isIpv6()) {
    b.udp->onIcmpv6Packet(info);
  }
  return 0;
}
