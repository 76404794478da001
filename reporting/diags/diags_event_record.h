// The diagnostic event record: how one notification of the engine's data
// path is kept from the moment the diagnostic event manager (or the flow
// code) builds it until the reporting bridge consumes it or a consumer copies
// it out. A record is one block of the utility heap: a 24-byte link header
// (next, previous, the record itself) followed by the event bytes, which are
// handed out unchanged by the manager's copy:
//
//   0  u32 type        4  u32 total length (fixed part and strings)
//   8  u32 fixed length (12 plus the type's payload)
//   12 the type's payload, then 0 to 5 string fields (u32 length, bytes;
//      a text is stored with its terminating NUL, an absent or empty one
//      has length 0 and no bytes)
//
// DiagsEventBuilder makes records; DiagsStringReader reads their string
// fields back, never past the record and never as a C string. The payload
// structures below fix the offsets of every type (the flow payload is
// FlowEventRecord of diags_notifications.h). Owned by reporting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/ip/address.h"
#include "services/diags/diags_notifications.h"

namespace diags {

enum class DiagsEventType : uint32_t {
  Identity = 0,
  ConnectionStateChange = 1,
  SleepState = 2,
  SessionStatistics = 3,
  LocalAddress = 4,
  DeviceInfo = 5,
  ApplicationSeen = 6,
  ApplicationUpdated = 7,
  ProcessExit = 8,
  Flow = 9,
  Code10 = 10,
  SettingChanged = 11,
  Code12 = 12,
  UserCleared = 13,
  PolicyRuleset = 15,
  ConnectorGroup = 16,
};

// The link header in front of every event; `self` points at the header.
struct DiagsEventRecord {
  DiagsEventRecord* next;
  DiagsEventRecord* prev;
  DiagsEventRecord* self;
};
static_assert(sizeof(DiagsEventRecord) == 24);

struct DiagsEventHeader {
  uint32_t type;
  uint32_t totalLength;
  uint32_t fixedLength;
};
static_assert(sizeof(DiagsEventHeader) == 12);

constexpr uint32_t kDiagsEventMaxStrings = 5;
constexpr uint32_t kDiagsStatisticsRecordSize = 440;  // the tunnel connection's statistics block

// --- payloads (offsets from the event's first byte) ---
struct DiagsIdentityEvent {  // type 0
  DiagsEventHeader header;
  uint32_t kind;          // 4 authenticated, 5 removed
  uint8_t device;         // 1: the device's own identity
  uint8_t unused[3];
  uint32_t deviceIndex;
};
static_assert(sizeof(DiagsIdentityEvent) == 24);

struct DiagsConnectionStateEvent {  // type 1
  DiagsEventHeader header;
  uint32_t state;              // TessaruConnectionState
  uint8_t serverVersion[12];   // six u16: unused, protocol major/minor, version major/minor/build
  uint32_t disconnectReason;
  SilAddress virtualAddress;   // port cleared
};
static_assert(sizeof(DiagsConnectionStateEvent) == 56);
static_assert(offsetof(DiagsConnectionStateEvent, serverVersion) == 16);
static_assert(offsetof(DiagsConnectionStateEvent, disconnectReason) == 28);
static_assert(offsetof(DiagsConnectionStateEvent, virtualAddress) == 32);

struct DiagsValueEvent {  // types 2 (asleep), 10, 11 (setting identifier), 12
  DiagsEventHeader header;
  uint32_t value;
};
static_assert(sizeof(DiagsValueEvent) == 16);

struct DiagsSessionStatisticsEvent {  // type 3
  DiagsEventHeader header;
  uint32_t deviceIndex;
  uint8_t statistics[kDiagsStatisticsRecordSize];
};
static_assert(sizeof(DiagsSessionStatisticsEvent) == 456);
static_assert(offsetof(DiagsSessionStatisticsEvent, statistics) == 16);

struct DiagsLocalAddressEvent {  // type 4
  DiagsEventHeader header;
  SilAddress address;  // port 0
};
static_assert(sizeof(DiagsLocalAddressEvent) == 36);

struct DiagsApplicationEvent {  // types 6 and 7; strings: name, friendly name, path, fourth text, version
  DiagsEventHeader header;
  uint32_t unused;
  uint64_t pid;
  uint8_t imageId[16];
};
static_assert(sizeof(DiagsApplicationEvent) == 40);
static_assert(offsetof(DiagsApplicationEvent, pid) == 16);

struct DiagsProcessExitEvent {  // type 8
  DiagsEventHeader header;
  uint32_t unused;
  uint64_t pid;
};
static_assert(sizeof(DiagsProcessExitEvent) == 24);

struct DiagsConnectorGroupEvent {  // type 16; string: the group name
  DiagsEventHeader header;
  uint32_t index;
  uint8_t groupId[16];
};
static_assert(sizeof(DiagsConnectorGroupEvent) == 32);

static_assert(offsetof(FlowEventRecord, kind) == 12);
static_assert(offsetof(FlowEventRecord, protocol) == 16);
static_assert(offsetof(FlowEventRecord, pid) == 24);
static_assert(offsetof(FlowEventRecord, egressIfIndex) == 116);
static_assert(offsetof(FlowEventRecord, proxyType) == 120);
static_assert(offsetof(FlowEventRecord, icmpType) == 124);
static_assert(offsetof(FlowEventRecord, connectorGroupIndex) == 126);
static_assert(offsetof(FlowEventRecord, remote) == 204);

// The fixed length of a type (12 for types without payload); 0 for type 14
// and unknown types.
uint32_t diagsFixedLength(uint32_t type);

// The event bytes of a record, and back.
inline uint8_t* diagsEventBytes(DiagsEventRecord* record) { return reinterpret_cast<uint8_t*>(record + 1); }
inline const uint8_t* diagsEventBytes(const DiagsEventRecord* record) {
  return reinterpret_cast<const uint8_t*>(record + 1);
}
inline DiagsEventHeader* diagsEventHeader(DiagsEventRecord* record) {
  return reinterpret_cast<DiagsEventHeader*>(record + 1);
}
inline const DiagsEventHeader* diagsEventHeader(const DiagsEventRecord* record) {
  return reinterpret_cast<const DiagsEventHeader*>(record + 1);
}
inline DiagsEventRecord* diagsRecordOfEvent(void* event) {
  return reinterpret_cast<DiagsEventRecord*>(event) - 1;
}
template <class Payload>
Payload* diagsPayload(DiagsEventRecord* record) {
  return reinterpret_cast<Payload*>(record + 1);
}

// Gives the record's block back to the heap; nothing for null.
void diagsFreeRecord(DiagsEventRecord* record);

// A new zeroed byte array (delete[]), or null when memory is short.
uint8_t* allocZeroedBytes(size_t size);

// Builds one record: the type, its fixed length and up to five string
// slots. A slot either points at the caller's bytes (which must outlive
// build) or owns a converted buffer, freed with the builder.
class DiagsEventBuilder {
 public:
  DiagsEventBuilder(DiagsEventType type, uint32_t fixedLength);
  ~DiagsEventBuilder();
  DiagsEventBuilder(const DiagsEventBuilder&) = delete;
  DiagsEventBuilder& operator=(const DiagsEventBuilder&) = delete;

