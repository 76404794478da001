// Packets of arbitrary bytes through the proxy bridge in both directions,
// classified against a policy double whose verdict and session settings the
// input chooses. Nothing may crash or read outside a packet; every packet the
// bridge writes toward the device must parse; flows the TCP endpoint accepted
// are closed at the end of each input and must leave nothing behind.
//
// Input: a verdict byte (result = byte % 9), a settings byte (bit 0 TCP proxy
// mode 1, bit 1 multicast enabled, bit 2 link-local multicast allowed, bit 3
// the TCP endpoint's owner accepts, bit 4 a DNS proxy answers every query),
// then records: a direction byte (bit 0: toward the device; bit 1: proxy
// type 1; bit 2: classify first; bit 3: an Ethernet frame), a big-endian u16
// length and the packet's bytes.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "net/packet/packet_parser.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/flow/packet_flow_key.h"
#include "proxy/bridge/proxy_classifier.h"
#include "proxy/flow/flow_table.h"
#include "proxy/tcp/tcp_flow.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/fake_session_core.h"

namespace {

using namespace vpn::proxy;

void checkWritten(const PacketInfo& packet) {
  PacketInfo again;
  if (packetParseFrom(again, packet) != kStatusSuccess) abort();
}

Status writeToDevice(const PacketInfo& packet) {
  checkWritten(packet);
  return kStatusSuccess;
}

class Sink final : public TcpSocketEvents {
 public:
  void socketConnectCompleteEvent(const VPN_FLOW_PARAMS*, Status) override {}
  Status socketReceiveEvent(TcpRecvBufferImpl* buffer) override {
    delete buffer;
    return kStatusSuccess;
  }
  void socketSendCompleteEvent(uint32_t) override {}
  void socketErrorEvent(Status) override {}
  void socketCloseCompleteEvent() override {}
  Status socketDisconnectEvent(bool) override { return kStatusSuccess; }
  void socketDisconnectCompleteEvent(Status) override {}
};

struct World {
  krv::testing::FakePolicyEngine policy;
  krv::testing::FakeSessionCore session{krv::testing::FakeSessionCore::Rpc::Refuse};
  std::unique_ptr<ProxyBridgeImpl> bridge;
  Sink sink;
  bool accepting = false;
  std::vector<std::shared_ptr<TcpSocket>> accepted;
};

World& world() {
  static World* w = [] {
    auto* made = new World();
    flowTableCreate();
    made->session.addVirtualAddress([] {
      SilAddress a{};
      a.m_address.ipv4.addr_family = kSilFamilyIpv4;
      inet_pton(AF_INET, "100.64.0.2", a.m_address.ipv4.addr_b);
      return a;
    }(), 3);
    made->session.onWritePacket = [](const PacketInfo& p) { return writeToDevice(p); };
    made->bridge = std::make_unique<ProxyBridgeImpl>(BridgeCallbacks{writeToDevice, proxyClassifyPacket});
    const ProxyCallbacks callbacks{
        [](std::shared_ptr<FlowEntry>&, const PacketInfo&) -> Status { return kStatusSuccess; },
        [](const std::shared_ptr<TcpSocket>& socket, const SilSockAddress&, const SilSockAddress&,
           const VPN_FLOW_PARAMS&, TcpSocketEvents** owner) -> Status {
          World& w = world();
          if (!w.accepting) return kStatusAccessDenied;
          w.accepted.push_back(socket);
          socket->acceptComplete(socket, AcceptCompleteData{{1460, 0, 0}, kStatusSuccess});
          *owner = &w.sink;
          return kStatusSuccess;
        }};
    made->bridge->registerProxy(0, &callbacks);
    made->bridge->registerProxy(1, &callbacks);
    return made;
  }();
  return *w;
}

Status answerEveryQuery(const std::shared_ptr<FlowEntry>&, const PacketInfo&, FlowVerdict& verdict) {
  verdict.result = POLICY_RESULT_BLOCKED;
  verdict.provisional = 1;
  return kStatusAccessDenied;
}

class ClassifyNoWork final : public WorkItem {
 public:
  void run() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  if (size < 2) return 0;
  w.policy.setFlowVerdict(krv::testing::FakePolicyEngine::verdictOf(data[0] % 9));
  const uint8_t settings = data[1];
  w.session.tcpProxyMode = settings & 1;
  ProxyMulticastSettings m;
  m.multicastEnabled = (settings & 2) != 0;
  m.serverMulticastCapable = true;
  m.linkLocalMulticastAllowed = (settings & 4) != 0;
  w.session.setMulticastSettings(m);
  w.accepting = (settings & 8) != 0;
  setDnsQueryPolicyCheck((settings & 16) ? answerEveryQuery : nullptr);

  size_t at = 2;
  while (at + 3 <= size) {
    const uint8_t direction = data[at];
    const size_t n = std::min<size_t>((size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
    std::vector<uint8_t> bytes(data + at + 3, data + at + 3 + n);  // exactly sized
    at += 3 + n;
    PacketInfo info;
    const int ifType = (direction & 8) ? kIfTypeEthernet : kIfTypeIp;
    if (packetParse(info, PacketBuffer{bytes.data(), 0, static_cast<uint32_t>(bytes.size())}, ifType) != 0) continue;
    if ((direction & 1) == 0) {
      // The packet bridge adds the flow of a packet from the device.
      if (info.isIpv4() || info.isIpv6()) flowTable()->addFlow(flowKeyForPacket(info, true), 2, 0, 0, 0);
      w.bridge->processPacket(info);
    } else {
      w.bridge->writePacket((direction >> 1) & 1, info, (direction >> 2) & 1);
    }
  }
  // The owners close what they accepted; queued work is run out.
  for (auto& socket : w.accepted) {
    socket->close(socket);
    auto* flow = static_cast<TcpFlow*>(socket.get());
    for (int i = 0; i < 10000 && flow->workQueue().count() != 0; ++i) {
      flow->workQueue().enqueue(makeWorkItem<ClassifyNoWork>(), false, socket);
    }
    if (!flow->released()) abort();
  }
  w.accepted.clear();
  flowTable()->closeAllFlows();
  setDnsQueryPolicyCheck(nullptr);
  return 0;
}
