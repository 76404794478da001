#include "system_vpn/memory_filter_flow_source.h"

#include <utility>

namespace krv::netext {

MemoryFilterFlowSource::MemoryFilterFlowSource(std::shared_ptr<FilterDataProviderBase> provider)
    : provider_(std::move(provider)) {
  if (provider_) provider_->attachSource(this);
}

MemoryFilterFlowSource::~MemoryFilterFlowSource() {
  if (provider_) provider_->attachSource(nullptr);
}

void MemoryFilterFlowSource::setConfiguration(FilterConfiguration configuration) {
  std::lock_guard<std::mutex> g(stateMu_);
  configuration_ = std::move(configuration);
}

void MemoryFilterFlowSource::failSettingsWith(OptionalError error) {
  std::lock_guard<std::mutex> g(stateMu_);
  settingsError_ = std::move(error);
}

OptionalError MemoryFilterFlowSource::start() {
  std::lock_guard<std::mutex> call(callMu_);
  OptionalError result;
  provider_->startFilterWithCompletionHandler([&result](const OptionalError& error) { result = error; });
  return result;
}

bool MemoryFilterFlowSource::stop(int64_t reason) {
  std::lock_guard<std::mutex> call(callMu_);
  bool completed = false;
  provider_->stopFilterWithReason(reason, [&completed] { completed = true; });
  std::lock_guard<std::mutex> g(stateMu_);
  reporting_.clear();
  return completed;
}

FilterNewFlowVerdict MemoryFilterFlowSource::offer(const FilterFlow& flow) {
  std::lock_guard<std::mutex> call(callMu_);
  const FilterNewFlowVerdict verdict = provider_->handleNewFlow(flow);
  if (!verdict.drop && verdict.shouldReport) {
    std::lock_guard<std::mutex> g(stateMu_);
    reporting_[flow.id] = flow;
  }
  return verdict;
}

bool MemoryFilterFlowSource::offerData(const FilterFlow& flow, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> call(callMu_);
  bool allowed = provider_->handleOutboundDataFromFlow(flow, 0, bytes);
  allowed = provider_->handleInboundDataFromFlow(flow, 0, bytes) && allowed;
  allowed = provider_->handleOutboundDataCompleteForFlow(flow) && allowed;
  allowed = provider_->handleInboundDataCompleteForFlow(flow) && allowed;
  return allowed;
}

bool MemoryFilterFlowSource::close(uint64_t flowId) {
  FilterReport report;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    auto it = reporting_.find(flowId);
    if (it == reporting_.end()) return false;
    report.flow = std::move(it->second);
    reporting_.erase(it);
  }
  report.event = FilterReportEvent::FlowClosed;
  std::lock_guard<std::mutex> call(callMu_);
  provider_->handleReport(report);
  return true;
}

void MemoryFilterFlowSource::report(const FilterReport& report) {
  std::lock_guard<std::mutex> call(callMu_);
  provider_->handleReport(report);
}

size_t MemoryFilterFlowSource::reportedFlows() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return reporting_.size();
}

FilterConfiguration MemoryFilterFlowSource::configuration() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return configuration_;
}

void MemoryFilterFlowSource::applySettings(const FilterSettings& settings,
                                           FilterDataProviderBase::StartCompletion completion) {
  OptionalError error;
  {
    std::lock_guard<std::mutex> g(stateMu_);
    error = settingsError_;
    if (!error) applied_ = settings;
  }
  if (completion) completion(error);
}

std::optional<FilterSettings> MemoryFilterFlowSource::appliedSettings() const {
  std::lock_guard<std::mutex> g(stateMu_);
  return applied_;
}

}  // namespace krv::netext
