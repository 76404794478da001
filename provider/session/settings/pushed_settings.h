// The server-pushed settings applied to the engine: the setting table with
// its defaults (time-outs, RPC tuning, bypass and block lists, reputation,
// secure-web-gateway and zero-trust options), the announcement of dynamic
// changes, and the zero-trust spoof ranges the DNS proxy hands addresses
// out of (sessionIsSpoofedAddress).
//
// Applied on the engine thread; the values are read by other threads
// through the session core's services.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/core/status.h"
#include "runtime/ip/address.h"

struct PolicyBlob;

// The session core's copies of the pushed settings.
struct SessionPushedSettings {
  bool ztnaMode = false;
  bool haveSpoofRange4 = false;
  tagSIL_NETADDRESS_GENERIC spoofRange4{};
  bool haveSpoofRange6 = false;
  tagSIL_NETADDRESS_GENERIC spoofRange6{};
  uint32_t disconnectTimeoutMs = 10'000;
  uint32_t reconnectRetryTimeoutMs = 30'000;
  uint32_t coalesceTimeoutMs = 50;
  uint32_t datagramExpireTimeMs = 3;
  uint32_t dispatchQueue = 5;
  uint32_t devcapsIntervalMs = 60'000;
  uint32_t disconnectComplianceBelow = 0;
  uint32_t quarantineComplianceBelow = 0;
  uint32_t nacPollingIntervalMinutes = 5;
  uint32_t nacVerbosePolling = 1;
  uint32_t policyDisconnectIfIncompat = 1;
  uint32_t verboseDevcapReporting = 1;
  uint32_t devcapReportingWithOtherData = 0;
  uint32_t filterMulticast = 1;
  uint32_t minimumMulticastTtl = 2;
  uint32_t filterLinkLocalMulticast = 1;
  uint32_t tcpFlowSendWindowSize = 65'536;
  uint32_t tcpFlowUnackedReceiveWindowMax = 4096;
  uint32_t roamPrioritizeDefaultGateways = 0xFFFFFFFF;
  uint32_t roamAddressTypePreference = 0xFFFFFFFF;
  uint32_t fixupDefaultGateways = 0;
  uint32_t globalBypassObeysPolicy = 0;
  uint32_t tcpProxyMode = 0;
  uint32_t defaultDatagramRtqor = 0;
  std::u16string secureWebGatewayBrowsers;
  std::u16string secureWebGatewayPorts = u":80;:443;:8008;:8080;:8443";
  uint32_t reputationBlockLevel = 0;
  uint32_t reputationExpirationSeconds = 0;
  uint32_t reputationRequestTimeoutMs = 5000;
  uint32_t useLocalProxyForPassthrough = 1;
  SilSockAddress defaultPopDnsServer{};  // 8.8.8.8 port 53 at start
  uint32_t collectReputation = 0;
};
// The engine thread writes it; other threads read single words.
SessionPushedSettings& sessionPushedSettings();
void sessionPushedSettingsResetForTesting();

// What the applier calls of units it does not own. Unset hooks do nothing.
struct PushedSettingsHooks {
  std::function<void()> publishDns;                              // sessionPublishDnsToAdapters
  std::function<void(uint32_t id)> diagnosticsSettingsChanged;   // the diagnostics event manager
  std::function<void(uint32_t id)> reportingSettingsChanged;     // the reporting controller
  std::function<void()> reloadConditions;                        // the policy engine's conditions
  std::function<void(const char16_t* browsers, const char16_t* ports)> secureWebGateway;
};
void setPushedSettingsHooks(PushedSettingsHooks hooks);

// Reads the table in its order and applies it.
void sessionApplyPushedSettings();
// Tells the diagnostics and reporting that a setting changed (0: all) and
// refreshes what depends on it.
void sessionAnnounceSettingsChange(uint32_t id);
// In zero-trust mode: the address lies in the IPv4 or the IPv6 spoof range.
bool sessionIsSpoofedAddress(const SilSockAddress* address);
