// The one test double of the tunnel protocol's services (HvxServices): counts
// the purges of its address-pair table, records the session core's requests
// and counts suspends and resumes, and records the policy marker; the
// engine's other entry points give the stopped engine's answers unless a test
// overrides them. Installs itself for its lifetime. Header only.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/core/packet_queue.h"
#include "services/hvx/hvx_services.h"
#include "services/session/session_services.h"

namespace krv::testing {

class FakeTunnelProtocol final : public HvxServices {
 public:
  FakeTunnelProtocol() { setHvxServices(this); }
  ~FakeTunnelProtocol() override { setHvxServices(nullptr); }
  FakeTunnelProtocol(const FakeTunnelProtocol&) = delete;
  FakeTunnelProtocol& operator=(const FakeTunnelProtocol&) = delete;

  Status hvxPairPurge() override {
    ++purges;
    return kStatusSuccess;
  }
  std::atomic<int> purges{0};

  // The policy's type-of-service marker: each setting and the last value.
  void hvxSetPolicyMarker(uint32_t marker) override {
    lastPolicyMarker = marker;
    ++policyMarkerSets;
  }
  std::atomic<uint32_t> lastPolicyMarker{0};
  std::atomic<int> policyMarkerSets{0};

  // --- the session core's requests, suspend and resume ---
  // Each request is recorded (its code and a copy of its data) and completed
  // with 0, unless refuse() set a negative answer: then it is refused and
  // stays with the caller.
  struct Dispatched {
    uint32_t code;
    std::vector<uint8_t> data;
    // --- RPC message sends (0x2002/0x2003): the messages the data record
    // points to (its totalLength bytes), copied before completion.
    std::vector<uint8_t> messages;
  };
  Status hvxDispatchRequest(RequestBlock* request) override {
    if (onRealtimeRequest && request && (request->requestCode == 0x2004 || request->requestCode == 0x2005)) {
      return onRealtimeRequest(request);
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      if (refusal_ < 0) return refusal_;
      Dispatched d{request->requestCode, {}, {}};
      if (request->data) d.data.assign(request->data, request->data + request->length);
      if ((request->requestCode == 0x2002 || request->requestCode == 0x2003) && request->data &&
          request->length >= sizeof(RpcDataRecord)) {
        RpcDataRecord record;
        std::memcpy(&record, request->data, sizeof record);
        if (record.messages) d.messages.assign(record.messages, record.messages + record.totalLength);
      }
      logBindingRequest(d);
      dispatched_.push_back(std::move(d));
      if (request->requestCode == kOpenRequestCode) {
        if (holdOpens.load()) {
          heldOpens_.push_back(request);
          return kStatusSuccess;
        }
        setOpenHandle(request, openHandle.load());
      }
    }
    pktComplete(request, kStatusSuccess);
    return kStatusSuccess;
  }
  // --- opens (0x2000): completed with the handle `openHandle` written into
  // their parameters, or, while `holdOpens` is set, kept until the test
  // completes them (completeHeldOpen: with the status, and the handle when
  // it succeeds). False when no open is held.
  static constexpr uint32_t kOpenRequestCode = 0x2000;
  std::atomic<uint32_t> openHandle{1};
  std::atomic<bool> holdOpens{false};
  bool completeHeldOpen(Status status, uint32_t handle) {
    RequestBlock* request;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (heldOpens_.empty()) return false;
      request = heldOpens_.front();
      heldOpens_.erase(heldOpens_.begin());
    }
    if (status >= 0) setOpenHandle(request, handle);
    pktComplete(request, status);
    return true;
  }
  // --- queries: class 6 (whether the connection answers) gives `reachable`
  // (1 or 0) for any handle; -1, and every other class, the stopped engine's
  // answer. Each class 6 query's handle is kept.
  std::atomic<int> reachable{-1};
  std::vector<uint32_t> reachabilityQueries() {
    std::lock_guard<std::mutex> g(mu_);
    return reachabilityQueries_;
  }
  // The connection record (query class 4) of any connection; empty: the
  // stopped engine's answer. Bytes of the record the test built.
  void setConnectionRecord(std::vector<uint8_t> record) {
    std::lock_guard<std::mutex> g(mu_);
    connectionRecord_ = std::move(record);
  }
  Status hvxQueryInformation(uint32_t infoClass, Status* statusOut, uint32_t inputLength, uint32_t* consumedOut,
                             const void* input, uint32_t capacity, uint32_t* outputLength, void* output) override {
    if (infoClass == 4 && output && outputLength) {
      std::lock_guard<std::mutex> g(mu_);
      if (!connectionRecord_.empty() && capacity >= connectionRecord_.size()) {
        std::memcpy(output, connectionRecord_.data(), connectionRecord_.size());
        *outputLength = static_cast<uint32_t>(connectionRecord_.size());
        if (consumedOut) *consumedOut = 4;
        if (statusOut) *statusOut = kStatusSuccess;
        return kStatusSuccess;
      }
    }
    const int answer = reachable.load();
    if (infoClass != 6 || answer < 0 || !output || !outputLength || capacity < 1) {
      return StoppedHvxServices().hvxQueryInformation(infoClass, statusOut, inputLength, consumedOut, input, capacity,
                                                      outputLength, output);
    }
    uint32_t handle = 0;
    if (input && inputLength >= 4) std::memcpy(&handle, input, 4);
    {
      std::lock_guard<std::mutex> g(mu_);
      reachabilityQueries_.push_back(handle);
    }
    *static_cast<uint8_t*>(output) = static_cast<uint8_t>(answer);
    *outputLength = 1;
    if (consumedOut) *consumedOut = 4;
    if (statusOut) *statusOut = kStatusSuccess;
    return kStatusSuccess;
  }
  static void setOpenHandle(RequestBlock* request, uint32_t handle) {
    // The handle word follows the 8-byte context of the open's parameters.
    if (request->data && request->length >= 12) std::memcpy(request->data + 8, &handle, sizeof handle);
  }
  // The binding's view of its connection: hold, unbind and terminate are
  // logged (and answered 0); the binding requests 0x2010-0x2012 and 0x1012
  // are logged decoded as well as recorded. calls() gives the log in order:
  //   "hold H", "unbind H", "terminate H CONTEXT STATUS(hex) REASON",
  //   "parameters H CONTEXT FLAGS LEVEL CLASS PROTECTION", "text H CONTEXT KIND",
  //   "state H CONTEXT FLAGS", "indication H CODE LENGTH".
  Status hvxHoldConnection(uint32_t handle) override { return log("hold " + std::to_string(handle)); }
  void hvxUnbindComplete(uint32_t handle) override { log("unbind " + std::to_string(handle)); }
  Status hvxBindingTerminate(RequestBlock* request) override {
    uint32_t w[4] = {};
    if (request && request->data && request->length >= sizeof w) std::memcpy(w, request->data, sizeof w);
    return log("terminate " + std::to_string(w[0]) + " " + std::to_string(w[1]) + " " + hex(w[2]) + " " +
               std::to_string(w[3]));
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  void hvxSuspendCallback() override { ++suspends; }
  void hvxResumeCallback() override { ++resumes; }
  // RPC TCP proxy: unknown-flow notices are counted.
  Status hvxSendUnknownFlowNotice(ClientDevice*) override {
    ++unknownFlowNotices;
    return kStatusSuccess;
  }
  std::atomic<int> unknownFlowNotices{0};
  // The rest with the stopped engine's answers: no statistics, no
  // connection to end; drains of the session queue are counted.
  uint32_t hvxGetConnectionStatistics(uint32_t, void*, uint32_t) override { return 0; }
  // The 440-byte statistics block: the answer of `connectionMib` when set.
  std::function<uint32_t(uint32_t handle, void* buffer)> connectionMib;
  uint32_t hvxGetConnectionMib(uint32_t handle, void* buffer) override {
    return connectionMib ? connectionMib(handle, buffer) : 0;
  }
  Status hvxTerminateConnection(uint32_t, uint32_t, Status) override {
    ++terminations;
    return kStatusHvxBadRequest;
  }
  std::atomic<int> terminations{0};
  void hvxSessionQueueDrained() override { ++queueDrains; }
  std::atomic<int> queueDrains{0};

  void refuse(Status answer) {
    std::lock_guard<std::mutex> g(mu_);
    refusal_ = answer;
  }
  std::vector<Dispatched> dispatched() {
    std::lock_guard<std::mutex> g(mu_);
    return dispatched_;
  }
  void clearDispatched() {
    std::lock_guard<std::mutex> g(mu_);
    dispatched_.clear();
  }
  std::atomic<int> suspends{0};
  std::atomic<int> resumes{0};

  // --- forward error correction: real-time sends (0x2004) and wakes (0x2005) ---
  // When set (before use), these requests go to the hook, whose answer is the
  // dispatcher's: it owns a request it accepts, a negative answer leaves the
  // request with the caller. Unset, they are recorded and completed as above.
  std::function<Status(RequestBlock*)> onRealtimeRequest;

 private:
  static std::string hex(uint32_t s) {
    char b[16];
    std::snprintf(b, sizeof b, "%08x", s);
    return b;
  }
  Status log(std::string line) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::move(line));
    return kStatusSuccess;
  }
  // Under mu_.
  void logBindingRequest(const Dispatched& d) {
    auto word = [&](size_t i) {
      uint32_t v = 0;
      if (d.data.size() >= (i + 1) * 4) std::memcpy(&v, d.data.data() + i * 4, 4);
      return std::to_string(v);
    };
    switch (d.code) {
      case 0x2010:
        calls_.push_back("parameters " + word(0) + " " + word(1) + " " + word(2) + " " + word(3) + " " + word(4) +
                         " " + word(12));
        break;
      case 0x2011:
        calls_.push_back("text " + word(0) + " " + word(1) + " " + word(2));
        break;
      case 0x2012:
        calls_.push_back("state " + word(0) + " " + word(1) + " " + word(2));
        break;
      case 0x1012: {
        uint64_t length = 0;
        if (d.data.size() >= 32) std::memcpy(&length, d.data.data() + 24, 8);
        calls_.push_back("indication " + word(0) + " " + word(4) + " " + std::to_string(length));
        break;
      }
      default:
        break;
    }
  }
  std::mutex mu_;
  Status refusal_ = kStatusSuccess;
  std::vector<Dispatched> dispatched_;
  std::vector<RequestBlock*> heldOpens_;  // opens kept while holdOpens is set
  std::vector<uint32_t> reachabilityQueries_;
  std::vector<uint8_t> connectionRecord_;
  std::vector<std::string> calls_;
};

