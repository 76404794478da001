#include "policy/eval/policy_subnets.h"

#include <cstring>
#include <vector>

#include "net/roam/roam_table.h"
#include "policy/eval/rule_conditions.h"
#include "policy/eval/verdict_events.h"
#include "policy/eval/trigger_evaluation.h"
#include "services/policy/policy_services.h"
#include "policy/store/policy_store.h"
#include "services/session/session_services.h"
#include "core/heap.h"
#include "base/ip/address_text.h"

namespace {

constexpr uint8_t kSubnetQuarterPrefix = 2;

// Whether the action's subnets count, and whether they go around the tunnel.
bool subnetActionContributes(const PolicyAction& action, bool* bypass) {
  if (action.kind != kPolicyParamTraffic) return false;
  switch (action.code) {
    case kPolicyActionBlock:
    case kPolicyActionDisconnect:
    case kPolicyActionAllow:
    case kPolicyActionSwg:
      *bypass = false;
      return true;
    case kPolicyActionPassthru:
      *bypass = clientUseLocalProxyForPassthrough() == 0;
      return true;
    case kPolicyActionPassthruByRoute:
      *bypass = true;
      return true;
    default:
      return false;
  }
}

// Whether an item's address is given: family 0 is not; IPv4 a nonzero
// address; IPv6 any nonzero unit or zone; any other family is.
bool subnetAddressGiven(const PolicyAddressSpec& item) {
  const tagSIL_NETADDRESS_GENERIC& a = item.address;
  const uint16_t family = silFamily(a);
  if (family == kSilFamilyNone) return false;
  if (family == kSilFamilyIpv4) return a.ipv4.address.addr != 0;
  if (family == kSilFamilyIpv6) {
    static const uint8_t kZero[16] = {};
    return std::memcmp(a.ipv6.address.addr, kZero, 16) != 0 || a.ipv6.address.scope_id != 0;
  }
  return true;
}

// The parts of a passthrough entry that a route cannot express.
bool subnetEntryRestricted(const PolicyAddressPair& pair) {
  return pair.remote.ports.count != 0 || subnetAddressGiven(pair.local) || pair.local.ports.count != 0;
}

bool subnetEntryNeedsEdit(const PolicyAddressPair& pair) {
  return pair.remote.kind == kPolicyAddressKindAddress && subnetEntryRestricted(pair);
}

// The traffic parameters of an action of an image the caller may write (an
// edited copy of its own).
PolicyTrafficParams* subnetWritableParams(PolicyBlob* image, const PolicyAction& action) {
  return const_cast<PolicyTrafficParams*>(policyRecordAt<PolicyTrafficParams>(image, policyActionU64(action)));
}

// Which rules of the image hold in the context (the rule evaluation writes
// no states here).
std::vector<bool> subnetRulesHolding(const PolicyBlob* image, const TriggerContext& context) {
  std::vector<bool> holds;
  for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
    uint32_t mask = 0, delay = 0;
    uint8_t tick = 0;
    holds.push_back(policyRunRuleEvaluation(image, &rule, &context, false, &mask, &delay, &tick));
  }
  return holds;
}

// Calls visit(rule, action, params) for every contributing bypass action of
// a holding rule.
template <class Visit>
void subnetForBypassActions(const PolicyBlob* image, const std::vector<bool>& holds, Visit visit) {
  size_t index = 0;
  for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
    if (!holds[index++]) continue;
    for (const PolicyAction& action : policyArray<PolicyAction>(image, rule.actions)) {
      bool bypass = false;
      if (!subnetActionContributes(action, &bypass) || !bypass) continue;
      const auto* params = policyRecordAt<PolicyTrafficParams>(image, policyActionU64(action));
      if (params) visit(rule, action, *params);
    }
  }
}

bool subnetImageNeedsEdit(const PolicyBlob* image, const std::vector<bool>& holds) {
  bool needed = false;
  subnetForBypassActions(image, holds, [&](const PolicyRule&, const PolicyAction&, const PolicyTrafficParams& p) {
    for (const PolicyAddressPair& pair : policyArray<PolicyAddressPair>(image, p.include)) {
      if (subnetEntryNeedsEdit(pair)) needed = true;
    }
  });
  return needed;
}

// Edits the copy: entries without a remote address but with ports or a
// local address go (the action is disabled when none is left); entries with
// a remote address lose their local address and port ranges. One warning
// per entry.
void subnetEditCopy(PolicyBlob* copy, const std::vector<bool>& holds) {
  subnetForBypassActions(copy, holds, [&](const PolicyRule& rule, const PolicyAction& action,
                                          const PolicyTrafficParams&) {
    PolicyTrafficParams* params = subnetWritableParams(copy, action);
    if (!params || params->include.count == 0) return;
    auto* entries = reinterpret_cast<PolicyAddressPair*>(reinterpret_cast<uint8_t*>(copy) + params->include.offset);
    const std::u16string_view ruleName = policyText16(copy, rule.name);
    uint64_t i = 0;
    while (i < params->include.count) {
      PolicyAddressPair& pair = entries[i];
      if (!subnetEntryNeedsEdit(pair)) {
        ++i;
        continue;
      }
      if (!subnetAddressGiven(pair.remote)) {
        krv::evt::report(krv::policy::EV_ZAN_POLICY_IGNORE_RULE, kEvtLevelWarning, ruleName, pair.local.address,
                         pair.remote.address);
        const uint64_t after = params->include.count - i - 1;
        std::memmove(&entries[i], &entries[i + 1], after * sizeof(PolicyAddressPair));
        std::memset(&entries[params->include.count - 1], 0, sizeof(PolicyAddressPair));
        --params->include.count;
        continue;
      }
      krv::evt::report(krv::policy::EV_ZAN_POLICY_IGNORE_RULE_PARTIAL, kEvtLevelWarning, ruleName,
                       pair.local.address, pair.remote.address);
      if (silFamily(pair.remote.address) == kSilFamilyIpv6) {
        krv::evt::report(krv::policy::EV_ZAN_POLICY_IGNORE_RULE_IPV6, kEvtLevelWarning, ruleName,
                         pair.local.address, pair.remote.address);
      }
      std::memset(&pair.local.address, 0, sizeof pair.local.address);
      pair.local.ports = BlobRef{};
      pair.remote.ports = BlobRef{};
      ++i;
    }
    if (params->include.count == 0) {
      params->include = BlobRef{};
      policyWordStore(const_cast<PolicyAction&>(action).code, 0);
    }
  });
}

