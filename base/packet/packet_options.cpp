#include "base/packet/packet_options.h"

#include "base/packet/byte_reads.h"

#include <cstring>

namespace {

using krv::packetbytes::bytesOf;
using krv::packetbytes::loadBe16;


bool hasCookie(const uint8_t* b, size_t length) {
  return length >= 4 && std::memcmp(b, kDhcpMagicCookie, 4) == 0;
}

struct NdFormat {
  using Code = uint8_t;
  static Status next(const void* b, size_t n, size_t* o, const uint8_t** opt) { return ndOptionNext(b, n, o, opt); }
  static Code code(const uint8_t* option) { return option[0]; }
  static size_t size(const uint8_t* option) { return option[1] * 8u; }
};

struct Dhcpv6Format {
  using Code = uint16_t;
  static Status next(const void* b, size_t n, size_t* o, const uint8_t** opt) {
    return dhcpv6OptionNext(b, n, o, opt);
  }
  static Code code(const uint8_t* option) { return loadBe16(option); }
  static size_t size(const uint8_t* option) { return 4u + loadBe16(option + 2); }
};

struct DhcpFormat {
  using Code = uint8_t;
  static Status next(const void* b, size_t n, size_t* o, const uint8_t** opt) { return dhcpOptionNext(b, n, o, opt); }
  static Code code(const uint8_t* option) { return option[0]; }
  static size_t size(const uint8_t* option) {
    return option[0] == kDhcpOptionPad || option[0] == kDhcpOptionEnd ? 1u : 2u + option[1];
  }
};

template <class Format>
Status validate(const void* buffer, size_t length) {
  size_t offset = 0;
  const uint8_t* option = nullptr;
  Status status;
  while ((status = Format::next(buffer, length, &offset, &option)) == kStatusSuccess) {
  }
  return status == kStatusEndOfData ? kStatusSuccess : status;
}

template <class Format>
Status findOptions(const void* buffer, size_t length, typename Format::Code code, uint32_t* count,
                   const uint8_t** options, uint32_t slots) {
  if (!count || (!options && slots != 0)) return kStatusInvalidArg;
  size_t offset = 0;
  const uint8_t* option = nullptr;
  uint32_t found = 0;
  Status status;
  while ((status = Format::next(buffer, length, &offset, &option)) == kStatusSuccess) {
    if (Format::code(option) != code) continue;
    if (found < slots) options[found] = option;
    ++found;
  }
  if (status != kStatusEndOfData) return status;
  *count = found;
  if (found == 0) return kStatusNotFound;
  return found > slots ? kStatusIncomplete : kStatusSuccess;
}

template <class Format>
Status findOption(const void* buffer, size_t length, typename Format::Code code, const uint8_t** option) {
  if (!option) return kStatusInvalidArg;
  uint32_t count = 0;
  const Status status = findOptions<Format>(buffer, length, code, &count, option, 1);
  return status == kStatusIncomplete ? kStatusSuccess : status;
}

// Room check and copy of `n` bytes at `offset`.
Status put(void* buffer, size_t size, size_t offset, const void* data, size_t n, size_t* newOffset) {
  if (offset > size || size - offset < n) return kStatusMoreData;
  if (n != 0) std::memcpy(static_cast<uint8_t*>(buffer) + offset, data, n);
  if (newOffset) *newOffset = offset + n;
  return kStatusSuccess;
}

template <class Format>
Status appendCopy(void* buffer, size_t size, size_t offset, const uint8_t* option, size_t* newOffset) {
  if (!buffer || !option) return kStatusInvalidArg;
  return put(buffer, size, offset, option, Format::size(option), newOffset);
}

template <class Format>
bool listed(const typename Format::Code* list, uint32_t count, typename Format::Code code) {
  for (uint32_t i = 0; i < count; ++i) {
    if (list[i] == code) return true;
  }
  return false;
}

template <class Format>
Status copyOptions(const void* source, size_t sourceLength, size_t sourceOffset, void* destination,
                   size_t destinationSize, size_t destinationOffset, const typename Format::Code* include,
                   uint32_t includeCount, const typename Format::Code* exclude, uint32_t excludeCount,
                   size_t* destinationEnd) {
  if (!source || !destination) return kStatusInvalidArg;
  if (sourceOffset > sourceLength || destinationOffset > destinationSize) return kStatusInvalidArg;
  if ((!include && includeCount != 0) || (!exclude && excludeCount != 0)) return kStatusInvalidArg;

  size_t in = sourceOffset;
  size_t out = destinationOffset;
  const uint8_t* option = nullptr;
  Status status;
  while ((status = Format::next(source, sourceLength, &in, &option)) == kStatusSuccess) {
    const auto code = Format::code(option);
    if (include && !listed<Format>(include, includeCount, code)) continue;
    if (listed<Format>(exclude, excludeCount, code)) continue;
    const Status copied = put(destination, destinationSize, out, option, Format::size(option), &out);
    if (failed(copied)) return copied;
  }
  if (status != kStatusEndOfData) return status;
  if (destinationEnd) *destinationEnd = out;
  return kStatusSuccess;
}

}  // namespace

