#include "extension/ipc/ipc_dispatch.h"

#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "transport/engine/hvx_connection.h"
#include "extension/diag/diag_files.h"
#include "net/devinfo/device_attributes.h"
#include "net/roam/roam_table.h"
#include "session/extension_state/vpn_extension_info.h"
#include "session/snapshot/engine_connection_info.h"
#include "eventlog/event_call.h"
#include "eventlog/event_catalogue.h"
#include "eventlog/event_record.h"
#include "eventlog/event_service.h"
#include "services/conductor/conductor_services.h"
#include "util/trace/log_printf.h"
#include "services/hvx/hvx_services.h"
#include "services/session/session_services.h"
#include "services/session/vnic_config.h"
#include "config/numbered_settings.h"

namespace krv {
namespace {

using nlohmann::json;
using platform::PlistValue;

constexpr uint32_t kLoggingCategory = 187;
constexpr uint32_t kEventDebugLogOff = 10529;
constexpr uint32_t kEventConsoleLog = 10555;
constexpr uint32_t kStatisticsClassGlobal = 1;
constexpr uint16_t kDeviceAttributeComputerName = 6;

std::mutex& hooksMutex() {
  static std::mutex mutex;
  return mutex;
}
IpcDispatchHooks& hooksStore() {
  static IpcDispatchHooks hooks;
  return hooks;
}
IpcDispatchHooks currentHooks() {
  std::lock_guard lock(hooksMutex());
  return hooksStore();
}

bool isTrueText(const json& request, const char* key) {
  const auto found = request.find(key);
  return found != request.end() && found->is_string() && found->get<std::string>() == "true";
}

// A number outside the 32-bit range (or not finite) names nothing: -1, so
// that 2^32 + 6 is not taken for 6 and a huge float is never converted.
int32_t numberField(const json& request, const char* key) {
  const auto found = request.find(key);
  if (found == request.end()) return 0;
  constexpr int32_t kOutOfRange = -1;
  if (found->is_number_integer()) {
    const int64_t v = found->get<int64_t>();
    return v >= INT32_MIN && v <= INT32_MAX ? static_cast<int32_t>(v) : kOutOfRange;
  }
  if (found->is_number_unsigned()) {
    const uint64_t v = found->get<uint64_t>();
    return v <= static_cast<uint64_t>(INT32_MAX) ? static_cast<int32_t>(v) : kOutOfRange;
  }
  if (found->is_number_float()) {
    const double v = found->get<double>();
    return std::isfinite(v) && v >= INT32_MIN && v <= INT32_MAX ? static_cast<int32_t>(v) : kOutOfRange;
  }
  return 0;
}

json plistToJson(const PlistValue& value) {
  if (const auto* text = value.as<std::string>()) return *text;
  if (const auto* number = value.as<int64_t>()) return *number;
  if (const auto* real = value.as<double>()) return *real;
  if (const auto* flag = value.as<bool>()) return *flag;
  if (const auto* dictionary = value.as<PlistValue::Dictionary>()) {
    json out = json::object();
    for (const auto& [key, element] : *dictionary) out[key] = plistToJson(element);
    return out;
  }
  if (const auto* array = value.as<PlistValue::Array>()) {
    json out = json::array();
    for (const auto& element : *array) out.push_back(plistToJson(element));
    return out;
  }
  return nullptr;
}

void copyDictionaryInto(const PlistValue::Dictionary& dictionary, json& reply) {
  for (const auto& [key, value] : dictionary) reply[key] = plistToJson(value);
}

std::u16string utf8ToUtf16(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    uint32_t code = 0xFFFD;
    std::size_t length = 1;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead >> 5) == 0x6) {
      length = 2;
    } else if ((lead >> 4) == 0xE) {
      length = 3;
    } else if ((lead >> 3) == 0x1E) {
      length = 4;
    }
    if (length > 1) {
      if (i + length > text.size()) return {};
      code = lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next >> 6) != 0x2) return {};
        code = (code << 6) | (next & 0x3F);
      }
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return out;
}