void subnetAddImage(const PolicyBlob* image, const std::vector<bool>& holds, PolicySubnetList* list) {
  size_t index = 0;
  for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
    if (!holds[index++]) continue;
    for (const PolicyAction& action : policyArray<PolicyAction>(image, rule.actions)) {
      bool bypass = false;
      if (!subnetActionContributes(action, &bypass)) continue;
      const auto* params = policyRecordAt<PolicyTrafficParams>(image, policyActionU64(action));
      if (!params) continue;
      if (params->include.count == 0 && params->appGroup.isNull()) {
        policyAddSubnetQuarters(list, bypass);
        continue;
      }
      if (!params->appGroup.isNull()) {
        if (const PolicyAppGroup* group = policyFindAppGroup(image, params->appGroup)) {
          for (const PolicyAppSegment& s : policyArray<PolicyAppSegment>(image, group->segments)) {
            if (s.address.kind == kPolicyAddressKindAddress) policyAddSubnetItem(s.address, list, bypass);
          }
        }
      }
      for (const PolicyAddressPair& pair : policyArray<PolicyAddressPair>(image, params->include)) {
        if (pair.remote.kind != kPolicyAddressKindAddress) continue;
        // An entry a route cannot express (when the image could not be
        // edited) adds what the edited entry would.
        if (bypass && subnetEntryRestricted(pair) && !subnetAddressGiven(pair.remote)) continue;
        policyAddSubnetItem(pair.remote, list, bypass);
      }
    }
  }
}

void subnetAddPrefix(PolicySubnetList* list, const char* text, uint8_t prefix, bool bypass) {
  const SilSockAddress a = policyParseSilSockAddress(text, static_cast<uint32_t>(std::strlen(text)));
  subnetListAdd(list, &a, prefix, bypass ? 0 : 1, true, true);
}

}  // namespace

SilSockAddress policyParseSilSockAddress(const char* text, uint32_t length) {
  SilSockAddress out{};
  if (!text || failed(silSockAddressParseText(text, length, &out, 0))) out = SilSockAddress{};
  return out;
}

void policyAddSubnetQuarters(PolicySubnetList* list, bool bypass) {
  subnetAddPrefix(list, "0.0.0.0", kSubnetQuarterPrefix, bypass);
  subnetAddPrefix(list, "64.0.0.0", kSubnetQuarterPrefix, bypass);
  subnetAddPrefix(list, "128.0.0.0", kSubnetQuarterPrefix, bypass);
  subnetAddPrefix(list, "192.0.0.0", kSubnetQuarterPrefix, bypass);
}

void policyAddSubnetItem(const PolicyAddressSpec& item, PolicySubnetList* list, bool bypass) {
  const uint16_t family = silFamily(item.address);
  const uint8_t prefix = silNetPrefixLength(item.address);
  if ((family != kSilFamilyIpv4 && family != kSilFamilyIpv6) || prefix == 0) {
    policyAddSubnetQuarters(list, bypass);
    return;
  }
  if (prefix == 1) {
    const tagSIL_NETADDRESS_GENERIC lowerHalf = silNetIpv4Prefix(0, 1);
    if (ipPrefixContains(&lowerHalf, &item.address)) {
      subnetAddPrefix(list, "0.0.0.0", kSubnetQuarterPrefix, bypass);
      subnetAddPrefix(list, "64.0.0.0", kSubnetQuarterPrefix, bypass);
    } else {
      subnetAddPrefix(list, "128.0.0.0", kSubnetQuarterPrefix, bypass);
      subnetAddPrefix(list, "192.0.0.0", kSubnetQuarterPrefix, bypass);
    }
    return;
  }
  SilSockAddress address{};
  std::memcpy(&address, &item.address.sock, sizeof address);
  subnetListAdd(list, &address, prefix, bypass ? 0 : 1, true, true);
}

bool policyBuildSubnetList() {
  PolicySubnetList list;
  bool swapped = false;
  TriggerContext context;
  policyFillTriggerContext(&context, false);
  RoamTableBlock* interfaces = nullptr;
  if (failed(policyTakeTriggerInterfaces(&interfaces, &context))) {
    globalSubnetListReplace(&list);
    return false;
  }
  PolicyStore* store = policyStore();
  PolicyBlob* cursor = nullptr;
  while (PolicyBlob* image = policyNextLoaded(&cursor)) {
    const std::vector<bool> holds = subnetRulesHolding(image, context);
    if (store && subnetImageNeedsEdit(image, holds)) {
      if (PolicyBlob* copy = store->copyImage(image)) {
        subnetEditCopy(copy, holds);
        if (PolicyBlob* edited = store->replaceWithEdited(image, copy)) {
          // Go on from the copy: the walk holds its reference now.
          policyRelease(image, false);
          cursor = edited;
          image = edited;
          swapped = true;
        }
      }
    }
    subnetAddImage(image, holds, &list);
  }
  heapFree(interfaces);
  globalSubnetListReplace(&list);
  return swapped;
}
