// The content-filter side of the network-extension layer: what a flow source
// (the system's filter machinery) hands the filter data provider, and what
// the provider answers.
//
// A FilterFlowSource offers every new flow to the provider it drives and
// takes a verdict {allow | drop, should-report}; flows it was asked to report
// on come back as close reports (event 3). The provider installs filter
// settings through the source, which records them: the sources here offer
// every flow whatever the rules say. The filter configuration (vendor
// dictionary, identity reference) is what the system keeps for the filter
// and gives the provider at start.
//
// The source makes its calls to the provider one at a time; they may come
// from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system_vpn/provider_error.h"
#include "platform/plist/property_list.h"

namespace krv::netext {

// Who owns a flow's socket: the process, when it started (clock ticks since
// boot, /proc/<pid>/stat field 22; a reused process id has another) and its
// effective user.
struct IdentityToken {
  int32_t pid = 0;
  uint64_t startTime = 0;
  uint32_t uid = 0;
  bool operator==(const IdentityToken&) const = default;
};

// A flow endpoint: a host endpoint carries a host text (an address or a
// name) and a port; any other kind carries nothing the filter can use.
struct FilterEndpoint {
  bool isHost = false;
  std::string hostname;
  uint16_t port = 0;  // host order
  bool operator==(const FilterEndpoint&) const = default;
};

enum class FilterDirection : uint32_t { Any = 0, Inbound = 1, Outbound = 2 };

struct FilterFlow {
  uint64_t id = 0;
  bool socketFlow = true;  // only socket flows carry endpoints, protocol and owner
  FilterEndpoint local;
  FilterEndpoint remote;
  std::string hostText;  // the host name or URL the application asked for, when known
  uint8_t protocol = 0;
  FilterDirection direction = FilterDirection::Outbound;
  std::optional<IdentityToken> identity;  // the source application's token
};

struct FilterNewFlowVerdict {
  bool drop = false;
  bool shouldReport = false;  // the source reports the flow's close
  bool operator==(const FilterNewFlowVerdict&) const = default;
};

// Report events.
enum class FilterReportEvent : uint32_t { NewFlow = 1, DataDecision = 2, FlowClosed = 3, Statistics = 4 };

struct FilterReport {
  FilterFlow flow;
  FilterReportEvent event = FilterReportEvent::FlowClosed;
};

// A filter rule: the network a flow's local or remote endpoint must fall in
// (a host text and port, with a prefix length), the protocol and direction
// (Any), and what to do with a matching flow.
enum class FilterAction : uint32_t { Allow = 1, Drop = 2, FilterData = 3 };
struct FilterNetworkRule {
  std::optional<FilterEndpoint> localNetwork;
  uint32_t localPrefix = 0;
  std::optional<FilterEndpoint> remoteNetwork;
  uint32_t remotePrefix = 0;
  uint8_t protocol = 0;  // 0: any
  FilterDirection direction = FilterDirection::Any;
  bool operator==(const FilterNetworkRule&) const = default;
};
struct FilterRule {
  FilterNetworkRule network;
  FilterAction action = FilterAction::FilterData;
  bool operator==(const FilterRule&) const = default;
};
struct FilterSettings {
  std::vector<FilterRule> rules;
  FilterAction defaultAction = FilterAction::Allow;
  bool operator==(const FilterSettings&) const = default;
};

// What the system keeps for the filter: the vendor dictionary and a
// reference to a client identity.
struct FilterConfiguration {
  std::optional<platform::PlistValue::Dictionary> vendorConfiguration;
  std::optional<std::vector<uint8_t>> identityReference;
};

class FilterFlowSource;

// What the system calls on a filter data provider. A data callback answers
// true to let the data pass.
class FilterDataProviderBase {
 public:
  using StartCompletion = std::function<void(const OptionalError& error)>;
  using Completion = std::function<void()>;

  virtual ~FilterDataProviderBase() = default;
  virtual void startFilterWithCompletionHandler(StartCompletion completion) = 0;
  virtual void stopFilterWithReason(int64_t reason, Completion completion) = 0;
  virtual FilterNewFlowVerdict handleNewFlow(const FilterFlow& flow) = 0;
  virtual bool handleInboundDataFromFlow(const FilterFlow& flow, uint64_t offset,
                                         const std::vector<uint8_t>& bytes) = 0;
  virtual bool handleOutboundDataFromFlow(const FilterFlow& flow, uint64_t offset,
                                          const std::vector<uint8_t>& bytes) = 0;
  virtual bool handleInboundDataCompleteForFlow(const FilterFlow& flow) = 0;
  virtual bool handleOutboundDataCompleteForFlow(const FilterFlow& flow) = 0;
  virtual void handleReport(const FilterReport& report) = 0;
  // A source that could not name a flow's owner when it offered the flow
  // tells the provider once it can (the flow as offered, with its owner).
  virtual void handleFlowOwnerKnown(const FilterFlow& flow) { (void)flow; }

  // The source that drives this provider (set by the source before start).
  void attachSource(FilterFlowSource* source) { source_ = source; }
  // The configuration the source holds; empty without a source.
  FilterConfiguration filterConfiguration() const;
  // Installs the settings through the source; the completion gets the
  // source's error (an error without a source).
  void applySettings(const FilterSettings& settings, StartCompletion completion);

 private:
  FilterFlowSource* source_ = nullptr;
};

// The system's side: holds the configuration, records the settings and
// offers flows. start/stop run the provider's start and stop calls.
class FilterFlowSource {
 public:
  virtual ~FilterFlowSource() = default;
  virtual FilterConfiguration configuration() const = 0;
  virtual void applySettings(const FilterSettings& settings, FilterDataProviderBase::StartCompletion completion) = 0;
  // The settings the provider last applied.
  virtual std::optional<FilterSettings> appliedSettings() const = 0;
};

}  // namespace krv::netext
