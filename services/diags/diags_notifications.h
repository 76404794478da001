// The process-wide diagnostics event interface of reporting: the parts of the
// engine tell it about what the analytics follow. The network-interface code
// sends the network-change notification when the Wi-Fi access point of an
// interface changed; the flow code builds and queues its flow events (Open,
// Status, Close, Block) and reads the flow-collection settings; the policy
// engine reports applied rule sets and the connector groups of installed
// policies.
//
// The diagnostic event manager (reporting/diags/manager/) is installed at
// the extension's start; until then the stopped answers
// (StoppedNotifications) stand in and deliver nothing. Tests install the one
// shared double (tests/fixtures/fake_diags_notifications.h). The event record
// format is in diags_event_record.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "base/ip/address.h"

struct PolicyBlob;

namespace diags {

// ---------------------------------------------------------------------------
// Flow events: the record of one flow event (event type 9) as the flow code
// fills it behind the event's type, total and fixed lengths. The manager
// builds it with createFlowEvent (the three texts follow the fixed part) and
// takes it back with postEvent.
constexpr uint32_t kDiagsEventFlow = 9;
constexpr uint32_t kDiagsFlowEventFixedLength = 240;

struct FlowEventRecord {
  uint32_t type;            // kDiagsEventFlow
  uint32_t totalLength;     // fixed part and texts
  uint32_t fixedLength;     // kDiagsFlowEventFixedLength
  uint32_t kind;            // 0 Open, 1 Status, 2 Close, 3 Block
  uint64_t protocol;        // IP protocol number
  uint64_t pid;             // the flow's owner
  uint8_t appKey[16];       // the application record's key
  uint64_t reserved0;
  uint64_t bytesSent;       // since the last report
  uint64_t bytesReceived;
  uint64_t intervalMs;      // since the last report
  uint64_t totalSent;       // reported so far, this report included
  uint64_t totalReceived;
  uint64_t durationMs;      // since the flow began
  uint64_t flowId;
  uint32_t spewId;
  uint32_t egressIfIndex;
  uint32_t proxyType;       // how the flow is carried (1 and 3: outside the tunnel)
  uint8_t icmpType;
  uint8_t icmpCode;
  uint16_t connectorGroupIndex;  // of the remote name's record
  uint32_t reputation;      // the remote address's host information
  uint32_t categories[10];
  uint8_t passive;
  uint8_t quiet;
  uint8_t tls;
  uint8_t hostNameGiven;    // the event names a looked-up (blocked) host
  SilSockAddress local;
  SilSockAddress remote;
  uint32_t verdictValue;    // a value of the captured verdict, carried unread
  uint32_t reserved;
};
static_assert(sizeof(FlowEventRecord) == kDiagsFlowEventFixedLength);
static_assert(offsetof(FlowEventRecord, bytesSent) == 56);
static_assert(offsetof(FlowEventRecord, flowId) == 104);
static_assert(offsetof(FlowEventRecord, reputation) == 128);
static_assert(offsetof(FlowEventRecord, passive) == 172);
static_assert(offsetof(FlowEventRecord, local) == 176);
static_assert(offsetof(FlowEventRecord, verdictValue) == 232);

// Flow-collection mode values of the settings and the policy.
constexpr uint32_t kFlowCollectionAll = 1;         // every flow
constexpr uint32_t kFlowCollectionTunnelled = 2;   // only flows carried to the server
constexpr uint32_t kFlowCollectionNoOverride = 0x7FFFFFFF;

class Notifications {
 public:
  virtual ~Notifications() = default;
  // The device's network attachment changed (a new access point).
  virtual void networkChanged() = 0;

  // --- flow events ---------------------------------------------------------
  // The flow code calls these with a flow's lock held, so the manager takes
  // only its own lock and never calls back into a flow.
  //
  // A new flow record with the three texts (each may be null) for the caller
  // to fill, not yet queued; null when it cannot be made.
  virtual FlowEventRecord* createFlowEvent(const char* remoteName, const char16_t* ruleName,
                                           const char16_t* profileName) = 0;
  // Queues the record when given (the manager owns it from here) and, with
  // `indicate` nonzero, hands the queued records on.
  virtual void postEvent(FlowEventRecord* record, uint32_t indicate) = 0;
  // Flow collection is on, its mode is nonzero and the session is active.
  virtual bool isFlowCollectionActive() = 0;
  // Events for flows blocked by a policy change are wanted.
  virtual bool collectBlockedFlows() = 0;
  // The collection mode of the settings, and the one the policy imposes
  // (kFlowCollectionNoOverride: none).
  virtual uint32_t dataFlowCollection() = 0;
  virtual uint32_t policyDataFlowCollection() = 0;
  // A server rule set was applied: with storeFlag the name (UTF-8, null: empty)
  // becomes the current rule set's name.
  virtual void policyRulesetChanged(const char* name, uint32_t storeFlag) = 0;
  // A policy with connector groups was installed (or is reported again).
  virtual void policyConnectorGroups(const PolicyBlob* policy) = 0;

  // --- engine host: power state and diagnostic event collection ---
  // 1 going to sleep, 0 awake.
  virtual void powerStateChanged(uint32_t state) = 0;
  // Starts diagnostic event collection (waiting for it) and gives its start
  // identifier; stops it with that identifier.
  virtual Status diagsStart(uint64_t* startId) = 0;
  virtual void diagsStop(uint64_t startId, bool wait) = 0;

  // --- the policy trigger pass's side actions ---------------------------------
  // The flow-data scope the active policy sets
  // (kFlowCollectionNoOverride: none), and the diagnostic and bandwidth tests
  // a policy launches (comment text in UTF-8; null: none).
  virtual void setFlowDataScope(uint32_t scope) = 0;
  virtual void reportingRunDiagnosticTest(const char* comment) = 0;
  virtual void reportingRunBandwidthTest(const char* comment) = 0;

