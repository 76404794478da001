// Datagrams of arbitrary bytes into the test gateway's transport after a
// client's Sync, with time moving between them. The input is a run of
// records {u8 op, u16 length, bytes}: op bit 0 gives the datagram the
// client's ids (destination 12, source 20) and bit 1 a valid check with the
// client's identifier, so the paths behind the checks are reached; bit 2
// moves time by the length's low byte x 10 ms first. Every frame the gateway
// sends must be a whole frame whose check holds with its identifier.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/frame/hvx_checksum.h"
#include "transport/frame/hvx_frame.h"
#include "base/packet/byte_reads.h"
#include "testing/gateway/gateway_responders.h"
#include "testing/gateway/gateway_transport.h"

using krv::packetbytes::loadBe16;
using krv::packetbytes::storeBe16;
using krv::packetbytes::storeBe32;

namespace {

const uint8_t kClientIdBytes[4] = {0xc1, 0x1e, 0x47, 0x01};
const uint8_t kGatewayIdBytes[4] = {0x9a, 0x7e, 0x00, 0x01};
const uint8_t kClientIdentity[32] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f', 0};
const uint8_t kGatewayIdentity[32] = {'f', 'e', 'd', 'c', 'b', 'a', '9', '8', '7', '6', '5', '4', '3', '2', '1', '0', 0};

// A Sync of the client above (sequence 0x1000, windows 64).
std::vector<uint8_t> fuzzSync() {
  std::vector<uint8_t> f(kHvxSyncHeaderLength, 0);
  storeBe16(f.data(), kHvxSyncHeaderLength);
  f[2] = kHvxFrameSync;
  storeBe32(f.data() + 4, 0x1000);
  storeBe16(f.data() + 16, 0x0101);
  std::memcpy(f.data() + 20, kClientIdBytes, 4);
  f[24] = kHvxSyncHeaderLength;
  storeBe16(f.data() + 36, 64);
  storeBe16(f.data() + 38, 64);
  std::memcpy(f.data() + 52, kClientIdentity, 32);
  hvxSealFrame(f.data(), f.size(), kClientIdentity);
  return f;
}

class CheckedOutput final : public krv::gateway::GatewayOutput {
 public:
  void sendDatagram(const krv::gateway::GatewayPeer&, std::vector<uint8_t> bytes) override {
    if (bytes.size() < kHvxCommonHeaderLength || loadBe16(bytes.data()) != bytes.size()) abort();
    const uint8_t* identity = bytes[2] == kHvxFrameEstablished ? bytes.data() + 52 : kGatewayIdentity;
    const uint16_t check = loadBe16(bytes.data() + 18);
    storeBe16(bytes.data() + 18, 0);
    if (hvxFrameChecksum(bytes.data(), bytes.size(), identity) != check) abort();
    if (loadBe16(bytes.data() + 16) & kHvxFlagClient) abort();
  }
};

class CountingControl final : public krv::gateway::ControlResponder {
 public:
  void onControlItem(krv::gateway::GatewaySession&, const HvxControlItem&) override { ++items; }
  uint64_t items = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  krv::gateway::GatewayConfig config;
  std::memcpy(config.identity, kGatewayIdentity, 32);
  uint32_t gatewayId;
  std::memcpy(&gatewayId, kGatewayIdBytes, 4);
  config.fixedConnectionId = gatewayId;
  config.fixedInitialSequence = 0x20000000;
  config.seed = 1;
  config.window = 16;
  krv::gateway::RecordingRpcResponder rpc(true);  // echoes: the send path runs too
  CountingControl control;
  krv::gateway::PassThroughBindingResponder binding(size > 0 && (data[0] & 0x80));
  CheckedOutput out;
  krv::gateway::GatewayTransport transport(config, {&binding, &rpc, &control, nullptr, nullptr}, out);
  uint64_t now = 1000;
  std::vector<uint8_t> sync = fuzzSync();
  transport.onDatagram(sync.data(), sync.size(), {}, now);

  size_t at = size > 0 ? 1 : 0;
  while (at + 3 <= size) {
    const uint8_t op = data[at];
    const size_t length = std::min<size_t>(loadBe16(data + at + 1), size - at - 3);
    std::vector<uint8_t> datagram(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    if (op & 4) {
      now += (length & 0xFF) * 10;
      transport.onTimer(now);
    }
    if ((op & 1) && datagram.size() >= 24) {
      std::memcpy(datagram.data() + 12, kGatewayIdBytes, 4);
      std::memcpy(datagram.data() + 20, kClientIdBytes, 4);
    }
    if ((op & 2) && datagram.size() >= kHvxCommonHeaderLength) {
      storeBe16(datagram.data(), static_cast<uint16_t>(std::min<size_t>(datagram.size(), 0xFFFF)));
      storeBe16(datagram.data() + 18, 0);
      storeBe16(datagram.data() + 18, hvxFrameChecksum(datagram.data(), datagram.size(), kClientIdentity));
    }
    transport.onDatagram(datagram.data(), datagram.size(), {}, now);
    if (transport.nextTimerMs() < now) abort();  // nothing may be left overdue
  }
  transport.onTimer(now + 60000);
  return 0;
}
