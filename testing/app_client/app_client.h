// The application's side of the local service, small enough for tests and
// tools, on the application's own client: KRVXPCClient connects to the
// extension over the local service socket (the extension only accepts the
// executable its install manifest names) and KRVAppIpc builds the messages.
// It says the application is present, answers the extension's credentials
// dialogs (prompt type 12) with a configured user and password, or cancels
// them, and follows the connection status (IPC 9) and the session details
// (IPC 10). Replies come on the main queue of a manual dispatcher that the
// client pumps while it waits (the process's dispatcher, or its own).
//
// Dialog requests are noticed by the extension's "authrequest" notification
// and, in case a post came before the observer was listening, by asking for
// a stored prompt on every poll. A "balloon" notification makes the next
// poll fetch the balloon (IPC 11) and report its message.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/xpc/xpc_connection.h"

namespace krv::testing {

struct AppClientOptions {
  std::string serviceRoot;  // the extension's service root (socket in xpc/, notifications in notify/)
  uid_t extensionUid = 0;   // notifications are accepted from this user only, and its service is trusted
  // The answer to a credentials dialog; with `cancelDialogs` every dialog
  // is cancelled instead.
  std::string user;
  std::string domain;
  std::string password;
  bool cancelDialogs = false;
  // A watchdog: far beyond the daemon's answer time on a busy machine.
  std::chrono::milliseconds callBound{60000};
  // The application's log archive: when the extension asks for the logs
  // (serverRequestSaveApplogs) this file goes to it through its handle
  // (initZiplogUploadRequest); the extension's deleteZipLogFile: for it
  // deletes it. Empty: the application exports nothing.
  std::string logArchive;
  // Whether the extension's periodic ask for failed uploads
  // (periodicFailedLogUploadRetry) is answered with that archive, while it
  // exists (retryFailedUpload:filePath:).
  bool answerUploadRetry = false;
};

// What the client saw, reported as it happens (on the caller's thread of poll()).
struct AppClientEvents {
  std::function<void(int promptType)> dialogAnswered;     // answered or cancelled
  std::function<void(int state)> stateChanged;             // IPC 9's "ConnectionState"
  std::function<void(const platform::xpc::Value&)> details;  // IPC 10 after a change to state 3
  std::function<void(const std::string& message)> balloon; // a balloon the extension posted
  // On the connection's queue: the archive was handed over, and the
  // extension asked for an archive's deletion (its path).
  std::function<void(const std::string& path)> logArchiveSent;
  std::function<void(const std::string& path)> logArchiveDeleteAsked;
  // On the connection's queue: the archive was offered again on the retry ask.
  std::function<void(const std::string& path)> logArchiveRetried;
};

class AppClient {
 public:
  AppClient(AppClientOptions options, AppClientEvents events);
  ~AppClient();
  AppClient(const AppClient&) = delete;
  AppClient& operator=(const AppClient&) = delete;

  // One round: (re)connects when needed, answers a waiting dialog and reads
  // the connection status. False while the service cannot be reached.
  bool poll();
  // Tells the extension the application goes away and closes the connection.
  void leave();

  // One IPC message: the reply dictionary (empty when there is none).
  platform::xpc::Value ipc(const platform::xpc::Value& message);
  // Waits (pumping the main queue) until `done` holds, the connection the
  // request went out on has ended, or the call bound has passed.
  bool waitForReply(const std::function<bool()>& done);
  int lastState() const { return lastState_; }
  int dialogsAnswered() const { return dialogs_; }

 private:
  bool connect();
  void answerDialog();

  struct Dispatch;
  std::unique_ptr<Dispatch> dispatch_;
  std::shared_ptr<platform::xpc::Connection> connection_;  // the one AppPresent was sent on
  AppClientOptions options_;
  AppClientEvents events_;
  struct Notifications;
  std::unique_ptr<Notifications> notifications_;
  int lastState_ = -1;
  int dialogs_ = 0;
};

}  // namespace krv::testing
