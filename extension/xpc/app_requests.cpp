#include "extension/xpc/app_requests.h"

#include <nlohmann/json.hpp>

#include "extension/services/extension_services.h"
#include "extension/trace/log_printf.h"
#include "runtime/eventlog/event_record.h"

namespace krv {
namespace {

using platform::xpc::CallStatus;
using platform::xpc::Value;

void sendToApp(const char* selector, Value arguments = Value::array()) {
  const auto client = xpcServiceListener().getRemoteClient();
  if (!client) return;
  if (!client->send(selector, std::move(arguments)))
    logPrintf(kExtensionTraceCategory, kEvtLevelError, "Error with asynchronous XPC Client %s", "connection closed");
}

// The reply's arguments, or nothing when no application answered in time.
std::optional<Value> callApp(const char* selector, Value arguments = Value::array()) {
  const auto client = xpcServiceListener().getRemoteClient();
  if (!client) return std::nullopt;
  auto result = client->callSync(selector, std::move(arguments), xpcAppCallBound());
  if (result.status != CallStatus::Ok) {
    logPrintf(kExtensionTraceCategory, kEvtLevelError, "Error with synchronous XPC Client %s",
              result.status == CallStatus::TimedOut ? "no reply in time" : "call failed");
    return std::nullopt;
  }
  return std::move(result.arguments);
}

std::optional<Value> dictionaryReply(const char* selector, Value arguments = Value::array()) {
  const auto reply = callApp(selector, std::move(arguments));
  if (!reply || reply->empty() || !(*reply)[0].is_object()) return std::nullopt;
  return (*reply)[0];
}

}  // namespace

void KRVLocationManager::requestAuthorization() { sendToApp("requestAuthorization"); }
void KRVLocationManager::setDistanceFilter(double metres) { sendToApp("setDistanceFilter:", Value::array({metres})); }
void KRVLocationManager::startUpdatingLocation() { sendToApp("startUpdatingLocation"); }
void KRVLocationManager::stopUpdatingLocation() { sendToApp("stopUpdatingLocation"); }

std::optional<Value> KRVLocationManager::getLastLocation() { return dictionaryReply("getLastLocation:"); }

int32_t KRVLocationManager::getAuthorizationStatus() {
  const auto reply = callApp("getAuthorizationStatus:");
  if (!reply || reply->empty() || !(*reply)[0].is_number_integer()) return 0;
  return static_cast<int32_t>((*reply)[0].get<int64_t>());
}

void KRVLocationManager::setDelegate(std::weak_ptr<XpcLocationDelegate> delegate) {
  if (!xpcServiceListener().getRemoteClient()) return;
  xpcServiceListener().setLocationDelegate(std::move(delegate));
}

void KRVWifiMonitor::start() { sendToApp("startWifiMonitor"); }
void KRVWifiMonitor::stop() { sendToApp("stopWifiMonitor"); }

std::optional<Value> KRVWifiMonitor::getWifiInfoForInterfaceName(const std::string& name) {
  return dictionaryReply("getWifiInfoForInterfaceName:withReply:", Value::array({name}));
}

std::string KRVFileUploadAdapter::getiOSZipLogLocation() {
  const auto directory = getLogDirectory();
  return directory ? *directory + "/uploads" : std::string();
}

void xpcClientServerRequestSaveApplogs() { sendToApp("serverRequestSaveApplogs"); }
void xpcClientPeriodicFailedLogUploadRetry() { sendToApp("periodicFailedLogUploadRetry"); }
void xpcClientDeleteZipLogFile(const std::string& path) { sendToApp("deleteZipLogFile:", Value::array({path})); }

}  // namespace krv
