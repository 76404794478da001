// Process-wide named notifications between the extension and its application.
//
// Every observer binds a datagram socket in one folder (0750). A post sends the bare name to each socket
// there and unlinks sockets nobody reads any more. Observers take a datagram only when its kernel
// credentials carry the poster's expected uid, so another user cannot forge a notification.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace krv::platform::notify {

inline constexpr std::size_t kNotifyNameMax = 512;

// Sends `name` to every observer in `folder`. Returns the number of observers reached.
int post(const std::string& folder, const std::string& name);

class Observer {
 public:
  using Callback = std::function<void(const std::string& name)>;

  // Binds a socket in `folder` (created 0750 when missing) that accepts datagrams from `posterUid` only.
  static std::unique_ptr<Observer> start(const std::string& folder, uid_t posterUid);
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Calls `callback` on the observer's thread for every accepted post of `name`.
  void watch(const std::string& name, Callback callback);
  void unwatch(const std::string& name);

  const std::string& socketPath() const { return path_; }
  // Datagrams dropped because of their sender (for tests and diagnostics).
  unsigned refusedCount() const;

 private:
  Observer() = default;
  void readLoop();

  std::string path_;
  uid_t posterUid_ = 0;
  int socket_ = -1;
  int wake_ = -1;
  mutable std::mutex mutex_;
  std::map<std::string, Callback, std::less<>> callbacks_;
  unsigned refused_ = 0;
  std::thread thread_;
};

}  // namespace krv::platform::notify
