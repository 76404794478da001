// An in-memory systemd-resolved for the tunnel's DNS: the links it knows, the
// settings each link holds (absent: resolved's defaults), the calls in
// order, and a failure a test plants on one method. Header only, so that
// only the suites that use it link the netext layer.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/netext/resolved_tunnel_dns.h"

namespace krv::testing {

class FakeResolvedBus final : public netext::ResolvedBus {
 public:
  struct Link {
    std::vector<netext::ResolvedServer> servers;
    std::vector<netext::ResolvedDomain> domains;
    std::optional<bool> defaultRoute;
    bool operator==(const Link&) const = default;
  };

  bool runs = true;
  std::set<int32_t> knownLinks;
  std::map<int32_t, Link> links;  // only links that hold settings
  std::vector<std::string> calls;  // "SetLinkDNS 7", "RevertLink 7", ...
  // The method that fails next (once) and how.
  std::string failMethod;
  netext::TunnelDnsResult failWith = netext::TunnelDnsResult::failure(kStatusAccessDenied, "Access denied");

  bool running() override { return runs; }
  netext::TunnelDnsResult setLinkDns(int32_t index, const std::vector<netext::ResolvedServer>& servers) override {
    return change("SetLinkDNS", index, [&](Link& l) { l.servers = servers; });
  }
  netext::TunnelDnsResult setLinkDomains(int32_t index, const std::vector<netext::ResolvedDomain>& domains) override {
    return change("SetLinkDomains", index, [&](Link& l) { l.domains = domains; });
  }
  netext::TunnelDnsResult setLinkDefaultRoute(int32_t index, bool on) override {
    return change("SetLinkDefaultRoute", index, [&](Link& l) { l.defaultRoute = on; });
  }
  netext::TunnelDnsResult revertLink(int32_t index) override {
    netext::TunnelDnsResult r = change("RevertLink", index, [](Link&) {});
    if (r.ok()) links.erase(index);
    return r;
  }

 private:
  template <typename Fn>
  netext::TunnelDnsResult change(const std::string& method, int32_t index, Fn fn) {
    calls.push_back(method + " " + std::to_string(index));
    if (!runs) return netext::TunnelDnsResult::failure(kStatusNotFound, "The name is not activatable");
    if (failMethod == method) {
      failMethod.clear();
      return failWith;
    }
    if (!knownLinks.count(index)) {
      return netext::TunnelDnsResult::failure(kStatusNotFound, "Link " + std::to_string(index) + " not known");
    }
    if (method != "RevertLink") fn(links[index]);
    return netext::TunnelDnsResult::success();
  }
};

}  // namespace krv::testing