void applyLoggingOptions(const json& request) {
  if (request.contains("EnableDebugLog")) {
    uint32_t choice = 2;
    (void)configGetDwordSetting(kSettingFollowEventsDebugEvents, &choice);
    if (choice == 2) {
      const bool on = isTrueText(request, "EnableDebugLog");
      evtSetDebugEnabled(on);
      if (!on && evtEnabled(kLoggingCategory, kEvtLevelInfo))
        evtReport(kLoggingCategory, kEventDebugLogOff, kEvtLevelInfo, kEvtArgEnd);
    }
  }
  if (request.contains("EnableConsoleLog")) {
    const bool on = isTrueText(request, "EnableConsoleLog");
    evtSetLogcat(on);
    if (evtEnabled(kLoggingCategory, kEvtLevelInfo))
      evtReport(kLoggingCategory, kEventConsoleLog, kEvtLevelInfo, kEvtArgAnsi, on ? "enabled" : "disabled",
                kEvtArgEnd);
  }
  // "EnablePacketCapture" is accepted and starts nothing.
  const auto category = request.find("EnableEventCategoryId");
  if (category != request.end() && request.contains("EnableEventCategoryValue") &&
      category->is_number()) {
    evtSetCategoryEnabled(static_cast<uint32_t>(numberField(request, "EnableEventCategoryId")),
                          isTrueText(request, "EnableEventCategoryValue"));
  }
}

void addByteCounts(json& reply) {
  if (clientGetConnectionState() != kClientStateConnected) return;
  hvx::HvxMib statistics{};
  Status status = 0;
  uint32_t produced = 0;
  const Status asked = hvxQueryInformation(kStatisticsClassGlobal, &status, 0, nullptr, nullptr,
                                           sizeof(statistics), &produced, &statistics);
  if (asked != 0 || status != 0 || produced < sizeof(statistics)) return;
  reply["BytesReceived"] = static_cast<int64_t>(statistics.ullBytesIn);
  reply["BytesSent"] = static_cast<int64_t>(statistics.ullBytesOut);
}

void addConnectionStatus(json& reply, const IpcDispatchHooks& hooks) {
  const uint32_t state = clientGetConnectionState();
  logPrintf(kExtensionTraceCategory, kEvtLevelDebug, "Sending connection state %d to app", static_cast<int>(state));
  reply["ConnectionState"] = static_cast<int32_t>(state);
  if (state == kClientStateConnecting) {
    const auto diagnostic = static_cast<int32_t>(clientGetConnectDiagnostic());
    logPrintf(kExtensionTraceCategory, kEvtLevelDebug, "Connecting diagnostic now %d", diagnostic);
    reply["ConnectDiagnostic"] = diagnostic;
  }
  if (hooks.tunnelIsStarted && hooks.tunnelIsStarted()) reply["TunnelIsStarted"] = "true";
}

void addSessionDetails(json& reply) {
  const uint32_t state = clientGetConnectionState();
  const EngineConnectionInfo info;
  if (state == kClientStateConnected) {
    if (info.localAddress) reply["LocalAddress"] = *info.localAddress;
    if (info.connectedServerAddress) reply["ConnectedServerAddress"] = *info.connectedServerAddress;
    if (info.virtualAddress) reply["VirtualAddress"] = *info.virtualAddress;
    if (info.virtualAddressV6) {
      reply["VirtualAddressIPv6"] = *info.virtualAddressV6;
    } else if (vpnNeedsSynthesizedIpv6Vip()) {
      // A session without an IPv6 address of its own: the tunnel's interface
      // carries the stand-in address, and the tunnel's IPv6 leaves from it.
      reply["VirtualAddressIPv6"] = krv::provider::kDefaultIpv6Vip;
    }
    if (info.policyName) reply["PolicyName"] = *info.policyName;
    if (info.interfaceType != EngineConnectionInfo::kTypeNotFilled) {
      reply["IfaceType"] = info.interfaceType;
      reply["IfaceSpeed"] = info.interfaceSpeed;
    }
    if (info.interfaceSsid) reply["IfaceSsid"] = *info.interfaceSsid;
    reply["SecurityClass"] = info.securityClass;
    if (info.compressionEnabled) reply["CompressionEnabled"] = "true";
    if (info.autoCompressionEnabled) reply["AutoCompressionEnabled"] = "true";
    if (info.autoCompressionCurrent) reply["AutoCompressionCurrent"] = "true";
  }
  reply["ConnectDiagnostic"] = info.connectDiagnostic;
}

