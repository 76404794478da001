// The bridge from diagnostic event records to reporting: bridgeDiagsEvent
// turns one record (diags_event_record.h) into one call of the reporting
// controller's engine entry points and writes a trace line (category 172).
// It runs on the engine thread inside the manager's drain; a connection-state
// record is carried to the main queue, where the entry point is called after
// the bridge has returned. The bridge keeps no state.
//
// The entry points belong to the reporting controller, which sits above the
// diagnostics; the extension installs them (ReportingEntryPoints, the
// controller's functions, and its restart) at start-up, and tests install
// the capturing double (tests/fixtures/recording_reporting_entry_points.h).
// While none are installed the records are consumed without a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "reporting/diags/diags_event_record.h"

namespace diags {

class DiagsEventManager;

// The reporting controller's engine entry points, by their own names and
// signatures (texts are zero-terminated UTF-8; null stands for absent where
// the controller allows it).
struct ReportingEntryPoints {
  void (*reportingSetIdentity)(const char* identity, bool device);
  void (*reportingUpdateConnectionState)(int32_t state, uint32_t reason, const char* vipAddress);
  void (*reportingDeviceDidSleep)();
  void (*reportingDeviceDidWake)();
  void (*reportingAddSessionStats)(uint64_t bytesOut, uint64_t bytesIn, uint64_t duplicateFramesIn,
                                   uint64_t peerRetransmitFramesSent, uint64_t outOfOrderFramesIn,
                                   uint64_t retransmitFramesOut, uint64_t duplicateBytesIn,
                                   uint64_t retransmitBytesOut, uint64_t outCompressedBytes,
                                   uint64_t outCompressibleBytes, uint64_t inDecompressedBytes,
                                   uint64_t inDecompressibleBytes, uint64_t packetsOut, uint64_t packetsIn);
  void (*reportingRoam)(const char* popAddress);
  void (*reportingAddAppOpenEvent)(uint32_t processId, const uint8_t* applicationKey, const char* name,
                                   const char* friendlyName, const char* path, const char* unused,
                                   const char* version);
  void (*reportingAddFlow)(const char* event, uint32_t processId, uint32_t interfaceIndex, const char* localAddress,
                           uint16_t localPort, const char* remoteAddress, uint16_t remotePort, const char* remoteName,
                           uint8_t protocol, uint64_t bytesSent, uint64_t bytesReceived, uint64_t duration,
                           uint64_t totalBytesSent, uint64_t totalBytesReceived, uint64_t totalDuration,
                           uint64_t flowId, bool passthrough, bool passive, bool internal, bool tls, bool dnsLookup,
                           uint8_t icmpType, uint8_t icmpCode, uint16_t connectorGroupIndex,
                           const uint32_t* reputation, const char* policyRule, const char* swgProfile);
  void (*reportingUpdatePolicyRuleset)(const char* ruleset);
  void (*reportingUpdateConnectorGroup)(const char* group, const char* name, uint32_t index);
  // Forwarded by the manager for the session core and the policy engine.
  void (*reportingPostDynamicSettingsChanged)(uint32_t settingId);
  void (*reportingRunDiagnosticTest)(const char* comment);
  void (*reportingRunBandwidthTest)(const char* comment);
  // The controller's restartReporting, on the main queue (the manager posts it).
  void (*restartReporting)();
};

// Installs the entry points (null: none). The record stays the caller's; set
// before the first record is drained and removed after the last.
void setReportingEntryPoints(const ReportingEntryPoints* entryPoints);
const ReportingEntryPoints* reportingEntryPoints();

// Hands one record to reporting. `manager` is the draining manager (unused
// by the calls; kept for the owner's signature). A record that fails
// diagsEventValid reaches no entry point.
void bridgeDiagsEvent(DiagsEventManager* manager, const DiagsEventRecord* record);

// The text of an engine address without port: dotted decimal, or IPv6 with
// "%" and the scope when it is nonzero; empty for another family.
std::string diagsAddressText(const SilAddress& address);
// The same for a socket address (its first 24 bytes).
std::string diagsSockAddressText(const SilSockAddress& address);
// The server version's six u16 as "d.e.f (b.c / a)".
std::string diagsServerVersionText(const uint8_t version[12]);

}  // namespace diags
