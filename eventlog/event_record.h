// Event records: the compact, self-describing form of every report of the
// engine, and the content of the event log files.
//
// A record is a 36-byte header, a list of typed arguments and a trailing copy
// of its length, all little-endian and a multiple of four bytes long. Each
// argument is a 4-byte type field (the argument type code in its low half)
// followed by its payload padded to four bytes; the list ends with type 0.
// Records are never turned into text when they are made: the renderer
// (event_catalogue.h) does that when they are read back.
//
// EventRecordWriter is the one encoder: the variadic event call
// (evtEncodeRecord) and the typed C++ front (typed_event.h) both drive it.
// Owned by the event log; every subsystem's reports pass through it.
#pragma once

#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "event records are stored in host order");

// --- levels -----------------------------------------------------------------
constexpr uint32_t kEvtLevelError = 1;
constexpr uint32_t kEvtLevelWarning = 2;
constexpr uint32_t kEvtLevelInfo = 4;
constexpr uint32_t kEvtLevelDebug = 8;
constexpr uint32_t kEvtLevelTrace = 16;
// A forced report passes every filter; a report made with exactly this level
// is recorded as forced Debug.
constexpr uint32_t kEvtLevelForced = 0x10000;
constexpr uint32_t kEvtLevelForcedDebug = kEvtLevelForced | kEvtLevelDebug;

// --- categories ---------------------------------------------------------------
// Categories are numbers below this bound; the event log's own is 1.
constexpr uint32_t kEvtCategoryLimit = 235;
constexpr uint32_t kEvtCategoryEventLog = 1;

// --- argument type codes -------------------------------------------------------
// What a caller passes after each code in the variadic call, and what is stored.
enum EventArgType : uint16_t {
  kEvtArgEnd = 0,           // nothing; ends the list
  kEvtArgIpv4 = 1,          // u32, an IPv4 address as held (network order)
  kEvtArgMac = 2,           // pointer to 6 bytes (never null)
  kEvtArgAnsi = 3,          // NUL-terminated string; <= 255 bytes kept, bytes >= 0x80 become '?'
  kEvtArgDec = 4,           // u32
  kEvtArgUnsigned = 5,      // u32
  kEvtArgStringId = 6,      // u32, an identifier of the string table
  kEvtArgHex = 7,           // u32
  kEvtArgHexStatus = 8,     // u32
  kEvtArgBitNames = 10,     // two u32: base string identifier, bit mask
  kEvtArgDec16 = 11,        // u32, low 16 bits kept
  kEvtArgHex16 = 12,        // u32, low 16 bits kept
  kEvtArgSequence = 13,     // nothing; renders the record's sequence number
  kEvtArgErrno = 14,        // u32, an error number
  kEvtArgInt = 19,          // u32 (signed)
  kEvtArgInt2 = 20,         // u32 (signed)
  kEvtArgBytes = 22,        // pointer, u32 length
  kEvtArgHexList = 23,      // pointer, u32 count of u32 values
  kEvtArgDecList = 24,      // pointer, u32 count of u32 values
  kEvtArgHexShort = 25,     // u32
  kEvtArgBool = 26,         // u32
  kEvtArgDec16List = 27,    // pointer, u32 count of u16 values
  kEvtArgWide = 30,         // NUL-terminated UTF-16 string; <= 255 characters
  kEvtArgI64 = 32,          // u64
  kEvtArgU64 = 33,          // u64
  kEvtArgHex64 = 34,        // u64
  kEvtArgAnsiN = 35,        // pointer, u32 maximum length; stored as 3
  kEvtArgWideN = 36,        // pointer, u32 maximum length; stored as 30
  kEvtArgUtf8 = 37,         // NUL-terminated UTF-8 string; <= 255 characters
  kEvtArgUtf8N = 38,        // pointer, u32 maximum length; stored as 37
  kEvtArgRaw = 39,          // NUL-terminated string; <= 255 bytes, no replacement
  kEvtArgRawN = 40,         // pointer, u32 maximum length; stored as 39
  kEvtArgAddress = 41,      // pointer to a SilAddress; stored as 46 or 47
  kEvtArgSockAddress = 42,  // pointer to a SilSockAddress; stored as 46 or 47
  kEvtArgNetAddress = 43,   // pointer to a net address; stored as 46 or 47
  kEvtArgHwAddress = 44,    // pointer to 17 bytes: count and up to 16 bytes (never null)
  kEvtArgHidden = 45,       // u32, never shown
  kEvtArgAddrRecord4 = 46,  // stored only: 8-byte address record (IPv4 or none)
  kEvtArgAddrRecord6 = 47,  // stored only: 24-byte address record (IPv6)
  kEvtArgFixedText = 48,    // pointer to 32 bytes of text (never null)
};

// --- record layout ------------------------------------------------------------
#pragma pack(push, 4)
struct EventRecordHeader {
  uint32_t length;         // 40 + argument bytes
  uint32_t sequence;       // written as 0
  uint64_t time;           // FILETIME, stamped at commit
  uint16_t processId;      // folded
  uint16_t threadId;       // folded
  uint32_t category;
  uint32_t eventId;
  uint32_t level;          // as recorded (may carry kEvtLevelForced)
  uint32_t argumentBytes;  // type fields, padded payloads and the closing type field
};
#pragma pack(pop)
static_assert(sizeof(EventRecordHeader) == 36);
static_assert(offsetof(EventRecordHeader, time) == 8);
static_assert(offsetof(EventRecordHeader, argumentBytes) == 32);

