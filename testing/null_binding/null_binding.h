// The null binding: the authentication engine's binding services for the
// tunnel's tests before session security exists. It protects nothing: every
// frame post completes with the frame unchanged, inline in the post or, in
// worker mode, from a thread of its own in posting order. On the first
// frame a binding receives it tells the engine the binding's parameters (no
// MAC, no padding) and the binding state 0x7, which opens control items and
// RPC data. With the marker trailer every protected Data payload ends in four
// bytes {compression marker, 0, 0, 0}, so the marker travels as a real
// binding's trailer carries it. Faults on request: the n-th transmit post is
// refused, real-time frames find no keys, received frames of a marked
// payload fail their record protection. Delivery reports, releases and
// NO_REDIRECTION calls are recorded.
//
// It completes through a NullBindingSink of the engine's entry points, which
// the engine's tests wire to the engine; tests of the binding alone use a
// recording sink. It installs itself as the binding services for its
// lifetime. Test-only: its sources refuse to build outside testing/ and
// tests/, and no setting, option or environment variable selects it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/auth/auth_services.h"

namespace krv::testing {

// The record-protection block parameters in the engine's order:
// cbIntegrityCheck, cbEncBlock, cbEncPadBlock, cbEncFooter, cbEncMac,
// cbCtrModeEncBlock, cbCtrModeEncMac.
using NullBindingBlockParams = std::array<uint32_t, 7>;

// Binding state flags the null binding posts: redirects allowed (0x1),
// control items (0x2) and RPC data (0x4).
constexpr uint32_t kNullBindingState = 0x7;
// ulSecurityFlags bit: compression negotiated (with the marker trailer).
constexpr uint32_t kNullBindingCompression = 0x8;
constexpr uint32_t kNullBindingTrailerLength = 4;

// The engine's entry points the binding completes through.
class NullBindingSink {
 public:
  virtual ~NullBindingSink() = default;
  virtual void hvxTxFrameComplete(uint32_t tunnelHandle, uint32_t bindingId, void* frame, Status status) = 0;
  virtual void hvxRxFrameComplete(uint32_t tunnelHandle, uint32_t bindingId, RequestBlock* frame,
                                  uint32_t payloadLength, uint8_t* checksum, uint8_t typeByte, Status status) = 0;
  virtual void hvxTxRtFrameComplete(uint32_t tunnelHandle, void* frame, Status status) = 0;
  virtual void hvxRxRtFrameComplete(uint32_t tunnelHandle, void* frame, uint32_t tagLength, Status status) = 0;
  virtual Status hvxPostBindingParameters(uint32_t handle, uint32_t context, uint32_t securityFlags, uint32_t dpLevel,
                                          uint32_t dpClass, const NullBindingBlockParams& blockParams,
                                          uint32_t protectionWord) = 0;
  virtual Status hvxPostBindingState(uint32_t handle, uint32_t context, uint32_t flags) = 0;
};

enum class NullBindingMode : uint8_t {
  kInline,  // completions run inside the post
  kWorker,  // a thread of the binding completes them, in posting order
};

struct NullBindingOptions {
  NullBindingMode mode = NullBindingMode::kInline;
  bool markerTrailer = false;    // see above; also announces compression and a 4-byte footer
  uint32_t refuseTransmit = 0;   // the n-th authPostTxFrame (from 1) is refused; 0: none
  bool noRealtimeKeys = false;   // real-time sends complete 0x80070024, receives 0x80070004
  // A received frame whose payload begins with these bytes fails its record
  // protection (completes 0x8007000D with no payload); empty: none.
  std::vector<uint8_t> refuseReceivedPrefix;
};

class NullBinding final : public AuthBindingServices {
 public:
  // The bytes of frame record it asks the tunnel to reserve; it never writes them.
  static constexpr uint32_t kRecordSize = 64;

  explicit NullBinding(NullBindingSink& sink, NullBindingOptions options = {});
  // Completes what the worker still holds, then uninstalls itself.
  ~NullBinding() override;
  NullBinding(const NullBinding&) = delete;
  NullBinding& operator=(const NullBinding&) = delete;

  // Returns once every completion posted so far has run.
  void flush();
  // The recorded calls, in order: "bind H B", "delivery M B V V2 V3",
  // "no-redirection B", "release B R V2".
  std::vector<std::string> calls() const;
  std::vector<std::string> takeCalls();
  // The security header (binding-message block) and the length of the
  // protected record that came with the latest received frame carrying one.
  std::vector<uint8_t> lastRxSecurityHeader() const;
  uint32_t lastRxAssociatedLength() const;

  // --- AuthBindingServices ---
  Status authNewBinding(uint32_t tunnelHandle, const void* ignored, uint32_t* bindingId, uint32_t protocol,
                        uint8_t flagA, uint8_t flagB, uint32_t entityId, uint32_t sessionValue) override;
  Status authPostRxFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, RequestBlock* frame,
                         const uint8_t* header, uint32_t headerLength, uint32_t sequence,
                         const uint8_t* associatedData, uint32_t associatedLength) override;
  Status authPostTxFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, void* message,
                         uint8_t* headerArea, uint32_t sequence, void* frame, RequestBlock* chain,
                         uint32_t reservedLength, uint32_t* checksumDestination, RequestBlock* checksumSource,
                         uint32_t checksumLength, uint8_t typeByte, const uint8_t* associatedData,
                         uint32_t associatedLength) override;
  Status authPostRxRtFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, void* frame,
                           uint8_t* recordBytes, uint32_t totalLength, uint32_t headerLength,
                           uint32_t connectionValue, const uint64_t* sequence) override;
  Status authPostTxRtFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, void* frame,
                           RequestBlock* frameChain, uint32_t connectionValue, const uint64_t* sequence) override;
  uint32_t authTxFrameRecordSize() override { return kRecordSize; }
  Status authVerifyFrameChecksum(uint32_t tunnelHandle, uint32_t bindingId, const RequestBlock* chain,
                                 uint32_t length, const uint32_t* expected) override;
  void authPostMsgDeliveryStatus(uint32_t messageId, uint32_t bindingId, uint64_t value, uint32_t value2,
                                 uint32_t value3) override;
  void authPostNoRedirection(uint32_t bindingId) override;
  Status authPostSsiRelease(uint32_t ignored, uint32_t bindingId, uint32_t reason, uint32_t value2) override;

 private:
  bool knownBinding(uint32_t bindingId);
  // True the first time a binding receives a frame.
  bool firstReceive(uint32_t bindingId);
  void record(std::string line);
  void complete(std::function<void()> completion);
  void workerLoop();

  NullBindingSink& sink_;
  const NullBindingOptions options_;

  mutable std::mutex mu_;  // bindings, counters, calls; never held while the sink runs
  std::set<uint32_t> bindings_;
  std::set<uint32_t> received_;
  uint32_t nextBindingId_ = 1;
  uint32_t transmits_ = 0;
  std::vector<std::string> calls_;
  std::vector<uint8_t> lastRxHeader_;
  uint32_t lastRxAssociated_ = 0;

  std::mutex queueMu_;  // the worker's queue
  std::condition_variable queueCv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;  // the worker runs a completion
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace krv::testing
