// The IPC command dispatcher: the application's small commands (a dictionary whose "MessageType" selects
// the command) carried out and answered with one reply dictionary. It keeps no state of its own and runs
// on its caller's thread; the event-log size (type 8) is answered later from the logging thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "services/extension/extension_services.h"

namespace krv {

// Message types.
enum IpcMessageType : int32_t {
  kIpcAppPresence = 0,
  kIpcFetchAuthPrompt = 1,
  kIpcAuthAnswer = 2,
  kIpcCancelManualTest = 3,
  kIpcLoggingOptions = 4,
  kIpcDeviceNameChanged = 5,
  kIpcEndEventLogSnapshot = 6,
  kIpcByteCounts = 7,
  kIpcEventLogSize = 8,
  kIpcConnectionStatus = 9,
  kIpcSessionDetails = 10,
  kIpcFetchBalloon = 11,
  kIpcClearEventLog = 12,
  kIpcBandwidthTest = 13,
  kIpcDiagnosticTest = 14,
  kIpcTestAvailability = 15,
  kIpcTestMessage = 16,
  kIpcDisconnectAnnounced = 17,
};

// "TestExecStatus" while reporting is off.
inline constexpr uint64_t kIpcTestExecReportingOff = 6;
// The server setting that decides whether the client may switch Debug events.
inline constexpr uint32_t kSettingFollowEventsDebugEvents = 20495;
inline constexpr char kNotificationAuthRequest[] = "com.korvalis.Tessaru.notification.authrequest";

// Services the dispatcher reaches whose owners live elsewhere in the extension (the packet-tunnel
// provider, the flow layer, system facts, the prompt bridge, reporting). Unset entries answer as absent:
// tunnel not started, no device name, nothing applied, reporting off.
struct IpcDispatchHooks {
  std::function<bool()> tunnelIsStarted;
  std::function<void(uint32_t state)> vpnPostConnectionState;
  std::function<std::optional<std::string>()> deviceName;
  std::function<void(void* pendingRequest, const nlohmann::json& answer)> authPromptResponse;
  std::function<void(void* pendingRequest)> authPromptCancel;
  std::function<void(bool present)> reportingAppPresent;
  // Reporting's test operations (IPC 3, 13, 14, 15): the application's run
  // requests (source 1) with their "ReportingComment", answered with the
  // start status.
  std::function<void()> reportingCancelManualTest;
  std::function<uint64_t(const std::optional<std::string>& comment)> reportingRunBandwidthTest;
  std::function<uint64_t(const std::optional<std::string>& comment)> reportingRunDiagnosticTest;
  std::function<bool()> reportingCanStartManualDiagnosticTest;
  std::function<bool()> reportingCanStartManualBandwidthTest;
};
void ipcSetDispatchHooks(IpcDispatchHooks hooks);
// Tells reporting of the application's presence (the local service's end of
// a connection calls it with false).
void ipcReportAppPresence(bool present);

// Runs one command and answers it through `reply` (may be empty: then nothing is answered). Callers use
// ipcDispatchMessage of the extension services, which reaches this once the extension installs
// IpcExtensionServices.
void ipcRunCommand(const nlohmann::json& request, const IpcReply& reply);

// The extension's services: the dispatcher, notifications to the application, the log directory.
class IpcExtensionServices : public ExtensionServices {
 public:
  // `notify` posts a notification name; `logDirectory` is the directory of the event log (empty: none).
  IpcExtensionServices(std::function<void(const char*)> notify, std::string logDirectory,
                       std::function<void()> finishStartup = nullptr);
  void ipcDispatchMessage(const nlohmann::json& message, const IpcReply& reply) override;
  void postDarwinNotification(const char* name) override;
  std::optional<std::string> getLogDirectory() override;
  void krPluginFinishStartup() override;

 private:
  std::function<void(const char*)> notify_;
  std::string logDirectory_;
  std::function<void()> finishStartup_;
};

}  // namespace krv
