// The engine's entry points into reporting: plain functions with the C
// calling convention through which the diagnostic event manager and its
// bridge (for the data path, the session core and the policy engine's test
// actions) hand the reporting controller their events (launches, flows,
// session counters, connector groups, roams, identities, rule sets,
// settings, connection states, sleep and wake). Each
// converts the engine's plain values into reporting records and fetches the
// controller itself.
//
// Texts are UTF-8 and zero-terminated; a null pointer is allowed where the
// parameter says "optional" (it stands for an absent text). The flow and the
// session-statistics entry points go straight to the dispatcher's queue
// while reporting runs; every other one posts its work to the main queue,
// where the controller's state changes, and returns at once.
#pragma once

#include <cstdint>
#include <string>

namespace diags {
struct ReportingEntryPoints;
}  // namespace diags

extern "C" {

// While reporting: a test run of source 2 (a policy action); the status is
// dropped. `comment` optional.
void reportingRunDiagnosticTest(const char* comment);
void reportingRunBandwidthTest(const char* comment);
// An application launched: its 16-byte key becomes its image identifier (32
// lower-case hexadecimal characters). `friendlyName`, `path`, `version`
// optional; `unused` is not read.
void reportingAddAppOpenEvent(uint32_t processId, const uint8_t* applicationKey, const char* name,
                              const char* friendlyName, const char* path, const char* unused, const char* version);
// One flow event. `event`, `localAddress`, `remoteAddress`, `remoteName`,
// `policyRule`, `swgProfile` optional; `reputation` points to eleven words
// (the score, then ten category codes) or is null.
void reportingAddFlow(const char* event, uint32_t processId, uint32_t interfaceIndex, const char* localAddress,
                      uint16_t localPort, const char* remoteAddress, uint16_t remotePort, const char* remoteName,
                      uint8_t protocol, uint64_t bytesSent, uint64_t bytesReceived, uint64_t duration,
                      uint64_t totalBytesSent, uint64_t totalBytesReceived, uint64_t totalDuration, uint64_t flowId,
                      bool passthrough, bool passive, bool internal, bool tls, bool dnsLookup, uint8_t icmpType,
                      uint8_t icmpCode, uint16_t connectorGroupIndex, const uint32_t* reputation,
                      const char* policyRule, const char* swgProfile);
// The tunnel session's fourteen counters, in KRVSessionStats order.
void reportingAddSessionStats(uint64_t bytesOut, uint64_t bytesIn, uint64_t duplicateFramesIn,
                              uint64_t peerRetransmitFramesSent, uint64_t outOfOrderFramesIn,
                              uint64_t retransmitFramesOut, uint64_t duplicateBytesIn, uint64_t retransmitBytesOut,
                              uint64_t outCompressedBytes, uint64_t outCompressibleBytes, uint64_t inDecompressedBytes,
                              uint64_t inDecompressibleBytes, uint64_t packetsOut, uint64_t packetsIn);
void reportingUpdateConnectorGroup(const char* group, const char* name, uint32_t index);
void reportingRoam(const char* popAddress);
// With `device` set, the text is the device identity; otherwise the user
// name comes from the settings and the text is not read.
void reportingSetIdentity(const char* identity, bool device);
void reportingUpdatePolicyRuleset(const char* ruleset);
// On the calling thread (the main queue).
void reportingDynamicSettingsChanged(uint32_t settingId);
// Posted to the main queue.
void reportingPostDynamicSettingsChanged(uint32_t settingId);
void reportingUpdateConnectionState(int32_t state, uint32_t reason, const char* vipAddress);
void reportingDeviceDidSleep();
void reportingDeviceDidWake();

}  // extern "C"

namespace krv::reporting {

// The image identifier of a 16-byte application key.
std::string imageIdForApplicationKey(const uint8_t* key);

// The extension's other doors, for the services below reporting that reach
// it through hooks: the application's presence (IPC 0, the end of the local
// service's connection) and the tunnel's stop with its disconnect reason,
// both carried out on the main queue (inline when already there).
void reportingPostAppPresence(bool present);
void reportingPostStop(int32_t reason);
// restartReporting, posted to the main queue: the diagnostic event manager
// asks for it from the engine thread "rpc", where it must never run.
void reportingPostRestart();

// The entry points above as the diagnostic event manager and its bridge
// call them; the extension installs the table with
// diags::setReportingEntryPoints at start-up. Its restart runs
// restartReporting at once: the manager has already posted it to the main
// queue.
const diags::ReportingEntryPoints& reportingEntryPointTable();

}  // namespace krv::reporting