  // --- the application inventory's processes ----------------------------------
  // Sent outside every inventory lock.
  // A process image: kind 6 (process added or announced again) or 7 (image
  // refreshed), the process, its 16-byte image key and the image's texts in
  // UTF-8 (never null).
  virtual void processImage(uint32_t kind, uint64_t pid, const uint8_t* imageKey, const char* identifier,
                            const char* name, const char* path, const char* extra, const char* version) = 0;
  // A process of the inventory ended.
  virtual void processEnded(uint64_t pid) = 0;

  // --- the tunnel protocol's peer-change notices (through the policy
  // engine): a connection's peer moved to a new address; the two values
  // come from the tunnel protocol unchanged.
  virtual void peerAddressChanged(uint64_t connectionIdentity, const SilSockAddress& address, uint64_t value1,
                                  uint64_t value2) = 0;

  // --- the session core's settings handler: a server setting changed (0:
  // all of them). The diagnostic event manager records it and re-reads its
  // collection settings; the reporting controller is told on the main queue
  // (reportingPostDynamicSettingsChanged).
  virtual void settingChanged(uint32_t settingId) = 0;
  virtual void reportingPostDynamicSettingsChanged(uint32_t settingId) = 0;

  // --- the session core: the connection state the application sees (its
  // numbers, 0 to 7), the device information sent to the server, the last
  // connected user name cleared, and identities authenticated (kind 4) or
  // removed (5), with the device flag for the device's own identity ---
  virtual void connectionStateChanged(uint32_t state) = 0;
  virtual void deviceInfoSent(const void* data, uint32_t length) = 0;
  virtual void userCleared() = 0;
  virtual void identityChanged(uint32_t kind, uint8_t device, const char* name, uint32_t deviceIndex) = 0;
  // Records the tunnel session's counters now.
  virtual void reportSessionStatistics() = 0;
  // Records of two kinds without producer or consumer in this system.
  virtual void recordCode10(uint32_t value) = 0;
  virtual void recordCode12(uint32_t value) = 0;

  // --- the session core's settings handler: "A_DIAG_CollectFlows" (24878,
  // on for any nonzero value), "A_DIAG_CollectBlockedFlows" (24880),
  // "A_ZAN_DataFlowCollection" (1219) and "A_DIAG_ReportingInterval" (24832,
  // minutes, handed over in milliseconds) ---
  virtual void setCollectFlows(bool on) = 0;
  virtual void setCollectBlockedFlows(bool on) = 0;
  virtual void setDataFlowCollection(uint32_t mode) = 0;
  virtual void setReportingInterval(uint64_t milliseconds) = 0;
};

// The settings of the diagnostic event manager and their defaults.
constexpr uint32_t kSettingCollectFlows = 24878;
constexpr uint32_t kSettingCollectBlockedFlows = 24880;
constexpr uint32_t kSettingDataFlowCollection = 1219;
constexpr uint32_t kSettingReportingInterval = 24832;
constexpr uint32_t kDefaultCollectFlows = 0;
constexpr uint32_t kDefaultCollectBlockedFlows = 0;
constexpr uint32_t kDefaultDataFlowCollection = 1;
constexpr uint32_t kDefaultReportingIntervalMinutes = 2;

// The answers while reporting has installed nothing: nothing is collected,
// recorded or delivered; flow collection is off with its default modes, and
// a diagnostic event collection starts as identifier 0.
class StoppedNotifications : public Notifications {
 public:
  void networkChanged() override {}
  FlowEventRecord* createFlowEvent(const char*, const char16_t*, const char16_t*) override { return nullptr; }
  void postEvent(FlowEventRecord*, uint32_t) override {}
  bool isFlowCollectionActive() override { return false; }
  bool collectBlockedFlows() override { return false; }
  uint32_t dataFlowCollection() override { return kFlowCollectionAll; }
  uint32_t policyDataFlowCollection() override { return kFlowCollectionNoOverride; }
  void policyRulesetChanged(const char*, uint32_t) override {}
  void policyConnectorGroups(const PolicyBlob*) override {}
  void powerStateChanged(uint32_t) override {}
  Status diagsStart(uint64_t* startId) override;
  void diagsStop(uint64_t, bool) override {}
  void setFlowDataScope(uint32_t) override {}
  void reportingRunDiagnosticTest(const char*) override {}
  void reportingRunBandwidthTest(const char*) override {}
  void processImage(uint32_t, uint64_t, const uint8_t*, const char*, const char*, const char*, const char*,
                    const char*) override {}
  void processEnded(uint64_t) override {}
  void peerAddressChanged(uint64_t, const SilSockAddress&, uint64_t, uint64_t) override {}
  void settingChanged(uint32_t) override {}
  void reportingPostDynamicSettingsChanged(uint32_t) override {}
  void connectionStateChanged(uint32_t) override {}
  void deviceInfoSent(const void*, uint32_t) override {}
  void userCleared() override {}
  void identityChanged(uint32_t, uint8_t, const char*, uint32_t) override {}
  void reportSessionStatistics() override {}
  void recordCode10(uint32_t) override {}
  void recordCode12(uint32_t) override {}
  void setCollectFlows(bool) override {}
  void setCollectBlockedFlows(bool) override {}
  void setDataFlowCollection(uint32_t) override {}
  void setReportingInterval(uint64_t) override {}
};

// The installed interface, or the stopped answers while none is installed
// (never null). The caller of setNotifications keeps ownership and removes it
// (null) before destroying it.
Notifications* notifications();
void setNotifications(Notifications* notifications);

}  // namespace diags
