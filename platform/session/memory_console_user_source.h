// A console-user source held in memory, for tests: the test sets the
// console users, the user database's names and its lower bound, and every
// change of the users is signalled to the open watches the way the system's
// notifications would be. Counts the watches, so that a test can see how
// many notification sources its code keeps. Safe for concurrent use; it
// must outlive its watches.
#pragma once

#include <map>
#include <mutex>
#include <set>

#include "platform/session/console_user_source.h"

namespace krv::platform {

class MemoryConsoleUserSource final : public ConsoleUserSource {
 public:
  MemoryConsoleUserSource() = default;
  ~MemoryConsoleUserSource() override = default;
  MemoryConsoleUserSource(const MemoryConsoleUserSource&) = delete;
  MemoryConsoleUserSource& operator=(const MemoryConsoleUserSource&) = delete;

  // Replaces the console users and signals every open watch.
  void setConsoleUsers(std::vector<uint32_t> users);
  // Signals every open watch without a change (a notification that changes
  // nothing the watcher counts).
  void signalChange();
  void setMinimumUserId(uint32_t uid);
  // Gives the user an account name; nullopt removes its entry.
  void setAccountName(uint32_t uid, std::optional<std::string> name);

  size_t openWatches() const;
  size_t watchesOpened() const;

  std::vector<uint32_t> consoleUsers() override;
  Status watch(dispatch::QueuePtr queue, dispatch::Work onChange, std::unique_ptr<ConsoleUserWatch>* out) override;
  uint32_t minimumUserId() override;
  std::optional<std::string> accountName(uint32_t uid) override;

 private:
  class MemoryWatch;
  void signalAll();
  void closeWatch(const std::shared_ptr<ConsoleUserChangeSignal>& signal);

  mutable std::mutex mu_;
  std::vector<uint32_t> users_;
  std::map<uint32_t, std::string> names_;
  uint32_t minimumUid_ = kDefaultMinimumUserId;
  std::vector<std::shared_ptr<ConsoleUserChangeSignal>> open_;
  size_t opened_ = 0;
};

}  // namespace krv::platform
