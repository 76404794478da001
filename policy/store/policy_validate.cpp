#include "policy/store/policy_validate.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "services/policy/policy_blob.h"
#include "policy/store/policy_match.h"

namespace {

// Walks the image's references; every check is against the total length.
class BlobValidator {
 public:
  BlobValidator(const uint8_t* base, uint64_t length) : base_(base), length_(length), budget_(2 * length) {}

  bool image() { return header() && disjoint(); }

 private:
  enum class RangeKind : uint8_t { Item, Text16, Text8 };
  struct Range {
    uint64_t offset;
    uint64_t bytes;
    RangeKind kind;
  };

  bool header() {
    PolicyBlobHeader h;
    std::memcpy(&h, base_, sizeof h);
    if (!text16(h.name)) return false;
    if (!array(h.rules, sizeof(PolicyRule))) return false;
    for (uint64_t i = 0; i < h.rules.count; ++i) {
      if (!rule(load<PolicyRule>(h.rules.offset + i * sizeof(PolicyRule)))) return false;
    }
    if (!array(h.hostGroups, sizeof(PolicyHostGroup))) return false;
    for (uint64_t i = 0; i < h.hostGroups.count; ++i) {
      if (!hostGroup(load<PolicyHostGroup>(h.hostGroups.offset + i * sizeof(PolicyHostGroup)))) return false;
    }
    if (!array(h.appGroups, sizeof(PolicyAppGroup))) return false;
    for (uint64_t i = 0; i < h.appGroups.count; ++i) {
      const auto g = load<PolicyAppGroup>(h.appGroups.offset + i * sizeof(PolicyAppGroup));
      if (!text8(g.name) || !array(g.segments, sizeof(PolicyAppSegment))) return false;
      for (uint64_t k = 0; k < g.segments.count; ++k) {
        if (!addressSpec(load<PolicyAppSegment>(g.segments.offset + k * sizeof(PolicyAppSegment)).address)) {
          return false;
        }
      }
    }
    if (!array(h.connectorGroups, sizeof(PolicyConnectorGroup))) return false;
    for (uint64_t i = 0; i < h.connectorGroups.count; ++i) {
      if (!text8(load<PolicyConnectorGroup>(h.connectorGroups.offset + i * sizeof(PolicyConnectorGroup)).name)) {
        return false;
      }
    }
    return true;
  }

  // No two items share bytes: the parser and the store never share one, so
  // an overlap is a corrupt count or offset. Only a string may be named
  // twice (the name of an address-list policy and of its rule).
  bool disjoint() {
    std::sort(ranges_.begin(), ranges_.end(), [](const Range& a, const Range& b) {
      return a.offset != b.offset ? a.offset < b.offset : a.bytes < b.bytes;
    });
    for (size_t i = 1; i < ranges_.size(); ++i) {
      const Range& a = ranges_[i - 1];
      const Range& b = ranges_[i];
      if (b.offset >= a.offset + a.bytes) continue;
      if (a.offset == b.offset && a.bytes == b.bytes && a.kind == b.kind && a.kind != RangeKind::Item) continue;
      return false;
    }
    return true;
  }

  template <class T>
  T load(uint64_t offset) const {
    T v;
    std::memcpy(&v, base_ + offset, sizeof v);
    return v;
  }

  // A range behind the header, 4-aligned, inside the image. Its bytes are
  // charged to a budget of twice the length, which bounds the walk for images
  // whose references repeat items.
  bool range(uint64_t offset, uint64_t count, uint64_t size, RangeKind kind = RangeKind::Item) {
    if (offset < sizeof(PolicyBlobHeader) || offset % 4 != 0 || offset > length_) return false;
    if (count > (length_ - offset) / size) return false;
    const uint64_t bytes = count * size;
    if (bytes > budget_) return false;
    budget_ -= bytes;
    ranges_.push_back(Range{offset, bytes, kind});
    return true;
  }
  bool array(const BlobRef& r, uint64_t size) { return r.count == 0 || range(r.offset, r.count, size); }
  bool record(uint64_t offset, uint64_t size) { return range(offset, 1, size); }

  // Strings end with their only zero unit.
  bool text16(const BlobRef& r) {
    if (r.count == 0) return true;
    if (!range(r.offset, r.count, 2, RangeKind::Text16)) return false;
    for (uint64_t i = 0; i + 1 < r.count; ++i) {
      if (load<uint16_t>(r.offset + i * 2) == 0) return false;
    }
    return load<uint16_t>(r.offset + (r.count - 1) * 2) == 0;
  }
  bool text8(const BlobRef& r) {
    if (r.count == 0) return true;
    if (!range(r.offset, r.count, 1, RangeKind::Text8)) return false;
    const uint8_t* text = base_ + r.offset;
    return std::memchr(text, 0, r.count) == text + r.count - 1;
  }

  static bool prefixFits(const tagSIL_NETADDRESS_GENERIC& a) {
    const uint16_t family = silFamily(a);
    if (family == kSilFamilyIpv4) return a.ipv4.prefix_length <= 32;
    if (family == kSilFamilyIpv6) return a.ipv6.prefix_length <= 128;
    return true;
  }

  bool addressSpec(const PolicyAddressSpec& s) {
    if (!array(s.ports, sizeof(PolicyPortRange))) return false;
    switch (s.kind) {
      case kPolicyAddressKindAddress:
        return prefixFits(s.address);
      case kPolicyAddressKindName:
      case kPolicyAddressKindHostGroup:
        return text8(s.text);
      default:
        return false;
    }
  }

  bool addressPairs(const BlobRef& r) {
    if (!array(r, sizeof(PolicyAddressPair))) return false;
    for (uint64_t i = 0; i < r.count; ++i) {
      const auto p = load<PolicyAddressPair>(r.offset + i * sizeof(PolicyAddressPair));
      if (!addressSpec(p.remote) || !addressSpec(p.local)) return false;
    }
    return true;
  }

  bool rule(const PolicyRule& r) {
    if (!text16(r.name) || !text16(r.limit)) return false;
    if (!array(r.conditions, sizeof(PolicyCondition))) return false;
    uint64_t depth = 0;
    for (uint64_t i = 0; i < r.conditions.count; ++i) {
      const auto c = load<PolicyCondition>(r.conditions.offset + i * sizeof(PolicyCondition));
      if (c.code == kPolicyCondAndNotOpen) {
        ++depth;
      } else if (c.code == kPolicyCondAndNotClose) {
        if (depth == 0) return false;
        --depth;
      }
      if (!condition(c)) return false;
    }
    if (depth != 0) return false;
    if (!array(r.actions, sizeof(PolicyAction))) return false;
    for (uint64_t i = 0; i < r.actions.count; ++i) {
      if (!action(load<PolicyAction>(r.actions.offset + i * sizeof(PolicyAction)))) return false;
    }
    return true;
  }

  bool condition(const PolicyCondition& c) {
    switch (policyConditionValueType(c)) {
      case kPolicyValueTypeAddressPairs:
        return addressPairs(policyConditionRef(c));
      case kPolicyValueTypeText:
      case kPolicyValueTypeItemName:
        return text16(policyConditionRef(c));
      case kPolicyValueTypeKeyValue: {
        const uint64_t at = policyConditionU64(c);
        if (!record(at, sizeof(PolicyKeyValue))) return false;
        const auto kv = load<PolicyKeyValue>(at);
        if (!text16(kv.name)) return false;
        if (kv.valueType == kPolicyValueString) return text16(policyLoadRef(kv.value));
        if (kv.valueType == kPolicyValueBinary) return array(policyLoadRef(kv.value), 1);
        return true;
      }
      case kPolicyValueTypeDate:
        return record(policyConditionU64(c), sizeof(PolicyDateValue));
      case kPolicyValueTypeOsVersion:
        return record(policyConditionU64(c), sizeof(PolicyOsVersion));
      case kPolicyValueTypeClientVersion:
        return record(policyConditionU64(c), sizeof(PolicyClientVersion));
      case kPolicyValueTypeSchedule:
        return record(policyConditionU64(c), sizeof(PolicySchedule));
      case kPolicyValueTypeBytes:
        return array(policyConditionRef(c), 1);
      default:
        return true;
    }
  }

  bool action(const PolicyAction& a) {
    switch (a.kind) {
      case kPolicyParamNone:
      case kPolicyParamNumber:
      case kPolicyParamBoolean:
      case kPolicyParamEnum:
        return true;
      case kPolicyParamTraffic: {
        const uint64_t at = policyActionU64(a);
        if (!record(at, sizeof(PolicyTrafficParams))) return false;
        const auto p = load<PolicyTrafficParams>(at);
        if (!addressPairs(p.include) || !addressPairs(p.exclude)) return false;
        if (!array(p.applications, sizeof(BlobRef))) return false;
        for (uint64_t i = 0; i < p.applications.count; ++i) {
          if (!text16(load<BlobRef>(p.applications.offset + i * sizeof(BlobRef)))) return false;
        }
        return array(p.risks, 4) && array(p.categories, 4) && array(p.categoryGroups, 4) && text16(p.balloonMessage) &&
               text16(p.swgProfile);
      }
      case kPolicyParamLaunch: {
        const uint64_t at = policyActionU64(a);
        return record(at, sizeof(PolicyLaunchParams)) && text16(load<PolicyLaunchParams>(at).command);
      }
      case kPolicyParamNac: {
        const uint64_t at = policyActionU64(a);
        return record(at, sizeof(PolicyNacParams)) && text16(load<PolicyNacParams>(at).description);
      }
      case kPolicyParamComment:
        return text16(policyActionRef(a));
      case kPolicyParamAddress: {
        const uint64_t at = policyActionU64(a);
        return record(at, sizeof(PolicyAddressSpec)) && addressSpec(load<PolicyAddressSpec>(at));
      }
      default:
        return false;
    }
  }

  bool hostGroup(const PolicyHostGroup& g) {
    if (!text8(g.id) || !array(g.addresses, sizeof(tagSIL_NETADDRESS_GENERIC))) return false;
    for (uint64_t i = 0; i < g.addresses.count; ++i) {
      if (!prefixFits(load<tagSIL_NETADDRESS_GENERIC>(g.addresses.offset + i * sizeof(tagSIL_NETADDRESS_GENERIC)))) {
        return false;
      }
    }
    if (!array(g.names, sizeof(BlobRef))) return false;
    for (uint64_t i = 0; i < g.names.count; ++i) {
      if (!text8(load<BlobRef>(g.names.offset + i * sizeof(BlobRef)))) return false;
    }
    return true;
  }

  const uint8_t* base_;
  uint64_t length_;
  uint64_t budget_;
  std::vector<Range> ranges_;
};

}  // namespace

bool policyValidateBlob(const void* image, uint64_t available) {
  if (!image || available < sizeof(PolicyBlobHeader)) return false;
  const uint64_t length = policyLoadU64(image);
  if (length < sizeof(PolicyBlobHeader) || length > available || length % 4 != 0) return false;
  try {
    return BlobValidator(static_cast<const uint8_t*>(image), length).image();
  } catch (...) {
    return false;  // no memory for the bookkeeping
  }
}
