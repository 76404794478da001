// The event ring: the in-memory buffer into which every committed event
// record is appended before the logging thread moves it to the log files.
//
// One block: a 20-byte header (flags, capacity, limit, read and write offsets)
// followed by the data area. Records are stored whole and back to back, each
// on a 4-byte boundary, and may wrap from the end of the data area to its
// start. The ring has no lock: its owner, the event logging service, calls
// every operation under the event log's lock.
//
// Positions are addresses inside the data area; a null position is "none".
// The header's capacity and limit are trusted (set by evtRingInit, never
// changed afterwards); offsets and record bytes are checked before use, so a
// damaged ring is reported, never read outside its block.
#pragma once

#include <cstdint>

#pragma pack(push, 4)
struct EventRing {
  uint32_t flags;        // kEvtRingOverwrite or 0
  uint32_t capacity;     // bytes of the data area: block size - 20
  uint32_t limit;        // most bytes the ring may hold: block size - 24
  uint32_t readOffset;   // where the oldest record starts
  uint32_t writeOffset;  // where the next record will start

  uint8_t* data() { return reinterpret_cast<uint8_t*>(this) + sizeof(EventRing); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this) + sizeof(EventRing); }
};
#pragma pack(pop)
static_assert(sizeof(EventRing) == 20);

// Flag: a record that does not fit drops the oldest records to make room.
constexpr uint32_t kEvtRingOverwrite = 1;

// Results.
constexpr uint32_t kEvtRingOk = 0;
constexpr uint32_t kEvtRingTooLarge = 1001;  // larger than the limit or the caller's buffer
constexpr uint32_t kEvtRingEmpty = 1003;     // empty, or a position outside the data area
constexpr uint32_t kEvtRingFull = 1004;      // no room and not in overwrite mode

// `blockSize` is the size of the whole block (a multiple of four, at least 24).
void evtRingInit(EventRing* ring, uint32_t blockSize, uint32_t flags);
void evtRingReset(EventRing* ring);
uint32_t evtRingUsedBytes(const EventRing* ring);
uint32_t evtRingFreeBytes(const EventRing* ring);
// Divisor 0: whether the ring holds any byte; else whether used >= limit / divisor.
bool evtRingNeedsDrain(const EventRing* ring, uint32_t divisor);

// Appends a whole record (its length is its first u32).
uint32_t evtRingWrite(EventRing* ring, const void* record);
// Removes the oldest record into the buffer.
uint32_t evtRingRead(EventRing* ring, void* buffer, uint32_t bufferSize);
// Copies the record starting at `position` without removing anything.
uint32_t evtRingPeekAt(const EventRing* ring, const uint8_t* position, void* buffer, uint32_t bufferSize);
// The record after / before the one at `position`; null at the write / read
// offset or for a position outside the data area.
const uint8_t* evtRingNextRecord(const EventRing* ring, const uint8_t* position);
const uint8_t* evtRingPrevRecord(const EventRing* ring, const uint8_t* position);
// The sequence-number field of the record at `position`, read across the wrap.
uint32_t evtRingSequenceAt(const EventRing* ring, const uint8_t* position);

// Whether the records between the offsets are consistent.
bool evtRingValidate(const EventRing* ring);
// Re-derives the offsets from the records' sequence numbers; `sequence` is
// the next sequence number expected, advanced past the records found.
bool evtRingResync(EventRing* ring, uint32_t* sequence);
