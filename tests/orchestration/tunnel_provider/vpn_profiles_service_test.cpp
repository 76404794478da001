// The provider host service as the application's VPN configuration store,
// over the real control socket with the memory packet flow: the profile
// records (list, save, remove), the system VPN status of each profile with
// its one notification per change, and the content filter's record.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orchestration/tunnel_provider/provider_host_service.h"

#include "orchestration/tunnel_provider/packet_tunnel_provider_impl.h"
#include "tests/orchestration/tunnel_provider/provider_fixture.h"
#include "tests/fixtures/fake_session_core.h"

namespace vpn_profiles_service_test {

using provider_fixture::ProviderTest;
using namespace krv::netext;
using krv::platform::PlistValue;

class VpnProfilesTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    VpnConfiguration work;
    work.name = "Work";
    work.serverAddress = "gw.example.test";
    ASSERT_EQ(store().save(work), kStatusSuccess);  // as krv-vpnctl writes it
    startService();
  }
  void TearDown() override {
    service_.reset();
    ProviderTest::TearDown();
  }
  std::string folder() { return temp_.file("Container/VPNConfigurations"); }
  VpnConfigurationStore store() { return VpnConfigurationStore(folder()); }
  void startService() {
    service_.reset();
    krv::provider::ProviderHostService::Parts parts;
    parts.dispatcher = &dispatch_.dispatcher();
    parts.flow = &flow_;
    parts.applier = &applier_;
    parts.configurationFolder = folder();
    parts.socketPath = temp_.file("provider.sock");
    parts.engineHost = [this] {
      engine_ = new krv::testing::RecordingEngineHost();
      engine_->startStatus = nextStartStatus_;
      return engine_;
    };
    parts.vpnStatusChanged = [this] { posted_.push_back(service_ ? service_->vpnStatus("Work") : -1); };
    parts.contentFilter = [this](const ProviderControlRequest& r, const VpnConfiguration* c) {
      std::string call = r.command == ControlCommand::kFilterStart ? "start" : "stop";
      if (c && c->filterVendorConfiguration) {
        for (const auto& [key, value] : *c->filterVendorConfiguration) call += " " + key;
      }
      filterCalls_.push_back(call);
      ProviderControlResponse answer;
      if (r.command == ControlCommand::kFilterStop && !filterRunning_) answer.status = kStatusNotActive;
      filterRunning_ = r.command == ControlCommand::kFilterStart;
      return answer;
    };
    Status status = kStatusFail;
    service_ = krv::provider::ProviderHostService::create(std::move(parts), &status);
    ASSERT_TRUE(service_) << statusName(status);
  }
  ProviderControlResponse send(const ProviderControlRequest& r) {
    ProviderControlResponse response;
    EXPECT_EQ(sendProviderControlRequest(temp_.file("provider.sock"), r, &response), kStatusSuccess);
    dispatch_.pump();
    applier_.join();  // a stop is answered once the tunnel's settings are off
    return response;
  }
  ProviderControlResponse command(ControlCommand c, const std::string& profile = "") {
    ProviderControlRequest r;
    r.command = c;
    r.profile = profile;
    if (c == ControlCommand::kStart) r.options = PlistValue::Dictionary{};
    return send(r);
  }
  ProviderControlResponse save(const VpnConfiguration& c) {
    ProviderControlRequest r;
    r.command = ControlCommand::kSave;
    r.configuration = c;
    return send(r);
  }
  std::map<std::string, ControlProfileEntry> list() {
    std::map<std::string, ControlProfileEntry> out;
    for (ControlProfileEntry& e : command(ControlCommand::kList).profiles) out[e.name] = e;
    return out;
  }

  krv::testing::FakeSessionCore session_{krv::testing::FakeSessionCore::Rpc::Inline};
  std::unique_ptr<krv::provider::ProviderHostService> service_;
  krv::testing::RecordingEngineHost* engine_ = nullptr;
  Status nextStartStatus_ = kStatusSuccess;
  std::vector<int32_t> posted_;  // Work's status at each notification
  std::vector<std::string> filterCalls_;
  bool filterRunning_ = false;
};

