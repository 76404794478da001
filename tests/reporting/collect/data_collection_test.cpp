// The collection manager's jobs on a manual main queue in virtual time: a
// sample completed at once and every interval (at least 60 s), restarted
// only by a changed interval; location collection switched by connection,
// application presence and the setting; and the battery monitor over a
// prepared power-supply tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/sysinfo/system_info.h"
#include "platform/sysinfo/system_info_impl.h"
#include "reporting/collect/data_collection_manager.h"
#include "tests/reporting/collect/collection_fixture.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::reporting {
namespace {

class DataCollectionTest : public testing_support::CollectionFixture {
 protected:
  DataCollectionTest() {
    platform::setProcessSystemInfo(std::make_shared<platform::SystemInfoImpl>(power_.path()));
    facade_->setStatus(3);
    manager_ = DataCollectionManager::initWithEventDispatcher(dispatcher_, facade_);
  }
  ~DataCollectionTest() override {
    manager_->stop();
    queues_.pump();
    manager_.reset();
    dispatcher_.reset();
    queues_.pump();
    platform::setProcessSystemInfo(nullptr);
  }
  void advance(uint64_t ms) { queues_.advanceAndPump(clock_.clock(), ms, 1000); }
  size_t completions() { return recorder_->callsOf("complete").size(); }
  void writePowerFile(const std::string& relative, const std::string& text) {
    const std::filesystem::path path = std::filesystem::path(power_.path()) / "sys/class/power_supply" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
  }

  testing::TempDir power_;
  std::shared_ptr<DataCollectionManager> manager_;
};

TEST_F(DataCollectionTest, SamplesCompleteAtOnceAndEveryIntervalRestartedOnlyByAChange) {
  settings_.set(24832, "2");  // minutes
  manager_->start();
  queues_.pump();
  EXPECT_EQ(completions(), 1u);
  advance(119000);
  EXPECT_EQ(completions(), 1u);
  advance(1000);
  EXPECT_EQ(completions(), 2u);
  manager_->onDynamicSettingsChanged(0);  // same interval: nothing
  queues_.pump();
  EXPECT_EQ(completions(), 2u);
  settings_.set(24832, "3");
  manager_->onDynamicSettingsChanged(24832);
  queues_.pump();
  EXPECT_EQ(completions(), 3u);  // at once, then every 3 minutes
  advance(120000);
  EXPECT_EQ(completions(), 3u);
  advance(60000);
  EXPECT_EQ(completions(), 4u);
  // A zero interval is raised to a minute.
  settings_.set(24832, "0");
  EXPECT_EQ(DataCollectionManager::reportingIntervalSeconds(), 60);
  manager_->stop();
  advance(600000);
  EXPECT_EQ(completions(), 4u);
  EXPECT_FALSE(manager_->sampleReportingTask());
}

TEST_F(DataCollectionTest, LocationFollowsConnectionPresenceAndTheSetting) {
  const struct {
    bool connected;
    bool present;
    bool enabled;
    bool collecting;
  } cases[] = {
      {false, true, true, false}, {true, false, true, false}, {true, true, false, false}, {true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.connected << c.present << c.enabled);
    auto manager = DataCollectionManager::initWithEventDispatcher(dispatcher_, facade_);
    settings_.set(24870, c.enabled ? "1" : "0");
    manager->setAppPresent(c.present);  // before the start: only remembered
    if (c.connected) manager->onTessaruConnect();
    manager->start();
    queues_.pump();
    EXPECT_EQ(manager->locationProvider().isStarted(), c.collecting);
    manager->stop();
    queues_.pump();
  }
  // Presence before the connection: the connection starts the provider.
  settings_.set(24870, "1");
  manager_->start();
  manager_->setAppPresent(true);
  queues_.pump();
  EXPECT_FALSE(manager_->locationProvider().isStarted());
  manager_->onTessaruConnect();
  queues_.pump();
  EXPECT_TRUE(manager_->locationProvider().isStarted());
  // The setting switched off: stopped again.
  settings_.set(24870, "0");
  manager_->onDynamicSettingsChanged(24870);
  queues_.pump();
  EXPECT_FALSE(manager_->locationProvider().isStarted());
}

TEST_F(DataCollectionTest, ConnectingWithoutLocationReportingSaysCollectionIsOff) {
  manager_->start();
  queues_.pump();
  recorder_->clear();
  manager_->onTessaruConnect();
  queues_.pump();
  const auto calls = recorder_->callsOf("location");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].location->isCollectingLocation);
  EXPECT_EQ(calls[0].location->locationPermission, 0);
}

TEST_F(DataCollectionTest, BatteryFromThePowerSupplyTree) {
  writePowerFile("BAT0/type", "Battery");
  writePowerFile("BAT0/capacity", "42");
  writePowerFile("BAT0/status", "Discharging");
  writePowerFile("AC/type", "Mains");
  writePowerFile("AC/online", "0");
  BatteryMonitor monitor(dispatcher_);
  monitor.start();
  queues_.pump();
  EXPECT_EQ(dispatcher_->currentClientState().batteryPercent, 42);
  EXPECT_EQ(dispatcher_->currentClientState().powerSource, "Battery");
  const std::vector<std::string> texts = log_.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Battery level now 42%."), 2);  // the start polls twice
  // No battery at all: unknown, external power.
  std::filesystem::remove_all(std::filesystem::path(power_.path()) / "sys");
  advance(60000);
  EXPECT_FALSE(dispatcher_->currentClientState().batteryPercent);
  EXPECT_EQ(dispatcher_->currentClientState().powerSource, "External");
  monitor.stop();
}

}  // namespace
}  // namespace krv::reporting
