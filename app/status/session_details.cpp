#include "app/status/session_details.h"

#include <nlohmann/json.hpp>

#include "app/log/event_log.h"
#include "localization/localizations.h"
#include "core/clock.h"
#include "shared/string_utils.h"

namespace krv::app {

namespace {

using Value = nlohmann::json;

const Value* field(const Value& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  const auto it = reply.find(key);
  return it == reply.end() ? nullptr : &*it;
}

std::optional<std::string> textField(const Value& reply, const char* key) {
  const Value* v = field(reply, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A number read as a signed 64-bit integer (a fraction is cut off; an
// unsigned value above the signed range wraps, as a signed read does).
std::optional<int64_t> integerOf(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

KRVLocalizedSessionDetails::KRVLocalizedSessionDetails()
    : timestamp(std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(processClock().wallNs())))) {}

KRVLocalizedSessionDetails KRVLocalizedSessionDetails::sessionDetailsFromIpcDict(const Value& reply) {
  KRVLocalizedSessionDetails details;
  if (!reply.is_object()) return details;
  const std::string unknown = Localizations::Unknown();
  details.localAddress = textField(reply, "LocalAddress").value_or(unknown);
  details.virtualAddress = textField(reply, "VirtualAddress").value_or("-");
  details.virtualAddressIPv6 = textField(reply, "VirtualAddressIPv6").value_or("-");
  details.serverAddress = textField(reply, "ConnectedServerAddress").value_or(unknown);
  details.interfaceSpeed = interfaceSpeedFormatted(field(reply, "IfaceSpeed"));
  details.compressionState = compressionFromStatusDict(reply);
  details.encryptionType = encryptionTypeFromSecurityClass(field(reply, "SecurityClass"));
  switch (integerOf(field(reply, "IfaceType")).value_or(0)) {
    case 1:
      details.networkType = Localizations::Ethernet();
      details.networkName = Localizations::WiredConnection();
      break;
    case 2:
      details.networkType = Localizations::Wifi();
      details.networkName = textField(reply, "IfaceSsid").value_or(unknown);
      break;
    case 3:
      details.networkType = Localizations::Cellular();
      details.networkName = unknown;
      break;
    case 4:
      details.networkType = Localizations::Bluetooth();
      details.networkName = Localizations::WirelessConnection();
      break;
    default:
      break;
  }
  details.policy = textField(reply, "PolicyName");
  if (KRVStringUtils::isNullOrEmptyString(details.policy)) details.policy = Localizations::None();
  return details;
}

std::string KRVLocalizedSessionDetails::interfaceSpeedFormatted(const Value* value) {
  const std::optional<int64_t> speed = integerOf(value);
  if (!speed) return Localizations::Unknown();
  const int64_t v = *speed;
  if (v >= 1000000) return std::to_string(v / 1000000) + " Mbps";
  if (v < 1000) return std::to_string(v) + " bps";
  return std::to_string(v / 1000) + " kbps";
}

std::string KRVLocalizedSessionDetails::compressionFromStatusDict(const Value& reply) {
  const bool enabled = field(reply, "CompressionEnabled") != nullptr;
  if (enabled && field(reply, "AutoCompressionEnabled") != nullptr) {
    const std::string current =
        field(reply, "AutoCompressionCurrent") != nullptr ? Localizations::On() : Localizations::Off();
    return Localizations::CompressionAuto() + " - " + current;
  }
  return enabled ? Localizations::On() : Localizations::Off();
}

std::string KRVLocalizedSessionDetails::encryptionTypeFromSecurityClass(const Value* value) {
  const std::optional<int64_t> securityClass = integerOf(value);
  if (!securityClass) return Localizations::Unknown();
  switch (*securityClass) {
    case 0: case 1: case 2: case 3: case 4:
      return Localizations::DeprecatedType();
    case 5:
      return Localizations::AES128();
    case 6:
      return Localizations::AES192();
    case 7:
      return Localizations::AES256();
    case 10:
      KRVEventLog::instance().warning("Encryption is disabled for this user or device.");
      return Localizations::None();
    default:
      return Localizations::Unknown();
  }
}

}  // namespace krv::app
