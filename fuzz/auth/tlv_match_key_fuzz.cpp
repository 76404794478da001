// The keyed lookup over a nested attribute list: byte 0 is the key's length
// in UTF-16 units (at most 8, taken from the next bytes), the rest the outer
// list.
#include <cstdint>
#include <cstring>
#include <string>

#include "auth/engine/tlv_match_key.h"
#include "base/tlv/tlv_attribute.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t units = data[0] % 9;
  if (size < 1 + units * 2) return 0;
  std::u16string key(units, u'\0');
  if (units) std::memcpy(key.data(), data + 1, units * 2);
  for (auto& c : key)
    if (c == 0) c = u'?';
  TlvMatchKeyContext context;
  context.key = key.c_str();
  const TlvBuffer list(data + 1 + units * 2, size - 1 - units * 2, true);
  (void)tlvForEachAttribute(list, tlvMatchKeyCallback, &context, 0xFFFF);
  return 0;
}
