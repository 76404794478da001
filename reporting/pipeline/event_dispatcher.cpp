#include "reporting/pipeline/event_dispatcher.h"

#include <cmath>
#include <utility>

#include "localization/localizations.h"
#include "platform/dispatch/group.h"
#include "diagnostics/model/bandwidth_test.h"
#include "reporting/model/adapter_info.h"
#include "reporting/pipeline/persistent_storage.h"
#include "shared/settings/datapipe_settings.h"
#include "support/http/session/krv_url_session_data_task.h"
#include "support/logging/logger.h"

namespace krv::reporting {

using support::Date;
using support::ErrorMessage;
using support::Logger;

std::shared_ptr<EventDispatcher> EventDispatcher::create(std::unique_ptr<SampleAccumulator> accumulator) {
  dispatch::Dispatcher* dispatcher = dispatch::processDispatcher();
  if (!dispatcher) return nullptr;
  dispatch::QueuePtr queue = dispatcher->createSerialQueue(kQueueLabel);
  if (!queue) return nullptr;
  if (!accumulator) accumulator = std::make_unique<SampleAccumulator>();
  return std::shared_ptr<EventDispatcher>(new EventDispatcher(std::move(queue), std::move(accumulator)));
}

EventDispatcher::EventDispatcher(dispatch::QueuePtr queue, std::unique_ptr<SampleAccumulator> accumulator)
    : serialQueue(std::move(queue)), sample(std::move(accumulator)) {}

EventDispatcher::~EventDispatcher() = default;

void EventDispatcher::enqueue(std::function<void(EventDispatcher&)> work) {
  (void)serialQueue->async([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

void EventDispatcher::syncOnQueue(const std::function<void()>& work) { (void)serialQueue->sync(work); }

void EventDispatcher::handOverClientState() { sample->updateClientState(clientState); }

// --- lifecycle --------------------------------------------------------------------------------

void EventDispatcher::start() {
  shutdown.set(false);
  enqueue([](EventDispatcher& self) {
    ++self.startGeneration;
    self.needBaseline = true;
    self.sendInProgress = false;
    self.sample->resetSample();
    self.clientState.sleepStartTime.reset();
    self.handOverClientState();
  });
  KRVDatapipeSettings::setLocalizedReportingStatus(Localizations::ReportingStatusActive());
}

void EventDispatcher::stop() {
  if (shutdown.get()) return;
  shutdown.set(true);
  std::shared_ptr<dispatch::Group> group = dispatch::Group::create();
  const Status queued = group->async(serialQueue, [self = shared_from_this()] {
    self->handOverClientState();
    self->sample->finishSample();
    if (self->uploadTask) {
      self->uploadTask->cancel();
      self->uploadTask.reset();
    }
  });
  if (succeeded(queued) && group->wait(kStopWaitMs) != kStatusSuccess) {
    Logger::warning(ErrorMessage::EV_DATAPIPE_EVENTS_SHUTDOWN_TIMEOUT);
  }
  Logger::debug(ErrorMessage::EV_DATAPIPE_EVENTS_SHUTDOWN);
}

// --- client-state setters ----------------------------------------------------------------------

namespace {

std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

#define KRV_DISPATCHER_SETTER(operation, argumentType, field, stored)                    \
  void EventDispatcher::operation(argumentType value) {                                 \
    enqueue([value](EventDispatcher& self) {                                             \
      self.clientState.field = stored;                                                   \
      self.handOverClientState();                                                        \
    });                                                                                  \
  }

KRV_DISPATCHER_SETTER(setDeviceName, const std::optional<std::string>&, deviceName, value)
KRV_DISPATCHER_SETTER(setUser, const std::optional<std::string>&, user, value)
KRV_DISPATCHER_SETTER(setSessionId, const std::optional<std::string>&, sessionId, value)
KRV_DISPATCHER_SETTER(setDeviceAuthIdentity, const std::optional<std::string>&, deviceAuthId, value)
KRV_DISPATCHER_SETTER(setBatteryLevel, int64_t, batteryPercent,
                      value == -1 ? std::nullopt : std::optional<int64_t>(value))
KRV_DISPATCHER_SETTER(setBatteryPowerSource, const std::optional<std::string>&, powerSource, value)
KRV_DISPATCHER_SETTER(setUserGroup, const std::optional<std::string>&, userGroup, nonEmpty(value))
KRV_DISPATCHER_SETTER(setDeviceGroup, const std::optional<std::string>&, deviceGroup, nonEmpty(value))
KRV_DISPATCHER_SETTER(setSeCompliance, const std::optional<std::string>&, seCompliance, nonEmpty(value))
KRV_DISPATCHER_SETTER(setActiveAdapterIndex, uint32_t, activeAdapterIndex, value)
KRV_DISPATCHER_SETTER(setPopAddress, const std::optional<std::string>&, popAddress, value)
KRV_DISPATCHER_SETTER(updatePolicyRulesetWithRuleset, const std::string&, policyRuleset,
                      value.empty() ? std::nullopt : std::optional<std::string>(value))

#undef KRV_DISPATCHER_SETTER

void EventDispatcher::clearActiveAdapterIndex() {
  enqueue([](EventDispatcher& self) {
    self.clientState.activeAdapterIndex.reset();
    self.handOverClientState();
  });
}

// --- sleep and wake ------------------------------------------------------------------------------

void EventDispatcher::deviceDidSleep() {
  enqueue([](EventDispatcher& self) { self.clientState.sleepStartTime = Date::now(); });
}

void EventDispatcher::deviceDidWake() {
  enqueue([](EventDispatcher& self) {
    TessaruClientState& state = self.clientState;
    const std::optional<TessaruConnectionState> remembered = state.tessaruState;
    if (!state.sleepStartTime) {
      KRVAssert::message("Wake event without corresponding sleep.");
    } else {
      const Date sleptAt = *state.sleepStartTime;
      const double duration = Date::now().timeIntervalSinceReferenceDate - sleptAt.timeIntervalSinceReferenceDate;
      if (duration > kSleepReportThresholdSeconds) {
        Logger::debug(ErrorMessage::EV_DATAPIPE_REPORT_SLEEP, static_cast<int64_t>(duration),
                      static_cast<int64_t>(kSleepReportThresholdSeconds), sleptAt);
        state.sleep = true;
        state.tessaruState = TessaruConnectionState::Unreachable;
        self.sample->updateClientState(state, sleptAt);
        if (self.locationState.isCollectingLocation) {
          self.locationState.locationIsCurrent = false;
          self.sample->updateLocation(self.locationState, sleptAt);
        }
      }
    }
    state.tessaruState = remembered;
    state.sleepStartTime.reset();
    state.sleep = false;
    self.handOverClientState();
  });
}

// --- completion ------------------------------------------------------------------------------------

void EventDispatcher::completeSample() {
  enqueue([](EventDispatcher& self) {
    if (self.shutdown.get()) return;
    if (self.clientState.isSleeping()) {
      Logger::debug(ErrorMessage::EV_DATAPIPE_SKIP_NEW_SAMPLE_DURING_SLEEP);
      return;
    }
    PersistentStorage::cleanUpSamples();
    const Date now = Date::now();
    if (self.sample->isBeforeSampleStart(now)) {
      Logger::warning(ErrorMessage::EV_DATAPIPE_CLOCK_CHANGED);
      self.sample->restartSample(self.clientState);
      return;
    }
    self.sample->completeSample(now);
    self.deliverPendingData();
  });
}

void EventDispatcher::processConnectionChangeEvent(int64_t stateNumber, int64_t disconnectReason,
                                                   const std::optional<std::string>& vipAddress) {
  enqueue([stateNumber, disconnectReason, vipAddress](EventDispatcher& self) {
    const std::optional<TessaruConnectionState> state = tessaruConnectionStateFromRawValue(stateNumber);
    if (!state) {
      KRVAssert::message("Invalid connection state " + std::to_string(stateNumber));
      return;
    }
    Logger::debug(ErrorMessage::EV_DATAPIPE_CONNECTION_CHANGE, stateNumber);
    TessaruClientState& client = self.clientState;
    if (*state == TessaruConnectionState::Disconnected) {
      client.disconnectReason = disconnectReason;
    } else {
      client.disconnectReason.reset();
    }
    if (*state == TessaruConnectionState::Connected && vipAddress && !vipAddress->empty() &&
        *vipAddress != "0.0.0.0") {
      client.vipAddress = vipAddress;
    }
    self.handOverClientState();
    client.tessaruState = state;
    if (client.isSleeping() && *state == TessaruConnectionState::Unreachable) return;
    self.handOverClientState();
  });
}

// --- adapters and events ------------------------------------------------------------------------------

void EventDispatcher::updateAdapters() {
  enqueue([](EventDispatcher& self) {
    const std::vector<KRVAdapterInfo> adapters = KRVAdapterInfo::adapters();
    self.clientState.tessaruInterfaceIndex.reset();
    for (const KRVAdapterInfo& adapter : adapters) {
      if (adapter.isTessaruAdapter) {
        self.clientState.tessaruInterfaceIndex = adapter.interfaceIndex;
        break;
      }
    }
    const std::vector<KRVAdapterByteCounts> counts = KRVAdapterInfo::adapterByteCounts();
    self.sample->updateAdapters(adapters, counts);
    self.sample->updateAdapterByteCounts(counts);
    self.handOverClientState();
  });
}

void EventDispatcher::updateAdapterByteCounts() {
  enqueue([](EventDispatcher& self) { self.sample->updateAdapterByteCounts(KRVAdapterInfo::adapterByteCounts()); });
}

void EventDispatcher::addAppOpenEvent(const std::string& imageId, int64_t processId,
                                      const std::optional<std::string>& appName,
                                      const std::optional<std::string>& appFriendlyName,
                                      const std::optional<std::string>& appPath,
                                      const std::optional<std::string>& appVersion) {
  enqueue([=](EventDispatcher& self) {
    self.sample->addAppOpenEvent(imageId, processId, appName, appFriendlyName, appPath, appVersion, Date::now());
  });
}

void EventDispatcher::updateConnectorGroup(const std::optional<std::string>& group,
                                           const std::optional<std::string>& name, int32_t index) {
  enqueue([=](EventDispatcher& self) { self.sample->updateConnectorGroup(group, name, index, Date::now()); });
}

void EventDispatcher::addFlow(const KRVFlow& flow) {
  enqueue([flow](EventDispatcher& self) {
    self.sample->addFlow(flow, Date::now());
    if (self.sample->flowEventCount() >= SampleAccumulator::kEarlyCompletionFlowCount) {
      self.sample->completeSample(Date::now());
    }
  });
}

void EventDispatcher::addSessionStats(const KRVSessionStats& stats) {
  enqueue([stats](EventDispatcher& self) { self.sample->addSessionStats(stats, Date::now()); });
}

// --- location ---------------------------------------------------------------------------------------

void EventDispatcher::setLocation(const PlatformLocation& location) {
  enqueue([location](EventDispatcher& self) {
    if (!self.locationState.isCollectingLocation) return;
    if (self.clientState.isSleeping()) {
      Logger::debug("Skip location update during sleep.");
      return;
    }
    self.locationState.lat = location.latitude;
    self.locationState.lon = location.longitude;
    self.locationState.accuracyMeters = location.horizontalAccuracy;
    self.locationState.locationIsCurrent = true;
    self.sample->updateLocation(self.locationState, location.timestamp);
  });
}

void EventDispatcher::setLocationUnknown() {
  enqueue([](EventDispatcher& self) {
    if (!self.locationState.isCollectingLocation) return;
    self.locationState.locationIsCurrent = false;
    self.sample->updateLocation(self.locationState);
  });
}

void EventDispatcher::setLocationCollectionEnabled(bool enabled, int32_t authorizationStatus) {
  enqueue([enabled, authorizationStatus](EventDispatcher& self) {
    LocationState& location = self.locationState;
    location.isCollectingLocation = enabled;
    location.locationPermission = authorizationStatus;
    if (!enabled) {
      location.lat.reset();
      location.lon.reset();
      location.accuracyMeters.reset();
      location.locationIsCurrent = false;
    }
    self.sample->updateLocation(location);
  });
}

// --- test results -------------------------------------------------------------------------------------

void EventDispatcher::addDiagnosticsTestReport(std::shared_ptr<const diagnostics::DiagnosticReport> report) {
  enqueue([report = std::move(report)](EventDispatcher& self) {
    self.sample->addDiagnosticsTestReport(report, Date::now());
  });
}

void EventDispatcher::addBandwidthTestResult(const diagnostics::BandwidthTestResult& result) {
  auto copy = std::make_shared<const diagnostics::BandwidthTestResult>(result);
  enqueue([copy](EventDispatcher& self) { self.sample->addBandwidthTestResult(*copy, Date::now()); });
}

void EventDispatcher::setBandwidthTestInProgress(bool inProgress) {
  enqueue([inProgress](EventDispatcher& self) { self.sample->setBandwidthTestInProgress(inProgress); });
}

}  // namespace krv::reporting
