#include "app/ui/hub/notification_rules.h"

#include <nlohmann/json.hpp>

namespace krv::app {

nlohmann::json notificationUserInfo(bool alwaysShow) {
  nlohmann::json info = nlohmann::json::object();
  if (alwaysShow) info[kNotificationTypeKey] = kNotificationTypeDebug;
  return info;
}

bool presentsWhileInFront(const nlohmann::json& userInfo) {
  if (!userInfo.is_object()) return false;
  const auto it = userInfo.find(kNotificationTypeKey);
  return it != userInfo.end() && it->is_string() && it->get<std::string>() == kNotificationTypeDebug;
}

bool shouldShowNotification(bool applicationInFront, const nlohmann::json& userInfo) {
  return !applicationInFront || presentsWhileInFront(userInfo);
}

std::string notificationBody(std::string_view message, bool serverReadsMarkup) {
  if (!serverReadsMarkup) return std::string(message);
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace krv::app
