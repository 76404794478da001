// KRVLocalizedSessionDetails: the reply of IPC message 10 in its display
// form, over the edge cases of each field.
#include "app/status/session_details.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "localization/localizations.h"
#include "tests/fixtures/app_log_capture.h"
#include "tests/fixtures/virtual_clock.h"

namespace session_details_test {

using krv::Localizations;
using krv::app::KRVLocalizedSessionDetails;
using Value = nlohmann::json;

TEST(SessionDetails, AnEmptyReplyGivesTheDefaults) {
  krv::testing::VirtualClock clock;
  krv::testing::VirtualClock::Scope scope(clock);
  const auto d = KRVLocalizedSessionDetails::sessionDetailsFromIpcDict(Value::object());
  EXPECT_EQ(d.localAddress, Localizations::Unknown());
  EXPECT_EQ(d.serverAddress, Localizations::Unknown());
  EXPECT_EQ(d.virtualAddress, "-");
  EXPECT_EQ(d.virtualAddressIPv6, "-");
  EXPECT_EQ(d.interfaceSpeed, Localizations::Unknown());
  EXPECT_EQ(d.compressionState, Localizations::Off());
  EXPECT_EQ(d.encryptionType, Localizations::Unknown());
  EXPECT_EQ(d.policy, Localizations::None());
  EXPECT_FALSE(d.networkType);
  EXPECT_FALSE(d.networkName);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(d.timestamp.time_since_epoch()).count(), 1767225600);

  const auto none = KRVLocalizedSessionDetails::sessionDetailsFromIpcDict(nullptr);
  EXPECT_FALSE(none.localAddress);
  EXPECT_FALSE(none.policy);
  const auto full = KRVLocalizedSessionDetails::sessionDetailsFromIpcDict(
      Value{{"LocalAddress", "192.168.1.20"}, {"ConnectedServerAddress", "203.0.113.5"},
            {"VirtualAddress", "10.77.0.5"}, {"VirtualAddressIPv6", "fd00::5"}, {"PolicyName", "Corp"}});
  EXPECT_EQ(full.localAddress, "192.168.1.20");
  EXPECT_EQ(full.serverAddress, "203.0.113.5");
  EXPECT_EQ(full.virtualAddress, "10.77.0.5");
  EXPECT_EQ(full.virtualAddressIPv6, "fd00::5");
  EXPECT_EQ(full.policy, "Corp");
}

TEST(SessionDetails, InterfaceSpeeds) {
  const std::pair<Value, std::string> cases[] = {
      {54000000, "54 Mbps"}, {1999999, "1 Mbps"}, {1000000, "1 Mbps"}, {1500, "1 kbps"}, {1000, "1 kbps"},
      {999, "999 bps"},      {0, "0 bps"},        {-5, "-5 bps"},      {nullptr, Localizations::Unknown()},
      {"fast", Localizations::Unknown()},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(KRVLocalizedSessionDetails::interfaceSpeedFormatted(value.is_null() ? nullptr : &value), text)
        << value.dump();
  }
}

TEST(SessionDetails, CompressionByThePresenceOfItsKeys) {
  const std::string autoOff = Localizations::CompressionAuto() + " - " + Localizations::Off();
  const std::string autoOn = Localizations::CompressionAuto() + " - " + Localizations::On();
  const std::pair<Value, std::string> cases[] = {
      {Value::object(), Localizations::Off()},
      {Value{{"CompressionEnabled", "false"}}, Localizations::On()},  // presence, never the value
      {Value{{"AutoCompressionEnabled", "true"}}, Localizations::Off()},
      {Value{{"AutoCompressionEnabled", "true"}, {"CompressionEnabled", "true"}}, autoOff},
      {Value{{"AutoCompressionEnabled", 1}, {"CompressionEnabled", 1}, {"AutoCompressionCurrent", 0}}, autoOn},
  };
  for (const auto& [reply, text] : cases) EXPECT_EQ(KRVLocalizedSessionDetails::compressionFromStatusDict(reply), text);
}

TEST(SessionDetails, EncryptionBySecurityClass) {
  krv::testing::AppLogCapture log;
  const std::string expected[] = {
      Localizations::DeprecatedType(), Localizations::DeprecatedType(), Localizations::DeprecatedType(),
      Localizations::DeprecatedType(), Localizations::DeprecatedType(), Localizations::AES128(),
      Localizations::AES192(),         Localizations::AES256(),         Localizations::Unknown(),
      Localizations::Unknown(),        Localizations::None()};
  for (int i = 0; i <= 10; ++i) {
    const Value v = i;
    EXPECT_EQ(KRVLocalizedSessionDetails::encryptionTypeFromSecurityClass(&v), expected[i]) << i;
  }
  for (const Value& v : {Value(-1), Value(11), Value("7")}) {
    EXPECT_EQ(KRVLocalizedSessionDetails::encryptionTypeFromSecurityClass(&v), Localizations::Unknown());
  }
  EXPECT_EQ(KRVLocalizedSessionDetails::encryptionTypeFromSecurityClass(nullptr), Localizations::Unknown());
  (void)KRVLocalizedSessionDetails::sessionDetailsFromIpcDict(Value{{"SecurityClass", 10}});
  EXPECT_EQ(log.count("Encryption is disabled for this user or device."), 2u);  // once per record built
}

TEST(SessionDetails, NetworkByInterfaceType) {
  const struct {
    Value reply;
    std::optional<std::string> type;
    std::optional<std::string> name;
  } cases[] = {
      {Value{{"IfaceType", 0}}, std::nullopt, std::nullopt},
      {Value{{"IfaceType", 1}}, Localizations::Ethernet(), Localizations::WiredConnection()},
      {Value{{"IfaceType", 2}, {"IfaceSsid", "CorpWiFi"}}, Localizations::Wifi(), "CorpWiFi"},
      {Value{{"IfaceType", 2}}, Localizations::Wifi(), Localizations::Unknown()},
      {Value{{"IfaceType", 3}}, Localizations::Cellular(), Localizations::Unknown()},
      {Value{{"IfaceType", 4}}, Localizations::Bluetooth(), Localizations::WirelessConnection()},
      {Value{{"IfaceType", 5}}, std::nullopt, std::nullopt},
      {Value{{"IfaceType", "1"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = KRVLocalizedSessionDetails::sessionDetailsFromIpcDict(c.reply);
    EXPECT_EQ(d.networkType, c.type) << c.reply.dump();
    EXPECT_EQ(d.networkName, c.name) << c.reply.dump();
  }
}

TEST(SessionDetails, AnEmptyOrBlankPolicyIsNone) {
  for (const char* policy : {"", "   ", "\t"}) {
    EXPECT_EQ(KRVLocalizedSessionDetails::sessionDetailsFromIpcDict(Value{{"PolicyName", policy}}).policy,
              Localizations::None());
  }
}

}  // namespace session_details_test
