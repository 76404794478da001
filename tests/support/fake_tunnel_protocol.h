// The one test double of the tunnel protocol's services (HvxServices): counts
// the discards of its path-query cache, records the session core's requests
// and counts suspends and resumes. Installs itself for its lifetime.
// Header only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/hvx/hvx_services.h"
#include "runtime/core/packet_queue.h"

namespace krv::testing {

class FakeTunnelProtocol final : public HvxServices {
 public:
  FakeTunnelProtocol() { setHvxServices(this); }
  ~FakeTunnelProtocol() override { setHvxServices(nullptr); }
  FakeTunnelProtocol(const FakeTunnelProtocol&) = delete;
  FakeTunnelProtocol& operator=(const FakeTunnelProtocol&) = delete;

  Status hvxFlushQueryCache() override {
    ++flushes;
    return kStatusSuccess;
  }
  std::atomic<int> flushes{0};

  // --- the session core's requests, suspend and resume ---
  // Each request is recorded (its code and a copy of its data) and completed
  // with 0, unless refuse() set a negative answer: then it is refused and
  // stays with the caller.
  struct Dispatched {
    uint32_t code;
    std::vector<uint8_t> data;
  };
  Status hvxDispatchRequest(RequestBlock* request) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (refusal_ < 0) return refusal_;
      Dispatched d{request->requestCode, {}};
      if (request->data) d.data.assign(request->data, request->data + request->length);
      dispatched_.push_back(std::move(d));
    }
    pktComplete(request, kStatusSuccess);
    return kStatusSuccess;
  }
  void hvxSuspendCallback() override { ++suspends; }
  void hvxResumeCallback() override { ++resumes; }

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

 private:
  std::mutex mu_;
  Status refusal_ = kStatusSuccess;
  std::vector<Dispatched> dispatched_;
};

}  // namespace krv::testing
