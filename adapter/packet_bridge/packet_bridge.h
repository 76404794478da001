// The packet bridge (QzPacketBridge): the engine's single entrance for the
// packets the system routes into the tunnel interface and the gate for the
// packets the engine writes back to it. Requests (a packet read from the
// interface, start and stop of processing) are queued from any thread and run
// one at a time on the bridge's thread "pktb", which sleeps in epoll until a
// wake-up datagram arrives on its socket pair (at most one wake byte in
// flight); each wake-up drains the queue in batches taken under one lock.
// Non-TCP packets are refused while more than 1 MiB of read packets
// waits; TCP segments are always admitted.
//
// The queue lock guards the queue, the statistics and the component state;
// the wake lock guards only the wake-pending flag; the two are never held
// together. The processing flags and the adapter-up flag are atomic; the
// state bits belong to "pktb". One process-wide bridge serves the C entry
// points; tests build their own with their own host.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/status.h"

namespace orchestra {
struct Instrument;
}

struct PacketInfo;

// What the bridge's thread calls outside the bridge.
class PacketBridgeHost {
 public:
  virtual ~PacketBridgeHost() = default;
  // Asks the provider for more packets.
  virtual void readPackets() = 0;
  // The local processing of one packet read from the tunnel interface.
  virtual void processLocalPacket(uint8_t* data, uint32_t length, const uint64_t* appId, uint32_t appIdLength) = 0;
  // The shared extension state's connected flag, and the flow sync.
  virtual bool tunnelConnected() = 0;
  virtual void flowSync() = 0;
  // The IP fragment table's periodic purge.
  virtual void startFragmentPurge() = 0;
  virtual void stopFragmentPurge() = 0;
};

class QzPacketBridge {
 public:
  enum WorkType : uint32_t {
    SetVnic = 0,
    ReceivePacket = 1,
    WritePacket = 2,
    ReadPacket = 3,
    StartPacketProcessing = 4,
    StopPacketProcessing = 5,
    Invalid = 6,
  };
  static constexpr uint32_t kWorkTypeCount = 7;

  struct Stats {
    uint64_t discarded = 0;
    uint64_t queued = 0;
    uint64_t queuedBytes = 0;
    uint64_t processed = 0;
    uint64_t processedBytes = 0;
    uint32_t maxOutstanding = 0;
    uint32_t maxBytesOutstanding = 0;
    uint32_t outstanding() const { return static_cast<uint32_t>(queued - processed); }
    uint32_t outstandingBytes() const { return static_cast<uint32_t>(queuedBytes - processedBytes); }
  };
  struct StatsTable {
    Stats byType[kWorkTypeCount];
  };

  // Component states.
  static constexpr int64_t kNotConfigured = 0;
  static constexpr int64_t kConfigured = 1;
  static constexpr int64_t kStarted = 2;
  static constexpr int64_t kShutDown = 3;

  // Non-TCP read packets waiting may reach this many bytes.
  static constexpr uint32_t kMaxWaitingBytes = 1048576;
  // Requests "pktb" takes from the queue under one lock (one read batch of
  // the tunnel interface is at most 256 packets).
  static constexpr uint32_t kDrainBatch = 64;

  explicit QzPacketBridge(PacketBridgeHost& host);
  ~QzPacketBridge();
  QzPacketBridge(const QzPacketBridge&) = delete;
  QzPacketBridge& operator=(const QzPacketBridge&) = delete;

  // --- component phases ---
  Status configure();
  Status start();
  Status shutdown();
  Status cleanup();

