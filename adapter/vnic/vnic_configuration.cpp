#include "adapter/vnic/vnic_configuration.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "net/routes/adapter_enum.h"
#include "net/routes/adapter_table.h"
#include "session/extension_state/vpn_extension_info.h"
#include "session/engine_bridge/engine_bridge.h"
#include "session/disconnect_reasons.h"
#include "services/session/session_services.h"
#include "session/vpn_addresses.h"
#include "adapter/vnic/vnic_events.h"
#include "adapter/vnic/vnic_include_routes.h"
#include "base/ip/address_text.h"
#include "config/config_store.h"

namespace {

using namespace krv::vnicev;

// The system's own sources.
class SystemVnicConfigSources final : public VnicConfigSources {
 public:
  Status adapters(std::vector<AdapterRecord>& out) override {
    std::vector<uint8_t> buffer(sizeof(AdapterTable));
    for (;;) {
      uint32_t needed = 0;
      const Status s = adapterTableCopy(kAdapterCopyWithAddresses, buffer.data(),
                                        static_cast<uint32_t>(buffer.size()), &needed);
      if (s == kStatusMoreData && needed > buffer.size()) {
        buffer.resize(needed);
        continue;
      }
      if (failed(s)) return s;
      const auto* table = reinterpret_cast<const AdapterTable*>(buffer.data());
      out.assign(table->records, table->records + table->count);
      return kStatusSuccess;
    }
  }
  bool policyTunnelsNothing(const VnicRouteList& localSubnets) override {
    return vnicPolicyTunnelsNothing(localSubnets);
  }
  std::vector<SilSockAddress> dnsServers() override {
    std::vector<SilSockAddress> out;
    const VnicConfigInfo* session = vpnGetVnicConfig();
    const VnicConfigInfo empty{};
    for (const SilAddress& a : vnicDnsServers(session ? *session : empty, silAddressFromText("8.8.8.8"))) {
      out.push_back(toSilSockAddress(silNetFromAddress(&a)));
    }
    return out;
  }
  Status policySubnets(PolicySubnetList& out) override { return subnetListSnapshot(&out); }
  Status computeIncludeRoutes(PolicySubnetList& policySubnets, const VnicRouteList& localSubnets,
                              const std::vector<SilSockAddress>& dnsServers, VnicRouteList& include) override {
    return vnicComputeIncludeRoutes(policySubnets, localSubnets, dnsServers, include);
  }
  std::vector<std::string> peerStateNames() override {
    std::vector<std::string> names;
    krv::ConfigEnumContext* context = nullptr;
    char name[256];
    while (succeeded(krv::configEnumSubkey(name, sizeof name, &context, "QOR State", krv::ConfigScope::ProfileState))) {
      names.emplace_back(name);
    }
    krv::configEnumSubkeyClose(&context);
    return names;
  }
  Status systemRoutes(std::vector<OsRoute>& out) override {
    OsRouteSource* source = osRouteSource();
    return source ? source->readOsRouteTable(out) : kStatusNotInitialized;
  }
  VnicConfigInfo sessionConfig() override {
    const VnicConfigInfo* session = vpnGetVnicConfig();
    return session ? *session : VnicConfigInfo{};
  }
  uint32_t tunnelMtu() override { return ::vpnTunnelMtu(); }
};

std::atomic<VnicConfigSources*>& installedSources() {
  static std::atomic<VnicConfigSources*> sources{nullptr};
  return sources;
}

VnicConfigSources& sources() {
  static SystemVnicConfigSources system;
  VnicConfigSources* s = installedSources().load(std::memory_order_acquire);
  return s ? *s : system;
}

VnicConfigInfoWithRoutes& current() {
  static VnicConfigInfoWithRoutes record;
  return record;
}

std::atomic<uint32_t>& tunnelIndex() {
  static std::atomic<uint32_t> index{0};
  return index;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

SilSockAddress firstVip(uint16_t family) {
  SilAddress a{};
  if (failed(vpnGetVirtualAddress(family, &a, 3))) return SilSockAddress{};
  return toSilSockAddress(silNetFromAddress(&a));
}

}  // namespace

void setVnicConfigSources(VnicConfigSources* s) { installedSources().store(s, std::memory_order_release); }

void vnicLocalSubnets(const std::vector<AdapterRecord>& adapters, VnicRouteList& out) {
  for (const AdapterRecord& r : adapters) {
    if (r.addressCount == 0 || (r.flags & (ADAPTER_FLAG_LOOPBACK | ADAPTER_FLAG_UTUN))) continue;
    const uint32_t count = r.addressCount < kAdapterMaxAddresses ? r.addressCount : kAdapterMaxAddresses;
    for (uint32_t i = 0; i < count; ++i) {
      const tagSIL_NETADDRESS_GENERIC& a = r.addresses[i].address;
      if (!silIsIpFamily(silFamily(a))) continue;
      const uint8_t prefix = silNetPrefixLength(a);
      if (prefix >= silFullPrefixLength(silFamily(a))) continue;
      (void)out.add(a, prefix);
    }
  }
}

void vnicPeerAddresses(const std::vector<std::string>& names, VnicRouteList& out) {
  for (const std::string& name : names) {
    if (name.size() < 6 || !startsWith(name, "Peer-")) continue;
    const std::string text = name.substr(5);
    SilSockAddress address{};
    if (failed(silSockAddressParseText(text.data(), text.size(), &address, 0))) continue;
    tagSIL_NETADDRESS_GENERIC n = silNetFromSockAddress(&address);
    if (!silIsIpFamily(silFamily(n))) continue;
    silSetPort(&n, 0);
    (void)out.add(n, silFullPrefixLength(silFamily(n)));
  }
}

void vnicAddSystemHostRoutes(const std::vector<OsRoute>& routes, const VnicRouteList& peers, VnicRouteList& include) {
  const std::vector<tagSIL_NETADDRESS_GENERIC> peerList = peers.entries();
  const std::vector<tagSIL_NETADDRESS_GENERIC> includeList = include.entries();
  for (const OsRoute& r : routes) {
    if (silFamily(r.destination) != kSilFamilyIpv4 || silNetPrefixLength(r.destination) != 32) continue;
    if (startsWith(r.ifName, "utun") || startsWith(r.ifName, "lo")) continue;
    const SilAddress destination = silSockAddressWithoutPort(&r.destination);
    bool peer = false;
    for (const tagSIL_NETADDRESS_GENERIC& p : peerList) {
      const SilAddress pa = silSockAddressWithoutPort(&p);
      if (sockAddressIpEqual(&pa, &destination)) peer = true;
    }
    if (peer) continue;
    for (const tagSIL_NETADDRESS_GENERIC& inc : includeList) {
      if (ipPrefixContains(&inc, &r.destination)) {
        tagSIL_NETADDRESS_GENERIC host = silNetCopy(&r.destination);
        silSetPort(&host, 0);
        (void)include.add(host, 32);
        break;
      }
    }
  }
}

Status vnicBuildConfig(VnicConfigSources& s, VnicConfigInfoWithRoutes& out) {
  std::vector<AdapterRecord> adapters;
  Status status = s.adapters(adapters);
  if (failed(status)) return status;
  VnicRouteList localSubnets;
  vnicLocalSubnets(adapters, localSubnets);
  const bool skipIncludes = s.policyTunnelsNothing(localSubnets);
  const std::vector<SilSockAddress> dnsServers = s.dnsServers();

  VnicRouteList exclude;
  (void)exclude.add(silNetFromText("0.0.0.0/1", 9));
  (void)exclude.add(silNetFromText("128.0.0.0/1", 11));

  PolicySubnetList policy;
  (void)s.policySubnets(policy);
  for (const char* quarter : {"0.0.0.0", "64.0.0.0", "128.0.0.0", "192.0.0.0"}) {
    const SilSockAddress a = toSilSockAddress(silNetFromText(quarter, std::strlen(quarter)));
    (void)subnetListAdd(&policy, &a, 2, 1, false, true);
  }

  VnicRouteList include;
  if (!skipIncludes) {
    status = s.computeIncludeRoutes(policy, localSubnets, dnsServers, include);
    if (failed(status)) return status;
  }

  VnicRouteList peers;
  vnicPeerAddresses(s.peerStateNames(), peers);
  std::vector<OsRoute> routes;
  if (succeeded(s.systemRoutes(routes))) vnicAddSystemHostRoutes(routes, peers, include);

  out.vnicConfig = s.sessionConfig();
  (void)vnicRouteListCopy(include, out.includeRoutes);
  (void)vnicRouteListCopy(exclude, out.excludeRoutes);
  dnsServerListCopy(out.dnsServers, dnsServers);
  out.mtu = s.tunnelMtu();
  return kStatusSuccess;
}

const VnicConfigInfoWithRoutes& currentVnicConfig() { return current(); }
uint32_t vnicTunnelInterfaceIndex() { return tunnelIndex().load(); }

namespace {

void copyVnicConfig(const VnicConfigInfoWithRoutes& from, VnicConfigInfoWithRoutes& to) {
  to.mtu = from.mtu;
  to.vnicConfig = from.vnicConfig;
  (void)vnicRouteListCopy(from.includeRoutes, to.includeRoutes);
  (void)vnicRouteListCopy(from.excludeRoutes, to.excludeRoutes);
  dnsServerListCopy(to.dnsServers, from.dnsServers);
}

}  // namespace

Status vnicBuildAndApplyConfig(bool force) {
  const auto start = std::chrono::steady_clock::now();
  VnicConfigInfoWithRoutes next;
  Status status = vnicBuildConfig(sources(), next);
  if (failed(status)) {
    krv::evt::report(EV_VNIC_INCLUDE_LIST_FAILURE, kEvtLevelDebug, static_cast<uint32_t>(status));
  } else if (!force && vnicConfigDiff(next, current()) == nullptr) {
    krv::evt::report(EV_VNIC_UPDATE_SKIPPED, kEvtLevelDebug);
  } else {
    krv::evt::report(EV_VNIC_CONFIG_CHANGE, kEvtLevelDebug, force ? "force" : vnicConfigDiff(current(), next));
    VnicConfigInfoWithRoutes& c = current();
    VnicConfigInfoWithRoutes previous;
    copyVnicConfig(c, previous);
    copyVnicConfig(next, c);
    status = providerSetupVnic(c);
    if (failed(status)) {
      krv::evt::report(EV_VNIC_APPLY_SETTINGS_FAIL, kEvtLevelDebug, static_cast<uint32_t>(status));
      // The interface kept what it had (an apply is whole or nothing), and
      // so does the record, so that the next build tries again; a session
      // still coming up cannot pass traffic and ends.
      copyVnicConfig(previous, c);
      clientPostTunnelSettingsFailed(kDisconnectReasonConfigurationFailed);
    } else {
      const SilSockAddress v4 = firstVip(kSilFamilyIpv4);
      const SilSockAddress v6 = firstVip(kSilFamilyIpv6);
      VpnExtensionInfo::updateTunnelInterfaceIndex(&v4, &v6);
      tunnelIndex().store(VpnExtensionInfo::getTunnelInterfaceIndex());
      if (tunnelIndex().load() != 0) {
        // The flag first: the connected report lets the application's
        // requests in, and those that need the tunnel check this flag.
        VpnExtensionInfo::setConnected(true);
        providerSetConnected();
      }
      (void)adapterTableNotifyChange(3);
    }
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  krv::evt::report(EV_VNIC_SETUP_ENVIRONMENT_COMPLETE, kEvtLevelDebug, static_cast<uint32_t>(seconds.count()));
  return status;
}

Status vnicApplyNoConfig() { return providerApplyNoSettings(); }

void vnicResetConfig() {
  VnicConfigInfoWithRoutes& c = current();
  c.vnicConfig = VnicConfigInfo{};
  c.includeRoutes.clear();
  c.excludeRoutes.clear();
  c.dnsServers.clear();
}

Status vnicInitConfig() {
  vnicResetConfig();
  policySetLocalSubnetPassthrough(false);
  return kStatusSuccess;
}

Status vnicReleaseConfig(bool reconnect) {
  vnicResetConfig();
  globalSubnetListClear();
  Status status = kStatusSuccess;
  if (reconnect && !providerBlockPreConnectedTraffic()) {
    krv::evt::report(EV_VNIC_CONFIG_CHANGE, kEvtLevelDebug, "reconnect");
    status = providerSetupVnic(current());
  } else if (!reconnect) {
    // Released for good (switched off, a hard disconnect, the engine's
    // stop): the interface gives up the tunnel's addresses, routes and DNS,
    // and the machine its own network back.
    status = vnicApplyNoConfig();
  }
  VpnExtensionInfo::setConnected(false);
  return status;
}
