// The provider's packet path: one outstanding read of the packet flow, whose
// packets go to the engine host tagged with their application; writes
// collected in a locked list and written by one writer on the global queue in
// batches of at most 10 packets, never with a lock held. The writer hands the
// written packets' buffers back to the list's side for the next packets.
#include <memory>
#include <mutex>
#include <vector>

#include "net/packet/packet_parser.h"
#include "platform/dispatch/dispatch.h"
#include "orchestration/engine_host/engine_host.h"
#include "orchestration/tunnel_provider/packet_tunnel_provider_impl.h"
#include "orchestration/tunnel_provider/provider_events.h"
#include "orchestration/tunnel_provider/provider_packet_path.h"
#include "orchestration/tunnel_provider/provider_state.h"
#include "core/tick_count.h"
#include "eventlog/event_record.h"
#include "services/session/session_services.h"

namespace krv::provider {

namespace {

constexpr size_t kWriteBatch = 10;
// Packet buffers the writer hands back for the next packets to be queued,
// so a busy tunnel does not allocate (on the engine's threads) and free (on
// the writer's) one buffer per packet.
constexpr size_t kSpareBuffers = 256;
constexpr size_t kSpareCapacity = 4096;

struct WriteState {
  std::mutex lock;  // the write lock
  std::vector<netext::NetextPacket> pending;
  uint32_t dispatchTick = 0;
  bool scheduled = false;
  std::vector<std::vector<uint8_t>> spare;
};

WriteState& writes() {
  static WriteState s;
  return s;
}

}  // namespace

std::mutex& providerReadLock() {
  static std::mutex m;
  return m;
}

uint32_t packetFamilyOf(const PacketInfo& packet) {
  const uint16_t type = packet.m_datalink.m_etherType;
  const uint8_t* header = reinterpret_cast<const uint8_t*>(packet.m_network.m_ipv4);
  if ((type == kEtherTypeIpv4 || type == kEtherTypeIpv6) && header) {
    return (header[0] >> 4) == 4 ? netext::kPacketFamilyIpv4 : netext::kPacketFamilyIpv6;
  }
  return netext::kPacketFamilyIpv6;
}

void PacketTunnelProviderImpl::vnicReadAndQueuePackets(void* context) {
  const int32_t completed = numVnicReadsCompleted_.load();
  int32_t started = numVnicReadsStarted_.load();
  const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(completed) - static_cast<uint32_t>(started));
  if (d >= 1) started = completed;
  if (d < 0) return;  // a read is outstanding
  numVnicReadsStarted_.store(started + 1);
  std::weak_ptr<PacketTunnelProviderImpl> weak = weak_from_this();
  std::lock_guard<std::mutex> g(providerReadLock());
  services_.packetFlow().readPacketObjects([weak, context](std::vector<netext::NetextPacket>& packets) {
    std::shared_ptr<PacketTunnelProviderImpl> self = weak.lock();
    if (!self) return;
    self->numVnicReadsCompleted_.fetch_add(1);
    TessaruClient* host = self->tessaru_;
    if (!host || packets.empty()) return;
    // Linux has no per-application packet metadata: every packet carries the
    // tag of no application. The bytes stay in the batch (the flow reuses its
    // buffers once this completion returns): the ingress copies what it
    // queues. The batch is handed on whole, so the packet bridge is woken
    // once for it.
    std::vector<PacketTunnelPacket> batch;
    batch.reserve(packets.size());
    for (const netext::NetextPacket& p : packets) {
      batch.emplace_back(p.data.data(), static_cast<uint32_t>(p.data.size()), PacketTunnelPacket::kNoApplication);
    }
    host->packetIngressBatch(batch.data(), batch.size(), context);
  });
}

Status PacketTunnelProviderImpl::vnicWritePacket(const PacketInfo& packet) {
  WriteState& w = writes();
  bool dispatch = false;
  {
    std::lock_guard<std::mutex> g(w.lock);
    netext::NetextPacket p;
    if (!w.spare.empty()) {
      p.data = std::move(w.spare.back());
      w.spare.pop_back();
    }
    const uint8_t* header = reinterpret_cast<const uint8_t*>(packet.m_network.m_ipv4);
    if (header && packet.m_network.m_totalSize > 0) p.data.assign(header, header + packet.m_network.m_totalSize);
    p.protocolFamily = packetFamilyOf(packet);
    w.pending.push_back(std::move(p));
    if (!w.scheduled) {
      w.scheduled = true;
      w.dispatchTick = getTickCountMs();
      dispatch = true;
    }
  }
  if (dispatch) dispatchWrite();
  return kStatusSuccess;
}

