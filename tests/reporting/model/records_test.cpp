// The reporting records: the session counters' period arithmetic, the
// battery reading, enumeration name tables, the device facts and the client
// and location state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reporting/model/client_state.h"
#include "reporting/model/krv_system_info.h"
#include "reporting/model/reporting_records.h"
#include "shared/settings/logging_hook.h"
#include "tests/reporting/model/model_test_environment.h"

namespace krv::reporting {
namespace {

TEST(KRVSessionStatsTest, DeltaCountsFromTheResetOnAFall) {
  const struct {
    uint64_t first, second, delta;
  } rows[] = {{10, 15, 5}, {15, 10, 10}, {7, 7, 0}, {0, UINT64_MAX, UINT64_MAX}, {UINT64_MAX, 0, 0}};
  for (const auto& r : rows) EXPECT_EQ(KRVSessionStats::delta(r.first, r.second), r.delta) << r.first << " " << r.second;

  KRVSessionStats earlier;
  earlier.bytesIn = 100000;
  earlier.bytesOut = 5000;
  earlier.packetsIn = 90;
  earlier.retransmitBytesOut = 4;
  KRVSessionStats later;  // reset: every counter small again
  later.bytesIn = 1500;
  later.bytesOut = 6000;
  later.packetsIn = 3;
  const KRVSessionStats d = earlier.deltas(later);
  EXPECT_EQ(d.bytesIn, 1500u);
  EXPECT_EQ(d.bytesOut, 1000u);
  EXPECT_EQ(d.packetsIn, 3u);
  EXPECT_EQ(d.retransmitBytesOut, 0u);
  EXPECT_EQ(KRVSessionStats().deltas(later), later);
}

TEST(KRVSessionStatsTest, DescriptionNamesBytesInThenOut) {
  KRVSessionStats stats;
  stats.bytesIn = 5;
  stats.bytesOut = 7;
  EXPECT_EQ(stats.description(), "Recv [Bytes=5], Sent [Bytes=7]");
}

TEST(KRVBatteryStatisticsTest, ReadingTable) {
  const struct {
    Status status;
    int32_t percent, line;
    int32_t wantPercent;
    const char* wantSource;
  } rows[] = {
      {kStatusSuccess, 255, 0, -1, "Battery"},   // unknown charge, off line
      {kStatusSuccess, 55, 1, 55, "External"},   // AC
      {kStatusSuccess, 100, 0, 100, "Battery"},
      {kStatusSuccess, 101, 255, -1, "External"},  // unknown state
      {kStatusFail, 40, 0, -1, "External"},        // no power source: the defaults
  };
  for (const auto& r : rows) {
    const auto record = KRVBatteryStatistics::fromPowerSourceReading(r.status, r.percent, r.line);
    EXPECT_EQ(record.batteryPercent, r.wantPercent) << r.percent;
    EXPECT_EQ(record.powerSource, r.wantSource) << r.line;
  }
  auto& machine = testing::modelTestMachine();
  machine.power = platform::PlistValue::Dictionary{
      {platform::kPowerSourceCurrentCapacity, platform::PlistValue(int64_t{42})},
      {platform::kPowerSourceMaxCapacity, platform::PlistValue(int64_t{100})},
      {platform::kPowerSourceState, platform::PlistValue(std::string(platform::kPowerSourceStateBattery))}};
  const auto read = KRVBatteryStatistics::getBatteryStatistics();
  machine.power.reset();
  EXPECT_EQ(read.batteryPercent, 42);
  EXPECT_EQ(read.powerSource, "Battery");
  const auto none = KRVBatteryStatistics::getBatteryStatistics();
  EXPECT_EQ(none.batteryPercent, -1);
  EXPECT_EQ(none.powerSource, "External");
}

TEST(MakeEnumNameTableTest, CutsEachTextAtBlankTabOrEquals) {
  const char* texts[] = {"A = 1", "B\t", "C", nullptr, "D=4"};
  const EnumNameTable table = makeEnumNameTable(texts, 5);
  EXPECT_EQ(table[0], "A");
  EXPECT_EQ(table[1], "B");
  EXPECT_EQ(table[2], "C");
  EXPECT_EQ(table[3], "");
  EXPECT_EQ(table[4], "D");
  for (size_t i = 5; i < table.size(); ++i) EXPECT_EQ(table[i], "") << i;

  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("Value" + std::to_string(i) + " = " + std::to_string(i));
  std::vector<const char*> pointers;
  for (const auto& text : many) pointers.push_back(text.c_str());
  const EnumNameTable first31 = makeEnumNameTable(pointers.data(), pointers.size());
  EXPECT_EQ(first31.size(), 31u);
  EXPECT_EQ(first31[30], "Value30");
  EXPECT_EQ(makeEnumNameTable(nullptr, 3)[0], "");
}

TEST(KRVSystemInfoTest, FactsOfTheMachine) {
  EXPECT_EQ(KRVSystemInfo::osName(), "Test OS") << "the machine's own system";
  EXPECT_EQ(KRVSystemInfo::clientVersion(), "14.56.22794");
  EXPECT_EQ(KRVSystemInfo::userDefaultsGroup(), "Q8RT2ZK5MV.group.com.korvalis.Tessaru");
  EXPECT_EQ(KRVSystemInfo::osVersion(), "14.5.1");
  EXPECT_EQ(KRVSystemInfo::deviceName(), "Test Mac");
  EXPECT_EQ(KRVSystemInfo::model(), "TestBook1,1");
  EXPECT_EQ(KRVSystemInfo::manufacturer(), "Test Vendor") << "the machine's own maker";
  auto& machine = testing::modelTestMachine();
  machine.productId = std::string(64, 'x');  // no room in the model's 64 bytes
  EXPECT_FALSE(KRVSystemInfo::model());
  machine.productId = "TestBook1,1";
}

// The identifier is kept once read; a failed read is logged and tried again.
TEST(KRVSystemInfoTest, DeviceIdIsRetriedUntilReadThenKept) {
  std::vector<std::pair<int, std::string>> logged;
  KRVLogging::sharedInstance().setLoggingBlock([&](int level, const std::string& text) { logged.emplace_back(level, text); });
  auto& machine = testing::modelTestMachine();
  const auto uuid = machine.uuid;
  machine.uuid.reset();
  EXPECT_FALSE(KRVSystemInfo::uniqueDeviceId());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].first, 3);
  machine.uuid = uuid;
  EXPECT_EQ(KRVSystemInfo::uniqueDeviceId(), uuid);
  machine.uuid = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(KRVSystemInfo::uniqueDeviceId(), uuid);
  machine.uuid = uuid;
  KRVLogging::sharedInstance().setLoggingBlock(nullptr);
  EXPECT_EQ(logged.size(), 1u);
}

