#include "proxy/flow/flow_proxy_services.h"

#include <atomic>
#include <cstring>
#include <string>

#include "proxy/flow/flow_entry.h"
#include "proxy/flow/flow_table.h"

namespace vpn::proxy {

namespace {

// The services over the process-wide flow table.
class FlowTableProxyServices final : public FlowProxyServices {
 public:
  void refreshAllFlowPolicies() override {
    if (std::shared_ptr<FlowTable> table = flowTable()) table->refreshPolicies();
  }
  std::shared_ptr<FlowEntry> flowByKey(const FlowKey& key) override {
    std::shared_ptr<FlowTable> table = flowTable();
    return table ? table->findFlow(key) : nullptr;
  }
  void recordDnsVerdict(FlowEntry& flow, uint32_t ifIndex, const PolicyVerdict& verdict, const char* caller,
                        const char* name) override {
    {
      FlowLockGuard guard(flow);
      flow.egressIfIndex = ifIndex;
      flow.openEgressIfIndex = ifIndex;
      flow.routeVerdict = verdict;
    }
    FlowVerdict v{};
    v.result = verdict.result;
    v.reportBlock = verdict.result == POLICY_RESULT_BLOCKED || verdict.result == POLICY_RESULT_KILL ? 1 : 0;
    v.ruleId = verdict.ruleNameId;
    std::memcpy(v.connectorGroup, verdict.connectorGroup, sizeof v.connectorGroup);
    updateFlowState(flow, v, caller, name);
  }
};

FlowTableProxyServices& tableServices() {
  static FlowTableProxyServices services;
  return services;
}

std::atomic<FlowProxyServices*>& servicesSlot() {
  static std::atomic<FlowProxyServices*> slot{nullptr};
  return slot;
}

FlowProxyServices& services() {
  FlowProxyServices* s = servicesSlot().load(std::memory_order_acquire);
  return s ? *s : tableServices();
}

}  // namespace

void setFlowProxyServices(FlowProxyServices* services) { servicesSlot().store(services, std::memory_order_release); }

void refreshAllFlowPolicies() { services().refreshAllFlowPolicies(); }

std::shared_ptr<FlowEntry> flowProxyFlowByKey(const FlowKey& key) { return services().flowByKey(key); }

void flowProxyFlowApplication(FlowEntry& flow, std::u16string* name, uint64_t* appId) {
  FlowLockGuard guard(flow);
  if (name) *name = flow.appName;
  if (appId) *appId = flow.pid;
}

void flowProxyRecordDnsVerdict(FlowEntry& flow, uint32_t ifIndex, const PolicyVerdict& verdict, const char* caller,
                               const char* name) {
  services().recordDnsVerdict(flow, ifIndex, verdict, caller, name);
}

}  // namespace vpn::proxy