void PacketTunnelProviderImpl::dispatchWrite() {
  auto work = [weak = weak_from_this()] {
    if (std::shared_ptr<PacketTunnelProviderImpl> self = weak.lock()) {
      self->runWriter();
    } else {
      // No provider to write through: what waits is dropped.
      WriteState& w = writes();
      std::lock_guard<std::mutex> g(w.lock);
      w.pending.clear();
      w.scheduled = false;
    }
  };
  dispatch::Dispatcher* d = dispatch::processDispatcher();
  dispatch::QueuePtr global = d ? d->globalQueue() : nullptr;
  if (!global || global->async(work) != kStatusSuccess) {
    WriteState& w = writes();
    std::lock_guard<std::mutex> g(w.lock);
    w.pending.clear();
    w.scheduled = false;
  }
}

void PacketTunnelProviderImpl::runWriter() {
  WriteState& w = writes();
  std::vector<netext::NetextPacket> taken;
  uint32_t tick = 0;
  {
    std::lock_guard<std::mutex> g(w.lock);
    if (!w.pending.empty()) {
      taken.swap(w.pending);
      tick = w.dispatchTick;
    }
  }
  // While the tunnel stops, the proxies' last packets (the resets of the
  // applications' connections) still reach the device.
  const auto writing = [] {
    const uint32_t state = providerStateGet();
    return state == kProviderStateStarted || state == kProviderStateStopping;
  };
  std::vector<netext::NetextPacket> batch;
  for (size_t i = 0; i < taken.size() && writing();) {
    const size_t n = std::min(kWriteBatch, taken.size() - i);
    batch.clear();
    for (size_t k = 0; k < n; ++k) batch.push_back(std::move(taken[i + k]));
    writePacketArray(batch, tick);
    for (size_t k = 0; k < n; ++k) taken[i + k] = std::move(batch[k]);  // the buffers, for reuse below
    i += n;
  }
  bool again = false;
  {
    std::lock_guard<std::mutex> g(w.lock);
    for (netext::NetextPacket& p : taken) {
      if (w.spare.size() >= kSpareBuffers) break;
      if (p.data.capacity() == 0 || p.data.capacity() > kSpareCapacity) continue;
      p.data.clear();
      w.spare.push_back(std::move(p.data));
    }
    if (w.pending.empty() && w.pending.capacity() == 0) {
      taken.clear();
      w.pending.swap(taken);  // the list's storage too
    }
    if (!w.pending.empty()) {
      w.dispatchTick = getTickCountMs();
      again = true;
    } else {
      w.scheduled = false;
    }
  }
  if (again) dispatchWrite();
}

void PacketTunnelProviderImpl::writePacketArray(const std::vector<netext::NetextPacket>& packets, uint32_t) {
  if (packets.empty()) return;
  if (services_.packetFlow().writePacketObjects(packets)) return;
  if (!tessaruTunnelIsStarted()) return;
  const uint32_t mtu = vpnTunnelMtu();
  uint32_t largest = 0;
  uint32_t oversize = 0;
  for (const netext::NetextPacket& p : packets) {
    const uint32_t len = static_cast<uint32_t>(p.data.size());
    largest = std::max(largest, len);
    if (len > mtu) ++oversize;
  }
  krv::evt::report(providerev::EV_VNIC_FAILED_TO_WRITE_PACKETS, kEvtLevelInfo, static_cast<uint32_t>(packets.size()),
                   largest, oversize);
}

void providerUnitResetForTesting() {
  WriteState& w = writes();
  std::lock_guard<std::mutex> g(w.lock);
  w.pending.clear();
  w.scheduled = false;
  w.dispatchTick = 0;
  w.spare.clear();
}

}  // namespace krv::provider
