// The engine host: the one object through which the packet-tunnel provider
// drives the tunnel engine. A process-wide, reference-counted singleton:
// every provider instance takes a reference, and the host lives while one
// holds it. It starts and stops the engine through the client conductor,
// converts the VPN profile into engine settings, puts the engine to sleep and
// wakes it, hands packets read from the tunnel interface to the packet
// bridge and posts the started, IPC-reset and wake-up notifications.
//
// TessaruClient holds the lifecycle that does not depend on the engine;
// EngineHost implements the engine's operations. No exception leaves
// an operation of the host: failures come back as statuses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/status.h"
#include "services/extension/extension_services.h"

class PacketTunnelProvider;
struct TunnelProtocolConfiguration;

// The product version the host records in the shared keychain dictionary.
inline constexpr char kTessaruVersion[] = "14.56.22794";
inline constexpr char kTessaruVersionKey[] = "KRVTessaruVersion";
inline constexpr uint32_t kManualDisconnectReason = 50;

// One packet read from the tunnel interface with the application identifier
// of its sender (2 when none).
class PacketTunnelPacket {
 public:
  static constexpr uint32_t kNoApplication = 2;
  PacketTunnelPacket(std::shared_ptr<const std::vector<uint8_t>> data, uint32_t appTag)
      : data_(std::move(data)),
        bytes_(data_ ? data_->data() : nullptr),
        length_(data_ ? static_cast<uint32_t>(data_->size()) : 0),
        appTag_(appTag) {}
  // Bytes that stay the caller's and outlive the packet (the read batch the
  // packet is handed on from): nothing is copied.
  PacketTunnelPacket(const uint8_t* bytes, uint32_t length, uint32_t appTag)
      : bytes_(bytes), length_(bytes ? length : 0), appTag_(appTag) {}
  // The data of another packet, without application. A borrowed packet's
  // bytes are copied, so the copy may outlive the lender.
  explicit PacketTunnelPacket(const PacketTunnelPacket& other) : data_(other.data_), appTag_(kNoApplication) {
    if (!data_ && other.bytes_) {
      data_ = std::make_shared<const std::vector<uint8_t>>(other.bytes_, other.bytes_ + other.length_);
    }
    bytes_ = data_ ? data_->data() : nullptr;
    length_ = data_ ? static_cast<uint32_t>(data_->size()) : 0;
  }
  // Assigning would keep a borrowed packet's bytes without a copy.
  PacketTunnelPacket& operator=(const PacketTunnelPacket&) = delete;
  virtual ~PacketTunnelPacket() = default;

  const uint8_t* bytes() const { return bytes_; }
  uint32_t length() const { return length_; }
  uint32_t appTag() const { return appTag_; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> data_;  // null when borrowed
  const uint8_t* bytes_ = nullptr;
  uint32_t length_ = 0;
  uint32_t appTag_;
};

class TessaruClient {
 public:
  static TessaruClient* acquire();
  static void release(TessaruClient* host);
  static void releaseUnlocked(TessaruClient* host);
  static int32_t addRef(TessaruClient* host);
  static int32_t refCount(const TessaruClient* host);

  TessaruClient(const TessaruClient&) = delete;
  TessaruClient& operator=(const TessaruClient&) = delete;

  virtual void willStart() {}
  virtual void setProvider(const std::shared_ptr<PacketTunnelProvider>& provider);
  virtual Status start();
  virtual void postStarted();
  virtual Status stop(uint32_t reason);
  virtual void postIpcReset();
  virtual Status sleep();
  virtual Status wake();
  // Answers every message: a message that is no JSON object gets the empty
  // dictionary, as an unknown message type does.
  virtual void ipcMessage(std::span<const uint8_t> data, const krv::IpcReply& reply);

  virtual void disconnect() = 0;
  virtual uint32_t lastDisconnectReason() = 0;
  virtual Status configProfileToTessaruSettings(uint32_t routingMethod,
                                                const TunnelProtocolConfiguration* configuration) = 0;
  virtual void loadDeviceIdentifier() = 0;
  virtual Status packetIngress(const PacketTunnelPacket& packet, void* context) = 0;
  // A read batch, in order; by default one packetIngress per packet.
  virtual Status packetIngressBatch(const PacketTunnelPacket* packets, size_t count, void* context);
  virtual ~TessaruClient();

 protected:
  TessaruClient();
  virtual Status clientInit() = 0;
  virtual void willShutDown() = 0;
  virtual Status engineStart(const uint8_t* identifier, uint32_t length, const char* logDirectory, bool logcat,
                             bool debugEvents, bool packetCapture) = 0;
  virtual Status engineStop(uint32_t reason) = 0;
  virtual Status resume() = 0;
  virtual Status suspend() = 0;

 private:
  std::atomic<int32_t> refCount_{1};
};

class EngineHost final : public TessaruClient {
 public:
  EngineHost();
  ~EngineHost() override;

  void disconnect() override;
  uint32_t lastDisconnectReason() override;
  Status configProfileToTessaruSettings(uint32_t routingMethod,
                                        const TunnelProtocolConfiguration* configuration) override;
  void loadDeviceIdentifier() override;
  Status packetIngress(const PacketTunnelPacket& packet, void* context) override;
  // The whole batch goes to the packet bridge under one lock, with one wake-up.
  Status packetIngressBatch(const PacketTunnelPacket* packets, size_t count, void* context) override;

  Status settingsKeyStatus() const { return settingsKeyStatus_; }

 protected:
  Status clientInit() override;
  void willShutDown() override {}
  Status engineStart(const uint8_t* identifier, uint32_t length, const char* logDirectory, bool logcat,
                     bool debugEvents, bool packetCapture) override;
  Status engineStop(uint32_t reason) override;
  Status resume() override;
  Status suspend() override;

 private:
  Status settingsKeyStatus_ = kStatusFail;
};

// The engine's copy of the suspended flag (policy rules read it).
bool engineSuspended();
