// The rules of the application's user notifications that do not need the
// notification service: whether a notice is shown while one of the
// application's windows is in front, and the body text as the server takes
// it (escaped where the server reads markup).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace krv::app {

// The one identifier of every notice: a new notice replaces the last one.
inline constexpr char kNotificationIdentifier[] = "Tessaru";
inline constexpr char kNotificationTypeKey[] = "NotificationType";
inline constexpr char kNotificationTypeDebug[] = "NotificationTypeDebug";

// The user information of a notice: empty, or the debug marker when it is
// always shown.
nlohmann::json notificationUserInfo(bool alwaysShow);
// Whether a notice with this user information is presented while the
// application is in front: only with "NotificationType" = "NotificationTypeDebug".
bool presentsWhileInFront(const nlohmann::json& userInfo);
// Whether a notice is handed to the server at all.
bool shouldShowNotification(bool applicationInFront, const nlohmann::json& userInfo);
// The body: with markup, "&", "<" and ">" become entities.
std::string notificationBody(std::string_view message, bool serverReadsMarkup);

}  // namespace krv::app