  // --- requests ---
  // Copies the packet into a request and submits it; 0 (a refusal only counts).
  Status queueReadPacket(const uint8_t* data, uint32_t length, uint32_t appId);
  // One packet of a read batch; the bytes stay the caller's.
  struct ReadPacketRef {
    const uint8_t* data;
    uint32_t length;
    uint32_t appId;
  };
  // Queues a whole read batch as queueReadPacket would each packet, in order,
  // under one lock and with one wake-up of "pktb"; 0 (refusals only count).
  Status queueReadPackets(const ReadPacketRef* packets, size_t count);
  Status startProcessing();
  Status stopProcessing(uint32_t flags);
  Status stopLocalProcessing() { return stopProcessing(2); }
  Status finishProcessing();
  // Submits a request of any code (codes 0, 1, 2 and 6 or more complete with
  // 0x80000006); the completion gets the status. For the dumps' tests and the
  // request table.
  using Completion = void (*)(void* context, Status status);
  void submit(uint32_t code, const uint8_t* data, uint32_t length, uint64_t parameter, Completion completion,
              void* context);

  // --- flags ---
  bool canWrite() const { return (processingFlags_.load() & 2u) != 0; }
  uint32_t processingFlags() const { return processingFlags_.load(); }
  void setVnicUp(bool up) { vnicUp_.store(up ? 1u : 0u); }
  bool isVnicUp() const { return vnicUp_.load() != 0; }
  int64_t componentState();

  // --- statistics ---
  StatsTable copyStats();

  struct Request;

 private:
  void wake();
  // Queues requests[0, count) in order, each admitted or refused as submit
  // would, under one lock; wakes "pktb" once when any was admitted and
  // completes the refused ones.
  void enqueue(Request* const* requests, const bool* exempt, size_t count);
  void threadMain();
  void waitForWake();
  // Unlinks up to kDrainBatch requests from the head of the queue under one
  // lock, counting them processed; null when the queue is empty.
  Request* takeBatch();
  // Runs one taken request and completes it.
  void processRequest(Request* r);
  void drainQueue();

  PacketBridgeHost& host_;
  std::mutex queueLock_;
  int64_t state_ = kNotConfigured;
  std::mutex wakeLock_;
  int epoll_ = -1;
  int wakeWrite_ = -1;
  int wakeRead_ = -1;
  bool wakePending_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  uint8_t stateBits_ = 0;  // bit 0 read armed, bit 1 processing local packets
  Request* head_ = nullptr;
  Request* tail_ = nullptr;
  StatsTable stats_{};
  std::atomic<uint32_t> processingFlags_{0};
  std::atomic<uint32_t> vnicUp_{0};
};

// --- the process-wide bridge and its C entry points ---------------------------------
QzPacketBridge& packetBridge();
Status packetBridgeConfigure();
Status packetBridgeStart();
// A packet read from the tunnel interface, for the bridge's thread "pktb":
// kStatusNotInitialized while the bridge is not configured.
Status packetBridgeQueueReadPacket(const uint8_t* bytes, uint32_t length, uint32_t appTag);
// A whole read batch for "pktb", in order, with one wake-up: kStatusNotInitialized
// while the bridge is not configured.
Status packetBridgeQueueReadPackets(const QzPacketBridge::ReadPacketRef* packets, size_t count);
Status packetBridgeShutdown();
Status packetBridgeCleanup();
// The component "Packet Bridge" (code pkbr, needs rpc) and its registration
// with the process registry, once.
const orchestra::Instrument& packetBridgeInstrument();
void registerPacketBridgeComponent();

Status packetBridgeStartProcessing();
Status packetBridgeStopProcessing(uint32_t flags);
Status packetBridgeStopLocalProcessing();
Status packetBridgeFinishProcessing();
bool packetBridgeCanWrite();
bool packetBridgeIsVnicUp();
// Writes toward the tunnel interface through the provider, logging a TCP
// reset first; the provider's status (0x80000000 without one).
Status packetBridgeSendToDevice(const PacketInfo& packet);

QzPacketBridge::StatsTable packetBridgeCopyStats();
// Calls back for the types 0 to 5 in order while the callback returns true;
// the last callback's result.
bool packetBridgeForEachStats(const QzPacketBridge::StatsTable& records,
                              bool (*callback)(uint32_t type, const QzPacketBridge::Stats& stats, void* context),
                              void* context);
const char* packetBridgeWorkTypeName(uint32_t type);
