#include "extension/filter/content_filter_host.h"

#include "extension/filter/filter_data_provider.h"
#include "extension/filter/tunnel_filter_gate.h"
#include "system_vpn/code_identity_resolver_impl.h"
#include "system_vpn/tunnel_filter_flow_source.h"

namespace krv::filter {

ContentFilterHost::ContentFilterHost(const std::string& manifestPath)
    : resolver_(std::make_shared<netext::CodeIdentityResolverImpl>(manifestPath)),
      provider_(std::make_shared<FilterDataProvider>(resolver_)),
      source_(std::make_shared<netext::TunnelFilterFlowSource>(provider_, resolver_)) {}

ContentFilterHost::~ContentFilterHost() {
  std::lock_guard<std::mutex> g(mu_);
  if (running_) {
    removeTunnelFilterGate();
    source_->stop(0);
  }
}

netext::ProviderControlResponse ContentFilterHost::handle(const netext::ProviderControlRequest& request,
                                                          const netext::VpnConfiguration* configuration) {
  netext::ProviderControlResponse response;
  std::lock_guard<std::mutex> g(mu_);
  switch (request.command) {
    case netext::ControlCommand::kFilterStart: {
      if (configuration == nullptr) {
        response.status = kStatusInvalidArg;
        break;
      }
      netext::FilterConfiguration filter;
      filter.vendorConfiguration = configuration->filterVendorConfiguration;
      filter.identityReference = configuration->filterIdentityReference;
      source_->setConfiguration(std::move(filter));
      response.error = source_->start();
      if (response.error) {
        response.status = kStatusFail;
        break;
      }
      installTunnelFilterGate(source_);
      running_ = true;
      break;
    }
    case netext::ControlCommand::kFilterStop:
      if (!running_) {
        response.status = kStatusNotActive;
        break;
      }
      removeTunnelFilterGate();
      source_->stop(0);
      running_ = false;
      break;
    default:
      response.status = kStatusInvalidArg;
      break;
  }
  return response;
}

bool ContentFilterHost::running() const {
  std::lock_guard<std::mutex> g(mu_);
  return running_;
}

}  // namespace krv::filter
