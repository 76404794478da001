// TLV field lists: the engine's flat binary form of (16-bit identifier, byte
// value) pairs.
//
// A field is a little-endian u16 identifier, a little-endian u16 length L of
// the value alone, and the L value bytes; fields follow one another with no
// padding, and a list carries no count or terminator (its byte length travels
// beside it). Identifier 0xFFFF is reserved: it is never appended, it selects
// every field as a lookup or walk filter, and it ends the argument list of
// tlvEncodeFields. Attribute lists (tlv_attribute.h) serialise to this form;
// the forward-error-correction parameters, RPC flow messages and several
// engine records are built and read with these functions directly.
//
// All functions are stateless, never allocate, and never touch memory outside
// the buffer or list they are given. Owned by the core utilities.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

constexpr uint16_t kTlvAnyIdentifier = 0xFFFF;  // reserved identifier; wildcard filter
constexpr uint64_t kTlvMaxValueLength = 0xFFFF;
constexpr uint64_t kTlvFieldHeaderSize = 4;

// Appends one field at *offset (0 when offset is null). Without a buffer, or
// when the field does not fit, nothing is written and kStatusMoreData is
// returned; *offset still advances to the end the field would have, so a run
// of appends into a null buffer adds up the size the list needs.
// kStatusInvalidArg (nothing changed) for: a null buffer with a nonzero size,
// no buffer and no offset, identifier 0xFFFF (low 16 bits), a length above
// 65535, or a nonzero length without a value while a buffer is given.
Status tlvAppendField(void* buffer, uint64_t bufferSize, uint64_t* offset, uint32_t identifier,
                      uint64_t length, const void* value);

// One (identifier, length, value) triple of tlvEncodeFieldList. A triple whose
// identifier has 0xFFFF in its low 16 bits ends the list.
struct TlvFieldSpec {
  uint32_t identifier;
  uint64_t length;
  const void* value;
};

// Encodes `count` triples (or fewer, up to the first 0xFFFF identifier) from
// *size (0 when size is null) on. A field that does not fit does not stop the
// run; any other failure does. Returns kStatusMoreData when the end offset
// exceeds bufferSize (every call without a buffer), else the status of the
// last append; *size receives the end offset. A first identifier of 0xFFFF
// returns 0 and leaves *size alone.
Status tlvEncodeFieldList(void* buffer, uint64_t bufferSize, uint64_t* size, const TlvFieldSpec* fields,
                          size_t count);

namespace tlv_detail {
inline void collectFields(TlvFieldSpec* out, uint32_t terminator) {
  *out = TlvFieldSpec{terminator, 0, nullptr};
}
template <typename Value, typename... Rest>
void collectFields(TlvFieldSpec* out, uint32_t identifier, uint64_t length, Value* value, Rest... rest);
template <typename... Rest>
void collectFields(TlvFieldSpec* out, uint32_t identifier, uint64_t length, std::nullptr_t, Rest... rest);

template <typename Value, typename... Rest>
void collectFields(TlvFieldSpec* out, uint32_t identifier, uint64_t length, Value* value, Rest... rest) {
  *out = TlvFieldSpec{identifier, length, static_cast<const void*>(value)};
  collectFields(out + 1, rest...);
}
template <typename... Rest>
void collectFields(TlvFieldSpec* out, uint32_t identifier, uint64_t length, std::nullptr_t, Rest... rest) {
  *out = TlvFieldSpec{identifier, length, nullptr};
  collectFields(out + 1, rest...);
}
}  // namespace tlv_detail

// tlvEncodeFields(buffer, bufferSize, size, id, length, value, ..., 0xFFFF):
// the triples as arguments, ended by an identifier 0xFFFF. The argument count
// and types are checked at compile time.
template <typename... Args>
Status tlvEncodeFields(void* buffer, uint64_t bufferSize, uint64_t* size, Args... args) {
  static_assert(sizeof...(Args) % 3 == 1, "tlvEncodeFields takes (id, length, value) triples and a final 0xFFFF");
  TlvFieldSpec fields[sizeof...(Args) / 3 + 1];
  tlv_detail::collectFields(fields, args...);
  return tlvEncodeFieldList(buffer, bufferSize, size, fields, sizeof...(Args) / 3 + 1);
}

// Looks up the first field with `identifier` (not 0xFFFF). Stores its length
// in *length; copies the value to output when output is given and large
// enough. kStatusMoreData when L > outputSize (output null and size 0 is the
// size query), kStatusNotFound when absent or the list is empty, kStatusFail
// when a malformed field comes before the first match, kStatusInvalidArg for
// bad arguments (output and length both null, a null list or output with a
// nonzero size).
Status tlvGetField(const void* list, uint64_t listSize, uint32_t identifier, void* output,
                   uint64_t outputSize, uint64_t* length);

// Walk callback: (identifier, value length, value inside the list, context).
// Nonzero continues the walk, zero stops it.
using TlvFieldCallback = uint32_t (*)(uint16_t identifier, uint16_t length, const uint8_t* value,
                                      void* context);

// Calls back for every field whose identifier equals `filter` (every field for
// 0xFFFF), in list order. 0 at the end or when a callback stops the walk;
// kStatusFail at a malformed field (after the callbacks of the fields before
// it); kStatusInvalidArg for a null callback or a null list with a nonzero size.
Status tlvEnumFields(const void* list, uint64_t listSize, uint32_t filter, TlvFieldCallback callback,
                     void* context);

// Size of a field with that value length: length + 4, or 0 above 65535.
uint64_t tlvFieldSize(uint64_t length);

// Reads the header of the field at `field`. Needs at least 5 available bytes
// (also for an empty value) and 4 + L; any output may be null but not all.
Status tlvParseField(const void* field, uint64_t available, uint16_t* identifier, uint16_t* length,
                     const uint8_t** value);

// Writes only the 4-byte header of a field at *offset (0 when offset is null)
// when the buffer holds it; *offset moves by 4 in every accepted case.
// kStatusMoreData when the header was not written; kStatusInvalidArg for
// identifier 0xFFFF, a length of 65536 or more, a zero length with a buffer,
// or no buffer with a nonzero size or without an offset.
Status tlvAppendFieldHeader(void* buffer, uint64_t bufferSize, uint64_t* offset, uint32_t identifier,
                            uint64_t length);
