// The console users and their change notifications: who is logged in at the
// machine's graphical console, in place of the platform's console-user key
// of the dynamic store and the store's notifications.
//
// ConsoleUserSource is the interface the engine calls. LogindConsoleUserSource
// (logind_console_user_source.h) reads systemd-logind's session records and
// watches them with inotify; MemoryConsoleUserSource
// (memory_console_user_source.h) plays the system in tests.
// consoleUserSource() hands out the installed one, or logind's records of
// this machine. A machine without logind has no console user. Owned by the
// session platform layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "core/status.h"

namespace krv::platform {

// Identifier of human users on systems whose user database sets no other
// lower bound.
constexpr uint32_t kDefaultMinimumUserId = 1000;

// An open watch of console-user changes. Destroying it ends the watch: a run
// of the handler still waiting in its queue is skipped; one that has begun
// finishes.
class ConsoleUserWatch {
 public:
  virtual ~ConsoleUserWatch() = default;
};

class ConsoleUserSource {
 public:
  virtual ~ConsoleUserSource() = default;

  // The users at the console now, ascending, each once: the user of every
  // session in the foreground of a seat with a graphical display. Empty
  // when nobody is, or when the system keeps no sessions.
  virtual std::vector<uint32_t> consoleUsers() = 0;

  // Starts watching: `onChange` is queued on `queue` after each change of
  // the sessions. Changes that arrive while a run is still queued merge into
  // that run, so the handler reads the state afresh rather than counting
  // notifications. kStatusNotFound when this system keeps no sessions to
  // watch; kStatusInvalidArg for a null queue or an empty handler; other
  // failures of the system as statuses. `out` is set only on success.
  virtual Status watch(dispatch::QueuePtr queue, dispatch::Work onChange,
                       std::unique_ptr<ConsoleUserWatch>* out) = 0;

  // The lowest user identifier of a human user (the user database's
  // UID_MIN); system users lie below it.
  virtual uint32_t minimumUserId() = 0;

  // The account name of the user, or nothing when the user database has no
  // entry for it.
  virtual std::optional<std::string> accountName(uint32_t uid) = 0;
};

// The installed source, or logind's records of this machine (those under
// $KRV_LOGIND_ROOT when it is set: a test's own records, so the machine's
// sessions do not reach a daemon under test).
ConsoleUserSource& consoleUserSource();
// Installs `source` (null restores logind's). The caller keeps ownership;
// only while nothing uses the source.
void setConsoleUserSource(ConsoleUserSource* source);

// Queues a watch's handler on its queue, merging changes that arrive while a
// run is queued. Shared by the sources; held by shared pointer, because a
// queued run keeps it alive.
class ConsoleUserChangeSignal : public std::enable_shared_from_this<ConsoleUserChangeSignal> {
 public:
  static std::shared_ptr<ConsoleUserChangeSignal> create(dispatch::QueuePtr queue, dispatch::Work onChange);

  // Queues one run unless one is queued already or the signal is cancelled.
  void post();
  // Skips queued runs and refuses further posts. Idempotent.
  void cancel();

 private:
  ConsoleUserChangeSignal(dispatch::QueuePtr queue, dispatch::Work onChange);

  const dispatch::QueuePtr queue_;
  const dispatch::Work onChange_;
  std::atomic<bool> queued_{false};
  std::atomic<bool> cancelled_{false};
};

}  // namespace krv::platform
