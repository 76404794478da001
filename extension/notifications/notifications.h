// Notifications to the application and the two stored payloads it fetches: the balloon (a message to
// show) and the authentication prompt. Notifications carry no data; the application asks over IPC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/plist/property_list.h"
#include "core/status.h"

namespace krv {

inline constexpr char kNotificationStopped[] = "com.korvalis.Tessaru.notification.stopped";
inline constexpr char kNotificationStatus[] = "com.korvalis.Tessaru.notification.status";
inline constexpr char kNotificationAppConfig[] = "com.korvalis.Tessaru.notification.appconfig";
inline constexpr char kNotificationBalloon[] = "com.korvalis.Tessaru.notification.balloon";
inline constexpr char kNotificationAuthCancel[] = "com.korvalis.Tessaru.notification.authcancel";

// Stores the balloon (replacing any earlier one) and posts "balloon".
Status showBalloon(const std::string& text, bool offerDisconnect, bool debug);
// 0x80000006 for a missing or empty text.
Status showBalloonMessage(const char16_t* text, bool offerDisconnect);
// 0x80000006 for a missing text.
Status showBalloonString(const std::string* text, bool offerDisconnect);
Status showDebugBalloon(const std::string& text);
// A C text (a debug break's report) as a debug balloon: only ASCII texts are
// shown; any other text, or none, shows nothing.
void clientShowDebugBalloon(const char* text);
// The text of `identifier` in the resource table; 0x80000009 when it has none.
Status showResourceBalloon(const char* table, int32_t identifier, bool offerDisconnect);

// Stores the prompt dictionary and posts "authrequest".
void postAuthPrompt(const platform::PlistValue::Dictionary& prompt);
// Clears the stored prompt and, while the application is present, posts "authcancel". Returns 0.
Status withdrawAuthPrompt();

// "domain\user" when a domain is given and the user name holds neither "@" nor a backslash; the user
// name alone otherwise; nothing without a user name.
std::optional<std::string> formatQualifiedUserName(const char* userName, const char* domain);

// Answer texts of the prompt records hold at most this many UTF-16 units, the terminator included.
inline constexpr std::size_t kPromptTextUnits = 256;
// The UTF-8 text as UTF-16, cut so that it fits with its terminator, never inside a surrogate pair.
std::u16string promptTextUnits(const std::string& text);

}  // namespace krv
