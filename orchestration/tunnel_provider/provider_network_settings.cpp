#include "orchestration/tunnel_provider/provider_network_settings.h"

#include <arpa/inet.h>

#include <cstring>

#include <memory>
#include <mutex>
#include <sstream>

#include "net/routes/adapter_table.h"
#include "platform/dispatch/group.h"
#include "session/extension_state/vpn_extension_info.h"
#include "orchestration/tunnel_provider/packet_tunnel_provider_impl.h"
#include "orchestration/tunnel_provider/provider_events.h"
#include "orchestration/tunnel_provider/provider_packet_path.h"
#include "system_vpn/tunnel_dns.h"
#include "session/vpn_addresses.h"
#include "eventlog/event_record.h"
#include "services/session/session_services.h"
#include "config/config_store.h"

namespace krv::provider {

std::string ipv4MaskText(uint32_t prefixLength) {
  if (prefixLength > 32) prefixLength = 32;
  const uint32_t mask = prefixLength == 0 ? 0 : (0xFFFFFFFFu << (32 - prefixLength));
  const uint32_t net = htonl(mask);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &net, text, sizeof text);
  return text;
}

netext::Ipv4Settings makeIpv4Settings(const VnicConfigInfoWithRoutes& configuration, bool isPassthroughAll,
                                      const TunnelSettingsSources& sources) {
  netext::Ipv4Settings s;
  const VnicConfigInfo& c = configuration.vnicConfig;
  const uint32_t count = c.ipCount < kVnicMaxAddresses ? c.ipCount : kVnicMaxAddresses;
  for (uint32_t i = 0; i < count; ++i) {
    if (netAddressFamily(c.ip[i]) != kSilFamilyIpv4) continue;
    s.addresses.push_back(netAddressText(c.ip[i]));
    s.subnetMasks.push_back(ipv4MaskText(netAddressPrefix(c.ip[i])));
  }
  std::string gateway;
  if (!sources.ipv4Vip && !sources.connected) {
    // An address before the session has one, so traffic can be captured
    // before connection.
    s.addresses.push_back(kDefaultIpv4Vip);
    s.subnetMasks.push_back("255.255.255.255");
    gateway = kDefaultIpv4Vip;
  }
  if (isPassthroughAll) return s;
  s.includedRoutes.push_back(netext::ipv4DefaultRoute());
  if (sources.ipv4Vip) gateway = netAddressText(*sources.ipv4Vip);
  for (const tagSIL_NETADDRESS_GENERIC& r : configuration.includeRoutes) {
    if (netAddressFamily(r) != kSilFamilyIpv4) continue;
    s.includedRoutes.push_back({netAddressText(r), ipv4MaskText(netAddressPrefix(r)), gateway});
  }
  for (const tagSIL_NETADDRESS_GENERIC& r : configuration.excludeRoutes) {
    if (netAddressFamily(r) != kSilFamilyIpv4) continue;
    s.excludedRoutes.push_back({netAddressText(r), ipv4MaskText(netAddressPrefix(r)), ""});
  }
  return s;
}

netext::Ipv6Settings makeIpv6Settings(const VnicConfigInfoWithRoutes& configuration, bool isPassthroughAll,
                                      const TunnelSettingsSources& sources) {
  netext::Ipv6Settings s;
  const VnicConfigInfo& c = configuration.vnicConfig;
  const uint32_t count = c.ipCount < kVnicMaxAddresses ? c.ipCount : kVnicMaxAddresses;
  for (uint32_t i = 0; i < count; ++i) {
    if (netAddressFamily(c.ip[i]) != kSilFamilyIpv6) continue;
    s.addresses.push_back(netAddressText(c.ip[i]));
    s.prefixLengths.push_back(netAddressPrefix(c.ip[i]));
  }
  std::string gateway;
  if (sources.needsSynthesizedIpv6) {
    krv::evt::report(providerev::EV_ADDING_SYNTHESIZED_IPV6_VIP, kEvtLevelDebug, kDefaultIpv6Vip);
    s.addresses.push_back(kDefaultIpv6Vip);
    s.prefixLengths.push_back(128);
    gateway = kDefaultIpv6Vip;
  }
  if (isPassthroughAll) return s;
  s.includedRoutes.push_back(netext::ipv6DefaultRoute());
  if (sources.ipv6Vip) gateway = netAddressText(*sources.ipv6Vip);
  for (const tagSIL_NETADDRESS_GENERIC& r : configuration.includeRoutes) {
    if (netAddressFamily(r) != kSilFamilyIpv6) continue;
    s.includedRoutes.push_back({netAddressText(r), netAddressPrefix(r), gateway});
  }
  for (const tagSIL_NETADDRESS_GENERIC& r : configuration.excludeRoutes) {
    if (netAddressFamily(r) != kSilFamilyIpv6) continue;
    s.excludedRoutes.push_back({netAddressText(r), netAddressPrefix(r), ""});
  }
  return s;
}

