// A filter flow source driven by the caller: the test (or a tool) sets the
// configuration, starts and stops the provider, offers flows of any kind
// (inbound, non-socket, without owner) and delivers their close reports.
// Every call to the provider is made on the caller's thread, one at a time
// (a mutex serialises callers). The settings the provider applies are
// recorded; an error to answer them with can be set.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "system_vpn/filter_flow.h"

namespace krv::netext {

class MemoryFilterFlowSource final : public FilterFlowSource {
 public:
  explicit MemoryFilterFlowSource(std::shared_ptr<FilterDataProviderBase> provider);
  ~MemoryFilterFlowSource() override;

  void setConfiguration(FilterConfiguration configuration);
  void failSettingsWith(OptionalError error);

  // The provider's start; the error its completion gave (none when it never
  // called the completion).
  OptionalError start();
  // The provider's stop; true when its completion ran.
  bool stop(int64_t reason = 0);

  // Offers a new flow; a flow allowed with should-report is remembered for
  // its close report.
  FilterNewFlowVerdict offer(const FilterFlow& flow);
  // The four data callbacks in turn; true when every one allowed the data.
  bool offerData(const FilterFlow& flow, const std::vector<uint8_t>& bytes);
  // Delivers the close report of a remembered flow (nothing for another);
  // true when delivered.
  bool close(uint64_t flowId);
  // Delivers any report as it stands.
  void report(const FilterReport& report);
  // Remembered flows awaiting their close.
  size_t reportedFlows() const;

  FilterConfiguration configuration() const override;
  void applySettings(const FilterSettings& settings, FilterDataProviderBase::StartCompletion completion) override;
  std::optional<FilterSettings> appliedSettings() const override;

 private:
  std::shared_ptr<FilterDataProviderBase> provider_;
  mutable std::mutex stateMu_;  // the fields below
  FilterConfiguration configuration_;
  OptionalError settingsError_;
  std::optional<FilterSettings> applied_;
  std::map<uint64_t, FilterFlow> reporting_;
  std::mutex callMu_;  // one call to the provider at a time
};

}  // namespace krv::netext