struct EventLogSizeRequest {
  IpcReply reply;
};

void onEventLogSize(uint64_t totalBytes, void* context) {
  std::unique_ptr<EventLogSizeRequest> request(static_cast<EventLogSizeRequest*>(context));
  logPrintf(kExtensionTraceCategory, kEvtLevelDebug, "The size of the Event Log is %llu",
            static_cast<unsigned long long>(totalBytes));
  request->reply(json{{"EventLogSize", totalBytes}});
}

// True when the reply was handed to the event log, which answers later.
bool askEventLogSize(const IpcReply& reply) {
  if (!reply) {
    logPrintf(kExtensionTraceCategory, kEvtLevelError,
              "The request for event log size failed. No response block from app.");
    return true;  // nothing to answer
  }
  const auto directory = getLogDirectory();
  auto request = std::make_unique<EventLogSizeRequest>(EventLogSizeRequest{reply});
  const Status status = evtGetTotalSize(directory ? directory->c_str() : nullptr, onEventLogSize, request.get());
  if (status == 2 || status == 0) {
    request.release();  // the completion owns it (and has run already when measured directly)
    return true;
  }
  logPrintf(kExtensionTraceCategory, kEvtLevelError, "The request for event log size failed");
  return false;
}

}  // namespace

void ipcSetDispatchHooks(IpcDispatchHooks hooks) {
  std::lock_guard lock(hooksMutex());
  hooksStore() = std::move(hooks);
}

void ipcReportAppPresence(bool present) {
  const IpcDispatchHooks hooks = currentHooks();
  if (hooks.reportingAppPresent) hooks.reportingAppPresent(present);
}

