#ifndef KRV_TESTING_ONLY
#error "the null binding protects nothing: only testing/ and tests/ build it"
#endif

#include "testing/null_binding/null_binding.h"

#include <cstring>

#include "core/packet_queue.h"

// Lock rules: mu_ guards the bindings, the counters and the recorded calls;
// queueMu_ the worker's queue and its running flag. Neither is held while a
// completion runs or the sink is called.

namespace krv::testing {
namespace {

// The last block of a chain that holds data, or null.
RequestBlock* nullBindingLastBlock(RequestBlock* chain) {
  RequestBlock* last = nullptr;
  for (RequestBlock* b = chain; b; b = b->nextSegment) {
    if (b->data && b->length) last = b;
  }
  return last;
}

}  // namespace

NullBinding::NullBinding(NullBindingSink& sink, NullBindingOptions options) : sink_(sink), options_(options) {
  if (options_.mode == NullBindingMode::kWorker) worker_ = std::thread([this] { workerLoop(); });
  setAuthBindingServices(this);
}

NullBinding::~NullBinding() {
  setAuthBindingServices(nullptr);
  if (worker_.joinable()) {
    {
      std::lock_guard<std::mutex> g(queueMu_);
      stopping_ = true;
    }
    queueCv_.notify_all();
    worker_.join();  // it completes what it still holds first
  }
}

void NullBinding::workerLoop() {
  std::unique_lock<std::mutex> lock(queueMu_);
  for (;;) {
    queueCv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> completion = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    completion();
    lock.lock();
    running_ = false;
    queueCv_.notify_all();
  }
}

void NullBinding::complete(std::function<void()> completion) {
  if (options_.mode == NullBindingMode::kInline) {
    completion();
    return;
  }
  {
    std::lock_guard<std::mutex> g(queueMu_);
    queue_.push_back(std::move(completion));
  }
  queueCv_.notify_all();
}

void NullBinding::flush() {
  std::unique_lock<std::mutex> lock(queueMu_);
  queueCv_.wait(lock, [&] { return queue_.empty() && !running_; });
}

void NullBinding::record(std::string line) {
  std::lock_guard<std::mutex> g(mu_);
  calls_.push_back(std::move(line));
}

std::vector<std::string> NullBinding::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

std::vector<std::string> NullBinding::takeCalls() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  out.swap(calls_);
  return out;
}

bool NullBinding::knownBinding(uint32_t bindingId) {
  std::lock_guard<std::mutex> g(mu_);
  return bindings_.count(bindingId) != 0;
}

bool NullBinding::firstReceive(uint32_t bindingId) {
  std::lock_guard<std::mutex> g(mu_);
  return received_.insert(bindingId).second;
}

Status NullBinding::authNewBinding(uint32_t tunnelHandle, const void*, uint32_t* bindingId, uint32_t, uint8_t,
                                   uint8_t, uint32_t, uint32_t) {
  if (!bindingId) return kStatusInvalidArg;
  std::lock_guard<std::mutex> g(mu_);
  if (nextBindingId_ == 0) nextBindingId_ = 1;
  *bindingId = nextBindingId_++;
  bindings_.insert(*bindingId);
  calls_.push_back("bind " + std::to_string(tunnelHandle) + " " + std::to_string(*bindingId));
  return kStatusSuccess;
}

Status NullBinding::authPostRxFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record,
                                    RequestBlock* frame, const uint8_t* header, uint32_t headerLength, uint32_t,
                                    const uint8_t*, uint32_t associatedLength) {
  if (!record) return kStatusFail;
  if (!frame) return kStatusInvalidArg;
  if (header && headerLength) {
    std::lock_guard<std::mutex> lock(mu_);
    lastRxHeader_.assign(header, header + headerLength);
    lastRxAssociated_ = associatedLength;
  }
  if (!knownBinding(bindingId)) {
    complete([=, this] { sink_.hvxRxFrameComplete(tunnelHandle, bindingId, frame, 0, nullptr, 0, kStatusAuthFrameCancelled); });
    return kStatusSuccess;
  }
  // The payload is the block's data; with the trailer its last four bytes
  // are {marker, 0, 0, 0}. An empty frame carries none.
  uint32_t length = frame->data ? frame->length : 0;
  uint8_t marker = 0;
  Status status = kStatusSuccess;
  if (options_.markerTrailer && length > 0) {
    const uint8_t* trailer = length >= kNullBindingTrailerLength ? frame->data + length - kNullBindingTrailerLength
                                                                 : nullptr;
    if (!trailer || trailer[1] || trailer[2] || trailer[3]) {
      status = kStatusSecBadRecord;
      length = 0;
    } else {
      marker = trailer[0];
      length -= kNullBindingTrailerLength;
    }
  }
  const std::vector<uint8_t>& refused = options_.refuseReceivedPrefix;
  if (!refused.empty() && frame->data && frame->length >= refused.size() &&
      std::memcmp(frame->data, refused.data(), refused.size()) == 0) {
    status = kStatusSecBadRecord;
    length = 0;
  }
  const bool first = firstReceive(bindingId);
  complete([=, this] {
    if (first) {
      // No MAC and no padding; the footer is the trailer.
      const NullBindingBlockParams params{0, 1, 1, options_.markerTrailer ? kNullBindingTrailerLength : 0, 0, 1, 0};
      sink_.hvxPostBindingParameters(tunnelHandle, bindingId, options_.markerTrailer ? kNullBindingCompression : 0, 0,
                                     0, params, 0);
      sink_.hvxPostBindingState(tunnelHandle, bindingId, kNullBindingState);
    }
    sink_.hvxRxFrameComplete(tunnelHandle, bindingId, frame, length, nullptr, marker, status);
  });
  return kStatusSuccess;
}

