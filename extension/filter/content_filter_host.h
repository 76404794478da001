// ContentFilterHost: the system's side of the content filter in the daemon.
// It owns the filter data provider, the tunnel's filter flow source and the
// code-identity resolver, and answers the control socket's filter start
// (with the filter configuration of a VPN configuration record) and filter
// stop: a start runs the provider's start and joins the source to the packet
// path; a stop takes it off again and runs the provider's stop. The filter
// never starts the tunnel.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "system_vpn/provider_control.h"
#include "system_vpn/vpn_configuration_store.h"

namespace krv::netext {
class CodeIdentityResolverImpl;
class TunnelFilterFlowSource;
}  // namespace krv::netext

namespace krv::filter {

class FilterDataProvider;

class ContentFilterHost {
 public:
  // Identifiers come from the install manifest at `manifestPath`.
  explicit ContentFilterHost(const std::string& manifestPath);
  ~ContentFilterHost();
  ContentFilterHost(const ContentFilterHost&) = delete;
  ContentFilterHost& operator=(const ContentFilterHost&) = delete;

  // kFilterStart with the profile's record: 0, or kStatusFail with the
  // provider's start error. kFilterStop: 0, or kStatusNotActive when the
  // filter does not run. Other commands: kStatusInvalidArg.
  netext::ProviderControlResponse handle(const netext::ProviderControlRequest& request,
                                         const netext::VpnConfiguration* configuration);
  bool running() const;
  std::shared_ptr<FilterDataProvider> provider() const { return provider_; }

 private:
  std::shared_ptr<netext::CodeIdentityResolverImpl> resolver_;
  std::shared_ptr<FilterDataProvider> provider_;
  std::shared_ptr<netext::TunnelFilterFlowSource> source_;
  mutable std::mutex mu_;
  bool running_ = false;
};

}  // namespace krv::filter
