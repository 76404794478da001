#include "base/tlv/tlv_fields.h"

#include <cstring>

namespace {

void storeLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t loadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool reservedIdentifier(uint32_t identifier) { return (identifier & 0xFFFFu) == kTlvAnyIdentifier; }

// One step of a walk: the field at `pos` of a list of `size` bytes. False for
// a malformed field (header or value past the end).
bool fieldAt(const uint8_t* list, uint64_t size, uint64_t pos, uint16_t* identifier, uint16_t* length) {
  if (size - pos < kTlvFieldHeaderSize) return false;
  *identifier = loadLe16(list + pos);
  *length = loadLe16(list + pos + 2);
  return size - pos - kTlvFieldHeaderSize >= *length;
}

}  // namespace

Status tlvAppendField(void* buffer, uint64_t bufferSize, uint64_t* offset, uint32_t identifier,
                      uint64_t length, const void* value) {
  if (!buffer && bufferSize != 0) return kStatusInvalidArg;
  if (!buffer && !offset) return kStatusInvalidArg;
  if (reservedIdentifier(identifier) || length > kTlvMaxValueLength) return kStatusInvalidArg;
  if (buffer && length != 0 && !value) return kStatusInvalidArg;

  const uint64_t start = offset ? *offset : 0;
  if (start > UINT64_MAX - kTlvFieldHeaderSize - length) return kStatusInvalidArg;
  const uint64_t end = start + kTlvFieldHeaderSize + length;

  Status status = kStatusMoreData;
  if (buffer && end <= bufferSize) {
    auto* p = static_cast<uint8_t*>(buffer) + start;
    storeLe16(p, static_cast<uint16_t>(identifier));
    storeLe16(p + 2, static_cast<uint16_t>(length));
    if (length != 0) std::memcpy(p + kTlvFieldHeaderSize, value, length);
    status = kStatusSuccess;
  }
  if (offset) *offset = end;
  return status;
}

Status tlvEncodeFieldList(void* buffer, uint64_t bufferSize, uint64_t* size, const TlvFieldSpec* fields,
                          size_t count) {
  if (!buffer && bufferSize != 0) return kStatusInvalidArg;
  if (!buffer && !size) return kStatusInvalidArg;
  if (count == 0 || !fields || reservedIdentifier(fields[0].identifier)) return kStatusSuccess;

  uint64_t offset = size ? *size : 0;
  Status status = kStatusSuccess;
  for (size_t i = 0; i < count && !reservedIdentifier(fields[i].identifier); ++i) {
    status = tlvAppendField(buffer, bufferSize, &offset, fields[i].identifier, fields[i].length,
                            fields[i].value);
    if (failed(status) && status != kStatusMoreData) break;
  }
  if (size) *size = offset;
  if (status == kStatusInvalidArg) return status;
  return offset > bufferSize || !buffer ? kStatusMoreData : status;
}

Status tlvGetField(const void* list, uint64_t listSize, uint32_t identifier, void* output,
                   uint64_t outputSize, uint64_t* length) {
  if (!list && listSize != 0) return kStatusInvalidArg;
  if (!output && outputSize != 0) return kStatusInvalidArg;
  if (reservedIdentifier(identifier)) return kStatusInvalidArg;
  if (!output && !length) return kStatusInvalidArg;
  if (listSize == 0) return kStatusNotFound;

  const auto* bytes = static_cast<const uint8_t*>(list);
  for (uint64_t pos = 0; pos < listSize;) {
    uint16_t id = 0;
    uint16_t len = 0;
    if (!fieldAt(bytes, listSize, pos, &id, &len)) return kStatusFail;
    if (id == static_cast<uint16_t>(identifier)) {
      if (length) *length = len;
      if (len > outputSize) return kStatusMoreData;
      if (output && len != 0) std::memcpy(output, bytes + pos + kTlvFieldHeaderSize, len);
      return kStatusSuccess;
    }
    pos += kTlvFieldHeaderSize + len;
  }
  return kStatusNotFound;
}

Status tlvEnumFields(const void* list, uint64_t listSize, uint32_t filter, TlvFieldCallback callback,
                     void* context) {
  if (!callback) return kStatusInvalidArg;
  if (!list && listSize != 0) return kStatusInvalidArg;

  const auto* bytes = static_cast<const uint8_t*>(list);
  const bool every = reservedIdentifier(filter);
  for (uint64_t pos = 0; pos < listSize;) {
    uint16_t id = 0;
    uint16_t len = 0;
    if (!fieldAt(bytes, listSize, pos, &id, &len)) return kStatusFail;
    if (every || id == static_cast<uint16_t>(filter)) {
      if (callback(id, len, bytes + pos + kTlvFieldHeaderSize, context) == 0) return kStatusSuccess;
    }
    pos += kTlvFieldHeaderSize + len;
  }
  return kStatusSuccess;
}

uint64_t tlvFieldSize(uint64_t length) {
  return length > kTlvMaxValueLength ? 0 : length + kTlvFieldHeaderSize;
}

Status tlvParseField(const void* field, uint64_t available, uint16_t* identifier, uint16_t* length,
                     const uint8_t** value) {
  if (!field || available < kTlvFieldHeaderSize + 1) return kStatusInvalidArg;
  if (!identifier && !length && !value) return kStatusInvalidArg;
  const auto* p = static_cast<const uint8_t*>(field);
  const uint16_t len = loadLe16(p + 2);
  if (available - kTlvFieldHeaderSize < len) return kStatusInvalidArg;
  if (identifier) *identifier = loadLe16(p);
  if (length) *length = len;
  if (value) *value = p + kTlvFieldHeaderSize;
  return kStatusSuccess;
}

Status tlvAppendFieldHeader(void* buffer, uint64_t bufferSize, uint64_t* offset, uint32_t identifier,
                            uint64_t length) {
  if (reservedIdentifier(identifier) || length > kTlvMaxValueLength) return kStatusInvalidArg;
  if (buffer && length == 0) return kStatusInvalidArg;
  if (!buffer && (bufferSize != 0 || !offset)) return kStatusInvalidArg;

  const uint64_t start = offset ? *offset : 0;
  if (start > UINT64_MAX - kTlvFieldHeaderSize) return kStatusInvalidArg;
  Status status = kStatusMoreData;
  if (buffer && start + kTlvFieldHeaderSize <= bufferSize) {
    auto* p = static_cast<uint8_t*>(buffer) + start;
    storeLe16(p, static_cast<uint16_t>(identifier));
    storeLe16(p + 2, static_cast<uint16_t>(length));
    status = kStatusSuccess;
  }
  if (offset) *offset = start + kTlvFieldHeaderSize;
  return status;
}
