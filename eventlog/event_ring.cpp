#include "eventlog/event_ring.h"

#include <cstring>

#include "eventlog/event_record.h"

namespace {

// Offsets are taken modulo the capacity; reads and copies wrap byte-exactly,
// so even a misaligned offset of a damaged ring stays inside the data area.
uint32_t wrapAdd(const EventRing* r, uint64_t offset, uint64_t n) {
  return static_cast<uint32_t>((offset + n) % r->capacity);
}

uint32_t load32At(const EventRing* r, uint32_t offset) {
  uint8_t b[4];
  for (uint32_t i = 0; i < 4; ++i) b[i] = r->data()[wrapAdd(r, offset, i)];
  return evtLoad32(b);
}

void copyOut(const EventRing* r, uint32_t offset, void* out, uint32_t n) {
  const uint32_t first = n < r->capacity - offset ? n : r->capacity - offset;
  std::memcpy(out, r->data() + offset, first);
  if (first < n) std::memcpy(static_cast<uint8_t*>(out) + first, r->data(), n - first);
}

void copyIn(EventRing* r, uint32_t offset, const void* in, uint32_t n) {
  const uint32_t first = n < r->capacity - offset ? n : r->capacity - offset;
  std::memcpy(r->data() + offset, in, first);
  if (first < n) std::memcpy(r->data(), static_cast<const uint8_t*>(in) + first, n - first);
}

bool offsetsUsable(const EventRing* r) { return r->readOffset < r->capacity && r->writeOffset < r->capacity; }

bool inDataArea(const EventRing* r, const uint8_t* p) { return p >= r->data() && p < r->data() + r->capacity; }

}  // namespace

void evtRingInit(EventRing* ring, uint32_t blockSize, uint32_t flags) {
  ring->flags = flags;
  ring->capacity = blockSize - sizeof(EventRing);
  ring->limit = blockSize - sizeof(EventRing) - 4;
  ring->readOffset = 0;
  ring->writeOffset = 0;
}

void evtRingReset(EventRing* ring) {
  ring->readOffset = 0;
  ring->writeOffset = 0;
}

uint32_t evtRingUsedBytes(const EventRing* ring) {
  if (!offsetsUsable(ring)) return ring->capacity;
  if (ring->writeOffset >= ring->readOffset) return ring->writeOffset - ring->readOffset;
  return ring->capacity - ring->readOffset + ring->writeOffset;
}

uint32_t evtRingFreeBytes(const EventRing* ring) {
  const uint32_t used = evtRingUsedBytes(ring);
  return used < ring->limit ? ring->limit - used : 0;
}

bool evtRingNeedsDrain(const EventRing* ring, uint32_t divisor) {
  const uint32_t used = evtRingUsedBytes(ring);
  if (divisor == 0) return used > 0;
  return used >= ring->limit / divisor;
}

uint32_t evtRingWrite(EventRing* ring, const void* record) {
  const uint32_t n = evtLoad32(record);
  if (n == 0 || n % 4 != 0 || n > ring->limit) return kEvtRingTooLarge;
  if (!offsetsUsable(ring)) evtRingReset(ring);
  if (evtRingFreeBytes(ring) < n) {
    if (!(ring->flags & kEvtRingOverwrite)) return kEvtRingFull;
    while (evtRingFreeBytes(ring) < n) {
      const uint32_t oldest = load32At(ring, ring->readOffset);
      if (oldest == 0 || oldest % 4 != 0 || oldest > evtRingUsedBytes(ring)) {  // damaged: start afresh
        evtRingReset(ring);
        break;
      }
      ring->readOffset = wrapAdd(ring, ring->readOffset, oldest);
    }
  }
  copyIn(ring, ring->writeOffset, record, n);
  ring->writeOffset = wrapAdd(ring, ring->writeOffset, n);
  return kEvtRingOk;
}

uint32_t evtRingRead(EventRing* ring, void* buffer, uint32_t bufferSize) {
  if (!offsetsUsable(ring)) evtRingReset(ring);
  if (ring->readOffset == ring->writeOffset) return kEvtRingEmpty;
  const uint32_t n = load32At(ring, ring->readOffset);
  if (n == 0 || n % 4 != 0 || n > evtRingUsedBytes(ring)) {  // damaged: nothing more can be read
    evtRingReset(ring);
    return kEvtRingEmpty;
  }
  if (n > bufferSize) return kEvtRingTooLarge;
  copyOut(ring, ring->readOffset, buffer, n);
  ring->readOffset = wrapAdd(ring, ring->readOffset, n);
  return kEvtRingOk;
}

uint32_t evtRingPeekAt(const EventRing* ring, const uint8_t* position, void* buffer, uint32_t bufferSize) {
  if (!inDataArea(ring, position) || ring->readOffset == ring->writeOffset) return kEvtRingEmpty;
  const uint32_t offset = static_cast<uint32_t>(position - ring->data());
  const uint32_t n = load32At(ring, offset);
  if (n > bufferSize || n > ring->capacity) return kEvtRingTooLarge;
  copyOut(ring, offset, buffer, n);
  return kEvtRingOk;
}

