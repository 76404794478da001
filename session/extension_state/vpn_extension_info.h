// VpnExtensionInfo: the process-wide record through which the parts of the
// extension that run on different queues and threads learn about each other:
// the current packet-tunnel provider, the profile name that selects the
// per-profile settings, the device identifier, the running, connected,
// suspended, app-present, per-application and profile-present flags, the
// tunnel interface index, the pending authentication request with the prompt
// and balloon shown to the app, and the data-gateway policy of the log
// upload. One mutex guards every field; each operation holds it for one read
// or write. The running word has a second mutex, taken first, that keeps a
// stop's clean-up from interleaving with a start.
//
// Owned by the provider; read and written by the engine host, the virtual
// adapter, the session core, the extension services and reporting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/plist/property_list.h"
#include "session/extension_state/value_map.h"

class PacketTunnelProvider;
struct PolicyBlob;
struct SilSockAddress;

class VpnExtensionInfo {
 public:
  VpnExtensionInfo() = delete;

  static std::string getProfileName();
  static void setProfileName(const std::string& name);
  static std::string getDeviceIdentifier();
  static void setDeviceIdentifier(const std::string& identifier);

  static uint32_t isRunning();
  // When the word changes to 0 the pending request, the prompt and the
  // balloon are cleared as well.
  static void setRunning(uint32_t value);

  // The current provider, or null (the reference is weak: it empties by
  // itself when the provider goes away).
  static std::shared_ptr<PacketTunnelProvider> getProvider();
  static void setProvider(const std::shared_ptr<PacketTunnelProvider>& provider);
  static bool isContentFilterRunning();

  static bool isAppPresent();
  static void setAppPresent(bool present);
  static uint32_t isPerAppVpn();
  static void setPerAppVpn(uint32_t value);

  static uint32_t getTunnelInterfaceIndex();
  static void setTunnelInterfaceIndex(uint32_t index);
  // Finds the up "utunN" interface (N one or two digits) holding one of the
  // two addresses (ports ignored) and stores its index, here and in the
  // network code's tunnelInterfaceIndex. Nothing changes without a match.
  static void updateTunnelInterfaceIndex(const SilSockAddress* ipv4, const SilSockAddress* ipv6);

  static bool isSuspended();
  // Returns the value now held.
  static bool setSuspended(bool suspended);
  static bool isConnected();
  static void setConnected(bool connected);

  // The stored heap block stays owned here; a different pointer frees the
  // stored block to its heap first.
  static void* getPendingAuthRequest();
  static void setPendingAuthRequest(void* request);

  static void setAuthPromptInfo(const krv::platform::PlistValue::Dictionary* info);
  static bool hasAuthPromptInfo();
  static krv::platform::PlistValue::Dictionary copyAuthPromptInfo();
  static void setBalloonInfo(const krv::platform::PlistValue::Dictionary* info);
  static krv::platform::PlistValue::Dictionary copyBalloonInfo();

  static bool isProfilePresent();
  static void setProfilePresent(bool present);

  // Installs the data-gateway policy "Zip Logs thru Datapipe" for the host;
  // false without a host, while one is installed, or when it cannot be made.
  static bool setZipLogsPolicy(const char* hostName);
  static void clearZipLogsPolicy();

  // Puts every field back to its load-time value (tests; a running process
  // never resets the record as a whole). Frees a pending request.
  static void resetForTesting();
};

// "utun" followed by one or two ASCII digits.
bool isTunnelInterfaceName(const char* name);

// One interface address as the tunnel-index search sees it.
struct TunnelIndexCandidate {
  std::string name;
  bool up = false;
  const struct sockaddr* address = nullptr;
  uint32_t addressLength = 0;
};
// The name of the first candidate that is up, has a tunnel interface name and
// holds one of the addresses (ports ignored; the IPv4 address is compared
// first); empty when none does.
std::string findTunnelInterfaceName(const std::vector<TunnelIndexCandidate>& candidates,
                                    const SilSockAddress* ipv4, const SilSockAddress* ipv6);