// --- Bindings of the authentication engine ------------------------------------
// The one test double of the tunnel's side of the bindings
// (HvxBindingServices): records every completion, counts the
// completions of each frame (a test asserts exactly once with
// completions(frame)), keeps a copy of each binding message handed over and
// answers hvxSendBindingMessage with sendStatus. Installs itself for its
// lifetime. Safe for concurrent use.
class FakeHvxBindingPeer final : public HvxBindingServices {
 public:
  struct Completion {
    const void* frame = nullptr;
    uint32_t length = 0;  // payload length (received frames) or tag length (real-time)
    Status status = 0;
    uint8_t typeByte = 0;
    const uint8_t* checksum = nullptr;
  };
  struct SentMessage {
    uint32_t bindingId = 0;
    uint8_t* buffer = nullptr;
    std::vector<uint8_t> bytes;  // copy of `length` bytes
  };

  FakeHvxBindingPeer() { setHvxBindingServices(this); }
  ~FakeHvxBindingPeer() override { setHvxBindingServices(nullptr); }
  FakeHvxBindingPeer(const FakeHvxBindingPeer&) = delete;
  FakeHvxBindingPeer& operator=(const FakeHvxBindingPeer&) = delete;

  void hvxRxFrameComplete(uint32_t, uint32_t, RequestBlock* frame, uint32_t payloadLength, uint8_t* checksum,
                          uint8_t typeByte, Status status) override {
    add(frame, {frame, payloadLength, status, typeByte, checksum}, "rx");
  }
  void hvxTxFrameComplete(uint32_t, uint32_t, void* frame, Status status) override {
    add(frame, {frame, 0, status, 0, nullptr}, "tx");
  }
  void hvxRxRtFrameComplete(uint32_t, void* frame, uint32_t tagLength, Status status) override {
    add(frame, {frame, tagLength, status, 0, nullptr}, "rxrt");
  }
  void hvxTxRtFrameComplete(uint32_t, void* frame, Status status) override {
    add(frame, {frame, 0, status, 0, nullptr}, "txrt");
  }
  // Bulk completions: the brackets are counted.
  void hvxHoldFrameWakeups() override { ++wakeupHolds; }
  void hvxReleaseFrameWakeups() override { ++wakeupReleases; }
  std::atomic<int> wakeupHolds{0};
  std::atomic<int> wakeupReleases{0};
  Status hvxSendBindingMessage(uint32_t, uint32_t bindingId, uint8_t* message, uint32_t length) override {
    std::lock_guard<std::mutex> g(mu_);
    if (sendStatus != 0) return sendStatus;
    SentMessage m{bindingId, message, std::vector<uint8_t>(message, message + length)};
    sent.push_back(std::move(m));
    return 0;
  }
  // Completions of one frame so far.
  int completions(const void* frame) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = counts_.find(frame);
    return it == counts_.end() ? 0 : it->second;
  }
  // The last completion of the frame.
  Completion completionOf(const void* frame) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = last_.find(frame);
    return it == last_.end() ? Completion{} : it->second;
  }
  // Completion kinds and frames in order ("rx", "tx", "rxrt", "txrt").
  std::vector<std::pair<std::string, const void*>> order() {
    std::lock_guard<std::mutex> g(mu_);
    return order_;
  }
  // True when no frame was completed more than once.
  bool noneTwice() {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [frame, n] : counts_)
      if (n > 1) return false;
    return true;
  }
  std::vector<SentMessage> sentMessages() {
    std::lock_guard<std::mutex> g(mu_);
    return sent;
  }

  Status sendStatus = 0;  // answer of hvxSendBindingMessage (set before use)

 private:
  void add(const void* frame, Completion c, const char* kind) {
    std::lock_guard<std::mutex> g(mu_);
    ++counts_[frame];
    last_[frame] = c;
    order_.emplace_back(kind, frame);
  }

  std::mutex mu_;
  std::map<const void*, int> counts_;
  std::map<const void*, Completion> last_;
  std::vector<std::pair<std::string, const void*>> order_;
  std::vector<SentMessage> sent;
};

}  // namespace krv::testing
