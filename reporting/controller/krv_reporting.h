// KRVReporting: the one object through which the rest of the extension drives
// analytics reporting. On first use it creates and wires the pipeline (the
// event dispatcher, the data collection manager, the diagnostic test
// executor, the network monitor with this controller as its delegate, the
// log-upload retry task); it decides when reporting runs (the reporting
// settings are configured and the tunnel has a connection state other than
// disconnected), starts and stops the pipeline, keeps the data-gateway rule
// that forces reports through the tunnel, and forwards settings changes,
// roams, sleep and wake, the application's presence, network changes and
// test requests. The engine reaches it through the plain entry points of
// reporting_entry_points.h.
//
// Threads: the controller's state (the start and stop of the pipeline, the
// pending launches and identities, settings, the connection state) changes
// on the main queue only; the entry points post there, except the flow and
// session-statistics ones, which read the atomic `isReporting` and go
// straight to the dispatcher's queue. The operations below that change state
// expect the main queue (tests run them on a manual main queue); the test
// operations and the network monitor's call-backs touch no state of the
// controller and run where they are called.
//
// A process-wide singleton (sharedInstance); tests build their own with
// create and install it with setSharedInstance.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/checks/diagnostic_test_executor.h"
#include "reporting/collect/data_collection_manager.h"
#include "reporting/collect/location_provider.h"
#include "reporting/collect/network_monitor.h"
#include "reporting/logs/upload/ziplog_upload_retry_task.h"
#include "reporting/pipeline/event_dispatcher.h"

struct PolicyBlob;

namespace krv::reporting {

class KRVReporting : public NetworkMonitorDelegate, public std::enable_shared_from_this<KRVReporting> {
 public:
  // What the controller is built from; empty members take the extension's
  // own (the application's location facade, the routing path source, the
  // retry request to the application, the stopped test executor until the
  // diagnostic tests install theirs).
  struct Parts {
    std::shared_ptr<EventDispatcher> eventDispatcher;
    std::function<std::shared_ptr<diagnostics::DiagnosticTestExecutor>(std::shared_ptr<EventDispatcher>)>
        makeTestExecutor;
    std::shared_ptr<LocationManagerFacade> locationFacade;
    NetworkMonitor::SourceFactory pathSourceFactory;
    ZiplogUploadRetryTask::RetryRequest retryRequest;
  };

  // One application launch waiting for reporting to start.
  struct AppOpenRecord {
    std::string imageID;
    std::optional<std::string> name;
    std::optional<std::string> friendlyName;
    std::optional<std::string> path;
    std::optional<std::string> version;
  };

  // The settings it follows.
  static constexpr uint32_t kSettingServerAddress = 24876;
  static constexpr uint32_t kSettingServerThumbprint = 24877;
  static constexpr uint32_t kSettingAuthToken = 24875;
  static constexpr uint32_t kSettingForceThroughTunnel = 28678;
  static constexpr uint32_t kSettingUser = 1190;
  static constexpr uint32_t kSettingUserGroup = 8194;
  static constexpr uint32_t kSettingDeviceGroup = 6146;
  static constexpr uint32_t kSettingCompliance = 1323;

  // Installs the reporting logger's two blocks (category-199 events), then
  // builds the controller; nothing is started.
  static std::shared_ptr<KRVReporting> create(Parts parts = {});
  // The installed controller, made with create() on first use (once, also
  // under concurrent first calls). The executor factory of the process
  // (setTestExecutorFactory) is used when it is made.
  static std::shared_ptr<KRVReporting> sharedInstance();
  // The installed controller, without making one.
  static std::shared_ptr<KRVReporting> existingInstance();
  // Installs (or with null removes) the process's controller.
  static void setSharedInstance(std::shared_ptr<KRVReporting> controller);
  // The factory of the diagnostic test executor for the controller that
  // sharedInstance makes; set by the extension before first use.
  static void setTestExecutorFactory(
      std::function<std::shared_ptr<diagnostics::DiagnosticTestExecutor>(std::shared_ptr<EventDispatcher>)> factory);
  // The current local time as "YYYY-MM-DD hh:mm:ss" (calendar year).
  static std::string getSessionId();

  ~KRVReporting() override;

  // --- main queue ------------------------------------------------------------------------------
  void startReporting();
  void stopReporting(int32_t reason);
  void restartReporting();
  bool configuredServerChanged();
  void setDataGatewayPolicy(const std::optional<std::string>& address);
  void clearDataGatewayPolicy();
  void updateConnectionState(int32_t state, uint32_t disconnectReason, const std::optional<std::string>& vipAddress);
  void onDynamicSettingsChanged(uint32_t settingId);
  void onRoam(const std::optional<std::string>& popAddress);
  void onAppIsPresent(bool present);
  // An application launch, a user or a device identity: handed to the
  // dispatcher while reporting, kept for the next start otherwise.
  void addAppOpenEvent(uint32_t processId, AppOpenRecord record);
  void setIdentity(const std::optional<std::string>& text, bool device);

  // --- any thread ---------------------------------------------------------------------------------
  void networkDidChange() override;
  void activeInterfaceDidChangeWithIndex(uint32_t index) override;
  void activeInterfaceWasCleared() override;
  diagnostics::TestExecStatus runDiagnosticTestWithSource(int64_t source, const std::optional<std::string>& comment);
  diagnostics::TestExecStatus runBandwidthTestWithSource(int64_t source, const std::optional<std::string>& comment);
  void cancelManualTest();
  bool canStartManualDiagnosticTest();
  bool canStartManualBandwidthTest();

  bool isReporting() const { return isReporting_.load(); }
  int32_t tessaruConnectionState() const { return tessaruConnectionState_.load(); }
  const std::shared_ptr<EventDispatcher>& eventDispatcher() const { return eventDispatcher_; }
  DataCollectionManager& dataCollectionManager() { return *dataCollectionManager_; }
  NetworkMonitor& networkMonitor() { return *networkMonitor_; }
  ZiplogUploadRetryTask& ziplogRetryTask() { return *ziplogRetryTask_; }
  diagnostics::DiagnosticTestExecutor& testExecutor() { return *diagTestExecutor_; }
  // Main queue.
  const std::map<uint32_t, AppOpenRecord>& pendingAppOpenEvents() const { return pendingAppOpenEvents_; }
  const std::optional<std::string>& pendingUser() const { return pendingUser_; }
  const std::optional<std::string>& pendingDeviceAuthIdentity() const { return pendingDeviceAuthIdentity_; }
  bool hasDataGatewayPolicy() const { return datapipeInTunnelPolicy_ != nullptr; }

 private:
  explicit KRVReporting(Parts parts);

  std::atomic<bool> isReporting_{false};
  std::atomic<int32_t> tessaruConnectionState_{0};
  std::map<uint32_t, AppOpenRecord> pendingAppOpenEvents_;
  std::optional<std::string> pendingUser_;
  std::optional<std::string> pendingDeviceAuthIdentity_;
  std::shared_ptr<EventDispatcher> eventDispatcher_;
  std::shared_ptr<DataCollectionManager> dataCollectionManager_;
  std::shared_ptr<diagnostics::DiagnosticTestExecutor> diagTestExecutor_;
  std::unique_ptr<NetworkMonitor> networkMonitor_;
  std::unique_ptr<ZiplogUploadRetryTask> ziplogRetryTask_;
  PolicyBlob* datapipeInTunnelPolicy_ = nullptr;
  const std::optional<std::string> initialAuthToken_;
  // The token change delivers pending data once per controller (the
  // process's, in production).
  std::once_flag tokenChangeDelivery_;
};

}  // namespace krv::reporting