// --- walkers -----------------------------------------------------------------------

Status ndOptionNext(const void* buffer, size_t length, size_t* offset, const uint8_t** option) {
  if (!buffer || !offset || !option) return kStatusInvalidArg;
  if (length % 8 != 0 || *offset % 8 != 0 || *offset > length) return kStatusInvalidArg;
  if (*offset == length) return kStatusEndOfData;
  const uint8_t* p = bytesOf(buffer) + *offset;
  const size_t remaining = length - *offset;
  if (remaining < 2 || p[1] == 0 || p[1] * 8u > remaining) return kStatusFail;
  *option = p;
  *offset += p[1] * 8u;
  return kStatusSuccess;
}

Status dhcpv6OptionNext(const void* buffer, size_t length, size_t* offset, const uint8_t** option) {
  if (!buffer || !offset || !option || *offset > length) return kStatusInvalidArg;
  if (*offset == length) return kStatusEndOfData;
  const uint8_t* p = bytesOf(buffer) + *offset;
  const size_t remaining = length - *offset;
  if (remaining < 4 || 4u + loadBe16(p + 2) > remaining) return kStatusFail;
  *option = p;
  *offset += 4u + loadBe16(p + 2);
  return kStatusSuccess;
}

Status dhcpOptionNext(const void* buffer, size_t length, size_t* offset, const uint8_t** option) {
  if (!buffer || !offset || !option || *offset > length) return kStatusInvalidArg;
  const uint8_t* b = bytesOf(buffer);
  if (*offset == 0 && hasCookie(b, length)) *offset = 4;
  if (*offset == length) return kStatusEndOfData;
  const uint8_t* p = b + *offset;
  if (p[0] == kDhcpOptionEnd) {
    *option = p;
    return kStatusEndOfData;
  }
  if (p[0] == kDhcpOptionPad) {
    *option = p;
    *offset += 1;
    return kStatusSuccess;
  }
  const size_t remaining = length - *offset;
  if (remaining < 2 || 2u + p[1] > remaining) return kStatusFail;
  *option = p;
  *offset += 2u + p[1];
  return kStatusSuccess;
}

// --- validators, finders, builders ---------------------------------------------------

Status ndOptionsValidate(const void* buffer, size_t length) { return validate<NdFormat>(buffer, length); }

Status dhcpv6OptionsValidate(const void* buffer, size_t length) { return validate<Dhcpv6Format>(buffer, length); }

Status dhcpOptionsValidate(const void* buffer, size_t length, bool requireCookie) {
  if (!buffer) return kStatusInvalidArg;
  if (requireCookie && !hasCookie(bytesOf(buffer), length)) return kStatusFail;
  return validate<DhcpFormat>(buffer, length);
}

