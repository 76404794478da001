#include "client/security/auth_new/engine/tlv_match_key.h"

#include "util/tlv/tlv_attribute.h"

namespace {

size_t tlvMatchKeyLength(const char16_t* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace

int tlvMatchKeyCallback(const TlvAttribute& attribute, void* context) {
  auto* c = static_cast<TlvMatchKeyContext*>(context);
  if (!c) return 1;
  const TlvBuffer fields(attribute.data(), attribute.size(), false);
  const TlvAttribute keyAttribute = tlvFindAttribute(fields, 1);
  const char16_t* key = keyAttribute.isEmpty() ? u"" : keyAttribute.getWideString();
  const char16_t* wanted = c->key ? c->key : u"";
  const size_t keyLength = tlvMatchKeyLength(key);
  const size_t wantedLength = tlvMatchKeyLength(wanted);
  const size_t shorter = keyLength < wantedLength ? keyLength : wantedLength;
  for (size_t i = 0; i < shorter; ++i)
    if (key[i] != wanted[i]) return 1;
  if (keyLength != wantedLength) return 1;
  const TlvAttribute valueAttribute = tlvFindAttribute(fields, 2);
  c->value = valueAttribute.isEmpty() ? u"" : valueAttribute.getWideString();
  return 1;
}
