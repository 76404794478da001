// The session core's copies of the server-pushed settings (the setting table
// of the pushed-settings applier, session/settings/pushed_settings.h),
// kept here so that the engine thread's services can answer from them.
// The engine thread writes them when it applies a push; other threads read
// single words.
#pragma once

#include <cstdint>
#include <string>

#include "base/ip/address.h"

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
  // Beside the multicast copies: the connected server's version is at least
  // 2.8.10.20 (set from the settings push's version item).
  bool serverMulticastCapable = false;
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
  uint32_t disableEncryptedDns = 1;        // A_ZAN_DisableEncryptedDNS (1222)
  uint32_t reputationTimeoutAction = 0;    // A_ZAN_ReputationRequestTimeoutAction (1204)
  SilSockAddress defaultPopDnsServer{};  // 8.8.8.8 port 53 at start
  uint32_t collectReputation = 0;
};
SessionPushedSettings& sessionPushedSettings();
// The values at process start (8.8.8.8 port 53 as the default DNS server).
SessionPushedSettings sessionPushedSettingsInitial();

