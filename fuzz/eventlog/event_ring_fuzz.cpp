// Arbitrary bytes as the offsets and data of an event ring: validation, the
// walkers, resynchronisation and draining stay inside the ring's block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "eventlog/event_record.h"
#include "eventlog/event_ring.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12 || size > 65536) return 0;
  const uint32_t capacity = static_cast<uint32_t>((size - 12) & ~size_t{3});
  if (capacity < 8) return 0;
  std::vector<uint8_t> block(sizeof(EventRing) + capacity);
  auto* ring = reinterpret_cast<EventRing*>(block.data());
  evtRingInit(ring, static_cast<uint32_t>(block.size()), data[0] & 1);
  ring->readOffset = evtLoad32(data) % capacity;
  ring->writeOffset = evtLoad32(data + 4) % capacity;
  uint32_t sequence = evtLoad32(data + 8);
  std::memcpy(ring->data(), data + 12, capacity);
  evtRingValidate(ring);
  const uint8_t* p = ring->data() + ring->readOffset;
  for (int i = 0; i < 64 && p; ++i) p = evtRingNextRecord(ring, p);
  p = ring->data() + ring->writeOffset;
  for (int i = 0; i < 64 && p; ++i) p = evtRingPrevRecord(ring, p);
  std::vector<uint8_t> copy(block);
  evtRingResync(reinterpret_cast<EventRing*>(copy.data()), &sequence);
  std::vector<uint8_t> out(kEvtRecordBufferSize);
  for (uint32_t reads = 0; evtRingRead(ring, out.data(), static_cast<uint32_t>(out.size())) == kEvtRingOk; ++reads) {
    if (reads > capacity) abort();  // every read removes at least four bytes
  }
  return 0;
}
