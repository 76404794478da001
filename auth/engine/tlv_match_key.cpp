#include "auth/engine/tlv_match_key.h"

#include <cstring>

#include "base/tlv/tlv_attribute.h"

namespace {

// The attribute's UTF-16 text up to its first NUL, copied out unit by unit:
// a nested list's values sit at any byte offset of the message, so they are
// never read in place as char16_t. Empty unless the value is a terminated
// wide string.
std::u16string tlvMatchKeyText(const TlvAttribute& attribute) {
  std::u16string text;
  if (attribute.isEmpty() || !attribute.isWideString()) return text;
  const uint8_t* bytes = attribute.data();
  const uint64_t units = attribute.size() / 2;
  for (uint64_t i = 0; i < units; ++i) {
    char16_t unit;
    std::memcpy(&unit, bytes + i * 2, sizeof unit);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

}  // namespace

int tlvMatchKeyCallback(const TlvAttribute& attribute, void* context) {
  auto* c = static_cast<TlvMatchKeyContext*>(context);
  if (!c) return 1;
  const TlvBuffer fields(attribute.data(), attribute.size(), false);
  const std::u16string key = tlvMatchKeyText(tlvFindAttribute(fields, 1));
  if (key != std::u16string_view(c->key ? c->key : u"")) return 1;
  c->value = tlvMatchKeyText(tlvFindAttribute(fields, 2));
  return 1;
}
