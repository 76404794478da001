#include "extension/xpc/app_requests.h"

#include <nlohmann/json.hpp>

#include "services/extension/extension_services.h"
#include "services/extension/wifi_monitor_control.h"
#include "shared/wifi_info.h"
#include "util/trace/log_printf.h"
#include "eventlog/event_record.h"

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

void AppWifiRequests::start() { sendToApp("startWifiMonitor"); }
void AppWifiRequests::stop() { sendToApp("stopWifiMonitor"); }

std::optional<Value> AppWifiRequests::getWifiInfoForInterfaceName(const std::string& name) {
  return dictionaryReply("getWifiInfoForInterfaceName:withReply:", Value::array({name}));
}

namespace {

// The archive of a Wi-Fi record as the application codes it: texts, flags
// and integers; nothing for any other kind of value.
std::optional<WifiInfoArchive> wifiArchiveOf(const Value& reply) {
  WifiInfoArchive archive;
  for (const auto& [key, value] : reply.items()) {
    if (value.is_string()) {
      archive[key] = platform::PlistValue(value.get<std::string>());
    } else if (value.is_boolean()) {
      archive[key] = platform::PlistValue(value.get<bool>());
    } else if (value.is_number_integer()) {
      archive[key] = platform::PlistValue(value.get<int64_t>());
    } else {
      return std::nullopt;
    }
  }
  return archive;
}

class AppWifiForwarding final : public WifiMonitorControl, public WifiInfoSource {
 public:
  void start() override { AppWifiRequests::start(); }
  void stop() override { AppWifiRequests::stop(); }
  std::shared_ptr<KRVWifiInfo> getWifiInfoForInterfaceName(const std::string& name) override {
    const auto reply = AppWifiRequests::getWifiInfoForInterfaceName(name);
    if (!reply) return nullptr;
    const auto archive = wifiArchiveOf(*reply);
    return archive ? KRVWifiInfo::initWithCoder(*archive) : nullptr;
  }
};

}  // namespace

void installAppWifiForwarding() {
  // Lives to the process's end: the facade and the Wi-Fi source keep using it.
  static const std::shared_ptr<AppWifiForwarding> forwarding = std::make_shared<AppWifiForwarding>();
  setWifiMonitorControl(forwarding.get());
  setWifiInfoSource(forwarding);
}

std::string KRVFileUploadAdapter::getiOSZipLogLocation() {
  const auto directory = getLogDirectory();
  return directory ? *directory + "/uploads" : std::string();
}

void xpcClientServerRequestSaveApplogs() { sendToApp("serverRequestSaveApplogs"); }
void xpcClientPeriodicFailedLogUploadRetry() { sendToApp("periodicFailedLogUploadRetry"); }
void xpcClientDeleteZipLogFile(const std::string& path) { sendToApp("deleteZipLogFile:", Value::array({path})); }

}  // namespace krv
