// The flow proxy's services the policy engine calls: re-evaluating every
// flow after the policy generation moved, finding the flow of a DNS query by
// its key, and recording the DNS verdict on that flow. By default they run
// over the process-wide flow table (flowTable()); without a table they
// answer as a stopped proxy: nothing refreshed, no flow found. Tests install
// a double.
//
// Any thread; the flow table and each flow lock themselves. Owned by the
// flow proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "services/policy/policy_services.h"
#include "net/packet/flow_key.h"

namespace vpn::proxy {

class FlowEntry;

class FlowProxyServices {
 public:
  virtual ~FlowProxyServices() = default;
  // Asks every flow for its verdict again.
  virtual void refreshAllFlowPolicies() = 0;
  // The flow of the key (held while the caller keeps the pointer); empty when unknown.
  virtual std::shared_ptr<FlowEntry> flowByKey(const FlowKey& key) = 0;
  // Records the DNS verdict on the query's flow: under the flow's lock its
  // interface indexes become `ifIndex`, then the state update applies the
  // verdict with the caller's text and the queried name (may be null).
  virtual void recordDnsVerdict(FlowEntry& flow, uint32_t ifIndex, const PolicyVerdict& verdict, const char* caller,
                                const char* name) = 0;
};

// Installs the services (null: the flow table's).
void setFlowProxyServices(FlowProxyServices* services);
void refreshAllFlowPolicies();
std::shared_ptr<FlowEntry> flowProxyFlowByKey(const FlowKey& key);
// The flow's application name and id (its process id).
void flowProxyFlowApplication(FlowEntry& flow, std::u16string* name, uint64_t* appId);
void flowProxyRecordDnsVerdict(FlowEntry& flow, uint32_t ifIndex, const PolicyVerdict& verdict, const char* caller,
                               const char* name);

}  // namespace vpn::proxy
