// Packets into the datagram relay's send and receive sides with a few
// policies (an accepted UDP policy with a type of service, an unsent one and
// a TCP one): byte 0 chooses the message type (61 or 89), the IP path mode
// and ZTNA mode; the rest is the IP packet. Nothing may read or write
// outside the message, and every request must be completed.
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/packet/packet_parser.h"
#include "policy/datagram/datagram_policy.h"
#include "policy/datagram/datagram_relay.h"
#include "session/rpc/rpc_messages.h"
#include "proxy/dns/pending_query_table.h"
#include "core/heap.h"
#include "services/session/client_device.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/fake_tunnel_protocol.h"

using namespace krv::policy;

namespace {

SilSockAddress endpoint(uint8_t a, uint8_t d, uint16_t port) {
  SilSockAddress s{};
  s.m_address.ipv4.addr_family = kSilFamilyIpv4;
  s.m_address.ipv4.addr_b[0] = a;
  s.m_address.ipv4.addr_b[3] = d;
  s.m_address.ipv4.port = static_cast<uint16_t>(port >> 8 | (port & 0xFF) << 8);
  return s;
}

void dropDelivery(const PacketInfo&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  krv::testing::FakeSessionCore session(krv::testing::FakeSessionCore::Rpc::Inline);
  krv::testing::FakeTunnelProtocol tunnel;
  ClientDevice device{};
  device.connectionHandle = 1;
  device.pathMtuSecond = 1300;
  session.currentDevice = &device;
  session.maxMessageSize = 1400;
  session.tcpProxyMode = (data[0] & 2) ? 1 : 0;
  session.ztnaMode = (data[0] & 4) != 0;
  session.mapZtnaAddress(0x64400001, 0x0A000009);
  datagramPolicyStart();
  setDatagramRelayDelivery(dropDelivery);
  PolicyServiceParams p{};
  p.dscpEcn = 46;
  p.udpForceFlush = 1;
  uint32_t id = 0;
  const SilSockAddress local = endpoint(10, 2, 5000), remote = endpoint(10, 9, 9000);
  rpcqzAddDatagramPolicyNow(1, &local, &remote, 17, 1, 0, &p, 0, &id);
  const uint8_t accept[8] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0, 0, 0, 0, 0};
  rpcqzHandlePolicyReplyPayload(accept, sizeof accept);
  rpcqzAddDatagramPolicyNow(1, &local, &remote, 6, 1, 1, &p, 0, &id);
  const SilSockAddress other = endpoint(10, 2, 5001);
  rpcqzAddDatagramPolicyNow(1, &other, &remote, 17, 1, 1, &p, 0, &id);

  const uint16_t type = (data[0] & 1) ? 89 : 61;
  const uint32_t prefix = type == 89 ? 8 : 0;
  const uint32_t payload = static_cast<uint32_t>(size - 1) + prefix;
  // Send side: a request as the engine thread makes it.
  const size_t total = sizeof(RequestBlock) + sizeof(RpcDataRecord) + 8 + payload;
  auto* base = static_cast<uint8_t*>(heapAlloc(fastHeap(), total, 0));
  if (base != nullptr) {
    std::memset(base, 0, total);
    auto* block = reinterpret_cast<RequestBlock*>(base);
    auto* record = reinterpret_cast<RpcDataRecord*>(base + sizeof(RequestBlock));
    uint8_t* message = base + sizeof(RequestBlock) + sizeof(RpcDataRecord);
    rpcWriteHeader(message, RpcMessageHeader{type, 0, 1, static_cast<uint16_t>(payload)});
    std::memcpy(message + 8 + prefix, data + 1, size - 1);
    block->requestCode = kRpcSendNormal;
    block->data = reinterpret_cast<uint8_t*>(record);
    block->length = sizeof(RpcDataRecord);
    record->connectionHandle = 1;
    record->messageCount = 1;
    record->totalLength = 8 + payload;
    record->remainingLength = record->totalLength;
    record->messages = message;
    if (datagramRelaySend(block) != kStatusSuccess) pktFreeChain(block);
  }
  // Receive side.
  std::vector<uint8_t> message(8 + payload, 0);
  message[0] = static_cast<uint8_t>(type);
  message[6] = static_cast<uint8_t>(payload);
  message[7] = static_cast<uint8_t>(payload >> 8);
  std::memcpy(message.data() + 8 + prefix, data + 1, size - 1);
  rpcDatagramReceiveMessage(message.data(), static_cast<uint32_t>(message.size()));

  setDatagramRelayDelivery(nullptr);
  vpn::proxy::dnsProxyCancelPending();
  datagramPolicyStop();
  datagramRelayResetFragments();
  return 0;
}
