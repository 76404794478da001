// The shared double of the flow table (vpn::proxy::FlowTable) for the tests
// of the code that looks flows up and adds them: entries in a map by key,
// every look-up and add counted, the passive mark of each add recorded, and
// admission that a test can switch off. Header only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "proxy/flow/flow_entry.h"
#include "proxy/flow/flow_table.h"
#include "services/proxy/flow_key.h"

namespace krv::testing {

class FakeFlowTable final : public vpn::proxy::FlowTable {
 public:
  using FlowKey = vpn::proxy::FlowKey;
  using FlowEntry = vpn::proxy::FlowEntry;

  Status start() override { return 0; }
  void stop() override {}
  void resetDiagnostics() override {}
  std::shared_ptr<FlowEntry> addFlow(const FlowKey& key, uint64_t pid, uint64_t osContext, uint8_t isPassive,
                                     uint32_t flowId) override {
    std::lock_guard<std::mutex> g(mu);
    ++adds;
    if (!admit) return nullptr;
    auto& slot = flows[bytesOf(key)];
    if (!slot) slot = std::make_shared<FlowEntry>(key, pid, isPassive, osContext, flowId);
    return slot;
  }
  std::shared_ptr<FlowEntry> findFlow(const FlowKey& key) override {
    std::lock_guard<std::mutex> g(mu);
    ++lookups;
    auto it = flows.find(bytesOf(key));
    return it == flows.end() ? nullptr : it->second;
  }
  std::shared_ptr<FlowEntry> findFlowByAddresses(const SilSockAddress&, const SilSockAddress&, uint32_t,
                                                 uint32_t) override {
    return nullptr;
  }
  std::shared_ptr<FlowEntry> findFlowByPacket(const PacketInfo&, uint32_t) override { return nullptr; }
  std::shared_ptr<FlowEntry> findFlowByRemoteAddress(const SilSockAddress&, uint8_t) override { return nullptr; }
  std::shared_ptr<FlowEntry> lookupFlow(const FlowKey& key, const char*) override { return findFlow(key); }
  bool removeFlowByKey(const FlowKey& key, const char*) override {
    std::lock_guard<std::mutex> g(mu);
    return flows.erase(bytesOf(key)) != 0;
  }
  bool removeFlow(const std::shared_ptr<FlowEntry>& flow, const char*) override {
    return flow && removeFlowByKey(flow->key, "");
  }
  void refreshPolicies() override {}
  void postDiagnosticsStatus(int64_t) override {}
  void purgeIdleFlows() override {}
  void purgeBlockedFlows() override {}
  bool isRunning() override { return true; }
  void enableAdmission(uint32_t) override {}
  void disableAdmission(uint32_t) override {}
  void closeFlowsOfType(vpn::proxy::ProxyType) override {}
  void closeAllFlows() override {}
  Status enumerateFlows(void*, uint64_t, uint64_t* used, vpn::proxy::FlowCursor*) override {
    if (used) *used = 0;
    return kStatusEndOfData;
  }
  uint32_t flowCount() override {
    std::lock_guard<std::mutex> g(mu);
    return static_cast<uint32_t>(flows.size());
  }
  uint32_t datagramFlowCount() override { return 0; }

  // The only flow, or null.
  std::shared_ptr<FlowEntry> onlyFlow() {
    std::lock_guard<std::mutex> g(mu);
    return flows.size() == 1 ? flows.begin()->second : nullptr;
  }

  std::mutex mu;
  std::map<std::vector<uint8_t>, std::shared_ptr<FlowEntry>> flows;
  uint32_t lookups = 0;
  uint32_t adds = 0;
  bool admit = true;

 private:
  static std::vector<uint8_t> bytesOf(const FlowKey& key) {
    const FlowKey k = vpn::proxy::normalisedFlowKey(key);
    const auto* p = reinterpret_cast<const uint8_t*>(&k);
    return std::vector<uint8_t>(p, p + sizeof k);
  }
};

}  // namespace krv::testing