TEST(ClientStateTest, NewStatesHoldOnlyTheirDefaults) {
  const TessaruClientState state;
  EXPECT_EQ(state.deviceName, "Test Mac");
  EXPECT_FALSE(state.sleep);
  EXPECT_FALSE(state.tessaruState || state.user || state.sessionId || state.deviceAuthId || state.userGroup ||
               state.deviceGroup || state.vipAddress || state.popAddress || state.tessaruInterfaceIndex ||
               state.activeAdapterIndex || state.disconnectReason || state.policyRuleset || state.batteryPercent ||
               state.powerSource || state.sleepStartTime || state.seCompliance);
  EXPECT_EQ(TessaruClientState::tessaruClientVersion(), "14.56.22794");
  EXPECT_EQ(TessaruClientState::osName(), "Test OS");
  EXPECT_EQ(TessaruClientState::deviceManufacturer(), "Test Vendor");
  EXPECT_EQ(TessaruClientState::osVersion(), "14.5.1");
  EXPECT_EQ(TessaruClientState::deviceModel(), "TestBook1,1");

  // Sleeping follows the start time alone.
  TessaruClientState sleeping;
  sleeping.sleep = true;
  EXPECT_FALSE(sleeping.isSleeping());
  sleeping.sleepStartTime = support::Date::now();
  EXPECT_TRUE(sleeping.isSleeping());

  const LocationState location;
  EXPECT_FALSE(location.isCollectingLocation || location.locationIsCurrent);
  EXPECT_EQ(location.locationPermission, kLocationNotDetermined);
  EXPECT_FALSE(location.lat || location.lon || location.accuracyMeters);
}

}  // namespace
}  // namespace krv::reporting
