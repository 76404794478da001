// Attribute lists parsed from arbitrary bytes: the readers of a serialised
// list and the list built from it must agree, and re-serialising must give
// back the well-formed fields.
#include <cstdint>
#include <cstdlib>

#include "base/tlv/tlv_attribute.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TlvBuffer wire(data, size, false);
  const TlvAttributeList list(wire);
  const uint32_t all = tlvCountAttributes(wire, 0xFFFF);
  if (list.count() > all) abort();

  uint32_t checked = 0;
  for (const TlvAttribute& a : list) {
    if (++checked > 64) break;  // the lookups below are linear: keep each run short
    if (a.data() < data || a.data() + a.size() > data + size) abort();
    a.getBool();
    a.getUInt32();
    a.getUInt64();
    a.getString();
    if (a.isWideString() != (a.size() % 2 == 0 && a.size() > 0 && a.data()[a.size() - 1] == 0 &&
                             a.data()[a.size() - 2] == 0)) {
      abort();
    }
    const TlvAttribute found = tlvFindAttribute(wire, a.identifier());
    if (found.isEmpty()) abort();
  }
  if (size > 1) {
    const uint16_t wanted = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const auto collected = tlvCollectAttributes(wire, wanted);
    if (wanted != 0xFFFF && collected.size() != tlvCountAttributes(wire, wanted)) abort();
  }

  TlvAttributeList copy(list);
  copy.remove(list.count() ? list[0].identifier() : 0, true);
  const TlvBuffer again = list.serialize();
  if (again.size() != list.serializedSize()) abort();
  const TlvAttributeList reparsed(again);
  if (reparsed.count() != list.count()) abort();
  return 0;
}