void ipcRunCommand(const json& request, const IpcReply& reply) {
  json answer = json::object();
  const IpcDispatchHooks hooks = currentHooks();
  const json& message = request.is_object() ? request : json::object();
  const int32_t type = numberField(message, "MessageType");
  switch (type) {
    case kIpcAppPresence:
      if (isTrueText(message, "AppPresent")) {
        VpnExtensionInfo::setAppPresent(true);
        logPrintf(kExtensionTraceCategory, kEvtLevelDebug, "Received IPC: App is present");
        if (VpnExtensionInfo::hasAuthPromptInfo()) postDarwinNotification(kNotificationAuthRequest);
        roamStartWifiMonitor();
        if (hooks.reportingAppPresent) hooks.reportingAppPresent(true);
      } else {
        VpnExtensionInfo::setAppPresent(false);
        if (hooks.reportingAppPresent) hooks.reportingAppPresent(false);
        logPrintf(kExtensionTraceCategory, kEvtLevelDebug, "Received IPC: App is not present");
      }
      break;
    case kIpcFetchAuthPrompt: {
      const auto prompt = VpnExtensionInfo::copyAuthPromptInfo();
      if (prompt.empty()) {
        logPrintf(kExtensionTraceCategory, kEvtLevelWarning, "Expected auth prompt not found.");
      } else {
        copyDictionaryInto(prompt, answer);
        VpnExtensionInfo::setAuthPromptInfo(nullptr);
      }
      break;
    }
    case kIpcAuthAnswer: {
      void* pending = VpnExtensionInfo::getPendingAuthRequest();
      const auto action = message.find("AuthAction");
      if (action != message.end() && action->is_string() && action->get<std::string>() == "AuthActionCancel") {
        logPrintf(kExtensionTraceCategory, kEvtLevelDebug, "Received auth cancel");
        if (hooks.authPromptCancel) hooks.authPromptCancel(pending);
      } else {
        logPrintf(kExtensionTraceCategory, kEvtLevelDebug, "Received auth response");
        if (hooks.authPromptResponse) hooks.authPromptResponse(pending, message);
      }
      break;
    }
    case kIpcCancelManualTest:
      if (hooks.reportingCancelManualTest) hooks.reportingCancelManualTest();
      break;
    case kIpcLoggingOptions:
      applyLoggingOptions(message);
      break;
    case kIpcDeviceNameChanged:
      if (isClientStarted() && hooks.deviceName) {
        if (const auto name = hooks.deviceName(); name && !name->empty()) {
          const std::u16string text = utf8ToUtf16(*name);
          if (!text.empty()) devInfoSetStringAttribute(kDeviceAttributeComputerName, text.c_str());
        }
      }
      break;
    case kIpcEndEventLogSnapshot:
      evtReleaseSnapshot();
      break;
    case kIpcByteCounts:
      addByteCounts(answer);
      break;
    case kIpcEventLogSize:
      if (askEventLogSize(reply)) return;
      break;
    case kIpcConnectionStatus:
      addConnectionStatus(answer, hooks);
      break;
    case kIpcSessionDetails:
      addSessionDetails(answer);
      break;
    case kIpcFetchBalloon: {
      const auto balloon = VpnExtensionInfo::copyBalloonInfo();
      copyDictionaryInto(balloon, answer);
      VpnExtensionInfo::setBalloonInfo(nullptr);
      break;
    }
    case kIpcClearEventLog: {
      const auto directory = getLogDirectory();
      const Status purged = evtPurgeLogs(directory ? directory->c_str() : nullptr, nullptr, nullptr);
      if (purged != 0 && purged != 2)
        logPrintf(kExtensionTraceCategory, kEvtLevelError, "The request to clear event log failed");
      diagRemoveDiagnosticFiles();
      break;
    }
    case kIpcBandwidthTest:
    case kIpcDiagnosticTest: {
      const auto& run = type == kIpcBandwidthTest ? hooks.reportingRunBandwidthTest : hooks.reportingRunDiagnosticTest;
      std::optional<std::string> comment;
      if (const auto found = message.find("ReportingComment"); found != message.end() && found->is_string()) {
        comment = found->get<std::string>();
      }
      answer["TestExecStatus"] = run ? run(comment) : kIpcTestExecReportingOff;
      break;
    }
    case kIpcTestAvailability: {
      const bool diagnostics =
          hooks.reportingCanStartManualDiagnosticTest && hooks.reportingCanStartManualDiagnosticTest();
      const bool bandwidth = hooks.reportingCanStartManualBandwidthTest && hooks.reportingCanStartManualBandwidthTest();
      answer["DiagsTestAvailable"] = diagnostics ? "true" : "false";
      answer["BandwidthTestAvailable"] = bandwidth ? "true" : "false";
      break;
    }
    case kIpcTestMessage:
      answer["Test Message Response"] = "Test Value";
      break;
    case kIpcDisconnectAnnounced:
      if (isClientStarted() && hooks.vpnPostConnectionState) hooks.vpnPostConnectionState(2);
      break;
    default:
      break;  // outside the table: the empty dictionary
  }
  if (reply) reply(answer);
}

IpcExtensionServices::IpcExtensionServices(std::function<void(const char*)> notify, std::string logDirectory,
                                           std::function<void()> finishStartup)
    : notify_(std::move(notify)), logDirectory_(std::move(logDirectory)), finishStartup_(std::move(finishStartup)) {}

void IpcExtensionServices::ipcDispatchMessage(const json& message, const IpcReply& reply) {
  ipcRunCommand(message, reply);
}

void IpcExtensionServices::postDarwinNotification(const char* name) {
  if (name != nullptr && notify_) notify_(name);
}

std::optional<std::string> IpcExtensionServices::getLogDirectory() {
  if (logDirectory_.empty()) return std::nullopt;
  return logDirectory_;
}

void IpcExtensionServices::krPluginFinishStartup() {
  if (finishStartup_) finishStartup_();
}

}  // namespace krv
