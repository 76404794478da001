// Answers 71 and 73 from the server into the datagram policies, with a few
// policies in each state (unsent, requested, accepted, cancelling, one
// waiting behind another). Byte 0 picks 71 or 73 for the rest; the whole
// input is also tried as the other answer. Nothing may read outside the
// input, and every policy is freed when the tables stop.
#include <cstdint>
#include <cstring>

#include "policy/datagram/datagram_policy.h"
#include "services/session/client_device.h"
#include "tests/fixtures/fake_session_core.h"

using namespace krv::policy;

namespace {

SilSockAddress endpoint(uint8_t last, uint16_t port) {
  SilSockAddress s{};
  s.m_address.ipv4.addr_family = kSilFamilyIpv4;
  s.m_address.ipv4.addr_b[0] = 10;
  s.m_address.ipv4.addr_b[3] = last;
  s.m_address.ipv4.port = static_cast<uint16_t>(port >> 8 | (port & 0xFF) << 8);
  return s;
}

void install(uint16_t localPort, uint8_t remote, uint32_t defer) {
  PolicyServiceParams p{};
  p.expiryTime = 1000;
  uint32_t id = 0;
  const SilSockAddress local = endpoint(2, localPort);
  const SilSockAddress far = endpoint(remote, 53);
  rpcqzAddDatagramPolicyNow(1, &local, &far, 17, 1, defer, &p, 0, &id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  krv::testing::FakeSessionCore session(krv::testing::FakeSessionCore::Rpc::Inline);
  ClientDevice device{};
  device.connectionHandle = 1;
  session.currentDevice = &device;
  datagramPolicyStart();
  datagramPolicySetCounters(0, 0);
  install(1000, 9, 1);  // 1 unsent
  install(1001, 9, 0);  // 2 requested
  install(1002, 9, 0);  // 3 requested, then accepted
  install(1003, 9, 0);  // 4 requested, then cancelling
  install(1003, 8, 0);  // 5 waiting behind 4
  const uint8_t accept3[8] = {3, 0, 0, 0, 0, 0, 0, 0};
  rpcqzHandlePolicyReplyPayload(accept3, sizeof accept3);
  rpcqzCancelDatagramPolicyNow(4);
  const uint8_t* payload = data + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);
  if (data[0] & 1) {
    rpcqzHandleCancelReplyPayload(payload, length);
    rpcqzHandlePolicyReplyPayload(data, static_cast<uint32_t>(size));
  } else {
    rpcqzHandlePolicyReplyPayload(payload, length);
    rpcqzHandleCancelReplyPayload(data, static_cast<uint32_t>(size));
  }
  rpcqzClearDatagramPolicies();
  datagramPolicyStop();
  return 0;
}
