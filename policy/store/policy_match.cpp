#include "policy/store/policy_match.h"

#include <cstring>

#include "net/devinfo/device_attributes.h"
#include "policy/store/address_list_match.h"
#include "policy/store/connector_group_index.h"
#include "policy/store/policy_schedule.h"
#include "base/ip/address.h"
#include "services/policy/policy_decision.h"
#include "base/text/bounded_string.h"

namespace {

constexpr uint16_t kMatchThreatFreeAttribute = 0x105;

bool matchIsNegative(uint32_t op) {
  return op == kPolicyOpNeq || op == kPolicyOpNotPresent || op == kPolicyOpNotContains;
}

// The outcome of an ordered comparison (order < 0: actual smaller).
bool matchOrdered(int order, uint32_t op) {
  if (order == 0) return op == kPolicyOpEq || op == kPolicyOpLeq || op == kPolicyOpGeq;
  switch (op) {
    case kPolicyOpEq:
      return false;
    case kPolicyOpNeq:
      return true;
    case kPolicyOpGt:
    case kPolicyOpGeq:
      return order > 0;
    default:
      return order < 0;
  }
}

std::u16string_view matchSkipBlanks(std::u16string_view s) {
  while (!s.empty() && s.front() < 33) s.remove_prefix(1);
  return s;
}

bool matchIsDotted(std::u16string_view s) {
  for (char16_t u : s) {
    if (u != u'.' && (u < u'0' || u > u'9')) return false;
  }
  return true;
}

// Component-wise comparison of two dotted numbers (32-bit components).
int matchCompareDotted(std::u16string_view a, std::u16string_view b) {
  for (;;) {
    const auto number = [](std::u16string_view s) {
      uint32_t v = 0;
      for (size_t i = 0; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) v = v * 10 + (s[i] - u'0');
      return v;
    };
    const uint32_t x = number(a);
    const uint32_t y = number(b);
    if (x != y) return x < y ? -1 : 1;
    const size_t da = a.find(u'.');
    const size_t db = b.find(u'.');
    if (da == std::u16string_view::npos || db == std::u16string_view::npos) {
      if (da == db) return 0;
      return da == std::u16string_view::npos ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// palStrICmpW over bounded texts: units equal when they map onto each other
// in lower case; the sign of a difference follows the raw units.
int matchCompareNoCase(std::u16string_view a, std::u16string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = a[i];
    const char16_t y = b[i];
    if (x < y && palToLowerW(x) != y) return -1;
    if (x > y && x != palToLowerW(y)) return 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The expected text as a pattern over the actual one, anchored at both ends.
bool matchWildcard(std::u16string_view text, std::u16string_view pattern) {
  size_t t = 0;
  size_t p = 0;
  size_t starP = std::u16string_view::npos;
  size_t starT = 0;
  bool afterStar = false;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      afterStar = true;
      starP = ++p;
      starT = t;
      continue;
    }
    if (p < pattern.size() && pattern[p] == u'?') {
      ++p;
      ++t;
      continue;
    }
    if (p < pattern.size()) {
      char16_t unit = pattern[p];
      size_t step = 1;
      bool exact = false;
      bool usable = true;
      if (unit == u'\\') {
        usable = p + 1 < pattern.size();
        if (usable) unit = pattern[p + 1];
        step = 2;
        exact = !afterStar;
      }
      if (usable && (exact ? unit == text[t] : palToUpperW(unit) == palToUpperW(text[t]))) {
        p += step;
        ++t;
        continue;
      }
    }
    if (starP == std::u16string_view::npos) return false;
    p = starP;
    t = ++starT;
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

// UTF-8 length of the character at `s[i]`, shortened at the end of `s`.
size_t matchCharacterLength(std::string_view s, size_t i) {
  const auto lead = static_cast<uint8_t>(s[i]);
  size_t n = 1;
  if ((lead & 0xE0) == 0xC0) {
    n = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4;
  }
  return n < s.size() - i ? n : s.size() - i;
}

char matchFold(char c, bool fold) { return fold && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

uint16_t matchPortOf(const SilSockAddress* address) {
  if (!address || !silIsIpFamily(silFamily(*address))) return 0;
  return silNetPort(address);
}

bool matchPortInRanges(const SilSockAddress* address, const PolicyBlob* image, const BlobRef& ranges) {
  const uint16_t port = matchPortOf(address);
  if (port == 0) return false;
  for (const PolicyPortRange& r : policyArray<PolicyPortRange>(image, ranges)) {
    if (port >= r.low && port <= r.high) return true;
  }
  return false;
}

bool matchAllZero(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i]) return false;
  }
  return true;
}

// The value of a product attribute against the condition, by value type.
bool matchProductAttribute(const DevInfoAttribute& a, const PolicyBlob* image, const PolicyCondition& c, uint32_t op,
                           uint32_t valueType, int64_t now, uint32_t kindValue) {
  if (op == kPolicyOpPresent) return true;
  if (op == kPolicyOpNotPresent) return false;
  const std::span<const uint8_t> value(a.value, a.length);
  switch (valueType) {
    case kPolicyValueTypeU32:
    case kPolicyValueTypeEnum:
    case kPolicyValueTypeProductKind: {
      if (value.size() < 4) return false;
      const int32_t actual = static_cast<int32_t>(policyLoadU32(value.data()));
      const uint32_t expected = valueType == kPolicyValueTypeProductKind ? kindValue : policyConditionU32(c);
      return policyCompareNumbers(actual, static_cast<int32_t>(expected), op);
    }
    case kPolicyValueTypeU64:
      if (value.size() < 8) return false;
      return policyCompareNumbers(static_cast<int64_t>(policyLoadU64(value.data())),
                                  static_cast<int64_t>(policyConditionU64(c)), op);
    case kPolicyValueTypeBoolean: {
      // Attribute values are padded to 4 bytes: a one-byte flag arrives as 1 to 4 bytes.
      if (value.empty() || value.size() > 4) return false;
      const bool actual = !matchAllZero(value.data(), value.size());
      const bool expected = policyConditionU32(c) != 0;
      if (op == kPolicyOpEq) return actual == expected;
      if (op == kPolicyOpNeq) return actual != expected;
      return false;
    }
    case kPolicyValueTypeText: {
      size_t units = value.size() / 2;
      std::u16string text(units, u'\0');
      std::memcpy(text.data(), value.data(), units * 2);
      const size_t nul = text.find(u'\0');
      if (nul != std::u16string::npos) text.resize(nul);
      return policyCompareText(std::u16string_view(text), policyText16(image, policyConditionRef(c)), op);
    }
    case kPolicyValueTypeDate: {
      if (value.size() < 8) return false;
      const auto time = static_cast<int64_t>(policyLoadU64(value.data()));
      const PolicyDateValue* date = policyRecordAt<PolicyDateValue>(image, policyConditionU64(c));
      if (!date) return false;
      int64_t first;
      int64_t second;
      if (date->kind == 1) {
        first = policyCalendarToSeconds(date->date);
        second = time;
      } else {
        first = now - time;
        second = static_cast<int64_t>(date->relative);
      }
      return policyCompareNumbers(first, second, op);
    }
    case kPolicyValueTypeBytes:
      return policyCompareBytes(value, policyBytes(image, policyConditionRef(c)), op);
    default:
      return false;
  }
}

}  // namespace

uint32_t policyConditionValueType(const PolicyCondition& condition) {
  const uint32_t code = condition.code;
  switch (code) {
    case kPolicyCondAny:
    case kPolicyCondAndNotOpen:
    case kPolicyCondAndNotClose:
    case kPolicyCondRoamed:
      return kPolicyValueTypeNone;
    case kPolicyCondDateTime:
      return kPolicyValueTypeSchedule;
    case kPolicyCondOs:
      return kPolicyValueTypeOsVersion;
    case kPolicyCondClientVersion:
      return kPolicyValueTypeClientVersion;
    case kPolicyCondNacComplianceTrigger:
    case kPolicyCondUnreach:
    case kPolicyCondReach:
    case kPolicyCondAutoUpdate:
    case kPolicyCondBattery:
      return kPolicyValueTypeU32;
    case kPolicyCondServicePack:
    case kPolicyCondSubplatform:
    case kPolicyCondInterface:
    case kPolicyCondApSsid:
    case kPolicyCondDomain:
    case kPolicyCondFriendlyName:
    case kPolicyCondInterfacePnpHwId:
      return kPolicyValueTypeText;
    case kPolicyCondGatewayAddress:
    case kPolicyCondPop:
    case kPolicyCondWins:
    case kPolicyCondDns:
      return kPolicyValueTypeAddressPairs;
    case kPolicyCondSpeed:
      return kPolicyValueTypeU64;
    case kPolicyCondApMac:
      return kPolicyValueTypeBytes;
    case kPolicyCondInterfaceCost:
    case kPolicyCondIsVnic:
    case kPolicyCondApSecurity:
    case kPolicyCondAttended:
    case kPolicyCondConnected:
      return kPolicyValueTypeBoolean;
    case kPolicyCondInterfaceType:
      return kPolicyValueTypeEnum;
    case kPolicyCondPatchInstalled:
    case kPolicyCondProcessName:
    case kPolicyCondFileName:
      return kPolicyValueTypeItemName;
    case kPolicyCondRegistryKey:
    case kPolicyCondExtCondition:
    case kPolicyCondServerExternal:
      return kPolicyValueTypeKeyValue;
    default:
      break;
  }
  const uint32_t category = code >> 8;
  const uint32_t property = code & 0xFF;
  if (category == kPolicyProductCategoryAntivirus || category == kPolicyProductCategoryAntispyware) {
    if (property >= kPolicyPropInstalled && property <= kPolicyPropThreatFree) return kPolicyValueTypeBoolean;
    if (property >= kPolicyPropBrand && property <= kPolicyPropVirusDefVersion) return kPolicyValueTypeText;
    if (property == kPolicyPropVirusDefUpdate || property == kPolicyPropLastScan) return kPolicyValueTypeDate;
  } else if (category == kPolicyProductCategoryFirewall) {
    if (property == kPolicyPropInstalled || property == kPolicyPropRunning) return kPolicyValueTypeBoolean;
    if (property >= kPolicyPropBrand && property <= kPolicyPropVersion) return kPolicyValueTypeText;
  }
  return kPolicyValueTypeUnchecked;
}

bool policyCompareText(std::optional<std::u16string_view> actual, std::u16string_view expected, uint32_t op) {
  if (!actual) return matchIsNegative(op);
  if (op == kPolicyOpPresent) return true;
  if (op == kPolicyOpNotPresent) return false;
  const std::u16string_view a = matchSkipBlanks(*actual);
  const std::u16string_view e = matchSkipBlanks(expected);
  if (op == kPolicyOpContains || op == kPolicyOpNotContains) {
    const bool found = policyFindTextNoCase(a, e) != nullptr;
    return op == kPolicyOpContains ? found : !found;
  }
  if (op == kPolicyOpWildcard) return matchWildcard(a, e);
  const int order = matchIsDotted(a) && matchIsDotted(e) ? matchCompareDotted(a, e) : matchCompareNoCase(a, e);
  return matchOrdered(order, op);
}

bool policyCompareBytes(std::span<const uint8_t> actual, std::span<const uint8_t> expected, uint32_t op) {
  if (op == kPolicyOpPresent) return true;
  if (op == kPolicyOpNotPresent) return false;
  if (op == kPolicyOpContains || op == kPolicyOpNotContains) {
    bool found = expected.empty();
    for (size_t i = 0; !found && expected.size() <= actual.size() && i <= actual.size() - expected.size(); ++i) {
      found = std::memcmp(actual.data() + i, expected.data(), expected.size()) == 0;
    }
    return op == kPolicyOpContains ? found : !found;
  }
  if (op == kPolicyOpWildcard) return false;
  const size_t common = actual.size() < expected.size() ? actual.size() : expected.size();
  for (size_t i = 0; i < common; ++i) {
    if (actual[i] != expected[i]) return matchOrdered(actual[i] < expected[i] ? -1 : 1, op);
  }
  if (actual.size() == expected.size()) {
    return op == kPolicyOpEq || op == kPolicyOpLeq || op == kPolicyOpGeq;
  }
  switch (op) {
    case kPolicyOpLt:
    case kPolicyOpLeq:
      return actual.size() <= expected.size();
    case kPolicyOpGt:
    case kPolicyOpGeq:
      return actual.size() >= expected.size();
    case kPolicyOpNeq:
      return true;
    default:
      return false;
  }
}

bool policyCompareNumbers(int64_t actual, int64_t expected, uint32_t op) {
  return matchOrdered(actual == expected ? 0 : (actual < expected ? -1 : 1), op);
}

bool policyAbsenceSatisfies(const PolicyCondition& condition, uint32_t valueType) {
  const uint32_t op = condition.op;
  if (valueType == kPolicyValueTypeDate && (op == kPolicyOpGt || op == kPolicyOpGeq)) return true;
  if (valueType == kPolicyValueTypeBoolean && policyConditionU32(condition) == 0) {
    if (op == kPolicyOpEq) return true;
    if (op == kPolicyOpNeq) return false;
  }
  return matchIsNegative(op);
}

bool silAddressIsUnspecified(const SilSockAddress* address) {
  if (!address) return false;
  const uint16_t family = silFamily(*address);
  if (family == kSilFamilyIpv4) return address->m_address.ipv4.addr == 0;
  if (family == kSilFamilyIpv6) {
    return matchAllZero(address->m_address.ipv6.addr, 16) && address->m_address.ipv6.scope_id == 0;
  }
  return false;
}

bool policyMatchAddressSpec(const SilSockAddress* address, const PolicyBlob* image, const PolicyAddressSpec& spec) {
  if (spec.kind != kPolicyAddressKindAddress) return false;
  if (spec.ports.count != 0 && !matchPortInRanges(address, image, spec.ports)) return false;
  const tagSIL_NETADDRESS_GENERIC& item = spec.address;
  const uint16_t family = silFamily(item);
  if (family == kSilFamilyNone) return true;
  const uint8_t prefix = silNetPrefixLength(item);
  if (address && silFamily(*address) == family) {
    if (!silIsIpFamily(family) || prefix == 0) return true;
    const bool zero = family == kSilFamilyIpv4
                          ? item.ipv4.address.addr == 0
                          : matchAllZero(item.ipv6.address.addr, 16) && item.ipv6.address.scope_id == 0;
    if (zero && prefix == silFullPrefixLength(family)) return true;
  }
  if (!address) return false;
  const tagSIL_NETADDRESS_GENERIC net = silNetFromSockAddress(address);
  return silAddressInPrefix(&net, &item) == kStatusSuccess;
}

bool policyMatchConditionAddresses(const SilSockAddress* address, const PolicyBlob* image, const BlobRef& pairs) {
  for (const PolicyAddressPair& pair : policyArray<PolicyAddressPair>(image, pairs)) {
    if (policyMatchAddressSpec(address, image, pair.local)) return true;
  }
  return false;
}

bool policyMatchNamePattern(std::string_view name, std::string_view pattern, bool foldCase) {
  size_t n = 0;
  size_t p = 0;
  size_t starP = std::string_view::npos;
  size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starN = n;
      continue;
    }
    if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += matchCharacterLength(name, n);
      continue;
    }
    if (p < pattern.size() && matchFold(pattern[p], foldCase) == matchFold(name[n], foldCase)) {
      ++p;
      ++n;
      continue;
    }
    if (starP == std::string_view::npos) return false;
    p = starP;
    n = ++starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool policyMatchHostItem(const char* hostName, const PolicyBlob* image, const PolicyAddressSpec& spec) {
  if (!hostName) return false;
  const BlobRef text = spec.text;
  if (spec.kind == kPolicyAddressKindName && text.count != 0) {
    return policyMatchNamePattern(hostName, policyText8(image, text), true);
  }
  if (spec.kind == kPolicyAddressKindHostGroup && text.count != 0) {
    return policyHostGroupMatch(image, policyText8(image, text), nullptr, hostName, nullptr) != 0;
  }
  return false;
}

const PolicyAddressPair* policyFindHostInList(const char* hostName, const PolicyBlob* image, const BlobRef& pairs) {
  for (const PolicyAddressPair& pair : policyArray<PolicyAddressPair>(image, pairs)) {
    if (policyMatchHostItem(hostName, image, pair.remote)) return &pair;
  }
  return nullptr;
}

bool policyMatchApplication(std::u16string_view application, const PolicyBlob* image, const PolicyTrafficParams& params,
                            PolicyDecision* decision) {
  const PolicyArray<BlobRef> names = policyArray<BlobRef>(image, params.applications);
  for (const BlobRef& ref : names) {
    const BlobRef name = ref;
    if (name.count == 0 || matchCompareNoCase(application, policyText16(image, name)) == 0) {
      if (decision) decision->matchKind = kPolicyMatchApplication;
      return true;
    }
  }
  return false;
}

uint32_t policyMatchProducts(const DevInfoAttribute* attributes, uint16_t groupId, uint16_t propertyId,
                             const PolicyBlob* image, const PolicyCondition& condition, uint32_t op, uint32_t valueType,
                             bool absenceSatisfies, int64_t now, uint32_t kindValue) {
  uint32_t result = 0;
  bool inProduct = false;
  bool hadProperty = false;
  uint32_t bit = 0;
  for (const DevInfoAttribute* a = attributes; a; a = a->next) {
    if (a->id == groupId) {
      if (inProduct && absenceSatisfies && !hadProperty) result |= bit;
      inProduct = true;
      hadProperty = false;
      bit = a->length >= 4 ? 1u << (policyLoadU32(a->value) % 32) : 1u;
    } else if (a->id == propertyId && inProduct) {
      hadProperty = true;
      if (matchProductAttribute(*a, image, condition, op, valueType, now, kindValue)) {
        result |= bit;
      } else if (propertyId == kMatchThreatFreeAttribute) {
        return 0;
      }
    }
  }
  if (!inProduct) return absenceSatisfies ? 0xFFFFFFFFu : 0;
  if (absenceSatisfies && !hadProperty) result |= bit;
  return result;
}
