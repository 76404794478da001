// Packets read from the tunnel interface through the local packet filter,
// over any bytes, against an in-memory flow table. The first byte chooses
// the session's answers; the rest is the packet, copied into a buffer of its
// exact size so that any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "net/packet/packet_parser.h"
#include "adapter/packet_bridge/local_packet_processing.h"
#include "tests/fixtures/fake_flow_table.h"

namespace {

class FuzzSinks final : public LocalPacketSinks {
 public:
  explicit FuzzSinks(uint8_t choice) : choice_(choice) {}
  bool vnicUp() override { return (choice_ & 0x01) == 0; }
  bool canWrite() override { return choice_ & 0x02; }
  bool localProxyTakes(const PacketInfo&) override { return (choice_ & 0x1C) == 0x1C; }
  bool isVirtualAddress(const SilSockAddress&) override { return choice_ & 0x04; }
  bool isDeviceAddress(const SilAddress&) override { return choice_ & 0x08; }
  Status writeToDevice(const PacketInfo& packet) override { return touch(packet); }
  std::shared_ptr<vpn::proxy::FlowTable> flowTable() override { return table_; }
  uint32_t tcpProxyMode() override { return (choice_ >> 5) & 1; }
  void handToProxyBridge(const PacketInfo& packet) override { (void)touch(packet); }
  uint64_t tickMs() override { return 1; }
  void setFlowApplication(vpn::proxy::FlowEntry& flow, uint32_t application) override {
    vpn::proxy::FlowLockGuard guard(flow);
    flow.pid = application;
  }

 private:
  // Reads what a consumer would: the packet's bytes as parsed.
  static Status touch(const PacketInfo& packet) {
    const uint8_t* start = packet.m_pktBuf.data + packet.m_startOffset;
    uint32_t sum = 0;
    for (uint32_t i = packet.m_startOffset; i < packet.m_pktBuf.totalSize; ++i) sum += start[i - packet.m_startOffset];
    return sum == 0xFFFFFFFFu ? 1 : 0;
  }
  uint8_t choice_;
  std::shared_ptr<krv::testing::FakeFlowTable> table_ = std::make_shared<krv::testing::FakeFlowTable>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  FuzzSinks sinks(data[0]);
  const size_t length = size - 1;
  std::unique_ptr<uint8_t[]> packet(new uint8_t[length ? length : 1]);
  if (length) std::memcpy(packet.get(), data + 1, length);
  const uint64_t app = data[0] >> 6;
  // Twice: the second packet finds the flow the first one added.
  processLocalPacketWith(sinks, packet.get(), static_cast<uint32_t>(length), &app, sizeof app);
  processLocalPacketWith(sinks, packet.get(), static_cast<uint32_t>(length), &app, sizeof app);
  return 0;
}
