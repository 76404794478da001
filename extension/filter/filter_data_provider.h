// FilterDataProvider: the content-filter data provider of the extension. At
// each start it makes a new verdict chain from the current filter
// configuration, installs filter settings that give it every flow of both
// address families (default: allow), and from then on hands each new flow
// and each report to the chain. Flow data is never inspected: every data
// callback allows. The chain lives until the next start or until the
// provider goes; stop only says so in the log. The filter never starts the
// engine.
//
// The source calls the provider one call at a time.
#pragma once

#include <memory>

#include "extension/filter/verdict_chain.h"
#include "system_vpn/code_identity_resolver.h"
#include "system_vpn/filter_flow.h"

namespace krv::filter {

// The two rules of the filter settings: local network "0.0.0.0" port 0,
// prefix 0, then the same with "::"; any protocol and direction; each gives
// its flows to the provider.
netext::FilterSettings contentFilterSettings();

class FilterDataProvider final : public netext::FilterDataProviderBase {
 public:
  explicit FilterDataProvider(std::shared_ptr<netext::CodeIdentityResolver> resolver);

  void startFilterWithCompletionHandler(StartCompletion completion) override;
  void stopFilterWithReason(int64_t reason, Completion completion) override;
  netext::FilterNewFlowVerdict handleNewFlow(const netext::FilterFlow& flow) override;
  bool handleInboundDataFromFlow(const netext::FilterFlow& flow, uint64_t offset,
                                 const std::vector<uint8_t>& bytes) override;
  bool handleOutboundDataFromFlow(const netext::FilterFlow& flow, uint64_t offset,
                                  const std::vector<uint8_t>& bytes) override;
  bool handleInboundDataCompleteForFlow(const netext::FilterFlow& flow) override;
  bool handleOutboundDataCompleteForFlow(const netext::FilterFlow& flow) override;
  void handleReport(const netext::FilterReport& report) override;
  // Records an allowed flow whose owner became known after its verdict.
  void handleFlowOwnerKnown(const netext::FilterFlow& flow) override;

  // The chain of the current run; null before the first start.
  std::shared_ptr<KRVContentFilterManagerOSX> contentFilterMgr() const { return contentFilterMgr_; }

 private:
  std::shared_ptr<netext::CodeIdentityResolver> resolver_;
  std::shared_ptr<KRVContentFilterManagerOSX> contentFilterMgr_;
};

}  // namespace krv::filter
