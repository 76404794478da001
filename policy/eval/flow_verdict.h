// Per-flow verdict: what happens to one flow (tunnel, outside, blocked,
// killed). Wraps the flow rule evaluation (flow_evaluation.h): reuses the
// flow's PolicyVerdict snapshot while nothing relevant changed, settles
// pending results, applies the safeguards that depend on the interface the
// flow uses (DHCP clients, DNS outside the tunnel, the virtual-address check)
// and refreshes the snapshot. Also the two name tables that turn rule names
// (with their modifiers) and web-gateway profile names into 16-bit ids, and
// the flow services the flow table calls (PolicyFlowServicesImpl).
//
// Any thread, concurrently; the snapshot is the caller's private copy and
// each name table locks itself. Owned by the policy engine.
#pragma once

#include <cstdint>
#include <string_view>

#include "services/policy/policy_services.h"
#include "services/policy/policy_decision.h"

// The last id a name table gives; later names get id 0 (no name), so no flow
// shows another rule's name.
constexpr uint16_t kPolicyNameTableLastId = 0xFFFF;
constexpr uint32_t kPolicyQueryProbe = 0;
constexpr uint32_t kPolicyQueryPseudoApp = 2;

// The verdict's arguments: kind, application name and id, endpoints (null:
// all zero), protocol, interface index (nonzero: the flow is on the virtual
// adapter when it equals its index), inbound, log decision, the snapshot
// (may be null), reputation out (may be null), final.
// `log` carries what only the events show (process ids and two values the
// caller logs); null: all zero.
struct PolicyVerdictLogInfo {
  uint64_t pid = 0;
  uint64_t secondPid = 0;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
};
uint32_t policyComputeFlowVerdict(uint32_t kind, const char16_t* appName, uint64_t appId, const SilSockAddress* local,
                                  const SilSockAddress* remote, uint8_t protocol, uint32_t ifIndex, uint8_t inbound,
                                  uint8_t logDecision, PolicyVerdict* snapshot, ReputationSnapshot* reputation,
                                  uint8_t final, const PolicyVerdictLogInfo* log = nullptr);

// Whether any physical adapter (virtual adapters skipped) has a DNS server,
// and whether `server` (may be null) is one of them; from the interface table.
struct PolicyPhysicalDns {
  bool any = false;
  bool holds = false;
};
PolicyPhysicalDns policyPhysicalDnsServers(const SilSockAddress* server);

// Message-catalogue text ids of the decision events.
constexpr uint32_t kPolicyResultTextBase = 4050;
constexpr uint32_t kPolicyQueryTextBase = 4075;

// Family, address (IPv6 scope 0 matching any) and port; false for null.
bool policyVerdictAddressEqual(const SilSockAddress* a, const SilSockAddress* b);

// The name tables: started and stopped with the policy engine.
bool policyNameTablesStart();
void policyNameTablesStop();
// The id of the name in the rule-name or profile-name table (added when
// new); 0 when the table does not exist, memory is short or ids ran out.
uint16_t policyInternRuleName(std::u16string_view name);
uint16_t policyInternProfileName(std::u16string_view name);
// The name of the id; null when unknown, an empty text without a table.
const char16_t* policyRuleNameForId(uint16_t id);
const char16_t* policyProfileNameForId(uint16_t id);

// The flow services over the verdict, the name tables and the connector-group
// index. The datagram policies and the multicast handling sit above this
// library: the policy engine's own services (policy/engine) derive from this
// class and answer those.
class PolicyFlowServicesImpl : public PolicyFlowServices {
 public:
  uint32_t policyGetFlowVerdict(uint32_t kind, const char16_t* appName, uint64_t pid, uint64_t flowId,
                                uint64_t secondId, const SilSockAddress* local, const SilSockAddress* remote,
                                uint8_t protocol, uint32_t adapterGeneration, uint32_t eventValue, uint8_t passive,
                                uint8_t logDecision, FlowVerdict* verdict, ReputationSnapshot* hostInfo,
                                uint8_t final) override;
  void policyInitVerdict(PolicyVerdict* verdict) override;
  void policyFillFlowVerdict(uint32_t flowId, const char16_t* appName, uint64_t pid, const SilSockAddress* local,
                             const SilSockAddress* remote, uint8_t protocol, uint8_t passive, uint8_t flags,
                             PolicyVerdict* verdict) override;
  const char16_t* policyGetPolicyName(uint16_t policyId) override;
  const char16_t* policyGetRuleName(uint16_t ruleId) override;
  void portPolicyBindUdpFlow(uint32_t, const char16_t*, uint64_t, const SilSockAddress*, const SilSockAddress*,
                             const SilSockAddress*, uint32_t, uint32_t) override {}
  Status rpcqzCancelDatagramPolicy(uint32_t) override { return kStatusNotInitialized; }
  bool portPolicyReleasePort(const SilSockAddress*) override { return false; }
  void portPolicyDropBlock(const SilSockAddress*) override {}
  Status datagramPolicyDescribe(const SilSockAddress&, const SilSockAddress&, uint8_t,
                                vpn::proxy::FlowSnapshotDatagram*) override {
    return kStatusSuccess;
  }
  Status getConnectorGroupIndex(const uint8_t* groupId, uint16_t* index, bool trace) override;
};
