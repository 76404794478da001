// RPC messages 90 of arbitrary bytes into the connector-group index: an
// update never reads past the message, and afterwards every id of the input
// is looked up; the index is cleared now and then.
#include <cstdint>
#include <cstring>

#include "policy/store/connector_group_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = connectorGroupIndexStart();
  ConnectorGroupIndex* index = connectorGroupIndex();
  if (!started || !index) return 0;
  index->update(data, static_cast<uint32_t>(size));
  for (size_t offset = 0; offset + 16 <= size; offset += 18) {
    Guid id;
    std::memcpy(id.bytes, data + offset, 16);
    uint16_t value = 0;
    index->lookup(id, &value, false);
  }
  if (size && data[0] == 0xFF) index->clear();
  return 0;
}
