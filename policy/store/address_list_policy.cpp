#include "policy/store/address_list_policy.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/heap.h"
#include "base/ip/address_text.h"
#include "base/text/bounded_string.h"
#include "base/text/utf.h"

namespace {

uint64_t addressListPadded(uint64_t n) { return (n + 3) & ~uint64_t{3}; }

bool addressListPartEmpty(const SilAddressParseRecord& part) {
  static constexpr SilAddressParseRecord kEmpty{};
  return part.kind == kSilParseKindAddress && std::memcmp(&part.address, &kEmpty.address, sizeof part.address) == 0 &&
         part.firstPort == 0 && part.lastPort == 0 && part.prefixLength == 0;
}

uint64_t addressListNameBytes(const SilAddressParseRecord& part) {
  return part.kind == kSilParseKindHostName ? addressListPadded(std::strlen(part.name) + 1) : 0;
}

uint64_t addressListPortBytes(const SilAddressParseRecord& part) { return part.firstPort != 0 ? 4 : 0; }

// Appends the items of one part and fills its address item.
class AddressListWriter {
 public:
  AddressListWriter(uint8_t* image, uint64_t tail) : image_(image), tail_(tail) {}

  PolicyAddressSpec item(const SilAddressParseRecord& part) {
    PolicyAddressSpec spec{};
    if (part.firstPort != 0) {
      const PolicyPortRange range{ntohsValue(part.firstPort),
                                  ntohsValue(part.lastPort ? part.lastPort : part.firstPort)};
      spec.ports = BlobRef{1, append(&range, sizeof range)};
    }
    if (part.kind == kSilParseKindHostName) {
      spec.kind = kPolicyAddressKindName;
      const size_t n = std::strlen(part.name) + 1;
      spec.text = BlobRef{n, append(part.name, n)};
    } else {
      spec.kind = kPolicyAddressKindAddress;
      std::memcpy(spec.address.raw, part.address.raw, sizeof part.address.raw);
      spec.address.ipv4.address.port = 0;  // ports are the item's ranges
      silNetSetPrefixLength(&spec.address, part.prefixLength);
    }
    return spec;
  }

 private:
  static uint16_t ntohsValue(uint16_t networkOrder) {
    return static_cast<uint16_t>((networkOrder >> 8) | (networkOrder << 8));
  }
  uint64_t append(const void* data, size_t n) {
    const uint64_t at = tail_;
    std::memcpy(image_ + at, data, n);
    tail_ += addressListPadded(n);
    return at;
  }

  uint8_t* image_;
  uint64_t tail_;
};

}  // namespace

PolicyBlob* policyBuildAddressListImage(const char16_t* list, uint32_t policyType, uint32_t action,
                                        const char16_t* name, uint32_t parseFlags) {
  if (!list) return nullptr;
  const size_t listUnits = palStrLenW(list);
  size_t bytes = 0;
  const Status measured = utf16ToUtf8(list, listUnits, nullptr, 0, &bytes, false);
  if (failed(measured) && measured != kStatusMoreData) return nullptr;
  std::string text(bytes, '\0');
  if (bytes != 0 && failed(utf16ToUtf8(list, listUnits, text.data(), text.size(), &bytes, false))) return nullptr;

  SilAddressEntryVector parsed;
  if (failed(silParseAddressEntries(text.data(), text.size(), &parsed, parseFlags))) return nullptr;
  // An empty piece of the list ("a;;b") stands for no entry, never for "any address".
  std::vector<const SilAddressEntry*> entries;
  for (uint64_t i = 0; i < parsed.count; ++i) {
    const SilAddressEntry& e = parsed.elements[i];
    if (!addressListPartEmpty(e.first) || !addressListPartEmpty(e.second)) entries.push_back(&e);
  }
  if (entries.empty()) return nullptr;

  const size_t nameUnits = name ? palStrLenW(name) : 0;
  const uint64_t nameBytes = nameUnits ? addressListPadded((nameUnits + 1) * 2) : 0;
  const uint64_t nameAt = sizeof(PolicyBlobHeader);
  const uint64_t ruleAt = nameAt + nameBytes;
  const uint64_t conditionAt = ruleAt + sizeof(PolicyRule);
  const uint64_t actionAt = conditionAt + sizeof(PolicyCondition);
  const uint64_t paramsAt = actionAt + sizeof(PolicyAction);
  const uint64_t pairsAt = paramsAt + sizeof(PolicyTrafficParams);
  uint64_t total = pairsAt + entries.size() * sizeof(PolicyAddressPair);
  for (const SilAddressEntry* e : entries) {
    total += addressListPortBytes(e->first) + addressListPortBytes(e->second) + addressListNameBytes(e->first) +
             addressListNameBytes(e->second);
  }

  auto* image = static_cast<uint8_t*>(heapAlloc(utilityHeap(), total, 0));
  if (!image) return nullptr;

  PolicyBlobHeader header{};
  header.totalLength = total;
  header.policyType = policyType;
  header.changed = 1;
  if (nameUnits) {
    header.name = BlobRef{nameUnits + 1, nameAt};
    std::memcpy(image + nameAt, name, nameUnits * 2);
  }
  header.rules = BlobRef{1, ruleAt};
  std::memcpy(image, &header, sizeof header);

  PolicyRule rule{};
  rule.conditions = BlobRef{1, conditionAt};
  rule.actions = BlobRef{1, actionAt};
  rule.active = 1;  // active without evaluation
  rule.priority = 50;
  rule.name = header.name;
  std::memcpy(image + ruleAt, &rule, sizeof rule);

  PolicyCondition condition{};
  condition.code = kPolicyCondAny;
  condition.op = kPolicyOpEq;
  std::memcpy(image + conditionAt, &condition, sizeof condition);

  PolicyAction act{};
  act.code = action;
  act.kind = kPolicyParamTraffic;
  act.value = paramsAt;
  std::memcpy(image + actionAt, &act, sizeof act);

  PolicyTrafficParams params{};
  params.include = BlobRef{entries.size(), pairsAt};
  params.noServiceParams = 1;
  if (action == kPolicyActionSwg) params.swgFallback = kPolicyActionSwg;
  std::memcpy(image + paramsAt, &params, sizeof params);

  AddressListWriter writer(image, pairsAt + entries.size() * sizeof(PolicyAddressPair));
  for (size_t i = 0; i < entries.size(); ++i) {
    PolicyAddressPair pair{};
    pair.remote = writer.item(entries[i]->first);
    pair.local = writer.item(entries[i]->second);
    std::memcpy(image + pairsAt + i * sizeof(PolicyAddressPair), &pair, sizeof pair);
  }
  return reinterpret_cast<PolicyBlob*>(image);
}