constexpr uint32_t kEvtRecordHeaderSize = 36;
constexpr uint32_t kEvtRecordOverhead = 40;    // header and trailing length
constexpr uint32_t kEvtRecordMinLength = 44;   // a record with only the closing type field
// The buffer every report is encoded into; its argument list stays below 2048
// bytes, so no valid record is longer than 2084 bytes. Readers of stored
// records refuse anything longer.
constexpr uint32_t kEvtRecordBufferSize = 2088;
constexpr uint32_t kEvtRecordMaxLength = 2084;
constexpr uint32_t kEvtMaxStringChars = 255;

// Encoder results (also the identifiers of the events that report them).
constexpr uint32_t kEvtEncodeOk = 0;
constexpr uint32_t kEvtEncodeTooLarge = 14001;
constexpr uint32_t kEvtEncodeBadArgument = 14002;

// (v + (v >> 16)) mod 65536 of the low 32 bits of an identifier.
constexpr uint16_t evtFoldIdentifier(uint64_t id) {
  const uint32_t v = static_cast<uint32_t>(id);
  return static_cast<uint16_t>(v + (v >> 16));
}
// The folded identifiers of this process and of the calling thread.
uint16_t evtFoldedProcessId();
uint16_t evtFoldedThreadId();

// Builds one record in a caller's buffer, argument by argument. Every put
// returns kEvtEncodeOk, kEvtEncodeTooLarge or kEvtEncodeBadArgument; after
// the first failure the writer stays failed and finish() returns that result
// with the buffer holding no valid record (its length field is 0).
class EventRecordWriter {
 public:
  EventRecordWriter(void* buffer, uint32_t bufferSize);

  // Scalars: codes 1, 4-8, 14, 19, 20, 25, 26, 45 (u32); 11, 12 (low 16 bits);
  // 32-34 (u64); 10 (two u32); 13 (no payload).
  uint32_t putU32(uint16_t code, uint32_t value);
  uint32_t putU16(uint16_t code, uint32_t value);
  uint32_t putU64(uint16_t code, uint64_t value);
  uint32_t putBitNames(uint32_t base, uint32_t mask);
  uint32_t putSequence();
  // Fixed-size blocks: codes 2 (6 bytes), 44 (17 bytes), 48 (32 bytes).
  uint32_t putFixed(uint16_t code, const void* bytes);
  // Counted blocks: 22 (bytes), 23 and 24 (u32 values), 27 (u16 values). A
  // null pointer stores a count of 0.
  uint32_t putBytes(const void* bytes, uint32_t length);
  uint32_t putU32List(uint16_t code, const uint32_t* values, uint32_t count);
  uint32_t putU16List(const uint16_t* values, uint32_t count);
  // Strings ending at their NUL or at maxLength (UINT32_MAX: no maximum). A
  // null pointer stores an empty string. `code` is the stored code: 3 (bytes
  // >= 0x80 become '?'), 39 (kept as they are) or 37 (cut on UTF-8 characters).
  uint32_t putString(uint16_t code, const char* text, uint32_t maxLength);
  uint32_t putWide(const char16_t* text, uint32_t maxLength);
  // Address values: code 41 (SilAddress), 42 (SilSockAddress) or 43 (net
  // address); stored as address record 46 or 47. Null stores an empty record.
  uint32_t putAddress(uint16_t code, const void* value);

  // Fails with kEvtEncodeTooLarge when no further type field fits (checked
  // before the next code is read); refuseArgument fails with
  // kEvtEncodeBadArgument (an unknown code).
  uint32_t checkTypeFieldRoom();
  uint32_t refuseArgument();

  // Closes the list and writes the header and trailing length.
  uint32_t finish(uint32_t category, uint32_t eventId, uint32_t level);

  uint32_t result() const { return result_; }
  uint32_t argumentBytes() const { return argBytes_; }

 private:
  bool beginArgument(uint16_t storedCode);
  bool reserve(uint64_t payloadLength);
  void write(const void* bytes, uint32_t length);
  void pad(uint64_t payloadLength);
  uint32_t fail(uint32_t result);

  uint8_t* buffer_;
  uint32_t limit_;     // buffer size - 40
  uint32_t argBytes_;  // written so far
  uint32_t result_;
};

// Encodes a report whose arguments follow the variadic convention (pairs of
// a type code and its values, closed by code 0). Fills every field but the
// time and the sequence number.
uint32_t evtEncodeRecord(uint32_t category, uint32_t eventId, uint32_t level, va_list arguments, void* buffer,
                         uint32_t bufferSize);
// Encodes count strings as code 37 arguments (null strings are empty).
uint32_t evtEncodeStringRecord(uint32_t category, uint32_t eventId, uint32_t level, uint32_t count,
                               const char* const* strings, void* buffer, uint32_t bufferSize);

// Whether `length` bytes at `record` are one well-formed record: header,
// every argument's size, the closing type field and the trailing length.
bool evtValidateRecord(const void* record, uint32_t length);

// Size of a stored argument's payload (without padding) for the codes the
// reader accepts, given the bytes that follow the type field; -1 when the
// code is unknown or the payload does not fit in `room`.
int64_t evtStoredPayloadSize(uint16_t code, const uint8_t* payload, uint32_t room);

// Little-endian field access on possibly unaligned bytes.
inline uint32_t evtLoad32(const void* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}
inline uint16_t evtLoad16(const void* p) {
  uint16_t v;
  __builtin_memcpy(&v, p, 2);
  return v;
}
inline uint64_t evtLoad64(const void* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}
inline void evtStore32(void* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }
