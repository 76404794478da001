// Reads every item of a policy image the way the engine's readers do: the
// rules with their conditions (by value type) and actions (by parameter
// kind), the address lists, the host, application and connector groups, and
// runs the matchers over them. Used by the fuzz targets on images that passed
// the validator, where every read must stay inside the image. Header only.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "services/policy/policy_blob.h"
#include "policy/store/address_list_match.h"
#include "policy/store/connector_group_index.h"
#include "services/policy/policy_decision.h"
#include "policy/store/policy_match.h"
#include "policy/store/policy_schedule.h"

namespace krv::fuzzing {

// Sums bytes so that the reads cannot be optimised away.
inline uint64_t walkText(const PolicyBlob* image, const BlobRef& ref) {
  uint64_t sum = 0;
  for (char16_t u : policyText16(image, ref)) sum += u;
  return sum;
}

inline uint64_t walkSpec(const PolicyBlob* image, const PolicyAddressSpec& spec, const SilSockAddress& address) {
  uint64_t sum = spec.kind;
  for (const PolicyPortRange& r : policyArray<PolicyPortRange>(image, spec.ports)) sum += r.low + r.high;
  if (spec.kind != kPolicyAddressKindAddress) sum += policyText8(image, spec.text).size();
  sum += policyMatchAddressSpec(&address, image, spec);
  sum += policyMatchHostItem("a.b.example", image, spec);
  return sum;
}

inline uint64_t walkPairs(const PolicyBlob* image, const BlobRef& pairs) {
  SilSockAddress address{};
  address.m_address.ipv4.addr_family = kSilFamilyIpv4;
  address.m_address.ipv4.port = 0x5000;
  address.m_address.ipv4.addr = 0x0100000A;
  uint64_t sum = 0;
  for (const PolicyAddressPair& p : policyArray<PolicyAddressPair>(image, pairs)) {
    sum += walkSpec(image, p.remote, address) + walkSpec(image, p.local, address);
  }
  PolicyDecision decision;
  policyInitDecision(&decision);
  sum += policyMatchAddressList(&address, &address, 6, "a.b.example", true, image, pairs, &decision);
  sum += policyMatchConditionAddresses(&address, image, pairs);
  return sum;
}

inline uint64_t walkImage(PolicyBlob* image) {
  uint64_t sum = walkText(image, image->name);
  for (const PolicyRule& rule : policyArray<PolicyRule>(image, image->rules)) {
    sum += walkText(image, rule.name) + walkText(image, rule.limit) + policyWordLoad(rule.active);
    for (const PolicyCondition& c : policyArray<PolicyCondition>(image, rule.conditions)) {
      const uint32_t type = policyConditionValueType(c);
      sum += policyAbsenceSatisfies(c, type);
      switch (type) {
        case kPolicyValueTypeAddressPairs:
          sum += walkPairs(image, policyConditionRef(c));
          break;
        case kPolicyValueTypeText:
        case kPolicyValueTypeItemName:
          sum += walkText(image, policyConditionRef(c));
          sum += policyCompareText(std::u16string_view(u"Mail 1.2"), policyText16(image, policyConditionRef(c)), c.op);
          break;
        case kPolicyValueTypeBytes:
          sum += policyCompareBytes(policyBytes(image, policyConditionRef(c)),
                                    policyBytes(image, policyConditionRef(c)), c.op);
          break;
        case kPolicyValueTypeKeyValue:
          if (const auto* kv = policyRecordAt<PolicyKeyValue>(image, policyConditionU64(c))) {
            sum += walkText(image, kv->name);
            if (kv->valueType == kPolicyValueString) sum += walkText(image, policyLoadRef(kv->value));
            if (kv->valueType == kPolicyValueBinary) sum += policyBytes(image, policyLoadRef(kv->value)).size();
          }
          break;
        case kPolicyValueTypeSchedule:
          if (const auto* s = policyRecordAt<PolicySchedule>(image, policyConditionU64(c))) {
            PolicySchedule copy = *s;
            int64_t delay = 0;
            uint8_t tick = 0;
            sum += policyEvaluateSchedule(&copy, 1'700'000'000, &delay, &tick, image);
          }
          break;
        case kPolicyValueTypeDate:
          if (const auto* d = policyRecordAt<PolicyDateValue>(image, policyConditionU64(c))) {
            sum += static_cast<uint64_t>(policyCalendarToSeconds(d->date));
          }
          break;
        case kPolicyValueTypeOsVersion:
          if (const auto* os = policyRecordAt<PolicyOsVersion>(image, policyConditionU64(c))) sum += os->build;
          break;
        case kPolicyValueTypeClientVersion:
          if (const auto* v = policyRecordAt<PolicyClientVersion>(image, policyConditionU64(c))) sum += v->build;
          break;
        default:
          break;
      }
    }
    for (const PolicyAction& a : policyArray<PolicyAction>(image, rule.actions)) {
      switch (a.kind) {
        case kPolicyParamTraffic:
          if (const auto* p = policyRecordAt<PolicyTrafficParams>(image, policyActionU64(a))) {
            sum += walkPairs(image, p->include) + walkPairs(image, p->exclude);
            for (const BlobRef& app : policyArray<BlobRef>(image, p->applications)) sum += walkText(image, app);
            for (uint32_t v : policyArray<uint32_t>(image, p->risks)) sum += v;
            for (uint32_t v : policyArray<uint32_t>(image, p->categories)) sum += v;
            for (uint32_t v : policyArray<uint32_t>(image, p->categoryGroups)) sum += v;
            sum += walkText(image, p->balloonMessage) + walkText(image, p->swgProfile);
            sum += policyMatchApplication(u"MAIL", image, *p, nullptr);
          }
          break;
        case kPolicyParamLaunch:
          if (const auto* l = policyRecordAt<PolicyLaunchParams>(image, policyActionU64(a))) {
            sum += walkText(image, l->command);
          }
          break;
        case kPolicyParamNac:
          if (const auto* n = policyRecordAt<PolicyNacParams>(image, policyActionU64(a))) {
            sum += walkText(image, n->description);
          }
          break;
        case kPolicyParamComment:
          sum += walkText(image, policyActionRef(a));
          break;
        case kPolicyParamAddress:
          if (const auto* s = policyRecordAt<PolicyAddressSpec>(image, policyActionU64(a))) {
            sum += walkSpec(image, *s, SilSockAddress{});
          }
          break;
        default:
          sum += policyActionU64(a);
          break;
      }
    }
  }
  for (const PolicyHostGroup& g : policyArray<PolicyHostGroup>(image, image->hostGroups)) {
    sum += policyText8(image, g.id).size();
    for (const BlobRef& n : policyArray<BlobRef>(image, g.names)) sum += policyText8(image, n).size();
    sum += policyArray<tagSIL_NETADDRESS_GENERIC>(image, g.addresses).size();
    sum += policyHostGroupMatch(image, policyText8(image, g.id), nullptr, "x.corp.example", nullptr);
  }
  for (const PolicyAppGroup& g : policyArray<PolicyAppGroup>(image, image->appGroups)) {
    sum += policyText8(image, g.name).size();
    for (const PolicyAppSegment& s : policyArray<PolicyAppSegment>(image, g.segments)) sum += s.protocol;
  }
  for (const PolicyConnectorGroup& g : policyArray<PolicyConnectorGroup>(image, image->connectorGroups)) {
    sum += policyText8(image, g.name).size();
  }
  return sum;
}

}  // namespace krv::fuzzing
