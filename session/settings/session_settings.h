// Session settings persistence: the settings synchronisation at open
// (message 35), the pushes (legacy 36 and user blob 59; current 84, 86 and
// the dynamic update 82), the digest reports (58, 85), how one setting is
// stored, and the application of the network configuration at the end of
// every push (sessionApplyNetworkConfig).
//
// The settings live in the configuration store's per-server area under
// "Settings" and "UserSettings"; every handler runs on the engine thread
// "rpc"; the counters other threads read change under the device-list lock.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/status.h"
#include "services/session/vnic_config.h"

struct ClientDevice;

// The lock of the device list: the outstanding counters and user lists.
std::mutex& sessionDeviceListLock();

// Process-wide state of the settings.
struct SessionSettingsState {
  bool fullRefreshRequested = false;
  bool haveApplied = false;
  VnicConfigInfo applied;             // the last applied configuration copy
  bool serverVersionCurrent = false;  // server at 2.8 with 10.20 or later
};
SessionSettingsState& sessionSettingsState();
void sessionSettingsResetForTesting();

// What the settings unit calls of units it does not own. Unset hooks do
// nothing; tests replace them.
struct SessionSettingsHooks {
  std::function<void()> nat64Restart;                      // NAT64 prefix discovery
  std::function<void(bool roundRobin)> dnsProxyReset;      // the DNS proxy's servers
  std::function<void()> policyResetAddressTriggers;        // the policy engine's address-change triggers
  std::function<void(ClientDevice* device)> sessionStart;  // sessionStart(0) after a full refresh request
  std::function<uint64_t()> now;                           // timestamps (FILETIME-like, any unit)
};
void setSessionSettingsHooks(SessionSettingsHooks hooks);

// --- the wire handlers (engine thread) -------------------------------------------------
// The open's completion: on success sends message 35; on failure closes with reason 3.
void sessionRequestSettings(ClientDevice* device, Status openStatus);
// Message 36 (the payload without its header).
Status rpcHandleServerSettings(ClientDevice* device, const uint8_t* payload, uint32_t length);
// Message 84, 86, 82 and 59.
Status sessionHandleSettingsPush(ClientDevice* device, const uint8_t* payload, uint32_t length);
Status sessionHandleUserSettingsPush(ClientDevice* device, const uint8_t* payload, uint32_t length);
Status sessionHandleDynamicSettings(ClientDevice* device, const uint8_t* payload, uint32_t length);
Status sessionHandleUserSettingsBlob(ClientDevice* device, const uint8_t* payload, uint32_t length);
// Sends message 58 or 85 for the user, or defers it while no push arrived.
void sessionReportSettingsDigest(ClientDevice* device, uint32_t userId);
// Sets the full-refresh flag and runs sessionStart through its hook.
void sessionRequestFullSettings();
// The last step of every push.
void sessionApplyNetworkConfig(ClientDevice* device);
// Hands the tunnel's DNS servers and search domains (options 15 and 119 of
// the applied configuration, joined by single spaces) to the adapter table.
void sessionPublishDnsToAdapters();

// Stores one setting under "Settings" or "UserSettings" (text up to its NUL,
// encrypted when the table says so); no data deletes it. kStatusCheckFailed
// for a value without its NUL inside the data.
Status sessionStoreSetting(uint16_t id, const uint8_t* data, uint32_t length, const char* subkey);
// The cookie stored under the subkey (empty when there is none).
std::vector<uint8_t> sessionStoredCookie(const char* subkey);

// Installs the handlers of messages 35/36/57/59 and of the multipart inner
// types 57, 82, 84 and 86 in the client's message table.
void sessionSettingsRegisterHandlers();
