#include "policy/store/address_list_match.h"

#include "policy/store/connector_group_index.h"
#include "policy/store/policy_match.h"
#include "base/ip/address.h"
#include "services/policy/policy_decision.h"
#include "base/text/bounded_string.h"

namespace {

bool addressListPortInRange(const SilSockAddress* endpoint, const PolicyBlob* image, const PolicyAddressSpec& item) {
  if (item.ports.count == 0) return true;
  const uint16_t port = endpoint && silIsIpFamily(silFamily(*endpoint)) ? silNetPort(endpoint) : 0;
  if (port == 0) return false;
  for (const PolicyPortRange& r : policyArray<PolicyPortRange>(image, item.ports)) {
    if (port >= r.low && port <= r.high) return true;
  }
  return false;
}

// A kind-0 item that stands for any address: family 0, or the unspecified
// address with its full prefix length.
bool addressListIsAnyDestination(const PolicyAddressSpec& item) {
  const uint16_t family = silFamily(item.address);
  if (family == kSilFamilyNone) return true;
  if (!silIsIpFamily(family) || silNetPrefixLength(item.address) != silFullPrefixLength(family)) return false;
  const SilSockAddress sock = toSockAddrRecord(&item.address);
  return silAddressIsUnspecified(&sock);
}

}  // namespace

int policyMatchAddressPair(const SilSockAddress* local, const SilSockAddress* remote, uint8_t protocol,
                           const char* dnsName, bool destinationRequired, const PolicyBlob* image,
                           const PolicyAddressPair& pair, PolicyDecision* decision) {
  if (pair.protocol != 0 && protocol != 0 && pair.protocol != protocol) return 0;

  const PolicyAddressSpec& item = pair.remote;
  uint32_t matchKind = kPolicyMatchNone;
  uint8_t addressMatched = 0;
  switch (item.kind) {
    case kPolicyAddressKindHostGroup: {
      const std::string_view group = policyText8(image, item.text);
      if (!remote || group.empty()) return 0;
      if (!policyHostGroupMatch(image, group, remote, dnsName, &addressMatched)) return 0;
      if (!addressListPortInRange(remote, image, item)) return 0;
      matchKind = kPolicyMatchHostGroup;
      break;
    }
    case kPolicyAddressKindName:
      if (!remote || !policyMatchHostItem(dnsName, image, item)) return 0;
      if (!addressListPortInRange(remote, image, item)) return 0;
      matchKind = kPolicyMatchHostName;
      break;
    case kPolicyAddressKindAddress:
      if (destinationRequired && pair.local.ports.count == 0 && addressListIsAnyDestination(item)) return 0;
      if (!policyMatchAddressSpec(remote, image, item)) return 0;
      matchKind = kPolicyMatchAddress;
      addressMatched = 1;
      break;
    default:
      return 0;
  }
  if (!policyMatchAddressSpec(local, image, pair.local)) return 0;
  if (decision) {
    decision->matchKind = matchKind;
    decision->groupMatched = addressMatched;
  }
  return 1;
}

int policyMatchAddressList(const SilSockAddress* local, const SilSockAddress* remote, uint8_t protocol,
                           const char* dnsName, bool destinationRequired, const PolicyBlob* image, const BlobRef& list,
                           PolicyDecision* decision) {
  for (const PolicyAddressPair& pair : policyArray<PolicyAddressPair>(image, list)) {
    if (const int matched =
            policyMatchAddressPair(local, remote, protocol, dnsName, destinationRequired, image, pair, decision)) {
      return matched;
    }
  }
  return 0;
}

const char16_t* policyFindTextNoCase(std::u16string_view text, std::u16string_view pattern) {
  if (text.empty()) return nullptr;
  if (pattern.size() > text.size()) return nullptr;
  for (size_t i = 0; i + pattern.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < pattern.size() && palToUpperW(text[i + k]) == palToUpperW(pattern[k])) ++k;
    if (k == pattern.size()) return text.data() + i;
  }
  return nullptr;
}
