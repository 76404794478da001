#include "extension/notifications/notifications.h"

#include "session/extension_state/vpn_extension_info.h"
#include "eventlog/event_record.h"
#include "services/extension/extension_services.h"
#include "util/trace/log_printf.h"
#include "shared/resource_strings.h"
#include "base/text/secure_string.h"

namespace krv {
namespace {

constexpr Status kStatusMissingText = makeStatus(0x80000006);
constexpr Status kStatusNoResource = makeStatus(0x80000009);
constexpr char kNotificationAuthRequestName[] = "com.korvalis.Tessaru.notification.authrequest";

}  // namespace

Status showBalloon(const std::string& text, bool offerDisconnect, bool debug) {
  platform::PlistValue::Dictionary balloon;
  balloon.emplace("BalloonMessage", text);
  if (offerDisconnect) balloon.emplace("BalloonShowDisconnect", "true");
  if (debug) balloon.emplace("NotificationType", "NotificationTypeDebug");
  VpnExtensionInfo::setBalloonInfo(&balloon);
  postDarwinNotification(kNotificationBalloon);
  return 0;
}

Status showBalloonMessage(const char16_t* text, bool offerDisconnect) {
  if (text == nullptr || text[0] == 0) return kStatusMissingText;
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  return showBalloon(utf16ToStdString(text, length), offerDisconnect, false);
}

Status showBalloonString(const std::string* text, bool offerDisconnect) {
  if (text == nullptr) return kStatusMissingText;
  return showBalloon(*text, offerDisconnect, false);
}

Status showDebugBalloon(const std::string& text) { return showBalloon(text, false, true); }

void clientShowDebugBalloon(const char* text) {
  if (text == nullptr) return;
  for (const char* p = text; *p != 0; ++p) {
    if (static_cast<unsigned char>(*p) > 0x7F) return;
  }
  (void)showDebugBalloon(text);
}

Status showResourceBalloon(const char* table, int32_t identifier, bool offerDisconnect) {
  const auto value = resourceStringForId(table, identifier, true);
  const std::string* text = value ? value->as<std::string>() : nullptr;
  if (text == nullptr) return kStatusNoResource;
  return showBalloon(*text, offerDisconnect, false);
}

void postAuthPrompt(const platform::PlistValue::Dictionary& prompt) {
  VpnExtensionInfo::setAuthPromptInfo(&prompt);
  postDarwinNotification(kNotificationAuthRequestName);
  logPrintf(kExtensionTraceCategory, kEvtLevelDebug, "Auth prompt: Notify app of dialog request");
}

Status withdrawAuthPrompt() {
  VpnExtensionInfo::setAuthPromptInfo(nullptr);
  if (VpnExtensionInfo::isAppPresent()) postDarwinNotification(kNotificationAuthCancel);
  return 0;
}

std::optional<std::string> formatQualifiedUserName(const char* userName, const char* domain) {
  if (userName == nullptr) return std::nullopt;
  const std::string user(userName);
  if (domain == nullptr || domain[0] == 0 || user.find('@') != std::string::npos ||
      user.find('\\') != std::string::npos)
    return user;
  return std::string(domain) + "\\" + user;
}

std::u16string promptTextUnits(const std::string& text) {
  std::u16string units;
  const std::size_t limit = kPromptTextUnits - 1;  // room for the terminator
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    uint32_t code = 0xFFFD;
    if (length == 0 || i + length > text.size()) {
      length = 1;  // a stray byte stands for itself as a replacement character
    } else {
      code = length == 1 ? lead : lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next >> 6) != 0x2) {
          code = 0xFFFD;
          length = 1;
          break;
        }
        code = (code << 6) | (next & 0x3F);
      }
    }
    const std::size_t needed = code >= 0x10000 ? 2 : 1;
    if (units.size() + needed > limit) break;
    if (needed == 2) {
      code -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return units;
}

}  // namespace krv
