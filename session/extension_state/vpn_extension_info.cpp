#include "session/extension_state/vpn_extension_info.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "net/routes/adapter_enum.h"
#include "services/policy/policy_services.h"
#include "session/extension_state/extension_state_events.h"
#include "session/extension_state/packet_tunnel_provider.h"
#include "core/heap.h"
#include "base/ip/address.h"
#include "base/ip/sockaddr.h"
#include "base/text/secure_string.h"

namespace {

struct ExtensionStateRecord {
  std::mutex mutex;
  std::string profileName;
  std::string deviceIdentifier;
  krv::ValueMap authPrompt;
  krv::ValueMap balloon;
  std::weak_ptr<PacketTunnelProvider> provider;
  uint32_t running = 0;
  bool appPresent = false;
  uint32_t perApp = 0;
  uint32_t tunnelInterfaceIndex = 0;
  bool suspended = false;
  bool connected = false;
  void* pendingAuthRequest = nullptr;
  bool profilePresent = false;
  PolicyBlob* zipLogsPolicy = nullptr;
};

ExtensionStateRecord& extensionState() {
  static ExtensionStateRecord record;
  return record;
}

std::mutex& runningMutex() {
  static std::mutex m;
  return m;
}

template <typename T>
void storeIfDifferent(T& field, const T& value) {
  if (field != value) field = value;
}

constexpr char16_t kZipLogsRuleName[] = u"Zip Logs thru Datapipe";
constexpr uint32_t kZipLogsPolicyType = 2;
constexpr uint32_t kZipLogsAction = 3;  // allow through the tunnel
constexpr uint32_t kZipLogsParseFlags = 128;  // host names allowed

}  // namespace

std::string VpnExtensionInfo::getProfileName() {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.profileName;
}

void VpnExtensionInfo::setProfileName(const std::string& name) {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  storeIfDifferent(s.profileName, name);
}

std::string VpnExtensionInfo::getDeviceIdentifier() {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.deviceIdentifier;
}

void VpnExtensionInfo::setDeviceIdentifier(const std::string& identifier) {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  storeIfDifferent(s.deviceIdentifier, identifier);
}

uint32_t VpnExtensionInfo::isRunning() {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.running;
}

void VpnExtensionInfo::setRunning(uint32_t value) {
  std::lock_guard<std::mutex> serial(runningMutex());
  bool stopped = false;
  {
    auto& s = extensionState();
    std::lock_guard<std::mutex> g(s.mutex);
    if (s.running != value) {
      s.running = value;
      stopped = value == 0;
    }
  }
  if (stopped) {
    setPendingAuthRequest(nullptr);
    setAuthPromptInfo(nullptr);
    setBalloonInfo(nullptr);
  }
}

std::shared_ptr<PacketTunnelProvider> VpnExtensionInfo::getProvider() {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.provider.lock();
}

void VpnExtensionInfo::setProvider(const std::shared_ptr<PacketTunnelProvider>& provider) {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  s.provider = provider;
}

bool VpnExtensionInfo::isContentFilterRunning() {
  std::shared_ptr<PacketTunnelProvider> provider = getProvider();
  return provider && provider->isContentFilterRunning();
}

bool VpnExtensionInfo::isAppPresent() {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.appPresent;
}

void VpnExtensionInfo::setAppPresent(bool present) {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  storeIfDifferent(s.appPresent, present);
}

uint32_t VpnExtensionInfo::isPerAppVpn() {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.perApp;
}

void VpnExtensionInfo::setPerAppVpn(uint32_t value) {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  storeIfDifferent(s.perApp, value);
}

uint32_t VpnExtensionInfo::getTunnelInterfaceIndex() {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.tunnelInterfaceIndex;
}

void VpnExtensionInfo::setTunnelInterfaceIndex(uint32_t index) {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  storeIfDifferent(s.tunnelInterfaceIndex, index);
}

