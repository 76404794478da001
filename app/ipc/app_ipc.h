// KRVAppIpc: one operation per IPC command the application sends to the
// extension's engine, so that no other part builds an IPC dictionary. Each
// builds its message ("MessageType" a number, every other field a string, the
// flags "true" and "false") and hands it to KRVIpcForwarder; response handlers
// run on the main queue. Two requests turn their reply into an application
// notification (byte counts, session details) and two into plain values
// (test start status, test availability).
//
// A request that cannot be handed over returns false with `error` filled; the
// test requests then answer their caller at once on the main queue (status 1,
// or both tests unavailable) so that no caller waits for ever.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/ipc/ipc_forwarder.h"

namespace krv::app {

enum IpcMessageType : int32_t {
  kIpcAppPresent = 0,
  kIpcAuthPrompt = 1,
  kIpcAuthAnswer = 2,
  kIpcCancelTest = 3,
  kIpcLoggingOptions = 4,
  kIpcDeviceName = 5,
  kIpcResumeLogging = 6,
  kIpcByteCounts = 7,
  kIpcEventLogSize = 8,
  kIpcStatus = 9,
  kIpcSessionDetails = 10,
  kIpcBalloon = 11,
  kIpcClearEventLog = 12,
  kIpcBandwidthTest = 13,
  kIpcDiagnosticTest = 14,
  kIpcTestAvailability = 15,
  kIpcTestMessage = 16,
  kIpcPreDisconnect = 17,
};

class KRVAppIpc {
 public:
  KRVAppIpc() = delete;
  using Value = platform::xpc::Value;

  static bool isIpcEnabled() { return true; }

  static bool setAppPresent(bool present, KRVError* error);
  static bool requestAuthDialog(KRVError* error, IpcResponse response);
  // The answer's keys at the top level next to "MessageType" 2 (which replaces
  // any the answer held); null sends "MessageType" alone.
  static bool sendAuthResponseWithData(const Value& answer, KRVError* error);
  static void cancelNetworkTest();
  static bool setDebugLogEnabled(bool enabled);
  static bool setConsoleLogEnabled(bool enabled);
  static bool setPacketCaptureEnabled(bool enabled);
  // The category object is sent unchanged.
  static bool setEventCategoryEnabled(bool enabled, const Value& category);
  static bool updateDeviceName();
  static bool resumeLogging(KRVError* error, IpcResponse response);
  static bool requestByteCounts(KRVError* error, IpcResponse response);
  static bool requestEventLogSize(KRVError* error, IpcResponse response);
  static bool requestStatus(KRVError* error, IpcResponse response);
  static bool requestSessionDetails(KRVError* error, IpcResponse response);
  static bool requestBalloon(KRVError* error, IpcResponse response);
  static bool clearEventLog(KRVError* error, IpcResponse response);
  static bool sendTestMessage(KRVError* error, IpcResponse response);
  static bool preDisconnect(KRVError* error, IpcResponse response);

  // Posts KRVVPNNotificationByteCounts with a reply that holds an entry.
  static bool requestByteCountsAndNotify();
  // Posts KRVVPNNotificationSessionDetails with every reply, an empty one too.
  static bool requestSessionDetailsAndNotify();

  // The response gets the reply's unsigned "TestExecStatus", 1 when it lacks one.
  static void startDiagnosticTestWithComment(const std::optional<std::string>& comment,
                                             std::function<void(uint32_t status)> response);
  static void startBandwidthTestWithComment(const std::optional<std::string>& comment,
                                            std::function<void(uint32_t status)> response);
  static void startTest(int32_t messageType, const std::optional<std::string>& comment,
                        std::function<void(uint32_t status)> response);
  // The handler gets whether "DiagsTestAvailable" and "BandwidthTestAvailable"
  // are exactly "true".
  static void canStartNetworkTests(std::function<void(bool diagnostics, bool bandwidth)> handler);
};

}  // namespace krv::app
