// The application's default notification center: models announce a change by
// name, views observe the names they show. A post runs every observer of the
// name at once on the posting thread (the application posts on the main
// queue), in the order they were added; an observer added or removed during
// a post takes effect from the next post. The optional user information is
// the reply dictionary a post carries.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/xpc/xpc_frame.h"

namespace krv::app {

inline constexpr char KRVVPNNotificationStatusChange[] = "KRVVPNNotificationStatusChange";
inline constexpr char KRVVPNNotificationConfigChange[] = "KRVVPNNotificationConfigChange";
inline constexpr char KRVVPNNotificationByteCounts[] = "KRVVPNNotificationByteCounts";
inline constexpr char KRVVPNNotificationSessionDetails[] = "KRVVPNNotificationSessionDetails";

class NotificationCenter {
 public:
  using Observer = std::function<void(const std::string& name, const platform::xpc::Value& userInfo)>;
  using Token = uint64_t;

  static NotificationCenter& defaultCenter();

  Token addObserver(const std::string& name, Observer observer);
  void removeObserver(Token token);
  // userInfo: null for none.
  void post(const std::string& name, const platform::xpc::Value& userInfo = nullptr);

 private:
  struct Entry {
    std::string name;
    std::shared_ptr<Observer> observer;
  };
  std::mutex mu_;
  Token next_ = 1;
  std::map<Token, Entry> observers_;
};

}  // namespace krv::app