  // A C text with its NUL; null or empty: length 0. A sixth string is ignored.
  void addText(const char* text);
  // A UTF-16 text converted to UTF-8 with its NUL; null, empty or not
  // convertible: length 0.
  void addText(const char16_t* text);
  // Bytes as given (the device information).
  void addBlob(const void* data, uint32_t length);
  // The record, its link header pointing at itself and the payload left
  // for the caller; null when the heap has no room.
  DiagsEventRecord* build();

  uint32_t slotCount() const { return used_; }

 private:
  struct Slot {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint8_t* owned = nullptr;
  };
  bool addSlot(const uint8_t* data, uint32_t length, uint8_t* owned);

  uint32_t type_;
  uint32_t fixedLength_;
  Slot slots_[kDiagsEventMaxStrings];
  uint32_t used_ = 0;
};

// Checks the event bytes of `available` bytes: a known type with its own
// fixed length, and a total length between the fixed length and what is
// available. Records that fail it reach no consumer.
bool diagsEventValid(const uint8_t* event, size_t available);

// Reads the string fields of one event in order. Starting at the fixed
// length with R = total - fixed bytes left: below 4 bytes every further
// field is empty; a length of 0 or above R is an empty field after which the
// next length word follows at once; otherwise the field is the n bytes that
// follow. A field's text is copied bounded by its length with one trailing
// NUL removed. The event must have passed diagsEventValid.
class DiagsStringReader {
 public:
  explicit DiagsStringReader(const uint8_t* event);
  std::string next();

 private:
  const uint8_t* at_;
  uint32_t remaining_;
};

}  // namespace diags
