// Field-list readers over arbitrary bytes: lookups, walks and header parsing
// must stay inside the list and agree with each other.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/tlv/tlv_fields.h"

namespace {
struct Walk {
  const uint8_t* list;
  size_t size;
  uint64_t fields;
};

uint32_t visit(uint16_t identifier, uint16_t length, const uint8_t* value, void* context) {
  auto* w = static_cast<Walk*>(context);
  if (value < w->list + 4 || value + length > w->list + w->size) abort();
  uint16_t id = 0;
  uint16_t len = 0;
  const uint8_t* v = nullptr;
  // The field header sits just before its value.
  const uint64_t available = static_cast<uint64_t>(w->list + w->size - (value - 4));
  if (available >= 5 && tlvParseField(value - 4, available, &id, &len, &v) == kStatusSuccess &&
      (id != identifier || len != length || v != value)) {
    abort();
  }
  ++w->fields;
  return 1;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Walk walk{data, size, 0};
  const Status walked = tlvEnumFields(data, size, 0xFFFF, visit, &walk);
  if (walked != kStatusSuccess && walked != kStatusFail) abort();

  if (size >= 2) {
    const uint16_t wanted = static_cast<uint16_t>(data[0] | (data[1] << 8));
    uint8_t out[64];
    uint64_t length = 0;
    const Status got = tlvGetField(data, size, wanted, out, sizeof out, &length);
    if (got == kStatusSuccess && length > sizeof out) abort();
    tlvGetField(data, size, wanted, nullptr, 0, &length);
  }

  // Re-encoding every well-formed field reproduces the list.
  if (walked == kStatusSuccess && size > 0) {
    std::vector<uint8_t> copy(size);
    uint64_t offset = 0;
    for (size_t pos = 0; pos < size;) {
      const uint16_t id = static_cast<uint16_t>(data[pos] | (data[pos + 1] << 8));
      const uint16_t len = static_cast<uint16_t>(data[pos + 2] | (data[pos + 3] << 8));
      if (id == 0xFFFF) return 0;  // cannot be appended
      if (tlvAppendField(copy.data(), copy.size(), &offset, id, len, data + pos + 4) != kStatusSuccess) abort();
      pos += 4u + len;
    }
    if (offset != size || std::vector<uint8_t>(data, data + size) != copy) abort();
  }
  return 0;
}
