// Process-wide named notifications between the extension and its application.
//
// Every observer binds a datagram socket in one folder. The daemon makes that folder root's with the
// application user's primary group and mode 01770 (prepareNotifyFolder), so the application, which is
// not root, can create its observer there, and nobody removes another's entry. A post sends the bare
// name to each observer socket there owned by root or the application user, and unlinks those nobody
// reads any more; anything else in the folder (a file, a link, another user's socket) is neither sent
// to nor removed. Observers take a datagram only when its kernel credentials carry the poster's expected
// uid, so another user cannot forge a notification.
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

// Creates the notification folder for observers of the application user `applicationUid`: root's
// (the caller's), the user's primary group, 01770. False when it cannot be made so.
bool prepareNotifyFolder(const std::string& folder, uid_t applicationUid);

// Sends `name` to every observer socket in `folder` owned by root or `applicationUid`. Returns the
// number of observers reached. Each entry is opened once without following a link, checked through
// that descriptor and sent to through it, so an entry swapped after the check (for a link to a socket
// elsewhere) never receives anything in its place.
int post(const std::string& folder, const std::string& name, uid_t applicationUid);

// Runs `hook` with the entry's name between an observer's check and the send to it (null: none), so
// that a test can swap the entry there. Not for the programs.
void setBeforeSendHookForTesting(std::function<void(const std::string& entry)> hook);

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
  // Whether the socket this observer bound is still the entry at its path: false once the folder was
  // removed (and perhaps made anew) or the entry replaced, when posts no longer reach it.
  bool stillBound() const;
  // Datagrams dropped because of their sender (for tests and diagnostics).
  unsigned refusedCount() const;

 private:
  Observer() = default;
  void readLoop();

  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  uid_t posterUid_ = 0;
  int socket_ = -1;
  int wake_ = -1;
  mutable std::mutex mutex_;
  std::map<std::string, Callback, std::less<>> callbacks_;
  unsigned refused_ = 0;
  std::thread thread_;
};

}  // namespace krv::platform::notify
