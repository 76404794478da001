// EventDispatcher: the single front door of the analytics pipeline in the
// extension. Every producer (the reporting controller, the collection
// manager and battery monitor, the location provider, the diagnostic test
// executor) calls one of its operations from its own thread; the operation
// captures its arguments and queues the work on the private serial queue
// "tessaru.datapipe.events", where the dispatcher's copy of the client and
// location state changes and the sample accumulator hears of it. The
// dispatcher decides when a sample closes (on request, after a burst of
// flows, never while the device sleeps), reports sleep and wake, and sends
// the stored samples to the reporting server (sample_upload.cpp).
//
// One dispatcher per process, created and owned by the reporting controller
// (KRVReporting). Every field except `shutdown` is touched on the serial
// queue only, which also serialises the accumulator: nothing here locks.
// Operations never block their caller, except stop, which waits at most 5
// seconds and must never be called on the serial queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "reporting/model/client_state.h"
#include "reporting/model/reporting_records.h"
#include "reporting/model/reporting_sample.h"
#include "reporting/pipeline/sample_accumulator.h"
#include "support/http/http_connection_response.h"
#include "support/http/krv_localized_network_error.h"
#include "support/text/atomic_bool.h"
#include "support/text/date.h"

namespace krv::support {
class KRVURLSession;
class KRVURLSessionDataTask;
}  // namespace krv::support

namespace krv::diagnostics {
class BandwidthTestResult;
class DiagnosticReport;
}  // namespace krv::diagnostics

namespace krv::reporting {

// One location fix as the platform reports it: degrees, metres and the time
// of the fix.
struct PlatformLocation {
  double latitude = 0;
  double longitude = 0;
  double horizontalAccuracy = 0;
  support::Date timestamp;
};

class EventDispatcher : public std::enable_shared_from_this<EventDispatcher> {
 public:
  static constexpr char kQueueLabel[] = "tessaru.datapipe.events";
  // A sleep longer than this is reported as a back-dated Unreachable period.
  static constexpr double kSleepReportThresholdSeconds = 15.0;
  // How long stop waits for its queued work.
  static constexpr uint64_t kStopWaitMs = 5000;

  // A dispatcher with a new accumulator (or `accumulator`, for tests) and its
  // serial queue on the process dispatcher. Null when no queue can be made.
  static std::shared_ptr<EventDispatcher> create(std::unique_ptr<SampleAccumulator> accumulator = nullptr);
  ~EventDispatcher();
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;

  // --- lifecycle -------------------------------------------------------------------------
  void start();
  // Returns at once when already stopped; otherwise waits up to 5 s for the
  // final hand-over. Never from the serial queue.
  void stop();

  // --- client-state setters ---------------------------------------------------------------
  void setDeviceName(const std::optional<std::string>& name);
  void setUser(const std::optional<std::string>& user);
  void setSessionId(const std::optional<std::string>& sessionId);
  void setDeviceAuthIdentity(const std::optional<std::string>& identity);
  // -1 stores an absent percentage.
  void setBatteryLevel(int64_t percent);
  void setBatteryPowerSource(const std::optional<std::string>& source);
  // An absent or empty text stores absent (these three).
  void setUserGroup(const std::optional<std::string>& group);
  void setDeviceGroup(const std::optional<std::string>& group);
  void setSeCompliance(const std::optional<std::string>& compliance);
  void setActiveAdapterIndex(uint32_t index);
  void clearActiveAdapterIndex();
  void setPopAddress(const std::optional<std::string>& address);
  // An empty text stores absent.
  void updatePolicyRulesetWithRuleset(const std::string& ruleset);

  // --- sleep, completion, connection -----------------------------------------------------
  void deviceDidSleep();
  void deviceDidWake();
  void completeSample();
  // Sends the oldest stored sample unless one is in flight (sample_upload.cpp).
  void deliverPendingData();
  void processConnectionChangeEvent(int64_t state, int64_t disconnectReason,
                                    const std::optional<std::string>& vipAddress);

  // --- adapters and events ----------------------------------------------------------------
  void updateAdapters();
  void updateAdapterByteCounts();
  void addAppOpenEvent(const std::string& imageId, int64_t processId, const std::optional<std::string>& appName,
                       const std::optional<std::string>& appFriendlyName, const std::optional<std::string>& appPath,
                       const std::optional<std::string>& appVersion);
  void updateConnectorGroup(const std::optional<std::string>& group, const std::optional<std::string>& name,
                            int32_t index);
  void addFlow(const KRVFlow& flow);
  void addSessionStats(const KRVSessionStats& stats);

  // --- location ---------------------------------------------------------------------------
  void setLocation(const PlatformLocation& location);
  void setLocationUnknown();
  void setLocationCollectionEnabled(bool enabled, int32_t authorizationStatus);

  // --- test results -----------------------------------------------------------------------
  void addDiagnosticsTestReport(std::shared_ptr<const diagnostics::DiagnosticReport> report);
  void addBandwidthTestResult(const diagnostics::BandwidthTestResult& result);
  void setBandwidthTestInProgress(bool inProgress);

  // --- for tests: run `work` on the serial queue and wait for it (never from
  // the queue itself) --------------------------------------------------------------------
  void syncOnQueue(const std::function<void()>& work);
  // The queue, and what lives on it (read only through syncOnQueue).
  const dispatch::QueuePtr& queue() const { return serialQueue; }
  SampleAccumulator& accumulator() { return *sample; }
  const TessaruClientState& currentClientState() const { return clientState; }
  const LocationState& currentLocationState() const { return locationState; }
  bool needsBaseline() const { return needBaseline; }
  bool isSendInProgress() const { return sendInProgress; }
  bool hasUploadError() const { return uploadError; }
  bool isShutdown() const { return shutdown.get(); }
  // The number of starts handled so far, and the upload's completion as the
  // HTTP client queues it, for a sample sent during start number
  // `generation` (a late answer to an earlier run).
  uint64_t startCount() const { return startGeneration; }
  void queueUploadResponseForTesting(std::optional<support::KRVLocalizedNetworkError> error,
                                     std::optional<support::HttpConnectionResponse> response,
                                     const ReportingSample& sent, uint64_t generation);

 private:
  EventDispatcher(dispatch::QueuePtr queue, std::unique_ptr<SampleAccumulator> accumulator);

  // Queues `work` (holding the dispatcher) on the serial queue.
  void enqueue(std::function<void(EventDispatcher&)> work);
  void handOverClientState();

  // --- the upload (sample_upload.cpp), on the queue ---
  void sendOldestSample();
  void handleUploadResponse(std::optional<support::KRVLocalizedNetworkError> error,
                            std::optional<support::HttpConnectionResponse> response, const ReportingSample& sample,
                            uint64_t generation);

  const dispatch::QueuePtr serialQueue;
  std::shared_ptr<support::KRVURLSession> urlSession;
  std::shared_ptr<support::KRVURLSessionDataTask> uploadTask;
  bool uploadError = false;
  const std::unique_ptr<SampleAccumulator> sample;
  TessaruClientState clientState;
  LocationState locationState;
  bool needBaseline = true;
  bool sendInProgress = false;
  support::AtomicBool shutdown{false};
  // Counts the starts handled on the queue: an upload's completion from
  // before the last start belongs to an earlier run.
  uint64_t startGeneration = 0;
};

}  // namespace krv::reporting
