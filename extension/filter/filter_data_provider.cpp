#include "extension/filter/filter_data_provider.h"

#include <utility>

#include "eventlog/event_record.h"
#include "util/trace/log_printf.h"

namespace krv::filter {

netext::FilterSettings contentFilterSettings() {
  netext::FilterSettings settings;
  for (const char* any : {"0.0.0.0", "::"}) {
    netext::FilterRule rule;
    rule.network.localNetwork = netext::FilterEndpoint{true, any, 0};
    rule.network.localPrefix = 0;
    rule.network.protocol = 0;
    rule.network.direction = netext::FilterDirection::Any;
    rule.action = netext::FilterAction::FilterData;
    settings.rules.push_back(std::move(rule));
  }
  settings.defaultAction = netext::FilterAction::Allow;
  return settings;
}

FilterDataProvider::FilterDataProvider(std::shared_ptr<netext::CodeIdentityResolver> resolver)
    : resolver_(std::move(resolver)) {}

void FilterDataProvider::startFilterWithCompletionHandler(StartCompletion completion) {
  contentFilterMgr_ = std::make_shared<KRVContentFilterManagerOSX>(filterConfiguration(), resolver_);
  contentFilterMgr_->start();
  applySettings(contentFilterSettings(), [completion = std::move(completion)](const netext::OptionalError& error) {
    if (error)
      logPrintf(kExtensionTraceCategory, kEvtLevelError, "Error starting content filter: %s",
                error->description.c_str());
    if (completion) completion(error);
  });
}

void FilterDataProvider::stopFilterWithReason(int64_t, Completion completion) {
  if (contentFilterMgr_) contentFilterMgr_->stop();
  if (completion) completion();
}

netext::FilterNewFlowVerdict FilterDataProvider::handleNewFlow(const netext::FilterFlow& flow) {
  if (!contentFilterMgr_) return {};
  return contentFilterMgr_->handleNewFlow(flow);
}

bool FilterDataProvider::handleInboundDataFromFlow(const netext::FilterFlow&, uint64_t, const std::vector<uint8_t>&) {
  return true;
}
bool FilterDataProvider::handleOutboundDataFromFlow(const netext::FilterFlow&, uint64_t,
                                                    const std::vector<uint8_t>&) {
  return true;
}
bool FilterDataProvider::handleInboundDataCompleteForFlow(const netext::FilterFlow&) { return true; }
bool FilterDataProvider::handleOutboundDataCompleteForFlow(const netext::FilterFlow&) { return true; }

void FilterDataProvider::handleReport(const netext::FilterReport& report) {
  if (contentFilterMgr_) contentFilterMgr_->handleReport(report);
}

void FilterDataProvider::handleFlowOwnerKnown(const netext::FilterFlow& flow) {
  if (contentFilterMgr_) contentFilterMgr_->sendFlowToVpn(flow);
}

}  // namespace krv::filter