netext::DnsSettings makeDnsSettings(bool isPassthroughAll, const TunnelSettingsSources& sources) {
  netext::DnsSettings s;
  if (!isPassthroughAll) {
    s.servers = sources.dnsServers;
    for (const std::string& name : sources.domainNames) {
      std::istringstream words(name);
      std::string piece;
      while (words >> piece) {
        // A name the resolver would refuse is left out on its own: the
        // others and the servers still serve the tunnel.
        if (netext::isValidDnsDomain(piece)) {
          s.searchDomains.push_back(piece);
        } else {
          krv::evt::report(providerev::EV_DNS_DOMAIN_LEFT_OUT, kEvtLevelWarning, netext::quotedDnsValue(piece));
        }
      }
    }
  }
  if (!s.searchDomains.empty()) s.domainName = s.searchDomains.front();
  return s;
}

netext::TunnelNetworkSettings makeTunnelNetworkSettings(const VnicConfigInfoWithRoutes& configuration,
                                                        const TunnelSettingsSources& sources) {
  const bool passthroughAll = configuration.includeRoutes.empty();
  netext::TunnelNetworkSettings s;
  s.tunnelRemoteAddress = sources.serverAddress;
  s.tunnelLocalAddress = sources.localAddress;
  s.mtu = configuration.mtu;
  s.tunnelOverheadBytes = configuration.mtu < 1500 ? 1500 - configuration.mtu : 0;
  s.ipv4 = makeIpv4Settings(configuration, passthroughAll, sources);
  s.ipv6 = makeIpv6Settings(configuration, passthroughAll, sources);
  s.dns = makeDnsSettings(passthroughAll, sources);
  return s;
}

namespace {

// 1 when the value reads as 1; nothing when it cannot be read.
std::optional<uint32_t> readDword(const char* name, ConfigScope scope) {
  uint32_t value = 0;
  if (configGetDword(&value, name, nullptr, scope) != kStatusSuccess) return std::nullopt;
  return value;
}

}  // namespace

bool bringUpVnicImmediately() {
  if (readDword("AppConfigVirtualAdapterInstantConfigurationOverridePresent", ConfigScope::Global) == 1u) {
    return readDword("VirtualAdapterInstantConfiguration", ConfigScope::Global).value_or(1) != 0;
  }
  if (readDword("VendorVirtualAdapterInstantConfigurationOverridePresent", ConfigScope::ProfileSettings) == 1u) {
    return readDword("VirtualAdapterInstantConfiguration", ConfigScope::ProfileSettings).value_or(1) != 0;
  }
  return VpnExtensionInfo::isPerAppVpn() != 1;
}

// --- applying ------------------------------------------------------------------------

