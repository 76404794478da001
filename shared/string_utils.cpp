#include "shared/string_utils.h"

#include <cstdio>

#include "shared/resource_strings.h"
#include "util/text/secure_string.h"
#include "util/text/utf.h"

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

std::string formatLocalizedText(std::string_view format, const std::vector<std::string>& arguments) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out.push_back(format[i]);
      continue;
    }
    size_t j = i + 1;
    if (format[j] == '%') {
      out.push_back('%');
      i = j;
      continue;
    }
    size_t index = next;
    size_t digits = j;
    while (digits < format.size() && format[digits] >= '0' && format[digits] <= '9') ++digits;
    if (digits > j && digits < format.size() && format[digits] == '$') {
      index = std::stoul(std::string(format.substr(j, digits - j))) - 1;
      j = digits + 1;
    } else {
      ++next;
    }
    while (j < format.size() && (format[j] == 'l' || format[j] == 'h' || format[j] == 'q')) ++j;
    if (j < format.size() && (format[j] == '@' || format[j] == 'd' || format[j] == 'i' || format[j] == 'u')) {
      if (index < arguments.size()) out += arguments[index];
      i = j;
    } else {
      out.push_back('%');
    }
  }
  return out;
}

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
  const std::string format = tessaruLocalizedString("kKRLocalizedDisconnectReasonFormat", "%@ [Reason %d]");
  return formatLocalizedText(format, {reason, std::to_string(code)});
}

std::string KRVStringUtils::formattedSoftDisconnectError(int32_t code) {
  const std::string reconnect = tessaruLocalizedString(
      "kKRLocalizedAttemptToReconnect",
      "The device was disconnected from the Strandway server and will automatically attempt to reconnect.");
  const std::string reason = stringValueForDisconnectReason(static_cast<uint32_t>(code)).value_or("");
  const std::string format = tessaruLocalizedString("kKRLocalizedSoftDisconnectErrorFormat", "%@\n\nReason #%d: %@");
  return formatLocalizedText(format, {reconnect, std::to_string(code), reason});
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
  const std::string notices[] = {
      tessaruLocalizedString("kKRLocalizedCopyright_1", "Copyright \u00A9 %@ Korvalis. All rights reserved."),
      tessaruLocalizedString("kKRLocalizedCopyright_6",
                             "Korvalis and Strandway are trademarks of Korvalis in the United States and other "
                             "countries."),
      tessaruLocalizedString("kKRLocalizedCopyright_7",
                             "This product is protected by one or more patents, issued or pending."),
      tessaruLocalizedString("kKRLocalizedCopyright_8",
                             "This product includes software of other parties under their own licences; see "
                             "https://www.korvalis.com/legal/third-party for the notices."),
  };
  std::string joined;
  for (const auto& n : notices) joined += (joined.empty() ? "" : "\n\n") + n;
  const std::string text = formatLocalizedText(joined, {kBuildYear});
  if (isNullOrEmptyString(deviceId)) return text;
  return tessaruLocalizedString("kKRLocalizedDeviceID", "Device ID") + ": " + *deviceId + "\n\n" + text;
}

std::string KRVStringUtils::versionString() {
  return tessaruLocalizedString("kKRLocalizedVersion", "Version") + " " + kProductVersion;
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
  const std::string unit = mega ? tessaruLocalizedString("kKRLocalizedBandwidthMbps", "Mbps")
                                : tessaruLocalizedString("kKRLocalizedBandwidthKbps", "kbps");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", bitsPerSecond / (mega ? 1'000'000.0 : 1'000.0));
  return std::string(buf) + " " + unit;
}

}  // namespace krv
