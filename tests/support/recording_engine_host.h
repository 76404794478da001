// The one test double of the engine host (TessaruClient) for the provider's
// tests: records the calls the provider makes (start, stop with reason,
// sleep, wake, disconnect, the posted notifications, packets handed in) and
// answers with the statuses the test sets. Create it with `new`: the
// provider takes the reference and releases it, which deletes the double
// (the test may addRef to keep it). Header only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "provider/host/engine_host.h"

namespace krv::testing {

class RecordingEngineHost final : public TessaruClient {
 public:
  RecordingEngineHost() = default;
  ~RecordingEngineHost() override {
    if (onDestroy) onDestroy();
  }

  Status start() override {
    std::lock_guard<std::mutex> g(mu);
    ++starts;
    return startStatus;
  }
  Status stop(uint32_t reason) override {
    std::lock_guard<std::mutex> g(mu);
    stopReasons.push_back(reason);
    calls.push_back("stop");
    journal->push_back("stop " + std::to_string(reason));
    return kStatusSuccess;
  }
  void postStarted() override { record("postStarted"); }
  void postIpcReset() override { record("postIpcReset"); }
  Status sleep() override {
    record("sleep");
    return kStatusSuccess;
  }
  Status wake() override {
    record("wake");
    return kStatusSuccess;
  }
  void disconnect() override { record("disconnect"); }
  uint32_t lastDisconnectReason() override { return lastReason; }
  Status configProfileToTessaruSettings(uint32_t, const TunnelProtocolConfiguration*) override {
    return conversionStatus;
  }
  void loadDeviceIdentifier() override { record("loadDeviceIdentifier"); }
  Status packetIngress(const PacketTunnelPacket& packet, void*) override {
    std::lock_guard<std::mutex> g(mu);
    ingress.emplace_back(packet.bytes(), packet.bytes() + packet.length());
    ingressTags.push_back(packet.appTag());
    return kStatusSuccess;
  }

  void record(const char* call) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(call);
    journal->push_back(call);
  }
  std::vector<std::string> callList() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  std::vector<uint32_t> stops() {
    std::lock_guard<std::mutex> g(mu);
    return stopReasons;
  }

  std::mutex mu;
  Status startStatus = kStatusSuccess;
  Status conversionStatus = kStatusSuccess;
  uint32_t lastReason = 0;
  int starts = 0;
  std::vector<uint32_t> stopReasons;
  std::vector<std::string> calls;
  std::vector<std::vector<uint8_t>> ingress;
  std::vector<uint32_t> ingressTags;
  std::function<void()> onDestroy;
  // The same calls, kept by the test beyond the double's life.
  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();

 protected:
  Status clientInit() override { return kStatusSuccess; }
  void willShutDown() override {}
  Status engineStart(const uint8_t*, uint32_t, const char*, bool, bool, bool) override { return kStatusSuccess; }
  Status engineStop(uint32_t) override { return kStatusSuccess; }
  Status resume() override { return kStatusSuccess; }
  Status suspend() override { return kStatusSuccess; }
};

}  // namespace krv::testing