Status PacketTunnelProviderImpl::setupVnic(const VnicConfigInfoWithRoutes& configuration) {
  TunnelSettingsSources sources;
  SilSockAddress server{};
  SilSockAddress local{};
  const Status serverStatus = clientGetPeerAddresses(&server, &local);
  if (serverStatus < 0 && serverStatus != kStatusNotFound) return serverStatus;
  if (serverStatus == kStatusSuccess) {
    SilAddress a{};
    std::memcpy(a.m_address.raw, server.m_address.head.address.raw, sizeof a.m_address.raw);
    a.m_address.ipv4.pad = 0;
    sources.serverAddress = silAddressText(a);
    // The uplink the transport sends from: the host route to the server
    // goes through it.
    static constexpr uint8_t kZero[16] = {};
    const bool v4 = silFamily(local) == kSilFamilyIpv4;
    const bool specified = v4 ? local.m_address.ipv4.addr != 0
                              : silFamily(local) == kSilFamilyIpv6 && std::memcmp(local.m_address.ipv6.addr, kZero, 16) != 0;
    if (specified) {
      SilAddress l{};
      std::memcpy(l.m_address.raw, local.m_address.head.address.raw, sizeof l.m_address.raw);
      l.m_address.ipv4.pad = 0;
      sources.localAddress = silAddressText(l);
    }
  }
  sources.connected = VpnExtensionInfo::isConnected();
  sources.needsSynthesizedIpv6 = vpnNeedsSynthesizedIpv6Vip();
  if (const VnicConfigInfo* session = vpnGetVnicConfig()) {
    tagSIL_NETADDRESS_GENERIC vip{};
    if (vnicFindVirtualAddress(*session, kSilFamilyIpv4, 3, &vip) == kStatusSuccess) sources.ipv4Vip = vip;
    if (vnicFindVirtualAddress(*session, kSilFamilyIpv6, 3, &vip) == kStatusSuccess) sources.ipv6Vip = vip;
    for (const SilAddress& a : vnicDnsServers(*session, silAddressFromText("8.8.8.8"))) {
      sources.dnsServers.push_back(silAddressText(a));
    }
    (void)vnicDomainNames(*session, &sources.domainNames);
  } else {
    sources.dnsServers.push_back("8.8.8.8");
  }
  const netext::TunnelNetworkSettings settings = makeTunnelNetworkSettings(configuration, sources);
  return applyNetworkSettings(&settings);
}

Status PacketTunnelProviderImpl::applyVnicSettings(const VnicConfigInfoWithRoutes* configuration) {
  if (configuration) return setupVnic(*configuration);
  return applyNetworkSettings(nullptr);
}

namespace {

// The answer of one apply, shared with its completion; the completion only
// acts while the apply still waits.
struct ApplyWait {
  std::mutex mu;
  bool waiting = true;
  Status result = kStatusFail;
};

}  // namespace

Status PacketTunnelProviderImpl::applyNetworkSettings(const netext::TunnelNetworkSettings* settings) {
  std::lock_guard<std::mutex> readGuard(providerReadLock());
  std::shared_ptr<dispatch::Group> group = dispatch::Group::create();
  group->enter();
  auto wait = std::make_shared<ApplyWait>();
  krv::evt::report(providerev::EV_VNIC_SETUP_APPLY_VNIC_SETTINGS_START, kEvtLevelDebug);
  services_.setTunnelNetworkSettings(settings, [group, wait](const netext::OptionalError& error) {
    {
      std::lock_guard<std::mutex> g(wait->mu);
      if (!wait->waiting) return;  // answered after the time-out: ignored
      if (error) {
        wait->result = kStatusFail;
        krv::evt::report(providerev::EV_VNIC_UPDATE_FAILED, kEvtLevelError, error->description.c_str());
      } else {
        wait->result = kStatusSuccess;
        adapterTableNotifyChange(1);
        krv::evt::report(providerev::EV_VNIC_UPDATE_SUCCEEDED, kEvtLevelDebug);
      }
    }
    group->leave();
  });
  if (group->wait(kApplyTimeoutMs) != kStatusSuccess) {
    std::lock_guard<std::mutex> g(wait->mu);
    if (wait->waiting) {
      wait->waiting = false;
      wait->result = kStatusTimeout;
      krv::evt::report(providerev::EV_VNIC_UPDATE_FAILED, kEvtLevelError, "timeout");
      return kStatusTimeout;
    }
  }
  std::lock_guard<std::mutex> g(wait->mu);
  wait->waiting = false;
  krv::evt::report(providerev::EV_VNIC_SETUP_APPLY_VNIC_SETTINGS_END, kEvtLevelDebug);
  return wait->result;
}

}  // namespace krv::provider
