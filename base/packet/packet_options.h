// Walkers and builders of the option areas of ICMPv6 neighbour-discovery
// (RFC 4861), DHCPv6 (RFC 8415) and DHCP (RFC 2132) messages.
//
//   ND:     u8 type, u8 length in units of 8 bytes (0 is invalid)
//   DHCPv6: u16 code, u16 length (big-endian), then the data
//   DHCP:   u8 code, u8 length, then the data; pad (0) and end (255) are one
//           byte; the area may begin with the magic cookie 99.130.83.99
//
// Every walker checks that an option lies wholly inside the buffer before it
// hands it out, so the finders, copiers and validators built on them never
// read outside [buffer, buffer + length); builders never write outside
// [buffer, buffer + size). Offsets are byte offsets from the buffer's start.
// The packet parser, the session core and the data path use these. Owned by
// the core utilities; stateless, no allocation.
//
// Status codes: 0 success; kStatusInvalidArg bad argument; kStatusFail
// malformed data; kStatusMoreData no room in the destination; kStatusNotFound
// no such option; kStatusEndOfData end of the options (walkers only);
// kStatusIncomplete more matches than the caller's slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

constexpr uint8_t kDhcpOptionPad = 0;
constexpr uint8_t kDhcpOptionEnd = 255;
constexpr uint8_t kDhcpMagicCookie[4] = {99, 130, 83, 99};

// --- walkers: the option at *offset, and *offset moved past it -----------------

// kStatusInvalidArg for a null argument, a length or offset that is not a
// multiple of 8, or an offset beyond the length; kStatusEndOfData at the end;
// kStatusFail for a length byte of 0 or an option past the end.
Status ndOptionNext(const void* buffer, size_t length, size_t* offset, const uint8_t** option);
// kStatusInvalidArg for a null argument or an offset beyond the length;
// kStatusEndOfData at the end; kStatusFail for an option past the end.
Status dhcpv6OptionNext(const void* buffer, size_t length, size_t* offset, const uint8_t** option);
// As above; at offset 0 a magic cookie is skipped. At an end option the
// option's address is given, *offset stays before it and the result is
// kStatusEndOfData. A pad is one byte.
Status dhcpOptionNext(const void* buffer, size_t length, size_t* offset, const uint8_t** option);

// --- validators: 0 when the walk reaches the end ------------------------------

Status ndOptionsValidate(const void* buffer, size_t length);
Status dhcpv6OptionsValidate(const void* buffer, size_t length);
// With requireCookie, an area without the cookie is kStatusFail.
Status dhcpOptionsValidate(const void* buffer, size_t length, bool requireCookie);

// --- finders -------------------------------------------------------------------

// Counts every option of the type and stores the addresses of the first
// `slots` of them. kStatusNotFound when there is none, kStatusIncomplete when
// the count exceeds the slots.
Status ndFindOptions(const void* buffer, size_t length, uint8_t type, uint32_t* count, const uint8_t** options,
                     uint32_t slots);
Status dhcpv6FindOptions(const void* buffer, size_t length, uint16_t code, uint32_t* count,
                         const uint8_t** options, uint32_t slots);
Status dhcpFindOptions(const void* buffer, size_t length, uint8_t code, uint32_t* count, const uint8_t** options,
                       uint32_t slots);

// The first option of the type or code.
Status ndFindOption(const void* buffer, size_t length, uint8_t type, const uint8_t** option);
Status dhcpv6FindOption(const void* buffer, size_t length, uint16_t code, const uint8_t** option);
Status dhcpFindOption(const void* buffer, size_t length, uint8_t code, const uint8_t** option);

// --- builders: write at `offset`, report the new end ---------------------------

// Copies a whole option as a walker returned it.
Status ndAppendOptionCopy(void* buffer, size_t size, size_t offset, const uint8_t* option, size_t* newOffset);
Status dhcpv6AppendOptionCopy(void* buffer, size_t size, size_t offset, const uint8_t* option, size_t* newOffset);
Status dhcpAppendOptionCopy(void* buffer, size_t size, size_t offset, const uint8_t* option, size_t* newOffset);

// Type, total length / 8, `paddingLength` zero bytes, then the data; the
// total (padding + data + 2) must be a multiple of 8 and at most 2040, and
// the data present and not empty.
Status ndAppendOption(void* buffer, size_t size, size_t offset, uint8_t type, size_t paddingLength,
                      const void* data, size_t dataLength, size_t* newOffset);
// Code and length big-endian, then the data (length 0 to 65535).
Status dhcpv6AppendOption(void* buffer, size_t size, size_t offset, uint16_t code, const void* data,
                          size_t length, size_t* newOffset);
// Code, length (below 256) and data; pad and end are the code byte alone.
Status dhcpAppendOption(void* buffer, size_t size, size_t offset, uint8_t code, const void* data, size_t length,
                        size_t* newOffset);

// Copies, in order, every source option whose code is in the include list
// (all when no list is given) and not in the exclude list. The DHCP form stops
// at the end option without copying it and copies a pad as one byte.
// kStatusInvalidArg for null buffers, offsets beyond their lengths or a
// missing list with a nonzero count; kStatusFail for malformed source
// options; kStatusMoreData when the destination is full.
Status dhcpv6CopyOptions(const void* source, size_t sourceLength, size_t sourceOffset, void* destination,
                         size_t destinationSize, size_t destinationOffset, const uint16_t* include,
                         uint32_t includeCount, const uint16_t* exclude, uint32_t excludeCount,
                         size_t* destinationEnd);
Status dhcpCopyOptions(const void* source, size_t sourceLength, size_t sourceOffset, void* destination,
                       size_t destinationSize, size_t destinationOffset, const uint8_t* include,
                       uint32_t includeCount, const uint8_t* exclude, uint32_t excludeCount,
                       size_t* destinationEnd);

// --- message helpers -----------------------------------------------------------

// The 24-bit transaction id of a DHCPv6 message (bytes 1 to 3); 0 for a null
// or relay message (types 12 and 13) or one shorter than 4 bytes.
uint32_t dhcpv6GetTransactionId(const void* message, size_t length);
// Writes the low 24 bits of id.
Status dhcpv6SetTransactionId(void* message, size_t length, uint32_t id);

// 0 and offset 4 when the buffer starts with the cookie, kStatusFail otherwise.
Status dhcpCheckCookie(const void* buffer, size_t length, size_t* offset);
// Writes the cookie and offset 4; kStatusMoreData below 4 bytes.
Status dhcpWriteCookie(void* buffer, size_t size, size_t* offset);
// The 4 data bytes, as stored, of the first option of the code when its
// length is 4; else 0.
uint32_t dhcpGetOptionU32(const void* buffer, size_t length, uint8_t code);
// Walks from *offset and stores where the options end: the end option's
// position or the buffer length.
Status dhcpOptionsEnd(const void* buffer, size_t length, size_t* offset);