bool isTunnelInterfaceName(const char* name) {
  if (!name) return false;
  const size_t length = std::strlen(name);
  if (length != 5 && length != 6) return false;
  if (std::strncmp(name, "utun", 4) != 0) return false;
  for (size_t i = 4; i < length; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::string findTunnelInterfaceName(const std::vector<TunnelIndexCandidate>& candidates,
                                    const SilSockAddress* ipv4, const SilSockAddress* ipv6) {
  for (const TunnelIndexCandidate& c : candidates) {
    if (!c.up || !c.address || !isTunnelInterfaceName(c.name.c_str())) continue;
    const int family = c.address->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    SilSockAddress value{};
    sockAddressFromSockaddr(&value, c.address, c.addressLength);
    // sockAddressIpEqual never compares ports.
    if ((ipv4 && sockAddressIpEqual(&value, ipv4)) || (ipv6 && sockAddressIpEqual(&value, ipv6))) return c.name;
  }
  return {};
}

void VpnExtensionInfo::updateTunnelInterfaceIndex(const SilSockAddress* ipv4, const SilSockAddress* ipv6) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  std::vector<TunnelIndexCandidate> candidates;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name || !entry->ifa_addr) continue;
    TunnelIndexCandidate c;
    c.name = entry->ifa_name;
    c.up = (entry->ifa_flags & IFF_UP) != 0;
    c.address = entry->ifa_addr;
    c.addressLength = entry->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    candidates.push_back(std::move(c));
  }
  const std::string name = findTunnelInterfaceName(candidates, ipv4, ipv6);
  freeifaddrs(list);
  if (name.empty()) return;
  const uint32_t index = if_nametoindex(name.c_str());
  setTunnelInterfaceIndex(index);
  tunnelInterfaceIndex.store(index);
}

bool VpnExtensionInfo::isSuspended() {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.suspended;
}

bool VpnExtensionInfo::setSuspended(bool suspended) {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  storeIfDifferent(s.suspended, suspended);
  return s.suspended;
}

bool VpnExtensionInfo::isConnected() {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.connected;
}

void VpnExtensionInfo::setConnected(bool connected) {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  storeIfDifferent(s.connected, connected);
}

void* VpnExtensionInfo::getPendingAuthRequest() {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.pendingAuthRequest;
}

void VpnExtensionInfo::setPendingAuthRequest(void* request) {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  if (s.pendingAuthRequest == request) return;
  if (s.pendingAuthRequest) heapFree(s.pendingAuthRequest);
  s.pendingAuthRequest = request;
}

void VpnExtensionInfo::setAuthPromptInfo(const krv::platform::PlistValue::Dictionary* info) {
  krv::ValueMap map = krv::valueMapFromDictionary(info);
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  s.authPrompt = std::move(map);
}

bool VpnExtensionInfo::hasAuthPromptInfo() {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  return !s.authPrompt.empty();
}

krv::platform::PlistValue::Dictionary VpnExtensionInfo::copyAuthPromptInfo() {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  return krv::valueMapToDictionary(s.authPrompt);
}

void VpnExtensionInfo::setBalloonInfo(const krv::platform::PlistValue::Dictionary* info) {
  krv::ValueMap map = krv::valueMapFromDictionary(info);
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  s.balloon = std::move(map);
}

krv::platform::PlistValue::Dictionary VpnExtensionInfo::copyBalloonInfo() {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  return krv::valueMapToDictionary(s.balloon);
}

bool VpnExtensionInfo::isProfilePresent() {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.profilePresent;
}

void VpnExtensionInfo::setProfilePresent(bool present) {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  storeIfDifferent(s.profilePresent, present);
}

bool VpnExtensionInfo::setZipLogsPolicy(const char* hostName) {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  if (!hostName || !*hostName || s.zipLogsPolicy) return false;
  std::u16string host = utf8ToU16String(hostName, std::strlen(hostName));
  s.zipLogsPolicy =
      policySetDataGatewayPolicy(host.c_str(), kZipLogsPolicyType, kZipLogsAction, kZipLogsRuleName, kZipLogsParseFlags);
  if (s.zipLogsPolicy) {
    krv::evt::report(krv::extstate::EV_DATAPIPE_TUNNEL_POLICY, kEvtLevelDebug, hostName);
    return true;
  }
  krv::evt::report(krv::extstate::EV_DATAPIPE_ERROR_TUNNEL_POLICY, kEvtLevelWarning, hostName);
  return false;
}

void VpnExtensionInfo::clearZipLogsPolicy() {
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  if (!s.zipLogsPolicy) return;
  policyClearDataGatewayPolicy(s.zipLogsPolicy);
  s.zipLogsPolicy = nullptr;
}

void VpnExtensionInfo::resetForTesting() {
  setPendingAuthRequest(nullptr);
  clearZipLogsPolicy();
  auto& s = extensionState();
  std::lock_guard<std::mutex> g(s.mutex);
  s.profileName.clear();
  s.deviceIdentifier.clear();
  s.authPrompt.clear();
  s.balloon.clear();
  s.provider.reset();
  s.running = 0;
  s.appPresent = false;
  s.perApp = 0;
  s.tunnelInterfaceIndex = 0;
  s.suspended = false;
  s.connected = false;
  s.profilePresent = false;
}
