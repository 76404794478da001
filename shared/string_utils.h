// Small string tests used by the application's forms and the extension, and
// the texts shown to people for the engine's connection states, connection
// statuses, disconnect reasons and event categories, the version and the about
// text. Localized texts come from the text catalogue (localizations.h);
// reason, status and category texts from the resource files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace krv {

inline constexpr char kProductVersion[] = "14.56.22794";
inline constexpr char kBuildYear[] = "2025";

class KRVStringUtils {
 public:
  KRVStringUtils() = delete;

  // Without leading and trailing spaces and tabs (line breaks stay).
  static std::string trim(std::string_view s);
  // True when the text holds a space or a tab.
  static bool hasWhitespace(std::string_view s);
  // True for nothing and for a text that is empty after trim.
  static bool isNullOrEmptyString(const std::optional<std::string>& s);
  // 0 for nothing and for any text with a character other than 0-9;
  // otherwise its decimal value (an empty text gives 0).
  static int64_t integerValue(const std::optional<std::string>& s);
  // True when both are nothing or both hold the same text (case-sensitive).
  static bool stringIsEqualTo(const std::optional<std::string>& a, const std::optional<std::string>& b);
  // A check mark (or an em quad when not selected), a space and the label.
  static std::string selectionStringForLabel(std::string_view label, bool selected);

  // "DisconnectReasons" text of 34000 + code, localized.
  static std::optional<std::string> stringValueForDisconnectReason(uint32_t code);
  // "<reason text> [Reason <code>]", localized.
  static std::string formattedDisconnectError(int32_t code);
  // As above with the reason text extended by " <extra>" when extra is given.
  static std::string formattedDisconnectError(int32_t code, const std::optional<std::string>& extra);
  // The reconnect sentence, two line breaks, "Reason #<code>: <reason text>".
  static std::string formattedSoftDisconnectError(int32_t code);
  // Nothing for 0, else the "ConnectStatus" text of 34600 + status.
  static std::optional<std::string> stringValueForConnectionStatus(int64_t status);
  // "DISCONNECTED" ... "UNLOADED" for 0 to 7, "" for any other value.
  static const char* stringValueForConnectionState(uint32_t state);
  // "EventCategories" text of 20000 + category.
  static std::optional<std::string> stringValueForEventCategory(uint32_t category, bool localized);

  // The legal notices with the build year, preceded by the device identifier
  // line when one is given.
  static std::string aboutText(const std::optional<std::string>& deviceId);
  // "<Version label> 14.56.22794".
  static std::string versionString();

  // Trimmed; nothing when nothing remains; cut to the first 63 UTF-16 units
  // (never inside a character) when 64 or more remain.
  static std::optional<std::string> normalizeDeviceName(const std::optional<std::string>& name);

  // One character per byte: printable ASCII as itself, 0 skipped, others '.'.
  static std::string stringValueForData(const std::optional<std::vector<uint8_t>>& data);
  // "" for 0, "<x.xx> Mbps" from 1,000,000, else "<x.xx> kbps".
  static std::string displayStringForNetworkSpeed(double bitsPerSecond);
};

}  // namespace krv
