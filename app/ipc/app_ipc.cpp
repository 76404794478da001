#include "app/ipc/app_ipc.h"

#include "app/center/notification_center.h"
#include "app/log/event_log.h"
#include "platform/dispatch/dispatch.h"

namespace krv::app {

using platform::xpc::Value;

namespace {

const char* flag(bool on) { return on ? "true" : "false"; }

Value typed(int32_t type) { return Value{{"MessageType", type}}; }

Value withField(int32_t type, const char* key, const Value& field) {
  Value message = typed(type);
  message[key] = field;
  return message;
}

bool send(const Value& message, KRVError* error = nullptr, IpcResponse response = nullptr) {
  return KRVIpcForwarder::sendMessage(message, error, std::move(response));
}

void onMainQueue(std::function<void()> work) {
  if (dispatch::Dispatcher* dispatcher = dispatch::processDispatcher()) (void)dispatcher->mainQueue()->async(std::move(work));
}

bool isTrue(const Value& reply, const char* key) {
  if (!reply.is_object()) return false;
  const auto it = reply.find(key);
  return it != reply.end() && it->is_string() && it->get_ref<const std::string&>() == "true";
}

uint32_t testStatusOf(const Value& reply) {
  if (reply.is_object()) {
    const auto it = reply.find("TestExecStatus");
    if (it != reply.end() && it->is_number_integer()) return static_cast<uint32_t>(it->get<int64_t>());
  }
  return 1;
}

}  // namespace

bool KRVAppIpc::setAppPresent(bool present, KRVError* error) {
  return send(withField(kIpcAppPresent, "AppPresent", flag(present)), error);
}

bool KRVAppIpc::requestAuthDialog(KRVError* error, IpcResponse response) {
  return send(typed(kIpcAuthPrompt), error, std::move(response));
}

bool KRVAppIpc::sendAuthResponseWithData(const Value& answer, KRVError* error) {
  Value message = answer.is_object() ? answer : Value::object();
  message["MessageType"] = static_cast<int32_t>(kIpcAuthAnswer);
  return send(message, error);
}

void KRVAppIpc::cancelNetworkTest() {
  KRVError error;
  if (!send(typed(kIpcCancelTest), &error))
    KRVEventLog::instance().warning("Error canceling network test: " + error.localizedDescription);
}

bool KRVAppIpc::setDebugLogEnabled(bool enabled) {
  return send(withField(kIpcLoggingOptions, "EnableDebugLog", flag(enabled)));
}

bool KRVAppIpc::setConsoleLogEnabled(bool enabled) {
  return send(withField(kIpcLoggingOptions, "EnableConsoleLog", flag(enabled)));
}

bool KRVAppIpc::setPacketCaptureEnabled(bool enabled) {
  return send(withField(kIpcLoggingOptions, "EnablePacketCapture", flag(enabled)));
}

bool KRVAppIpc::setEventCategoryEnabled(bool enabled, const Value& category) {
  Value message = withField(kIpcLoggingOptions, "EnableEventCategoryId", category);
  message["EnableEventCategoryValue"] = flag(enabled);
  return send(message);
}

bool KRVAppIpc::updateDeviceName() { return send(typed(kIpcDeviceName)); }

bool KRVAppIpc::resumeLogging(KRVError* error, IpcResponse response) {
  return send(typed(kIpcResumeLogging), error, std::move(response));
}
bool KRVAppIpc::requestByteCounts(KRVError* error, IpcResponse response) {
  return send(typed(kIpcByteCounts), error, std::move(response));
}
bool KRVAppIpc::requestEventLogSize(KRVError* error, IpcResponse response) {
  return send(typed(kIpcEventLogSize), error, std::move(response));
}
bool KRVAppIpc::requestStatus(KRVError* error, IpcResponse response) {
  return send(typed(kIpcStatus), error, std::move(response));
}
bool KRVAppIpc::requestSessionDetails(KRVError* error, IpcResponse response) {
  return send(typed(kIpcSessionDetails), error, std::move(response));
}
bool KRVAppIpc::requestBalloon(KRVError* error, IpcResponse response) {
  return send(typed(kIpcBalloon), error, std::move(response));
}
bool KRVAppIpc::clearEventLog(KRVError* error, IpcResponse response) {
  return send(typed(kIpcClearEventLog), error, std::move(response));
}
bool KRVAppIpc::sendTestMessage(KRVError* error, IpcResponse response) {
  return send(typed(kIpcTestMessage), error, std::move(response));
}
bool KRVAppIpc::preDisconnect(KRVError* error, IpcResponse response) {
  return send(typed(kIpcPreDisconnect), error, std::move(response));
}

bool KRVAppIpc::requestByteCountsAndNotify() {
  KRVError error;
  const bool sent = send(typed(kIpcByteCounts), &error, [](const Value& reply) {
    if (reply.is_object() && !reply.empty())
      NotificationCenter::defaultCenter().post(KRVVPNNotificationByteCounts, reply);
  });
  if (!sent) KRVEventLog::instance().warning("Error requesting byte counts: " + error.localizedDescription);
  return sent;
}

bool KRVAppIpc::requestSessionDetailsAndNotify() {
  KRVError error;
  const bool sent = send(typed(kIpcSessionDetails), &error, [](const Value& reply) {
    if (reply.is_object()) NotificationCenter::defaultCenter().post(KRVVPNNotificationSessionDetails, reply);
  });
  if (!sent)
    KRVEventLog::instance().warning("Error request session status details: " + error.localizedDescription);
  return sent;
}

void KRVAppIpc::startDiagnosticTestWithComment(const std::optional<std::string>& comment,
                                               std::function<void(uint32_t)> response) {
  startTest(kIpcDiagnosticTest, comment, std::move(response));
}

void KRVAppIpc::startBandwidthTestWithComment(const std::optional<std::string>& comment,
                                              std::function<void(uint32_t)> response) {
  startTest(kIpcBandwidthTest, comment, std::move(response));
}

void KRVAppIpc::startTest(int32_t messageType, const std::optional<std::string>& comment,
                          std::function<void(uint32_t)> response) {
  Value message = typed(messageType);
  if (comment) message["ReportingComment"] = *comment;
  IpcResponse onReply;
  if (response) onReply = [response](const Value& reply) { response(testStatusOf(reply)); };
  KRVError error;
  if (!send(message, &error, std::move(onReply)) && response) onMainQueue([response] { response(1); });
}

void KRVAppIpc::canStartNetworkTests(std::function<void(bool, bool)> handler) {
  KRVError error;
  const bool sent = send(typed(kIpcTestAvailability), &error, [handler](const Value& reply) {
    if (handler) handler(isTrue(reply, "DiagsTestAvailable"), isTrue(reply, "BandwidthTestAvailable"));
  });
  if (sent) return;
  KRVEventLog::instance().debug("IPC query to determine diags test status failed with error: " +
                                error.localizedDescription);
  if (handler) onMainQueue([handler] { handler(false, false); });
}

}  // namespace krv::app
