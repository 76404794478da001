#include "system_vpn/filter_flow.h"

namespace krv::netext {

FilterConfiguration FilterDataProviderBase::filterConfiguration() const {
  return source_ ? source_->configuration() : FilterConfiguration{};
}

void FilterDataProviderBase::applySettings(const FilterSettings& settings, StartCompletion completion) {
  if (!source_) {
    if (completion) completion(ProviderError{"FilterErrorDomain", 1, "The filter is not configured"});
    return;
  }
  source_->applySettings(settings, std::move(completion));
}

}  // namespace krv::netext
