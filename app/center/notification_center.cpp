#include "app/center/notification_center.h"

namespace krv::app {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* const center = new NotificationCenter();
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Observer observer) {
  std::lock_guard<std::mutex> g(mu_);
  const Token token = next_++;
  observers_[token] = Entry{name, std::make_shared<Observer>(std::move(observer))};
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard<std::mutex> g(mu_);
  observers_.erase(token);
}

void NotificationCenter::post(const std::string& name, const platform::xpc::Value& userInfo) {
  std::vector<std::shared_ptr<Observer>> matching;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [token, entry] : observers_) {
      if (entry.name == name) matching.push_back(entry.observer);
    }
  }
  for (const auto& observer : matching) (*observer)(name, userInfo);
}

}  // namespace krv::app