TEST_F(VpnProfilesTest, SaveListAndRemoveRoundTrip) {
  VpnConfiguration lab;
  lab.name = "6F1C2B3A-0D4E-4F5A-8B6C-7D8E9F0A1B2C";
  lab.serverAddress = "gw-lab.example.test";
  lab.localizedDescription = "Lab (test)";
  lab.enabled = false;
  lab.providerConfiguration = {{"profileid", PlistValue(lab.name)}, {"port", PlistValue(std::string("8443"))}};
  EXPECT_EQ(save(lab).status, kStatusSuccess);

  auto profiles = list();
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles[lab.name].configuration, lab);
  EXPECT_EQ(profiles[lab.name].vpnStatus, kVpnStatusDisconnected);
  // The record krv-vpnctl wrote reads back enabled and described by its name.
  ASSERT_TRUE(profiles["Work"].configuration);
  EXPECT_TRUE(profiles["Work"].configuration->enabled);
  EXPECT_EQ(displayName(*profiles["Work"].configuration), "Work");

  lab.localizedDescription = "Lab";
  EXPECT_EQ(save(lab).status, kStatusSuccess);  // over the one of its name
  EXPECT_EQ(list()[lab.name].configuration, lab);

  EXPECT_EQ(command(ControlCommand::kRemove, lab.name).status, kStatusSuccess);
  EXPECT_EQ(list().count(lab.name), 0u);
  EXPECT_EQ(command(ControlCommand::kRemove, lab.name).status, kStatusNotFound);
  EXPECT_TRUE(posted_.empty());  // no status changed
}

TEST_F(VpnProfilesTest, ABadNameOrAnOversizedDescriptionIsRefusedAndNothingIsWritten) {
  VpnConfiguration bad;
  bad.serverAddress = "gw.example.test";
  for (const auto& [name, description] :
       {std::pair{std::string("../escape"), std::optional<std::string>()},
        std::pair{std::string("with space"), std::optional<std::string>()},
        std::pair{std::string("Fine"), std::optional<std::string>(std::string(kMaxLocalizedDescriptionBytes + 1, 'x'))}}) {
    bad.name = name;
    bad.localizedDescription = description;
    EXPECT_EQ(save(bad).status, kStatusInvalidArg) << name;
  }
  EXPECT_EQ(store().recordNames(), std::vector<std::string>{"Work"});
  EXPECT_EQ(service_->controlServer()->badRequests(), 3u);
}

// A password reference names one of the daemon's keychain items: a record
// may name its own (or keep what it has), never another profile's.
TEST_F(VpnProfilesTest, ARecordCannotBorrowAnotherProfilesPassword) {
  VpnConfiguration work;
  ASSERT_EQ(store().load("Work", &work), kStatusSuccess);
  work.passwordReference = std::vector<uint8_t>{'W', 'o', 'r', 'k'};
  EXPECT_EQ(save(work).status, kStatusSuccess);
  VpnConfiguration thief;
  thief.name = "Thief";
  thief.serverAddress = "attacker.example.test";
  thief.passwordReference = std::vector<uint8_t>{'W', 'o', 'r', 'k'};
  EXPECT_EQ(save(thief).status, kStatusAccessDenied);
  EXPECT_EQ(store().recordNames(), std::vector<std::string>{"Work"});
  thief.passwordReference = std::vector<uint8_t>{'T', 'h', 'i', 'e', 'f'};
  EXPECT_EQ(save(thief).status, kStatusSuccess);
  work.serverAddress = "gw2.example.test";  // an edit keeps the reference it has
  EXPECT_EQ(save(work).status, kStatusSuccess);
}

// One row per transition of the system VPN status; each change is posted
// exactly once (the statuses seen at the posts, in order), and so is a stop
// request that moves no status.
TEST_F(VpnProfilesTest, TheStatusTable) {
  struct Row {
    const char* what;
    std::function<void()> act;
    std::vector<int32_t> posts;
  };
  const std::vector<Row> rows = {
      {"start accepted", [&] { EXPECT_EQ(command(ControlCommand::kStart, "Work").status, kStatusPending); }, {2}},
      {"start completed", [&] {
         service_->provider()->completePendingStart();
         dispatch_.pump();
       }, {3}},
      {"reasserting", [&] { service_->provider()->setReasserting(); }, {4}},
      {"reasserting again (no change)", [&] { service_->provider()->setReasserting(); }, {}},
      {"reasserting cleared", [&] { service_->provider()->setConnected(); }, {3}},
      {"stop, then its completion", [&] { command(ControlCommand::kStop); }, {5, 1}},
      {"start again", [&] { command(ControlCommand::kStart, "Work"); }, {2}},
      {"connected", [&] {
         service_->provider()->completePendingStart();
         dispatch_.pump();
       }, {3}},
      {"the provider cancels", [&] {
         service_->provider()->setDisconnected(0);
         dispatch_.pump();
         applier_.join();
       }, {5, 1}},
      // No status moves, but the applications hear of the stop request: one
      // may be waiting to start a tunnel.
      {"stop while stopped (the request is told)", [&] { command(ControlCommand::kStop); }, {1}},
  };
  for (const Row& row : rows) {
    posted_.clear();
    row.act();
    EXPECT_EQ(posted_, row.posts) << row.what;
  }
}

