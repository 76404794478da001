// The extension's local service: the listener the application connects to, the methods it calls and
// the connection through which the extension calls the application back.
//
// Only the installed application gets in (platform/xpc checks its uid and executable). Every accepted
// connection replaces the current one; when a connection ends, the current connection, the app-present
// flag and the remote client are cleared only if it is still the current one, so a late end of an old
// connection leaves a newer one alone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "extension/xpc/interface/xpc_interface.h"
#include "platform/xpc/xpc_connection.h"
#include "platform/xpc/xpc_listener.h"

namespace krv {
namespace dispatch {
class Queue;
}

// Receives the location call-backs of the application (the location facade installs one).
class XpcLocationDelegate {
 public:
  virtual ~XpcLocationDelegate() = default;
  virtual void onLocationChange(const platform::xpc::Value& locations) = 0;
  virtual void onPermissionChange(int32_t status) = 0;
  virtual void onError(const platform::xpc::Value& error) = 0;
};

class XpcServiceListener {
 public:
  XpcServiceListener() = default;
  ~XpcServiceListener();
  XpcServiceListener(const XpcServiceListener&) = delete;
  XpcServiceListener& operator=(const XpcServiceListener&) = delete;

  bool start(platform::xpc::ListenerOptions options);
  void stop();

  // The current connection (for calls to the application), or null.
  std::shared_ptr<platform::xpc::Connection> getRemoteClient();
  void setLocationDelegate(std::weak_ptr<XpcLocationDelegate> delegate);

  // Called by a connection's invalidation.
  void onInvalidation(const std::shared_ptr<platform::xpc::Connection>& connection);
  // Wires and resumes an accepted connection and makes it the current one.
  void adopt(std::shared_ptr<platform::xpc::Connection> connection);

 private:
  void handle(const std::shared_ptr<platform::xpc::Connection>& connection, platform::xpc::Incoming& call);
  // SaveDiagnosticsToZipWithReply: the dump files and the event-log snapshot, answered from the
  // diagnostics queue.
  void saveDiagnostics(const std::shared_ptr<platform::xpc::Connection>& connection,
                       std::shared_ptr<platform::xpc::Incoming> held);

  std::mutex mutex_;
  std::shared_ptr<platform::xpc::Connection> connection_;
  std::weak_ptr<XpcLocationDelegate> delegate_;
  std::unique_ptr<platform::xpc::Listener> listener_;

  // The event-log snapshot of a diagnostics request is released only by the
  // connection that took it: by its IPC 6 or when it ends (the event log
  // also releases it after its hold limit).
  // False (and nothing recorded) when `connection` is no longer the current
  // one: the snapshot then has no owner left to give it back.
  bool snapshotTaken(const std::shared_ptr<platform::xpc::Connection>& connection);
  // True (and the owner forgotten) when `connection` took the snapshot.
  bool takeSnapshotOwnership(const std::shared_ptr<platform::xpc::Connection>& connection);
  bool takeSnapshotOwnershipLocked(const std::shared_ptr<platform::xpc::Connection>& connection);
  std::weak_ptr<platform::xpc::Connection> snapshotOwner_;  // under mutex_
  std::shared_ptr<dispatch::Queue> diagnosticsQueue_;       // under mutex_, made on first use
};

// The process's listener (the extension's main starts it).
XpcServiceListener& xpcServiceListener();

// The log collector as the log methods reach it (it sits above the XPC
// service; the extension installs it). Each takes the descriptor the
// application passed and closes it. Unset: the methods only close it.
struct XpcLogUploadHandlers {
  // initZiplogUploadRequest:filehandle:filePath: (the application's status).
  std::function<void(int64_t status, int fileDescriptor, const std::string& path)> initZiplogUploadRequest;
  // retryFailedUpload:filePath:, only while the tunnel is connected.
  std::function<void(int fileDescriptor, const std::string& path)> retryFailedUpload;
  // The current application connection ended (the application quit or
  // died): a request waiting for its archive gets none.
  std::function<void()> applicationGone;
};
void setXpcLogUploadHandlers(XpcLogUploadHandlers handlers);

// The listener's options from the install manifest ("ApplicationPath=" and the optional
// "ApplicationUid=", else the extension's own uid; the folder's and socket's group is that user's
// primary group); nothing when the manifest names no application.
std::optional<platform::xpc::ListenerOptions> xpcServiceOptionsFromManifest();

// How long a synchronous call to the application may wait before its default answer.
std::chrono::milliseconds& xpcAppCallBound();

}  // namespace krv
