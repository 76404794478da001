// The one test double of the engine thread's session parts (RpcSessionParts):
// records each phase step in order, fails session-core init when told,
// records the indications and requests it is handed (completing each with 0
// or keeping it as the test says) and whether the session may send.
// Installs itself for its lifetime. Header only.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "provider/rpc/rpc_engine_thread.h"
#include "provider/rpc/rpc_session_parts.h"
#include "runtime/core/packet_queue.h"

namespace krv::testing {

class FakeRpcSessionParts final : public RpcSessionParts {
 public:
  FakeRpcSessionParts() { rpcSetSessionParts(this); }
  ~FakeRpcSessionParts() override { rpcSetSessionParts(nullptr); }
  FakeRpcSessionParts(const FakeRpcSessionParts&) = delete;
  FakeRpcSessionParts& operator=(const FakeRpcSessionParts&) = delete;

  Status initAnswer = kStatusSuccess;
  Status datagramAnswer = kStatusSuccess;

  Status sessionCoreInit() override {
    step("sessionCoreInit");
    return initAnswer;
  }
  void startServices() override { step("startServices"); }
  void runServices() override { step("runServices"); }
  void stopServices() override { step("stopServices"); }
  void exitServices() override { step("exitServices"); }
  void sessionCoreExit() override { step("sessionCoreExit"); }

  void deviceDisconnected(ClientDevice*, RequestBlock* indication) override { take("disconnected", indication); }
  void realtimeReceived(ClientDevice*, RequestBlock* indication) override { take("realtime", indication); }
  void otherIndication(ClientDevice*, RequestBlock* indication) override { take("indication", indication); }
  void fecWork(RequestBlock* request) override { take("fec", request); }
  Status sendDatagram(RequestBlock* request) override {
    if (failed(datagramAnswer)) return datagramAnswer;
    take("datagram", request);
    return kStatusSuccess;
  }
  void sessionCanSend(bool canSend) override { step(canSend ? "canSend" : "cannotSend"); }

  // --- the client conductor's use of the session core ---
  std::atomic<bool> ready{true};
  bool sessionCoreReady() override { return ready.load(); }
  void postConnectionState(bool on, uint32_t reason, bool) override {
    step((on ? "state on " : "state off ") + std::to_string(reason));
  }
  void restartSession() override { step("restartSession"); }
  void forgetPushedPolicies() override { step("forgetPushedPolicies"); }
  void stopPacketProcessing(bool waitForAdapter) override {
    step(waitForAdapter ? "stopPacketProcessing wait" : "stopPacketProcessing");
  }
  void enableFlows() override { step("enableFlows"); }
  // --- the session core's other device record (the identifier unit's) ---
  std::atomic<ClientDevice*> ownedDevice{nullptr};
  bool ownsDevice(ClientDevice* device) override { return device && device == ownedDevice.load(); }
  void storeDeviceIdentifier(const uint8_t* identifier, uint32_t length) override {
    step("identifier " + std::string(reinterpret_cast<const char*>(identifier), length));
  }

  // --- device information, connect diagnostic and balloons: recorded as
  // steps; the diagnostic and the send answer are what the test sets ---
  void scheduleDeviceInfoReport(uint32_t force) override { step("deviceInfo " + std::to_string(force)); }
  Status deviceInfoAnswer = kStatusSuccess;
  Status sendDeviceInfoNow() override {
    step("deviceInfoNow");
    return deviceInfoAnswer;
  }
  std::atomic<uint32_t> diagnostic{0};
  uint32_t connectDiagnostic() override { return diagnostic.load(); }
  void showBalloonText(const char16_t* text) override {
    std::string ascii;
    for (const char16_t* p = text; p && *p; ++p) ascii += static_cast<char>(*p);
    step("balloon " + ascii);
  }

  std::vector<std::string> steps() {
    std::lock_guard<std::mutex> g(mu_);
    return steps_;
  }
  void clearSteps() {
    std::lock_guard<std::mutex> g(mu_);
    steps_.clear();
  }

 private:
  void step(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    steps_.push_back(name);
  }
  void take(const char* name, RequestBlock* block) {
    step(name);
    pktComplete(block, kStatusSuccess);
  }

  std::mutex mu_;
  std::vector<std::string> steps_;
};

}  // namespace krv::testing
