// The connection state and the radio technologies: raw values, display
// texts and their JSON forms, which both programs and the server read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "reporting/model/network_technology_type.h"
#include "reporting/model/radio_technology_type.h"
#include "reporting/model/tessaru_connection_state.h"

namespace krv::reporting {
namespace {

using nlohmann::json;

TEST(TessaruConnectionStateTest, RawValuesAndDisplayTexts) {
  const struct {
    int64_t raw;
    TessaruConnectionState state;
    const char* text;
    bool connectingOrUnreachable;
  } cases[] = {
      {0, TessaruConnectionState::Disconnected, "Disconnected", false},
      {1, TessaruConnectionState::Idle, "Idle", false},
      {2, TessaruConnectionState::Connecting, "Connecting", true},
      {3, TessaruConnectionState::Connected, "Connected", false},
      {4, TessaruConnectionState::Unreachable, "Unreachable", true},
      {5, TessaruConnectionState::Passthru, "Passthrough", false},
      {6, TessaruConnectionState::Roaming, "Roaming", false},
      {7, TessaruConnectionState::Unloaded, "Not Loaded", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(tessaruConnectionStateFromRawValue(c.raw), c.state);
    EXPECT_EQ(rawValue(c.state), c.raw);
    EXPECT_EQ(displayText(c.state), c.text);
    EXPECT_EQ(TessaruConnection::isConnectingOrUnreachable(c.state), c.connectingOrUnreachable);
    EXPECT_EQ(json(c.state), json(c.raw));
    EXPECT_EQ(json(c.raw).get<TessaruConnectionState>(), c.state);
  }
  for (int64_t outside : {int64_t{-1}, int64_t{8}, int64_t{1} << 40}) {
    EXPECT_FALSE(tessaruConnectionStateFromRawValue(outside)) << outside;
    EXPECT_THROW(json(outside).get<TessaruConnectionState>(), json::type_error) << outside;
  }
  for (const char* text : {"\"3\"", "3.5", "null", "\"Connected\"", "18446744073709551615"}) {
    EXPECT_THROW(json::parse(text).get<TessaruConnectionState>(), json::type_error) << text;
  }
}

TEST(NetworkTechnologyTypeTest, RawValuesAreExactTexts) {
  const std::pair<NetworkTechnologyType, const char*> cases[] = {
      {NetworkTechnologyType::NoService, "No Service"},   {NetworkTechnologyType::CDMA_1XRTT, "1xRTT"},
      {NetworkTechnologyType::EVDO_REV0, "EV-DO Rev. 0"}, {NetworkTechnologyType::EVDO_REVA, "EV-DO Rev. A"},
      {NetworkTechnologyType::EVDO_REVB, "EV-DO Rev. B"}, {NetworkTechnologyType::GPRS, "GPRS"},
      {NetworkTechnologyType::EDGE, "EDGE"},              {NetworkTechnologyType::UMTS, "UMTS"},
      {NetworkTechnologyType::HSDPA, "HSDPA"},            {NetworkTechnologyType::HSUPA, "HSUPA"},
      {NetworkTechnologyType::eHRPD, "EV-DO Rev. A eHRPD"}, {NetworkTechnologyType::LTE, "LTE"},
      {NetworkTechnologyType::NRNSA, "NR NSA"},           {NetworkTechnologyType::NR, "NR SA"},
  };
  for (const auto& [type, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rawValue(type), text);
    EXPECT_EQ(networkTechnologyTypeFromRawValue(text), type);
    EXPECT_EQ(json(type), json(text));
    EXPECT_EQ(json(text).get<NetworkTechnologyType>(), type);
  }
  EXPECT_EQ(json::parse("\"NR SA\"").get<NetworkTechnologyType>(), NetworkTechnologyType::NR);
  for (const char* text : {"nr sa", "NR", "", "LTE "}) {
    EXPECT_FALSE(networkTechnologyTypeFromRawValue(text)) << text;
    EXPECT_THROW(json(text).get<NetworkTechnologyType>(), json::type_error) << text;
  }
  EXPECT_THROW(json(11).get<NetworkTechnologyType>(), json::type_error);
}

TEST(RadioTechnologyTypeTest, EncodesAsNrAndReadsOnlyThatText) {
  EXPECT_EQ(json(RadioTechnologyType::NR), json("NR"));
  EXPECT_EQ(json("NR").get<RadioTechnologyType>(), RadioTechnologyType::NR);
  EXPECT_EQ(std::hash<RadioTechnologyType>()(RadioTechnologyType::NR), std::hash<std::string_view>()("NR"));
  for (const char* text : {"nr", "NR SA", ""}) {
    EXPECT_FALSE(radioTechnologyTypeFromRawValue(text)) << text;
    EXPECT_THROW(json(text).get<RadioTechnologyType>(), json::type_error) << text;
  }
}

}  // namespace
}  // namespace krv::reporting
