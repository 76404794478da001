// The process-wide diagnostics event interface of reporting: the parts of the
// engine tell it about what the analytics follow. The network-interface code
// sends the network-change notification when the Wi-Fi access point of an
// interface changed; the flow code builds and queues its flow events (Open,
// Status, Close, Block) and reads the flow-collection settings; the policy
// engine reports applied rule sets and the connector groups of installed
// policies.
//
// Reporting installs its Notifications object when it starts; while none is
// installed notifications are not delivered. Tests install the one shared
// double (tests/support/fake_diags_notifications.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/status.h"
#include "runtime/ip/address.h"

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
  // only its own lock and never calls back into a flow. The defaults are the
  // answers of a manager that collects nothing.
  //
  // A new flow record with the three texts (each may be null) for the caller
  // to fill, not yet queued; null when it cannot be made.
  virtual FlowEventRecord* createFlowEvent(const char* remoteName, const char16_t* ruleName,
                                           const char16_t* profileName) {
    (void)remoteName, (void)ruleName, (void)profileName;
    return nullptr;
  }
  // Queues the record when given (the manager owns it from here) and, with
  // `indicate` nonzero, hands the queued records on.
  virtual void postEvent(FlowEventRecord* record, uint32_t indicate) { (void)record, (void)indicate; }
  // Flow collection is on, its mode is nonzero and the session is active.
  virtual bool isFlowCollectionActive() { return false; }
  // Events for flows blocked by a policy change are wanted.
  virtual bool collectBlockedFlows() { return false; }
  // The collection mode of the settings, and the one the policy imposes
  // (kFlowCollectionNoOverride: none).
  virtual uint32_t dataFlowCollection() { return kFlowCollectionAll; }
  virtual uint32_t policyDataFlowCollection() { return kFlowCollectionNoOverride; }
  // A server rule set was applied: with storeFlag the name (UTF-8, null: empty)
  // becomes the current rule set's name. Nothing by default.
  virtual void policyRulesetChanged(const char* name, uint32_t storeFlag) {
    (void)name;
    (void)storeFlag;
  }
  // A policy with connector groups was installed (or is reported again).
  // Nothing by default.
  virtual void policyConnectorGroups(const PolicyBlob* policy) { (void)policy; }

  // --- engine host: power state and diagnostic event collection ---
  // 1 going to sleep, 0 awake. Nothing by default.
  virtual void powerStateChanged(uint32_t state) { (void)state; }
  // Starts diagnostic event collection (waiting for it) and gives its start
  // identifier; stops it with that identifier. By default nothing starts and
  // the identifier is 0.
  virtual Status diagsStart(uint64_t* startId) {
    if (startId) *startId = 0;
    return kStatusSuccess;
  }
  virtual void diagsStop(uint64_t startId, bool wait) { (void)startId, (void)wait; }

  // --- the policy trigger pass's side actions ---------------------------------
  // Nothing by default. The flow-data scope the active policy sets
  // (kFlowCollectionNoOverride: none), and the diagnostic and bandwidth tests
  // a policy launches (comment text in UTF-8; null: none).
  virtual void setFlowDataScope(uint32_t scope) { (void)scope; }
  virtual void reportingRunDiagnosticTest(const char* comment) { (void)comment; }
  virtual void reportingRunBandwidthTest(const char* comment) { (void)comment; }

  // --- the application inventory's processes ----------------------------------
  // Sent outside every inventory lock. Nothing by default.
  // A process image: kind 6 (process added or announced again) or 7 (image
  // refreshed), the process, its 16-byte image key and the image's texts in
  // UTF-8 (never null).
  virtual void processImage(uint32_t kind, uint64_t pid, const uint8_t* imageKey, const char* identifier,
                            const char* name, const char* path, const char* extra, const char* version) {
    (void)kind, (void)pid, (void)imageKey, (void)identifier, (void)name, (void)path, (void)extra, (void)version;
  }
  // A process of the inventory ended.
  virtual void processEnded(uint64_t pid) { (void)pid; }

  // --- the tunnel protocol's peer-change notices (through the policy
  // engine): a connection's peer moved to a new address; the two values
  // come from the tunnel protocol unchanged. Nothing by default.
  virtual void peerAddressChanged(uint64_t connectionIdentity, const SilSockAddress& address, uint64_t value1,
                                  uint64_t value2) {
    (void)connectionIdentity, (void)address, (void)value1, (void)value2;
  }
};

// The installed interface, or null. The caller of setNotifications keeps
// ownership and removes it (null) before destroying it.
Notifications* notifications();
void setNotifications(Notifications* notifications);

}  // namespace diags