TEST_F(VpnProfilesTest, AStartErrorGoesBackToDisconnectedAndNeverConnected) {
  nextStartStatus_ = kStatusFail;  // the engine refuses to start
  EXPECT_EQ(command(ControlCommand::kStart, "Work").status, kStatusPending);
  EXPECT_EQ(posted_, (std::vector<int32_t>{2, 1}));
  EXPECT_TRUE(command(ControlCommand::kStatus).error.has_value());
}

TEST_F(VpnProfilesTest, OnlyTheRunningProfileLeavesDisconnectedAndABrokenRecordIsInvalid) {
  VpnConfiguration lab;
  lab.name = "Lab";
  lab.serverAddress = "gw-lab.example.test";
  ASSERT_EQ(store().save(lab), kStatusSuccess);
  krv::testing::writeTextFile(folder() + "/Broken.json", "{\"name\": \"Broken\"}");
  command(ControlCommand::kStart, "Work");
  service_->provider()->completePendingStart();
  dispatch_.pump();
  auto profiles = list();
  EXPECT_EQ(profiles["Work"].vpnStatus, kVpnStatusConnected);
  EXPECT_EQ(profiles["Lab"].vpnStatus, kVpnStatusDisconnected);
  EXPECT_EQ(profiles["Broken"].vpnStatus, kVpnStatusInvalid);
  EXPECT_FALSE(profiles["Broken"].configuration);

  // A start of another profile while this one runs is refused in its
  // answer: neither profile's status moves, and nothing is posted.
  posted_.clear();
  EXPECT_EQ(command(ControlCommand::kStart, "Lab").status, kStatusAlreadyExists);
  profiles = list();
  EXPECT_EQ(profiles["Lab"].vpnStatus, kVpnStatusDisconnected);
  EXPECT_EQ(profiles["Work"].vpnStatus, kVpnStatusConnected);
  EXPECT_TRUE(posted_.empty());
}

TEST_F(VpnProfilesTest, TheFilterRecordIsLoadedAndSavedAndRunsTheFilter) {
  ProviderControlResponse loaded = command(ControlCommand::kFilterLoad);
  EXPECT_EQ(loaded.status, kStatusSuccess);
  EXPECT_FALSE(loaded.filter);  // none stored yet

  FilterConfigurationRecord record;
  record.localizedDescription = "Strandway";
  record.enabled = true;
  record.providerConfiguration = FilterProviderConfiguration{};
  record.providerConfiguration->filterSockets = true;
  record.providerConfiguration->filterDataProviderBundleIdentifier = "com.korvalis.TessaruOSX.Extension";
  record.providerConfiguration->vendorConfiguration = PlistValue::Dictionary{{"blockifnotconnected", PlistValue(true)}};
  ProviderControlRequest save;
  save.command = ControlCommand::kFilterSave;
  save.filter = record;
  EXPECT_EQ(send(save).status, kStatusSuccess);
  EXPECT_EQ(filterCalls_, (std::vector<std::string>{"stop", "start blockifnotconnected"}));
  filterCalls_.clear();
  EXPECT_EQ(send(save).status, kStatusSuccess);  // the same record: the filter runs on as it is
  EXPECT_TRUE(filterCalls_.empty());
  loaded = command(ControlCommand::kFilterLoad);
  EXPECT_EQ(loaded.filter, record);
  FilterConfigurationRecord onDisk;
  ASSERT_EQ(loadFilterConfiguration(temp_.file("Container/FilterConfiguration.json"), &onDisk), kStatusSuccess);
  EXPECT_EQ(onDisk, record);

  // A daemon that starts with an enabled record runs the filter.
  filterCalls_.clear();
  filterRunning_ = false;
  startService();
  EXPECT_EQ(filterCalls_, (std::vector<std::string>{"stop", "start blockifnotconnected"}));

  filterCalls_.clear();
  save.filter->enabled = false;
  EXPECT_EQ(send(save).status, kStatusSuccess);
  EXPECT_EQ(filterCalls_, std::vector<std::string>{"stop"});
  EXPECT_FALSE(filterRunning_);

  krv::testing::writeTextFile(temp_.file("Container/FilterConfiguration.json"), "{");
  EXPECT_EQ(command(ControlCommand::kFilterLoad).status, kStatusInvalidArg);
}

}  // namespace vpn_profiles_service_test
