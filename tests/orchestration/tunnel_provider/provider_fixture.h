// Fixture of the provider's tests: the system's side over a manual
// dispatcher (provider, main and global queues run when the test pumps), an
// in-memory packet flow, a recording settings applier, the recording engine
// host, an app-group root in a temporary folder and an event capture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/defaults/app_group.h"
#include "system_vpn/memory_packet_flow.h"
#include "tests/fixtures/recording_settings_applier.h"
#include "system_vpn/tunnel_provider_host.h"
#include "session/extension_state/vpn_extension_info.h"
#include "orchestration/tunnel_provider/packet_tunnel_provider_impl.h"
#include "orchestration/tunnel_provider/provider_lock_files.h"
#include "orchestration/tunnel_provider/provider_state.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/fake_extension_services.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/recording_engine_host.h"
#include "tests/fixtures/temp_dir.h"

namespace provider_fixture {

using krv::netext::OptionalError;
using krv::provider::PacketTunnelProviderImpl;

// What a start's completion received.
struct StartResult {
  int calls = 0;
  OptionalError error;
};

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    providerStateResetForTesting();
    krv::provider::providerUnitResetForTesting();
    providerLockFilesResetForTesting();
    VpnExtensionInfo::resetForTesting();
    krv::platform::setAppGroupRoot(temp_.path());
    system_ = std::make_unique<krv::netext::TunnelProviderHost>(dispatch_.dispatcher(), flow_, applier_);
  }
  void TearDown() override {
    provider_.reset();
    releaseKeptHost();
    dispatch_.pump();
    applier_.join();
    providerLockFilesResetForTesting();
    providerStateResetForTesting();
    krv::provider::providerUnitResetForTesting();
    VpnExtensionInfo::resetForTesting();
    krv::platform::setAppGroupRoot("");
  }

  // A provider over a new recording host; the test keeps a second reference
  // of the host unless `keepHost` is false.
  void makeProvider(bool keepHost = true) {
    host_ = new krv::testing::RecordingEngineHost();
    journal_ = host_->journal;
    if (keepHost) TessaruClient::addRef(host_);
    TunnelProtocolConfiguration protocol;
    protocol.serverAddress = "gw.example.test";
    provider_ = PacketTunnelProviderImpl::create(*system_, protocol, 0, host_);
    system_->setProvider(provider_);
    keptHost_ = keepHost;
  }
  void releaseKeptHost() {
    if (keptHost_) TessaruClient::release(host_);
    keptHost_ = false;
  }

  // Starts through the system's queue and pumps; the result is kept.
  std::shared_ptr<StartResult> start(bool withOptions = true) {
    auto result = std::make_shared<StartResult>();
    krv::netext::StartOptions options;
    if (withOptions) options = krv::platform::PlistValue::Dictionary{};
    system_->start(options, [result](const OptionalError& e) {
      ++result->calls;
      result->error = e;
    });
    dispatch_.pump();
    return result;
  }
  int stop(int64_t reason) {
    auto done = std::make_shared<int>(0);
    system_->stop(reason, [done] { ++*done; });
    dispatch_.pump();
    applier_.join();  // the settings come off before the stop is answered
    return *done;
  }

  // The texts the provider logged (event 36535).
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const krv::testing::CapturedEvent& e : events_.withId(36535)) {
      if (!e.arguments.empty()) out.push_back(e.arguments[0].text());
    }
    return out;
  }
  size_t textCount(const std::string& needle) const {
    size_t n = 0;
    for (const std::string& t : texts()) n += t.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

  krv::testing::TempDir temp_;
  krv::testing::ConfigTestEnv config_;
  krv::testing::FakeExtensionServices extension_;
  krv::testing::EventCapture events_;
  krv::testing::ManualDispatch dispatch_;
  krv::netext::MemoryPacketFlow flow_;
  krv::netext::RecordingSettingsApplier applier_;
  std::unique_ptr<krv::netext::TunnelProviderHost> system_;
  krv::testing::RecordingEngineHost* host_ = nullptr;
  std::shared_ptr<std::vector<std::string>> journal_;
  std::shared_ptr<PacketTunnelProviderImpl> provider_;
  bool keptHost_ = false;
};

}  // namespace provider_fixture
