#include "reporting/controller/reporting_entry_points.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/dispatch/dispatch.h"
#include "reporting/controller/krv_reporting.h"
#include "reporting/diags/manager/diags_event_bridge.h"
#include "eventlog/event_call.h"
#include "eventlog/event_record.h"
#include "support/logging/error_message.h"
#include "base/text/utf.h"

namespace krv::reporting {

namespace {

constexpr uint32_t kEntryPointCategory = 199;
constexpr uint32_t kReputationWords = 11;

std::optional<std::string> optionalText(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

bool isUtf8(const std::string& text) { return isValidUtf8(text.data(), text.size()); }

// Runs `work` with the controller on the main queue (inline when already
// there, or when the process has no queues).
void onMain(std::function<void(KRVReporting&)> work) {
  std::shared_ptr<KRVReporting> controller = KRVReporting::sharedInstance();
  if (!controller) return;
  dispatch::Dispatcher* dispatcher = dispatch::processDispatcher();
  dispatch::QueuePtr main = dispatcher ? dispatcher->mainQueue() : nullptr;
  if (!main || main->isCurrent()) {
    work(*controller);
    return;
  }
  if (failed(main->async([controller, work = std::move(work)] { work(*controller); }))) return;
}

}  // namespace

std::string imageIdForApplicationKey(const uint8_t* key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  if (!key) return out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    out.push_back(kHex[key[i] >> 4]);
    out.push_back(kHex[key[i] & 0xF]);
  }
  return out;
}

void reportingPostAppPresence(bool present) {
  onMain([present](KRVReporting& controller) { controller.onAppIsPresent(present); });
}

void reportingPostStop(int32_t reason) {
  onMain([reason](KRVReporting& controller) { controller.stopReporting(reason); });
}

void reportingPostRestart() {
  std::shared_ptr<KRVReporting> controller = KRVReporting::sharedInstance();
  dispatch::Dispatcher* dispatcher = dispatch::processDispatcher();
  dispatch::QueuePtr main = dispatcher ? dispatcher->mainQueue() : nullptr;
  if (!controller || !main) return;
  (void)main->async([controller] { controller->restartReporting(); });
}

const diags::ReportingEntryPoints& reportingEntryPointTable() {
  static const diags::ReportingEntryPoints table = {
      .reportingSetIdentity = ::reportingSetIdentity,
      .reportingUpdateConnectionState = ::reportingUpdateConnectionState,
      .reportingDeviceDidSleep = ::reportingDeviceDidSleep,
      .reportingDeviceDidWake = ::reportingDeviceDidWake,
      .reportingAddSessionStats = ::reportingAddSessionStats,
      .reportingRoam = ::reportingRoam,
      .reportingAddAppOpenEvent = ::reportingAddAppOpenEvent,
      .reportingAddFlow = ::reportingAddFlow,
      .reportingUpdatePolicyRuleset = ::reportingUpdatePolicyRuleset,
      .reportingUpdateConnectorGroup = ::reportingUpdateConnectorGroup,
      .reportingPostDynamicSettingsChanged = ::reportingPostDynamicSettingsChanged,
      .reportingRunDiagnosticTest = ::reportingRunDiagnosticTest,
      .reportingRunBandwidthTest = ::reportingRunBandwidthTest,
      .restartReporting =
          [] {
            std::shared_ptr<KRVReporting> controller = KRVReporting::sharedInstance();
            if (controller) controller->restartReporting();
          },
  };
  return table;
}

}  // namespace krv::reporting

using krv::reporting::KRVReporting;
using krv::reporting::onMain;
using krv::reporting::optionalText;

