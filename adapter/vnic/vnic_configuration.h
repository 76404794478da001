// The virtual adapter's configuration: builds the record the packet-tunnel
// provider applies to the tunnel interface (the session's interface
// configuration, include and exclude routes, DNS servers, MTU) from the
// session, the device's adapters, the policy's subnets and the system's
// routing table; compares it with the record applied last
// (currentVnicConfig) and, when it differs, stores it and asks the provider
// to apply it.
//
// Everything here runs on the virtual adapter's thread "vnic", one call at a
// time. What the build reads comes from a VnicConfigSources; the system's
// own is used unless a test installs another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ip/route_buffer.h"
#include "base/ip/subnet_list.h"
#include "services/session/vnic_config.h"

struct AdapterRecord;

// What the configuration build reads.
class VnicConfigSources {
 public:
  virtual ~VnicConfigSources() = default;
  // The device's adapters that have addresses.
  virtual Status adapters(std::vector<AdapterRecord>& out) = 0;
  virtual bool policyTunnelsNothing(const VnicRouteList& localSubnets) = 0;
  // The tunnel's DNS servers (a default one when the session has none), port 0.
  virtual std::vector<SilSockAddress> dnsServers() = 0;
  // A snapshot of the process-wide policy subnet list.
  virtual Status policySubnets(PolicySubnetList& out) = 0;
  virtual Status computeIncludeRoutes(PolicySubnetList& policySubnets, const VnicRouteList& localSubnets,
                                      const std::vector<SilSockAddress>& dnsServers, VnicRouteList& include) = 0;
  // The peers named by the "Peer-<address>" subkeys of "QOR State".
  virtual std::vector<std::string> peerStateNames() = 0;
  virtual Status systemRoutes(std::vector<OsRoute>& out) = 0;
  // The session's interface configuration (all zero without one).
  virtual VnicConfigInfo sessionConfig() = 0;
  virtual uint32_t tunnelMtu() = 0;
};

// Installs the sources of the build (null: the system's own).
void setVnicConfigSources(VnicConfigSources* sources);

// --- pieces of the build -----------------------------------------------------
// The subnets of the adapters' addresses shorter than a host prefix, skipping
// loopback and tunnel-class adapters.
void vnicLocalSubnets(const std::vector<AdapterRecord>& adapters, VnicRouteList& out);
// The peer addresses of "Peer-<address>" names as host routes.
void vnicPeerAddresses(const std::vector<std::string>& names, VnicRouteList& out);
// Adds each IPv4 host route of the system that lies in an include route and
// goes neither through a "utun" nor a "lo" interface, nor to a peer.
void vnicAddSystemHostRoutes(const std::vector<OsRoute>& routes, const VnicRouteList& peers, VnicRouteList& include);
// Builds a new configuration; the failing step's status (nothing built).
Status vnicBuildConfig(VnicConfigSources& sources, VnicConfigInfoWithRoutes& out);

// --- the applied configuration ------------------------------------------------
// The record applied last (read by the provider while it applies it).
const VnicConfigInfoWithRoutes& currentVnicConfig();
// The tunnel interface's index found after the last apply; 0 when unknown.
uint32_t vnicTunnelInterfaceIndex();

// Builds and, when it differs from the current record or `force` is set,
// applies a new configuration.
Status vnicBuildAndApplyConfig(bool force);
// The provider's answer to applying no settings.
Status vnicApplyNoConfig();
// Empties the current record; its MTU stays.
void vnicResetConfig();
// vnicResetConfig and the local-subnet pass-through flag cleared; 0.
Status vnicInitConfig();
// At a disconnect: empties the record and the policy subnet list; with
// `reconnect`, and unless traffic before connection is blocked, applies the
// empty record. Clears the tunnel-connected flag.
Status vnicReleaseConfig(bool reconnect);
