#include "reporting/controller/krv_reporting.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "diagnostics/model/bandwidth_test.h"
#include "localization/localizations.h"
#include "platform/url/url.h"
#include "services/policy/policy_services.h"
#include "session/extension_state/vpn_extension_info.h"
#include "reporting/model/engine/krv_tessaru_state.h"
#include "reporting/pipeline/persistent_storage.h"
#include "reporting/pipeline/reporting_logger.h"
#include "reporting/pipeline/upload_encoding.h"
#include "eventlog/event_call.h"
#include "eventlog/event_record.h"
#include "shared/settings/datapipe_settings.h"
#include "support/logging/error_message.h"
#include "support/text/date.h"
#include "base/text/utf.h"

namespace krv::reporting {

using diagnostics::TestExecStatus;
using support::ErrorMessage;

namespace {

constexpr uint32_t kReportingCategory = 199;
constexpr uint32_t kDataGatewayRuleKind = 2;
constexpr uint32_t kPolicyResultAllow = 3;
constexpr uint32_t kDataGatewayAddressCapacity = 128;
constexpr size_t kHostUnits = 256;

uint32_t eventId(ErrorMessage message) { return static_cast<uint32_t>(message); }

void report(ErrorMessage message, uint32_t level) {
  if (evtEnabled(kReportingCategory, level)) evtReport(kReportingCategory, eventId(message), level, kEvtArgEnd);
}

void report(ErrorMessage message, uint32_t level, const std::string& text) {
  if (evtEnabled(kReportingCategory, level)) {
    evtReport(kReportingCategory, eventId(message), level, kEvtArgAnsi, text.c_str(), kEvtArgEnd);
  }
}

// UTF-8 to UTF-16 in the rule's 256 units (terminator included), or
// nothing for text that is not UTF-8 or does not fit.
std::optional<std::u16string> hostToWide(const std::string& text) {
  char16_t units[kHostUnits];
  if (failed(utf8ToUtf16(text.data(), text.size(), units, kHostUnits, nullptr, true))) return std::nullopt;
  return std::u16string(units);
}

std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<KRVReporting>& sharedSlot() {
  static std::shared_ptr<KRVReporting> controller;
  return controller;
}
std::function<std::shared_ptr<diagnostics::DiagnosticTestExecutor>(std::shared_ptr<EventDispatcher>)>&
executorFactory() {
  static std::function<std::shared_ptr<diagnostics::DiagnosticTestExecutor>(std::shared_ptr<EventDispatcher>)> f;
  return f;
}

}  // namespace

// --- creation ------------------------------------------------------------------------------------

std::shared_ptr<KRVReporting> KRVReporting::create(Parts parts) {
  initLogging(eventLogTextBlock());
  initLogWithIds(eventLogWithIdBlock());
  if (!parts.eventDispatcher) parts.eventDispatcher = EventDispatcher::create();
  if (!parts.eventDispatcher) return nullptr;
  std::shared_ptr<KRVReporting> controller(new KRVReporting(std::move(parts)));
  controller->networkMonitor_->setDelegate(controller);
  return controller;
}

KRVReporting::KRVReporting(Parts parts)
    : eventDispatcher_(std::move(parts.eventDispatcher)),
      initialAuthToken_(KRVDatapipeSettings::getReportingAuthToken()) {
  tessaruConnectionState_.store(static_cast<int32_t>(KRVTessaruState::tessaruConnectionState()));
  dataCollectionManager_ = DataCollectionManager::initWithEventDispatcher(eventDispatcher_, parts.locationFacade);
  if (parts.makeTestExecutor) diagTestExecutor_ = parts.makeTestExecutor(eventDispatcher_);
  if (!diagTestExecutor_) diagTestExecutor_ = std::make_shared<diagnostics::StoppedDiagnosticTestExecutor>();
  networkMonitor_ = std::make_unique<NetworkMonitor>(std::move(parts.pathSourceFactory));
  ziplogRetryTask_ = std::make_unique<ZiplogUploadRetryTask>(std::move(parts.retryRequest));
}

KRVReporting::~KRVReporting() {
  networkMonitor_->stop();
  clearDataGatewayPolicy();
}

std::shared_ptr<KRVReporting> KRVReporting::sharedInstance() {
  std::lock_guard g(sharedMutex());
  if (!sharedSlot()) {
    Parts parts;
    parts.makeTestExecutor = executorFactory();
    sharedSlot() = create(std::move(parts));
  }
  return sharedSlot();
}

std::shared_ptr<KRVReporting> KRVReporting::existingInstance() {
  std::lock_guard g(sharedMutex());
  return sharedSlot();
}

void KRVReporting::setSharedInstance(std::shared_ptr<KRVReporting> controller) {
  std::shared_ptr<KRVReporting> previous;
  {
    std::lock_guard g(sharedMutex());
    previous = std::move(sharedSlot());
    sharedSlot() = std::move(controller);
  }
}

void KRVReporting::setTestExecutorFactory(
    std::function<std::shared_ptr<diagnostics::DiagnosticTestExecutor>(std::shared_ptr<EventDispatcher>)> factory) {
  std::lock_guard g(sharedMutex());
  executorFactory() = std::move(factory);
}

std::string KRVReporting::getSessionId() {
  const double now = support::Date::now().timeIntervalSince1970();
  return KRVDatapipeSettings::formatTimestamp(DatapipeTime(std::chrono::seconds(static_cast<int64_t>(std::floor(now)))));
}

// --- start and stop ---------------------------------------------------------------------------------

void KRVReporting::startReporting() {
  if (configuredServerChanged()) {
    report(ErrorMessage::EV_DATAPIPE_KRS_CHANGED, kEvtLevelInfo);
    PersistentStorage::deleteUnsentSamples();
  }
  const std::optional<std::string> address = KRVDatapipeSettings::getReportingServerAddress();
  setDataGatewayPolicy(address);
  if (address) report(ErrorMessage::EV_DATAPIPE_START_COLLECTION, kEvtLevelInfo, addressForLog(*address));
  KRVDatapipeSettings::setLocalizedReportingStatus(Localizations::ReportingStatusActive());
  eventDispatcher_->start();
  for (const auto& [pid, record] : pendingAppOpenEvents_) {
    eventDispatcher_->addAppOpenEvent(record.imageID, pid, record.name, record.friendlyName, record.path,
                                      record.version);
  }
  pendingAppOpenEvents_.clear();
  if (pendingDeviceAuthIdentity_) {
    eventDispatcher_->setDeviceAuthIdentity(pendingDeviceAuthIdentity_);
    pendingDeviceAuthIdentity_.reset();
  }
  if (pendingUser_) {
    eventDispatcher_->setUser(pendingUser_);
    pendingUser_.reset();
  }
  eventDispatcher_->setSessionId(getSessionId());
  if (KRVTessaruState::tessaruConnectionState() == 3) {
    eventDispatcher_->setUserGroup(KRVDatapipeSettings::userGroup());
    eventDispatcher_->setDeviceGroup(KRVDatapipeSettings::deviceGroup());
  }
  dataCollectionManager_->setAppPresent(VpnExtensionInfo::isAppPresent());
  dataCollectionManager_->start();
  networkMonitor_->start();
  diagTestExecutor_->start();
  isReporting_.store(true);
}

void KRVReporting::stopReporting(int32_t reason) {
  report(ErrorMessage::EV_DATAPIPE_STOP_COLLECTION, kEvtLevelDebug);
  if (reason != 0 && isReporting_.load()) eventDispatcher_->processConnectionChangeEvent(0, reason, std::nullopt);
  isReporting_.store(false);
  KRVDatapipeSettings::setLocalizedReportingStatus(Localizations::ReportingStatusNotConfigured());
  diagTestExecutor_->stop();
  dataCollectionManager_->stop();
  networkMonitor_->stop();
  eventDispatcher_->stop();
  ziplogRetryTask_->stop();
  pendingAppOpenEvents_.clear();
  clearDataGatewayPolicy();
}

void KRVReporting::restartReporting() {
  if (!isReporting_.load()) return;
  stopReporting(0);
  startReporting();
}

bool KRVReporting::configuredServerChanged() {
  const std::optional<std::string> current = KRVTessaruState::configuredTessaruServer();
  if (!current) {
    // An unreadable configuration is no change: a passing read failure
    // must not wipe the unsent samples.
    report(ErrorMessage::EV_DATAPIPE_KRS_CHANGED_ERROR, kEvtLevelDebug);
    return false;
  }
  const std::optional<std::string> last = KRVDatapipeSettings::lastConfiguredServer();
  bool changed = true;
  if (!last) {
    report(ErrorMessage::EV_DATAPIPE_KRS_CHANGED_ERROR, kEvtLevelDebug);
  } else {
    changed = *last != *current;
  }
  KRVDatapipeSettings::setLastConfiguredServer(current);
  return changed;
}

// --- the data-gateway rule ------------------------------------------------------------------------------

void KRVReporting::setDataGatewayPolicy(const std::optional<std::string>& address) {
  clearDataGatewayPolicy();
  if (!KRVDatapipeSettings::forceReportThroughTunnel()) return;
  const std::optional<platform::Url> url = address ? platform::Url::parse(*address) : std::nullopt;
  if (!url || !url->host() || url->host()->empty()) {
    report(ErrorMessage::EV_DATAPIPE_ERROR_TUNNEL_POLICY_HOST_UNDEFINED, kEvtLevelWarning);
    return;
  }
  const std::optional<std::u16string> host = hostToWide(*url->host());
  if (!host) return;
  datapipeInTunnelPolicy_ = policySetDataGatewayPolicy(host->c_str(), kDataGatewayRuleKind, kPolicyResultAllow,
                                                       u"Diags Datapipe", kDataGatewayAddressCapacity);
  if (!datapipeInTunnelPolicy_) {
    report(ErrorMessage::EV_DATAPIPE_ERROR_TUNNEL_POLICY, kEvtLevelWarning, *url->host());
  } else {
    report(ErrorMessage::EV_DATAPIPE_TUNNEL_POLICY, kEvtLevelDebug, *url->host());
  }
}

void KRVReporting::clearDataGatewayPolicy() {
  if (!datapipeInTunnelPolicy_) return;
  policyClearDataGatewayPolicy(datapipeInTunnelPolicy_);
  datapipeInTunnelPolicy_ = nullptr;
}

// --- engine changes -------------------------------------------------------------------------------------

void KRVReporting::updateConnectionState(int32_t state, uint32_t disconnectReason,
                                         const std::optional<std::string>& vipAddress) {
  tessaruConnectionState_.store(state);
  if (state != 0 && !isReporting_.load() && KRVDatapipeSettings::reportingIsConfigured()) startReporting();
  if (isReporting_.load()) eventDispatcher_->processConnectionChangeEvent(state, disconnectReason, vipAddress);
  if (state == 3) {
    dataCollectionManager_->onTessaruConnect();
    ziplogRetryTask_->start();
  }
}

void KRVReporting::onDynamicSettingsChanged(uint32_t id) {
  // The engine's state as it is now: until the diagnostic event manager
  // hands over the connection-state records (updateConnectionState), this
  // is how a change that configures reporting learns that the tunnel is up.
  tessaruConnectionState_.store(static_cast<int32_t>(KRVTessaruState::tessaruConnectionState()));
  if (id == 0 || id == kSettingServerAddress || id == kSettingServerThumbprint) {
    const bool configured = KRVDatapipeSettings::reportingIsConfigured();
    if (isReporting_.load() && !configured) {
      report(ErrorMessage::EV_DATAPIPE_COLLECTION_DISABLED, kEvtLevelInfo);
      stopReporting(0);
    } else if (!isReporting_.load() && configured && tessaruConnectionState_.load() != 0) {
      report(ErrorMessage::EV_DATAPIPE_COLLECTION_ENABLED, kEvtLevelDebug);
      startReporting();
      ziplogRetryTask_->start();
    }
  }
  if (id == 0 || id == kSettingForceThroughTunnel) setDataGatewayPolicy(KRVDatapipeSettings::getReportingServerAddress());
  if (id == 0 || id == kSettingAuthToken) {
    const std::optional<std::string> token = KRVDatapipeSettings::getReportingAuthToken();
    if (token && (!initialAuthToken_ || *token != *initialAuthToken_)) {
      report(ErrorMessage::EV_DATAPIPE_AUTH_TOKEN_CHANGE, kEvtLevelDebug);
      std::call_once(tokenChangeDelivery_, [this] {
        if (isReporting_.load()) eventDispatcher_->deliverPendingData();
      });
    }
  }
  if (isReporting_.load()) {
    if (id == 0 || id == kSettingUser) eventDispatcher_->setUser(KRVDatapipeSettings::user());
    if (id == 0 || id == kSettingUserGroup) eventDispatcher_->setUserGroup(KRVDatapipeSettings::userGroup());
    if (id == 0 || id == kSettingDeviceGroup) eventDispatcher_->setDeviceGroup(KRVDatapipeSettings::deviceGroup());
    if (id == 0 || id == kSettingCompliance) eventDispatcher_->setSeCompliance(KRVDatapipeSettings::seComplianceInfo());
  }
  dataCollectionManager_->onDynamicSettingsChanged(id);
  diagTestExecutor_->onDynamicSettingsChanged(id);
}

void KRVReporting::onRoam(const std::optional<std::string>& popAddress) {
  eventDispatcher_->setPopAddress(popAddress);
  report(ErrorMessage::EV_DATAPIPE_UPDATE_ADAPTERS, kEvtLevelDebug, "roam");
  eventDispatcher_->updateAdapters();
  diagTestExecutor_->onNetworkChange();
}

void KRVReporting::onAppIsPresent(bool present) { dataCollectionManager_->setAppPresent(present); }

void KRVReporting::addAppOpenEvent(uint32_t processId, AppOpenRecord record) {
  if (isReporting_.load()) {
    eventDispatcher_->addAppOpenEvent(record.imageID, processId, record.name, record.friendlyName, record.path,
                                      record.version);
  } else {
    pendingAppOpenEvents_[processId] = std::move(record);
  }
}

void KRVReporting::setIdentity(const std::optional<std::string>& text, bool device) {
  if (device) {
    if (!text) return;
    if (isReporting_.load()) {
      eventDispatcher_->setDeviceAuthIdentity(text);
    } else {
      pendingDeviceAuthIdentity_ = text;
    }
    return;
  }
  const std::optional<std::string> user = KRVDatapipeSettings::user();
  if (!user) return;
  if (isReporting_.load()) {
    eventDispatcher_->setUser(user);
  } else {
    pendingUser_ = user;
  }
}

// --- network monitor --------------------------------------------------------------------------------------

void KRVReporting::networkDidChange() {
  report(ErrorMessage::EV_DATAPIPE_UPDATE_ADAPTERS, kEvtLevelDebug, "network change");
  eventDispatcher_->updateAdapters();
}

void KRVReporting::activeInterfaceDidChangeWithIndex(uint32_t index) {
  eventDispatcher_->setActiveAdapterIndex(index);
  diagTestExecutor_->setActiveAdapterIndex(index);
}

void KRVReporting::activeInterfaceWasCleared() {
  eventDispatcher_->clearActiveAdapterIndex();
  diagTestExecutor_->clearActiveAdapterIndex();
}

// --- tests --------------------------------------------------------------------------------------------------

TestExecStatus KRVReporting::runDiagnosticTestWithSource(int64_t source, const std::optional<std::string>& comment) {
  if (!isReporting_.load()) return TestExecStatus::ErrorNotReporting;
  return diagTestExecutor_->runDiagnosticsTestWithSource(source, comment);
}

TestExecStatus KRVReporting::runBandwidthTestWithSource(int64_t source, const std::optional<std::string>& comment) {
  if (!isReporting_.load()) return TestExecStatus::ErrorNotReporting;
  return diagTestExecutor_->runBandwidthTestWithSource(source, comment);
}

void KRVReporting::cancelManualTest() { diagTestExecutor_->cancelManualTest(); }

bool KRVReporting::canStartManualDiagnosticTest() {
  const bool settings = KRVDatapipeSettings::builtInDiagnosticTestSettingsJson().has_value() ||
                        KRVDatapipeSettings::customDiagnosticTestSettingsJson().has_value();
  return settings && KRVDatapipeSettings::allowManualDiagnosticTest() && isReporting_.load() &&
         !diagTestExecutor_->isTestInProgress();
}

bool KRVReporting::canStartManualBandwidthTest() {
  if (!KRVDatapipeSettings::allowManualBandwidthTest() || !isReporting_.load() ||
      diagTestExecutor_->isTestInProgress()) {
    return false;
  }
  const std::optional<std::string> json = KRVDatapipeSettings::bandwidthTestSettingsJson();
  if (!json) return false;
  const std::optional<diagnostics::BandwidthTestSettings> settings = diagnostics::BandwidthTestSettings::fromJson(json);
  return settings && settings->testsEnabled();
}

}  // namespace krv::reporting