Status NullBinding::authPostTxFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, void*,
                                    uint8_t*, uint32_t, void* frame, RequestBlock* chain, uint32_t, uint32_t*,
                                    RequestBlock*, uint32_t, uint8_t typeByte, const uint8_t*, uint32_t) {
  if (!record) return kStatusFail;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (++transmits_ == options_.refuseTransmit) return kStatusFail;
  }
  if (!knownBinding(bindingId)) {
    complete([=, this] { sink_.hvxTxFrameComplete(tunnelHandle, bindingId, frame, kStatusAuthFrameCancelled); });
    return kStatusSuccess;
  }
  Status status = kStatusSuccess;
  // A frame with data gets the trailer in the last four bytes the tunnel reserved.
  if (options_.markerTrailer && chain && chain->data && chain->length) {
    RequestBlock* last = nullBindingLastBlock(chain);
    if (last->length < kNullBindingTrailerLength) {
      status = kStatusSecUnusable;
    } else {
      uint8_t* trailer = last->data + last->length - kNullBindingTrailerLength;
      trailer[0] = typeByte;
      trailer[1] = trailer[2] = trailer[3] = 0;
    }
  }
  complete([=, this] { sink_.hvxTxFrameComplete(tunnelHandle, bindingId, frame, status); });
  return kStatusSuccess;
}

Status NullBinding::authPostRxRtFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, void* frame,
                                      uint8_t*, uint32_t, uint32_t, uint32_t, const uint64_t*) {
  if (!record) return kStatusFail;
  const Status status = !knownBinding(bindingId)    ? kStatusAuthFrameCancelled
                        : options_.noRealtimeKeys ? kStatusSecUnusable
                                                  : kStatusSuccess;
  complete([=, this] { sink_.hvxRxRtFrameComplete(tunnelHandle, frame, 0, status); });
  return kStatusSuccess;
}

Status NullBinding::authPostTxRtFrame(uint32_t tunnelHandle, uint32_t bindingId, AuthEventRecord* record, void* frame,
                                      RequestBlock*, uint32_t, const uint64_t*) {
  if (!record) return kStatusFail;
  const Status status = !knownBinding(bindingId)    ? kStatusAuthFrameCancelled
                        : options_.noRealtimeKeys ? kStatusAuthNoRtKeys
                                                  : kStatusSuccess;
  complete([=, this] { sink_.hvxTxRtFrameComplete(tunnelHandle, frame, status); });
  return kStatusSuccess;
}

Status NullBinding::authVerifyFrameChecksum(uint32_t, uint32_t, const RequestBlock*, uint32_t,
                                            const uint32_t* expected) {
  // No checksum was ever made: there is nothing for a frame to fail.
  return expected ? kStatusSuccess : kStatusInvalidArg;
}

void NullBinding::authPostMsgDeliveryStatus(uint32_t messageId, uint32_t bindingId, uint64_t value, uint32_t value2,
                                            uint32_t value3) {
  record("delivery " + std::to_string(messageId) + " " + std::to_string(bindingId) + " " + std::to_string(value) +
         " " + std::to_string(value2) + " " + std::to_string(value3));
}

void NullBinding::authPostNoRedirection(uint32_t bindingId) { record("no-redirection " + std::to_string(bindingId)); }

Status NullBinding::authPostSsiRelease(uint32_t, uint32_t bindingId, uint32_t reason, uint32_t value2) {
  std::lock_guard<std::mutex> g(mu_);
  bindings_.erase(bindingId);
  received_.erase(bindingId);
  calls_.push_back("release " + std::to_string(bindingId) + " " + std::to_string(reason) + " " +
                   std::to_string(value2));
  return kStatusSuccess;
}

std::vector<uint8_t> NullBinding::lastRxSecurityHeader() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastRxHeader_;
}

uint32_t NullBinding::lastRxAssociatedLength() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastRxAssociated_;
}

}  // namespace krv::testing