const uint8_t* evtRingNextRecord(const EventRing* ring, const uint8_t* position) {
  if (!inDataArea(ring, position)) return nullptr;
  const uint32_t offset = static_cast<uint32_t>(position - ring->data());
  const uint32_t n = load32At(ring, offset);
  const uint32_t next = wrapAdd(ring, offset, n);
  if (n == 0 || next == ring->writeOffset) return nullptr;
  return ring->data() + next;
}

const uint8_t* evtRingPrevRecord(const EventRing* ring, const uint8_t* position) {
  if (!inDataArea(ring, position)) return nullptr;
  const uint32_t offset = static_cast<uint32_t>(position - ring->data());
  if (offset == ring->readOffset) return nullptr;
  const uint32_t n = load32At(ring, wrapAdd(ring, offset, ring->capacity - 4));
  const uint32_t back = n % ring->capacity;
  return ring->data() + (offset >= back ? offset - back : ring->capacity - (back - offset));
}

uint32_t evtRingSequenceAt(const EventRing* ring, const uint8_t* position) {
  if (!inDataArea(ring, position)) return 0;
  return load32At(ring, wrapAdd(ring, static_cast<uint32_t>(position - ring->data()), 4));
}

bool evtRingValidate(const EventRing* ring) {
  const uint32_t cap = ring->capacity;
  if (ring->readOffset % 4 || ring->writeOffset % 4 || ring->limit % 4 || cap % 4) return false;
  if (ring->readOffset == ring->writeOffset) return ring->writeOffset < cap;
  if (!offsetsUsable(ring)) return false;
  const bool mustWrap = ring->readOffset > ring->writeOffset;
  bool wrapped = false;
  uint32_t pos = ring->readOffset;
  while (pos != ring->writeOffset) {
    const uint32_t n = load32At(ring, pos);
    if (n == 0 || n % 4 || n > kEvtRecordMaxLength) return false;
    const uint64_t args = load32At(ring, wrapAdd(ring, pos, 32));
    if (args + kEvtRecordOverhead != n) return false;
    if (load32At(ring, wrapAdd(ring, pos, n - 4)) != n) return false;
    uint64_t next = uint64_t{pos} + n;
    if (next >= cap) {
      if (!mustWrap || wrapped) return false;  // only a ring whose data wraps may wrap, and once
      wrapped = true;
      next -= cap;
    }
    // Passing the write offset means the records overlap the free space.
    if ((!mustWrap || wrapped) && next > ring->writeOffset) return false;
    pos = static_cast<uint32_t>(next);
  }
  return !mustWrap || wrapped;
}

bool evtRingResync(EventRing* ring, uint32_t* sequence) {
  const uint32_t cap = ring->capacity;
  if (!sequence || cap == 0 || cap % 4 || ring->writeOffset % 4 || ring->writeOffset >= cap) return false;
  uint32_t len = load32At(ring, ring->writeOffset);
  if (len % 4) return false;
  // Records after the write offset that continue the expected sequence were
  // committed after it was last saved: move the write offset past them.
  if (len == 0 || uint64_t{ring->writeOffset} + len >= uint64_t{cap} * 2 ||
      load32At(ring, wrapAdd(ring, ring->writeOffset, 4)) != *sequence) {
    return false;
  }
  for (uint32_t steps = 0; steps <= cap / 4; ++steps) {
    ring->writeOffset = wrapAdd(ring, ring->writeOffset, len);
    ++*sequence;
    len = load32At(ring, ring->writeOffset);
    if (len == 0 || len % 4 || uint64_t{ring->writeOffset} + len >= uint64_t{cap} * 2 ||
        load32At(ring, wrapAdd(ring, ring->writeOffset, 4)) != *sequence) {
      break;
    }
  }
  // The oldest record starts three consecutive sequence numbers.
  const uint32_t newest = *sequence - 1;
  for (uint32_t p = wrapAdd(ring, ring->writeOffset, 4); p != ring->writeOffset; p = wrapAdd(ring, p, 4)) {
    const uint32_t n1 = load32At(ring, p);
    if (n1 % 4) continue;
    const uint32_t s = load32At(ring, wrapAdd(ring, p, 4));
    if (s >= newest) continue;
    const uint32_t q = wrapAdd(ring, p, n1);
    const uint32_t n2 = load32At(ring, q);
    if (n2 % 4 || load32At(ring, wrapAdd(ring, q, 4)) != s + 1) continue;
    const uint32_t r = wrapAdd(ring, q, n2);
    if (load32At(ring, wrapAdd(ring, r, 4)) != s + 2) continue;
    ring->readOffset = p;
    return true;
  }
  ring->readOffset = ring->writeOffset;
  return false;
}
