// The diagnostic dumps' writer contract and the formatting shared by every
// printer. A printer takes a DumpTextWriter and its context as its first two
// arguments, hands each piece of text to the writer and never stores them;
// the diagnostic files pass a stdio file, the archive an open zip entry.
// Outside texts are always passed as arguments, never as formats.
//
// A leaf library (runtime and text converters only): the policy, proxy and
// engine dumps link it. The printers keep no state and run on the caller's
// thread. Owned by the extension services.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

struct SilSockAddress;
union tagSIL_NETADDRESS_GENERIC;

// Receives one NUL-terminated UTF-8 text, which it writes or copies before
// returning; false when it could not.
using DumpTextWriter = bool (*)(const char* text, void* context);

// Formats into a line of at most 1023 characters; a longer one is dropped
// whole (0). 1 when the text was handed to the writer (its result is not
// looked at).
int dumpPrintf(DumpTextWriter writer, void* context, const char* format, ...) __attribute__((format(printf, 3, 4)));
int dumpVPrintf(DumpTextWriter writer, void* context, const char* format, va_list arguments)
    __attribute__((format(printf, 3, 0)));
// The text unchanged ('%' is not special).
void dumpWriteText(DumpTextWriter writer, void* context, const char* text);

// "0a. 1b. 2c. ": two lower-case digits and '.' per byte, blanks between and
// after; a null pointer writes one blank.
void dumpHexBytes(DumpTextWriter writer, void* context, const uint8_t* bytes, size_t length);
// The 16 bytes as "xx." groups, no blanks (48 characters).
void dumpHexId16(DumpTextWriter writer, void* context, const uint8_t* bytes);
// `length` UTF-16 units as UTF-8 in one call (invalid text writes nothing).
void dumpUtf16Text(DumpTextWriter writer, void* context, const char16_t* text, size_t length);
// The units before the first zero unit, at most `capacity`.
size_t dumpUtf16Length(const char16_t* text, size_t capacity);
// Local calendar time "YYYY-MM-DDThh:mm:ss+hh:mm", or "never" when the seconds
// cannot be converted (0 is a date in 1970).
void dumpTimestamp(DumpTextWriter writer, void* context, uint64_t secondsSinceEpoch);

// An IPv4 or IPv6 address without its port; other families and null write
// an empty text.
void dumpSockAddress(DumpTextWriter writer, void* context, const SilSockAddress* address);
// A 28-byte socket address with its port (and the IPv6 scope).
void dumpSocketAddress(DumpTextWriter writer, void* context, const SilSockAddress* address);
// An address value with its prefix length.
void dumpIpPrefix(DumpTextWriter writer, void* context, const tagSIL_NETADDRESS_GENERIC& address);

// --- name tables ----------------------------------------------------------------------
// Rows {name, value} ended by a row with a null name.
struct DumpValueName {
  const char* name;
  uint32_t value;
};
// The first row's name whose value matches, else "UNKNOWN".
const char* lookupValueName(const DumpValueName* table, uint32_t value);
const char* vpnModeName(uint32_t mode);
const char* pidProviderStateName(uint32_t state);
// "DS_..." or "Unknown (<value>)".
std::string deviceStateName(uint32_t state);