Status ndFindOptions(const void* buffer, size_t length, uint8_t type, uint32_t* count, const uint8_t** options,
                     uint32_t slots) {
  return findOptions<NdFormat>(buffer, length, type, count, options, slots);
}

Status dhcpv6FindOptions(const void* buffer, size_t length, uint16_t code, uint32_t* count,
                         const uint8_t** options, uint32_t slots) {
  return findOptions<Dhcpv6Format>(buffer, length, code, count, options, slots);
}

Status dhcpFindOptions(const void* buffer, size_t length, uint8_t code, uint32_t* count, const uint8_t** options,
                       uint32_t slots) {
  return findOptions<DhcpFormat>(buffer, length, code, count, options, slots);
}

Status ndFindOption(const void* buffer, size_t length, uint8_t type, const uint8_t** option) {
  return findOption<NdFormat>(buffer, length, type, option);
}

Status dhcpv6FindOption(const void* buffer, size_t length, uint16_t code, const uint8_t** option) {
  return findOption<Dhcpv6Format>(buffer, length, code, option);
}

Status dhcpFindOption(const void* buffer, size_t length, uint8_t code, const uint8_t** option) {
  return findOption<DhcpFormat>(buffer, length, code, option);
}

Status ndAppendOptionCopy(void* buffer, size_t size, size_t offset, const uint8_t* option, size_t* newOffset) {
  if (option && option[1] == 0) return kStatusInvalidArg;
  return appendCopy<NdFormat>(buffer, size, offset, option, newOffset);
}

Status dhcpv6AppendOptionCopy(void* buffer, size_t size, size_t offset, const uint8_t* option, size_t* newOffset) {
  return appendCopy<Dhcpv6Format>(buffer, size, offset, option, newOffset);
}

Status dhcpAppendOptionCopy(void* buffer, size_t size, size_t offset, const uint8_t* option, size_t* newOffset) {
  return appendCopy<DhcpFormat>(buffer, size, offset, option, newOffset);
}

Status ndAppendOption(void* buffer, size_t size, size_t offset, uint8_t type, size_t paddingLength,
                      const void* data, size_t dataLength, size_t* newOffset) {
  if (!buffer || !data || dataLength == 0) return kStatusInvalidArg;
  if (paddingLength > 2040 || dataLength > 2040) return kStatusInvalidArg;
  const size_t total = paddingLength + dataLength + 2;
  if (total % 8 != 0 || total > 2040) return kStatusInvalidArg;
  if (offset > size || size - offset < total) return kStatusMoreData;
  uint8_t* p = static_cast<uint8_t*>(buffer) + offset;
  p[0] = type;
  p[1] = static_cast<uint8_t>(total / 8);
  std::memset(p + 2, 0, paddingLength);
  std::memcpy(p + 2 + paddingLength, data, dataLength);
  if (newOffset) *newOffset = offset + total;
  return kStatusSuccess;
}

Status dhcpv6AppendOption(void* buffer, size_t size, size_t offset, uint16_t code, const void* data,
                          size_t length, size_t* newOffset) {
  if (!buffer || length > 0xFFFF || (!data && length != 0)) return kStatusInvalidArg;
  if (offset > size || size - offset < 4 + length) return kStatusMoreData;
  uint8_t* p = static_cast<uint8_t*>(buffer) + offset;
  p[0] = static_cast<uint8_t>(code >> 8);
  p[1] = static_cast<uint8_t>(code);
  p[2] = static_cast<uint8_t>(length >> 8);
  p[3] = static_cast<uint8_t>(length);
  if (length != 0) std::memcpy(p + 4, data, length);
  if (newOffset) *newOffset = offset + 4 + length;
  return kStatusSuccess;
}

