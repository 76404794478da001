#include "orchestration/engine_host/engine_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "session/engine_bridge/engine_bridge.h"
#include "orchestration/engine_host/host_events.h"
#include "tests/orchestration/engine_host/host_fixture.h"
#include "config/config_store.h"
#include "config/shared_keychain_dictionary.h"
#include "util/diag/diag_events.h"

namespace engine_host_test {

using host_fixture::HostTest;
using krv::ConfigScope;

std::optional<std::string> storedVersion() {
  krv::KeychainErrorText error;
  const auto value = krv::sharedKeychainGetValue(kTessaruVersionKey, &error);
  if (!value || !value->as<std::string>()) return std::nullopt;
  return *value->as<std::string>();
}

void storeVersion(const char* version) {
  const krv::platform::PlistValue value{std::string(version)};
  krv::KeychainErrorText error;
  krv::sharedKeychainSetValue(kTessaruVersionKey, &value, &error);
}

bool purgeReported(const krv::testing::EventCapture& events) {
  return events.reportedIn(173, krv::diag::kDebugText,
                           "Event log reset due to product upgrade, all records were discarded");
}

TEST_F(HostTest, SecondAcquireSharesTheHost) {
  TessaruClient* first = acquire();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(TessaruClient::refCount(first), 1);
  TessaruClient* second = TessaruClient::acquire();
  EXPECT_EQ(second, first);
  EXPECT_EQ(TessaruClient::refCount(first), 2);
  TessaruClient::release(second);
  EXPECT_EQ(TessaruClient::refCount(first), 1) << "releasing one leaves the host alive";
}

TEST_F(HostTest, FreshInstallStoresTheVersionWithoutPurging) {
  std::filesystem::create_directories(logDirectory_);
  krv::testing::writeTextFile(logDirectory_ + "/evt.tmp", "records");
  acquire();
  EXPECT_EQ(storedVersion(), std::string(kTessaruVersion));
  EXPECT_TRUE(std::filesystem::exists(logDirectory_ + "/evt.tmp"));
  EXPECT_FALSE(purgeReported(events_));
}

TEST_F(HostTest, UpgradePurgesTheLogsOnce) {
  std::filesystem::create_directories(logDirectory_);
  krv::testing::writeTextFile(logDirectory_ + "/evt.tmp", "records");
  storeVersion("14.0.1");
  acquire();
  EXPECT_EQ(storedVersion(), std::string(kTessaruVersion));
  EXPECT_FALSE(std::filesystem::exists(logDirectory_ + "/evt.tmp"));
  EXPECT_TRUE(purgeReported(events_));

  // The same version again (the next host of the process) purges nothing.
  TessaruClient::release(host_);
  host_ = nullptr;
  krv::testing::writeTextFile(logDirectory_ + "/evt.tmp", "records");
  acquire();
  EXPECT_TRUE(std::filesystem::exists(logDirectory_ + "/evt.tmp"));
}

TEST_F(HostTest, LogDirectoryIsCreatedPrivate) {
  acquire();
  struct stat st {};
  ASSERT_EQ(stat(logDirectory_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HostTest, MissingSwitchesAreWrittenBackAsZero) {
  config_.profile->set("Work");
  VpnExtensionInfo::setProfileName("Work");
  TessaruClient* host = acquire();
  ASSERT_EQ(host->start(), kStatusSuccess);
  for (const char* name : {"EnableLogcat", "EnableDebugEvents", "EnablePacketCapture"}) {
    uint32_t value = 7;
    EXPECT_EQ(krv::configGetDword(&value, name, nullptr, ConfigScope::Global), kStatusSuccess) << name;
    EXPECT_EQ(value, 0u) << name;
  }
  EXPECT_EQ(VpnExtensionInfo::isRunning(), 1u);
  EXPECT_TRUE(events_.reported(krv::hostev::EV_ZAN_STARTING_WITH_PROFILE, "Work", "<none>")) << events_.dump();
  EXPECT_EQ(diags_.diagsStarts.load(), 1u);
  EXPECT_EQ(host->stop(50), kStatusSuccess);
  EXPECT_EQ(VpnExtensionInfo::isRunning(), 0u);
  EXPECT_EQ(diags_.lastDiagsStop.load(), 1u);
}

TEST_F(HostTest, WakeAfterSleepResumesAndASecondWakeDoesNothing) {
  TessaruClient* host = acquire();
  ASSERT_EQ(host->start(), kStatusSuccess);
  EXPECT_EQ(host->wake(), kStatusSuccess);
  EXPECT_EQ(tunnel_.resumes.load(), 0) << "a wake without sleep is ignored";
  host->sleep();
  EXPECT_EQ(tunnel_.suspends.load(), 1);
  EXPECT_TRUE(VpnExtensionInfo::isSuspended());
  EXPECT_TRUE(engineSuspended());
  EXPECT_EQ(host->wake(), kStatusSuccess);
  EXPECT_EQ(tunnel_.resumes.load(), 1);
  EXPECT_FALSE(VpnExtensionInfo::isSuspended());
  EXPECT_EQ(host->wake(), kStatusSuccess);
  EXPECT_EQ(tunnel_.resumes.load(), 1);
  EXPECT_EQ(diags_.powerStates(), (std::vector<uint32_t>{1, 0}));
  const auto posted = extension_.notifications();
  EXPECT_EQ(std::count(posted.begin(), posted.end(), krv::kNotificationWakeup), 1);
  EXPECT_EQ(std::count(posted.begin(), posted.end(), krv::kNotificationIpcReset), 1);
  host->stop(50);
}

// Every message is answered. The end of the event-log snapshot (IPC 6, in
// any number form the dispatcher reads as 6) never reaches the dispatcher
// from here: the snapshot belongs to the local-service connection that took
// it, and a message through the provider cannot be that connection.
TEST_F(HostTest, IpcMessagesAreAlwaysAnswered) {
  TessaruClient* host = acquire();
  struct Case {
    std::string data;
    bool dispatched;
  } cases[] = {{R"({"MessageType": 1})", true},  {"not json", false},
               {"[1,2]", false},                 {"", false},
               {R"({"MessageType": 6})", false}, {R"({"MessageType": 6.5})", false},
               {R"({"MessageType": 4294967302})", false},
               {R"({"MessageType": 7})", true},  {R"({"MessageType": "6"})", true}};
  size_t dispatched = 0;
  for (const Case& c : cases) {
    dispatched += c.dispatched;
    int answers = 0;
    nlohmann::json answer;
    host->ipcMessage(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()),
                     [&](const nlohmann::json& a) {
                       ++answers;
                       answer = a;
                     });
    EXPECT_EQ(answers, 1) << c.data;
    EXPECT_TRUE(answer.is_object() && answer.empty()) << c.data;
  }
  EXPECT_EQ(extension_.messages().size(), dispatched);
  EXPECT_TRUE(VpnExtensionInfo::isAppPresent());
}

TEST_F(HostTest, LastDisconnectReasonAndDeviceIdentifier) {
  config_.profile->set("Work");
  TessaruClient* host = acquire();
  EXPECT_EQ(host->lastDisconnectReason(), 0u);
  krv::configSetDword(138, "LastDisconnectReason", nullptr, ConfigScope::ProfileSettings);
  EXPECT_EQ(host->lastDisconnectReason(), 138u);
  host->loadDeviceIdentifier();
  EXPECT_LE(VpnExtensionInfo::getDeviceIdentifier().size(), 126u);
}

TEST_F(HostTest, BridgeAnswersWithoutProvider) {
  EXPECT_EQ(providerApplyNoSettings(), kStatusNoProvider);
  EXPECT_EQ(providerReadPackets(), kStatusSuccess);
  EXPECT_FALSE(providerBlockPreConnectedTraffic());
  config_.profile->set("Work");
  krv::configSetDword(1, "BlockPreConnectedTraffic", nullptr, ConfigScope::ProfileSettings);
  EXPECT_TRUE(providerBlockPreConnectedTraffic());
}

TEST_F(HostTest, EventTableIsWellFormed) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::hostev::kHostEvents));
}

TEST(PacketTunnelPacket, ACopyOfABorrowedPacketOwnsItsBytes) {
  std::vector<uint8_t> readBuffer{0x45, 1, 2, 3};
  const PacketTunnelPacket borrowed(readBuffer.data(), 4, 7);
  EXPECT_EQ(borrowed.bytes(), readBuffer.data());  // lent, not copied
  EXPECT_EQ(borrowed.appTag(), 7u);
  const PacketTunnelPacket copy(borrowed);
  std::fill(readBuffer.begin(), readBuffer.end(), 0);  // the flow reads the next packet into it
  ASSERT_EQ(copy.length(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(copy.bytes(), copy.bytes() + copy.length()), (std::vector<uint8_t>{0x45, 1, 2, 3}));
  EXPECT_EQ(copy.appTag(), PacketTunnelPacket::kNoApplication);
}

}  // namespace engine_host_test
