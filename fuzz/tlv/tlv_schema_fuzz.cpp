// Schema validation with both the schema and the data taken from the input:
// the first two bytes say where the schema ends.
#include <cstdint>
#include <cstdlib>

#include "base/tlv/tlv_schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t split = static_cast<size_t>(data[0] | (data[1] << 8));
  data += 2;
  size -= 2;
  if (split > size) split = size;
  const TlvSchema schema(TlvBuffer(data, split, false));
  const TlvBuffer payload(data + split, size - split, false);
  tlvSchemaValidate(schema, payload, nullptr, nullptr);
  tlvSchemaValidate(
      schema, payload, [](const TlvAttribute& a, const TlvBuffer&, void*) -> uint32_t { return a.size() & 1; },
      nullptr);
  tlvSchemaIsValidSchema(schema);
  return 0;
}
