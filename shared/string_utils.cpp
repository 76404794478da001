#include "shared/string_utils.h"

#include <cstdio>

#include "localization/localizations.h"
#include "shared/resource_strings.h"
#include "base/text/secure_string.h"
#include "base/text/utf.h"

namespace krv {

namespace {

constexpr const char* kConnectionStateNames[] = {"DISCONNECTED", "IDLE",     "CONNECTING", "CONNECTED",
                                                 "UNREACHABLE",  "PASSTHRU", "ROAMING",    "UNLOADED"};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::optional<std::string> resourceText(const char* file, int64_t identifier, bool localized) {
  const auto bundle = ResourceStrings::tessaruBundle();
  auto value = ResourceStrings::resourceValueForId(identifier, bundle.get(), file, localized);
  if (!value) return std::nullopt;
  if (auto* text = value->as<std::string>()) return std::move(*text);
  return std::nullopt;
}

}  // namespace

std::string KRVStringUtils::trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

bool KRVStringUtils::hasWhitespace(std::string_view s) {
  for (char c : s) {
    if (isBlank(c)) return true;
  }
  return false;
}

bool KRVStringUtils::isNullOrEmptyString(const std::optional<std::string>& s) { return !s || trim(*s).empty(); }

int64_t KRVStringUtils::integerValue(const std::optional<std::string>& s) {
  if (!s) return 0;
  for (char c : *s) {
    if (c < '0' || c > '9') return 0;
  }
  int64_t v = 0;
  for (char c : *s) {
    if (v > (INT64_MAX - (c - '0')) / 10) return INT64_MAX;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool KRVStringUtils::stringIsEqualTo(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

std::string KRVStringUtils::selectionStringForLabel(std::string_view label, bool selected) {
  return std::string(selected ? "\u2713" : "\u2001") + " " + std::string(label);
}

std::optional<std::string> KRVStringUtils::stringValueForDisconnectReason(uint32_t code) {
  return resourceText("DisconnectReasons", 34000 + static_cast<int64_t>(code), true);
}

std::string KRVStringUtils::formattedDisconnectError(int32_t code) {
  return formattedDisconnectError(code, std::nullopt);
}

std::string KRVStringUtils::formattedDisconnectError(int32_t code, const std::optional<std::string>& extra) {
  std::string reason = stringValueForDisconnectReason(static_cast<uint32_t>(code)).value_or("");
  if (extra) reason = reason + " " + *extra;
  return Localizations::DisconnectReasonFormat(reason, code);
}

std::string KRVStringUtils::formattedSoftDisconnectError(int32_t code) {
  const std::string reason = stringValueForDisconnectReason(static_cast<uint32_t>(code)).value_or("");
  return Localizations::SoftDisconnectErrorFormat(Localizations::AttemptToReconnect(), code, reason);
}

std::optional<std::string> KRVStringUtils::stringValueForConnectionStatus(int64_t status) {
  if (status == 0) return std::nullopt;
  return resourceText("ConnectStatus", 34600 + status, true);
}

const char* KRVStringUtils::stringValueForConnectionState(uint32_t state) {
  return state < 8 ? kConnectionStateNames[state] : "";
}

std::optional<std::string> KRVStringUtils::stringValueForEventCategory(uint32_t category, bool localized) {
  return resourceText("EventCategories", 20000 + static_cast<int64_t>(category), localized);
}

std::string KRVStringUtils::aboutText(const std::optional<std::string>& deviceId) {
  const std::string text = Localizations::Copyright_1(kBuildYear) + "\n\n" + Localizations::Copyright_6() + "\n\n" +
                           Localizations::Copyright_7() + "\n\n" + Localizations::Copyright_8();
  if (isNullOrEmptyString(deviceId)) return text;
  return Localizations::DeviceID() + ": " + *deviceId + "\n\n" + text;
}

std::string KRVStringUtils::versionString() {
  return Localizations::Version() + " " + kProductVersion;
}

std::optional<std::string> KRVStringUtils::normalizeDeviceName(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string trimmed = trim(*name);
  if (trimmed.empty()) return std::nullopt;
  Status status = kStatusSuccess;
  std::u16string units = utf8ToU16String(trimmed.data(), trimmed.size(), &status);
  if (failed(status) || units.size() < 64) return trimmed;
  // Keep 63 units, or 62 when the 63rd would split a surrogate pair.
  const size_t keep = utf16PrefixLength(units.data(), 63, 63) == 0 ? 62 : utf16PrefixLength(units.data(), 63, 63);
  return utf16ToStdString(units.data(), keep);
}

std::string KRVStringUtils::stringValueForData(const std::optional<std::vector<uint8_t>>& data) {
  std::string out;
  if (!data) return out;
  for (uint8_t b : *data) {
    if (b == 0) continue;
    out.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
  }
  return out;
}

std::string KRVStringUtils::displayStringForNetworkSpeed(double bitsPerSecond) {
  if (bitsPerSecond == 0) return "";
  const bool mega = bitsPerSecond >= 1'000'000;
  const std::string unit = mega ? Localizations::BandwidthMbps() : Localizations::BandwidthKbps();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", bitsPerSecond / (mega ? 1'000'000.0 : 1'000.0));
  return std::string(buf) + " " + unit;
}

}  // namespace krv
