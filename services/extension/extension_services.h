// What the provider and the engine host use of the extension services: the
// IPC command dispatcher, Darwin notifications to the app, the log directory
// and the provider bridge's start completion.
//
// The extension services provide these by installing their
// ExtensionServices. While none is installed: an IPC message is answered
// with the empty dictionary, notifications go nowhere, no log directory is
// known and there is no pending start to finish. Tests install the one
// shared double (tests/fixtures/fake_extension_services.h).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace krv {

// The reply block of an IPC message: called once with the answer dictionary.
using IpcReply = std::function<void(const nlohmann::json& answer)>;

// Darwin notification names ("com.korvalis.Tessaru.notification." + word).
inline constexpr char kNotificationStarted[] = "com.korvalis.Tessaru.notification.started";
inline constexpr char kNotificationIpcReset[] = "com.korvalis.Tessaru.notification.ipc.reset";
inline constexpr char kNotificationWakeup[] = "com.korvalis.Tessaru.notification.wakeup";

class ExtensionServices {
 public:
  virtual ~ExtensionServices() = default;
  // Dispatches an IPC message (a JSON object) and answers it through `reply`.
  virtual void ipcDispatchMessage(const nlohmann::json& message, const IpcReply& reply) = 0;
  virtual void postDarwinNotification(const char* name) = 0;
  virtual std::optional<std::string> getLogDirectory() = 0;
  virtual void krPluginFinishStartup() = 0;
};

// Installs the services (null: none). The caller keeps ownership and removes
// them before destroying them.
void setExtensionServices(ExtensionServices* services);

void ipcDispatchMessage(const nlohmann::json& message, const IpcReply& reply);
// Whether a message is IPC 6, the end of the event-log snapshot ("MessageType"
// read as the dispatcher reads it). The snapshot belongs to the local-service
// connection that took it: a path that cannot tell who sent the message must
// not hand this one to the dispatcher.
bool ipcIsEndOfEventLogSnapshot(const nlohmann::json& message);
// Answers the empty dictionary (what an unknown message gets).
void ipcReplyEmpty(const IpcReply& reply);
void postDarwinNotification(const char* name);
std::optional<std::string> getLogDirectory();
void krPluginFinishStartup();

}  // namespace krv