Status dhcpAppendOption(void* buffer, size_t size, size_t offset, uint8_t code, const void* data, size_t length,
                        size_t* newOffset) {
  if (!buffer) return kStatusInvalidArg;
  if (code == kDhcpOptionPad || code == kDhcpOptionEnd) return put(buffer, size, offset, &code, 1, newOffset);
  if (length > 255 || (!data && length != 0)) return kStatusInvalidArg;
  if (offset > size || size - offset < 2 + length) return kStatusMoreData;
  uint8_t* p = static_cast<uint8_t*>(buffer) + offset;
  p[0] = code;
  p[1] = static_cast<uint8_t>(length);
  if (length != 0) std::memcpy(p + 2, data, length);
  if (newOffset) *newOffset = offset + 2 + length;
  return kStatusSuccess;
}

Status dhcpv6CopyOptions(const void* source, size_t sourceLength, size_t sourceOffset, void* destination,
                         size_t destinationSize, size_t destinationOffset, const uint16_t* include,
                         uint32_t includeCount, const uint16_t* exclude, uint32_t excludeCount,
                         size_t* destinationEnd) {
  return copyOptions<Dhcpv6Format>(source, sourceLength, sourceOffset, destination, destinationSize,
                                   destinationOffset, include, includeCount, exclude, excludeCount, destinationEnd);
}

Status dhcpCopyOptions(const void* source, size_t sourceLength, size_t sourceOffset, void* destination,
                       size_t destinationSize, size_t destinationOffset, const uint8_t* include,
                       uint32_t includeCount, const uint8_t* exclude, uint32_t excludeCount,
                       size_t* destinationEnd) {
  return copyOptions<DhcpFormat>(source, sourceLength, sourceOffset, destination, destinationSize,
                                 destinationOffset, include, includeCount, exclude, excludeCount, destinationEnd);
}

// --- message helpers ---------------------------------------------------------------

namespace {
constexpr uint8_t kDhcpv6RelayForward = 12;
constexpr uint8_t kDhcpv6RelayReply = 13;
}  // namespace

uint32_t dhcpv6GetTransactionId(const void* message, size_t length) {
  if (!message || length < 4) return 0;
  const uint8_t* m = bytesOf(message);
  if (m[0] == kDhcpv6RelayForward || m[0] == kDhcpv6RelayReply) return 0;
  return (uint32_t{m[1]} << 16) | (uint32_t{m[2]} << 8) | m[3];
}

Status dhcpv6SetTransactionId(void* message, size_t length, uint32_t id) {
  if (!message || length < 4) return kStatusInvalidArg;
  auto* m = static_cast<uint8_t*>(message);
  m[1] = static_cast<uint8_t>(id >> 16);
  m[2] = static_cast<uint8_t>(id >> 8);
  m[3] = static_cast<uint8_t>(id);
  return kStatusSuccess;
}

Status dhcpCheckCookie(const void* buffer, size_t length, size_t* offset) {
  if (!buffer) return kStatusInvalidArg;
  if (!hasCookie(bytesOf(buffer), length)) return kStatusFail;
  if (offset) *offset = 4;
  return kStatusSuccess;
}

Status dhcpWriteCookie(void* buffer, size_t size, size_t* offset) {
  if (!buffer) return kStatusInvalidArg;
  if (size < 4) return kStatusMoreData;
  std::memcpy(buffer, kDhcpMagicCookie, 4);
  if (offset) *offset = 4;
  return kStatusSuccess;
}

uint32_t dhcpGetOptionU32(const void* buffer, size_t length, uint8_t code) {
  const uint8_t* option = nullptr;
  if (dhcpFindOption(buffer, length, code, &option) != kStatusSuccess) return 0;
  if (option[0] == kDhcpOptionPad || option[1] != 4) return 0;
  uint32_t value;
  std::memcpy(&value, option + 2, 4);
  return value;
}

Status dhcpOptionsEnd(const void* buffer, size_t length, size_t* offset) {
  if (!offset) return kStatusInvalidArg;
  size_t position = *offset;
  const uint8_t* option = nullptr;
  Status status;
  while ((status = dhcpOptionNext(buffer, length, &position, &option)) == kStatusSuccess) {
  }
  if (status != kStatusEndOfData) return status;
  *offset = position;
  return kStatusSuccess;
}
