// A recording host of the virtual adapter's work items for the work tests:
// it records every call in order, answers with settable statuses, and can
// hold a connect or a route update until the test releases it.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/vnic/vnic_work.h"

namespace vnic_work_fixture {

class RecordingVnicWorkHost final : public krv::vnic::VnicWorkHost {
 public:
  Status vnicConnect() override {
    record("connect");
    holdIfAsked(holdConnect_);
    return connectStatus;
  }
  Status vnicUpdate(bool force) override {
    record(force ? "update force" : "update");
    holdIfAsked(holdUpdate_);
    record("update ended");
    return updateStatus;
  }
  Status releaseConfig(bool reconnect) override {
    record(reconnect ? "release reconnect" : "release");
    return 0;
  }
  void postVnicState(bool up) override { record(up ? "vnic up" : "vnic down"); }
  void postConnectionState(bool connected, bool bypass, uint32_t reason) override {
    record("state " + std::to_string(connected) + std::to_string(bypass) + " " + std::to_string(reason));
  }
  void startLocalProxy() override { record("local proxy"); }
  void startPacketProcessing() override { record("processing"); }
  bool perAppConnected() override { return perApp; }
  void registerInterfaceCallback() override {}
  void unregisterInterfaceCallback() override {}

  // The next connect or update waits inside the host until released.
  void holdNextConnect() { hold(holdConnect_); }
  void holdNextUpdate() { hold(holdUpdate_); }
  // Waits until a held call is inside the host.
  void waitHeld() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  size_t count(const std::string& call) {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  void record(const std::string& call) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(call);
  }

  Status connectStatus = 0;
  Status updateStatus = 0;
  bool perApp = false;

 private:
  void hold(bool& which) {
    std::lock_guard<std::mutex> g(mu_);
    which = true;
    held_ = false;
    released_ = false;
  }
  void holdIfAsked(bool& which) {
    std::unique_lock<std::mutex> g(mu_);
    if (!which) return;
    which = false;
    held_ = true;
    cv_.notify_all();
    cv_.wait(g, [&] { return released_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool holdConnect_ = false;
  bool holdUpdate_ = false;
  bool held_ = false;
  bool released_ = false;
};

// The component configured and started with the recording host; stopped and
// cleaned up afterwards.
class VnicWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    krv::vnic::setVnicWorkHost(&host);
    ASSERT_EQ(krv::vnic::vnicConfigure(), 0);
    ASSERT_EQ(krv::vnic::vnicStart(), 0);
  }
  void TearDown() override {
    krv::vnic::vnicShutdown();
    krv::vnic::vnicCleanup();
    krv::vnic::setVnicWorkHost(nullptr);
  }
  // Connects and waits until the adapter is up.
  void connectUp() {
    krv::vnic::VnicCompletion done;
    krv::vnic::vnicPostWork(krv::vnic::kVnicWorkConnect, false, &done);
    ASSERT_EQ(done.wait(), 0);
    ASSERT_EQ(krv::vnic::vnicConnectionState(), krv::vnic::kVnicUp);
  }
  RecordingVnicWorkHost host;
};

}  // namespace vnic_work_fixture