extern "C" {

void reportingRunDiagnosticTest(const char* comment) {
  std::shared_ptr<KRVReporting> controller = KRVReporting::sharedInstance();
  if (controller && controller->isReporting()) {
    (void)controller->runDiagnosticTestWithSource(krv::diagnostics::kTestSourcePolicy, optionalText(comment));
  }
}

void reportingRunBandwidthTest(const char* comment) {
  std::shared_ptr<KRVReporting> controller = KRVReporting::sharedInstance();
  if (controller && controller->isReporting()) {
    (void)controller->runBandwidthTestWithSource(krv::diagnostics::kTestSourcePolicy, optionalText(comment));
  }
}

void reportingAddAppOpenEvent(uint32_t processId, const uint8_t* applicationKey, const char* name,
                              const char* friendlyName, const char* path, const char*, const char* version) {
  KRVReporting::AppOpenRecord record{krv::reporting::imageIdForApplicationKey(applicationKey),
                                     std::string(name ? name : ""), optionalText(friendlyName), optionalText(path),
                                     optionalText(version)};
  onMain([processId, record = std::move(record)](KRVReporting& controller) mutable {
    controller.addAppOpenEvent(processId, std::move(record));
  });
}

void reportingAddFlow(const char* event, uint32_t processId, uint32_t interfaceIndex, const char* localAddress,
                      uint16_t localPort, const char* remoteAddress, uint16_t remotePort, const char* remoteName,
                      uint8_t protocol, uint64_t bytesSent, uint64_t bytesReceived, uint64_t duration,
                      uint64_t totalBytesSent, uint64_t totalBytesReceived, uint64_t totalDuration, uint64_t flowId,
                      bool passthrough, bool passive, bool internal, bool tls, bool dnsLookup, uint8_t icmpType,
                      uint8_t icmpCode, uint16_t connectorGroupIndex, const uint32_t* reputation,
                      const char* policyRule, const char* swgProfile) {
  std::shared_ptr<KRVReporting> controller = KRVReporting::sharedInstance();
  if (!controller || !controller->isReporting()) return;
  krv::reporting::KRVFlow flow;
  flow.event = optionalText(event);
  flow.processId = processId;
  flow.interfaceIndex = interfaceIndex;
  flow.localAddress = optionalText(localAddress);
  flow.localPort = localPort;
  flow.remoteAddress = optionalText(remoteAddress);
  flow.remotePort = remotePort;
  flow.remoteName = optionalText(remoteName);
  flow.protocol = protocol;
  flow.deltaBytesSent = bytesSent;
  flow.deltaBytesReceived = bytesReceived;
  flow.deltaDuration = duration;
  if (totalBytesSent != bytesSent) flow.totalBytesSent = totalBytesSent;
  if (totalBytesReceived != bytesReceived) flow.totalBytesReceived = totalBytesReceived;
  if (totalDuration != duration) flow.totalDuration = totalDuration;
  flow.flowId = flowId;
  flow.isPassthrough = passthrough;
  flow.isPassive = passive;
  flow.isInternal = internal;
  flow.isTls = tls;
  flow.isDnsLookup = dnsLookup;
  flow.icmpType = icmpType;
  flow.icmpCode = icmpCode;
  flow.connectorGroupIndex = connectorGroupIndex;
  if (reputation) {
    if (reputation[0] != 0) flow.reputation = reputation[0];
    for (uint32_t i = 1; i < krv::reporting::kReputationWords; ++i) {
      if (reputation[i] != 0) flow.reputationCategories.push_back(reputation[i]);
    }
  }
  flow.policyRule = optionalText(policyRule);
  flow.swgProfile = optionalText(swgProfile);
  controller->eventDispatcher()->addFlow(flow);
}

void reportingAddSessionStats(uint64_t bytesOut, uint64_t bytesIn, uint64_t duplicateFramesIn,
                              uint64_t peerRetransmitFramesSent, uint64_t outOfOrderFramesIn,
                              uint64_t retransmitFramesOut, uint64_t duplicateBytesIn, uint64_t retransmitBytesOut,
                              uint64_t outCompressedBytes, uint64_t outCompressibleBytes, uint64_t inDecompressedBytes,
                              uint64_t inDecompressibleBytes, uint64_t packetsOut, uint64_t packetsIn) {
  std::shared_ptr<KRVReporting> controller = KRVReporting::sharedInstance();
  if (!controller || !controller->isReporting()) return;
  const krv::reporting::KRVSessionStats stats{bytesOut,
                                              bytesIn,
                                              duplicateFramesIn,
                                              peerRetransmitFramesSent,
                                              outOfOrderFramesIn,
                                              retransmitFramesOut,
                                              duplicateBytesIn,
                                              retransmitBytesOut,
                                              outCompressedBytes,
                                              outCompressibleBytes,
                                              inDecompressedBytes,
                                              inDecompressibleBytes,
                                              packetsOut,
                                              packetsIn};
  controller->eventDispatcher()->addSessionStats(stats);
}

void reportingUpdateConnectorGroup(const char* group, const char* name, uint32_t index) {
  std::optional<std::string> groupText = optionalText(group);
  std::optional<std::string> nameText = optionalText(name);
  onMain([groupText, nameText, index](KRVReporting& controller) {
    if (controller.isReporting()) {
      controller.eventDispatcher()->updateConnectorGroup(groupText, nameText, static_cast<int32_t>(index));
    }
  });
}

void reportingRoam(const char* popAddress) {
  std::optional<std::string> address = optionalText(popAddress);
  onMain([address](KRVReporting& controller) {
    if (!controller.isReporting()) return;
    std::optional<std::string> pop = address;
    if (!pop || pop->empty() || !krv::reporting::isUtf8(*pop)) {
      if (evtEnabled(krv::reporting::kEntryPointCategory, kEvtLevelDebug)) {
        evtReport(krv::reporting::kEntryPointCategory,
                  static_cast<uint32_t>(krv::support::ErrorMessage::EV_DATAPIPE_ROAM_EMPTY_POP), kEvtLevelDebug,
                  kEvtArgEnd);
      }
      pop.reset();
    }
    controller.onRoam(pop);
  });
}

void reportingSetIdentity(const char* identity, bool device) {
  std::optional<std::string> text = optionalText(identity);
  if (text && !krv::reporting::isUtf8(*text)) text.reset();
  onMain([text, device](KRVReporting& controller) { controller.setIdentity(text, device); });
}

void reportingUpdatePolicyRuleset(const char* ruleset) {
  std::string text = ruleset ? ruleset : "";
  onMain([text](KRVReporting& controller) {
    if (controller.isReporting()) controller.eventDispatcher()->updatePolicyRulesetWithRuleset(text);
  });
}

void reportingDynamicSettingsChanged(uint32_t settingId) {
  if (std::shared_ptr<KRVReporting> controller = KRVReporting::sharedInstance()) {
    controller->onDynamicSettingsChanged(settingId);
  }
}

void reportingPostDynamicSettingsChanged(uint32_t settingId) {
  std::shared_ptr<KRVReporting> controller = KRVReporting::sharedInstance();
  if (!controller) return;
  krv::dispatch::Dispatcher* dispatcher = krv::dispatch::processDispatcher();
  krv::dispatch::QueuePtr main = dispatcher ? dispatcher->mainQueue() : nullptr;
  if (!main) return;
  (void)main->async([controller, settingId] { controller->onDynamicSettingsChanged(settingId); });
}

void reportingUpdateConnectionState(int32_t state, uint32_t reason, const char* vipAddress) {
  std::optional<std::string> address = optionalText(vipAddress);
  onMain([state, reason, address](KRVReporting& controller) {
    controller.updateConnectionState(state, reason, address);
  });
}

void reportingDeviceDidSleep() {
  onMain([](KRVReporting& controller) {
    if (controller.isReporting()) controller.eventDispatcher()->deviceDidSleep();
  });
}

void reportingDeviceDidWake() {
  onMain([](KRVReporting& controller) {
    if (controller.isReporting()) controller.eventDispatcher()->deviceDidWake();
  });
}

}  // extern "C"
