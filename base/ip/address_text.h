// Text forms of IP addresses: the one parser for every textual address,
// prefix, scope and port form, the ';'-separated lists and ','/';' entries
// built on it, and the formatter that writes net addresses back as text into
// a fixed 80-byte record or a SecureString.
//
// Parser forms: a.b.c.d[/len|/mask][:port]; IPv6 groups (one '::' at most,
// an optional dotted IPv4 tail)[%scope][/len]; the IPv6 form in brackets
// followed by [:port]. Extended forms (kSilParseExtended): port ranges
// (port-port), a trailing ':' after an address (port 0) and port-only texts
// (":", ":80", ":80-90"). Text that is not an acceptable address under the
// flags gives kStatusSilBadAddress and a zeroed result. Owned by the runtime
// foundation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "base/ip/address.h"
#include "base/text/secure_string.h"

// Parser flags.
constexpr uint32_t kSilParseIpv4Only = 1;
constexpr uint32_t kSilParseIpv6Only = 2;
constexpr uint32_t kSilParseNoPrefix = 4;
constexpr uint32_t kSilParsePrefixRequired = 8;
constexpr uint32_t kSilParseNoPort = 16;
constexpr uint32_t kSilParsePortRequired = 32;
constexpr uint32_t kSilParseExtended = 64;
constexpr uint32_t kSilParseHostNames = 128;  // entry parser only

// Formatter flags.
constexpr uint32_t kSilFormatNetmask = 1;       // IPv4 prefix as a dotted netmask
constexpr uint32_t kSilFormatNoPrefix = 2;
constexpr uint32_t kSilFormatAlwaysPrefix = 4;
constexpr uint32_t kSilFormatNoPort = 8;
constexpr uint32_t kSilFormatAlwaysPort = 16;   // also port 0
constexpr uint32_t kSilFormatBrackets = 32;     // IPv6 always in brackets
constexpr uint32_t kSilFormatScopeName = 64;    // IPv6 scope as the interface's name

// Full result of the parser.
constexpr uint32_t kSilParseKindAddress = 0;  // an address, or a port-only form (family 0)
constexpr uint32_t kSilParseKindHostName = 1;
struct SilAddressParseRecord {
  uint32_t kind;
  tagSIL_ADDRESS_GENERIC address;
  char name[256];       // host name, NUL-terminated, kind 1 only
  uint16_t firstPort;   // network order; 0 when no port was given
  uint16_t lastPort;    // network order; equal to firstPort without a range
  uint8_t prefixLength; // 32 / 128 when none was given, 0 for a port-only form
};

// An address entry: the part before a ',' and the part after it.
struct SilAddressEntry {
  SilAddressParseRecord first;
  SilAddressParseRecord second;
};

// Growable arrays of plain records; growth never throws and fails cleanly.
struct SilAddressVector {
  tagSIL_NETADDRESS_GENERIC* elements = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;

  SilAddressVector() = default;
  ~SilAddressVector();
  SilAddressVector(const SilAddressVector&) = delete;
  SilAddressVector& operator=(const SilAddressVector&) = delete;
};

struct SilAddressEntryVector {
  SilAddressEntry* elements = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;

  SilAddressEntryVector() = default;
  ~SilAddressEntryVector();
  SilAddressEntryVector(const SilAddressEntryVector&) = delete;
  SilAddressEntryVector& operator=(const SilAddressEntryVector&) = delete;
};

// True when the vector holds room for `wanted` elements afterwards. Storage
// starts at exactly `wanted` and then doubles; on failure it is unchanged.
bool addressVectorReserve(SilAddressVector* vector, uint64_t wanted);

// Fixed text record: `length` counts the terminator (1 for the empty text);
// at most 78 characters fit.
struct SilNetText {
  uint64_t length = 1;
  char text[80] = {};
};
static_assert(sizeof(SilNetText) == 88);

// --- parsing -----------------------------------------------------------------
Status silParseAddressRecord(const char* text, size_t length, SilAddressParseRecord* out, uint32_t flags);
// Parse into a net address (family, address, scope, first port, prefix length);
// kStatusSilBadAddress also when the text held no address.
Status silAddressParse(const char* text, size_t length, tagSIL_NETADDRESS_GENERIC* out, uint32_t flags);
// No prefix allowed; address, scope and port.
Status silSockAddressParseText(const char* text, size_t length, SilSockAddress* out, uint32_t flags);
// No prefix and no port allowed.
Status silAddressParseText(const char* text, size_t length, SilAddress* out, uint32_t flags);
// ';'-separated list; an empty piece fails, a final ';' is ignored. The count
// is 0 after any failure.
Status silAddressParseList(const char* text, size_t length, SilAddressVector* out, uint32_t flags);
// ';'-separated entries of "first[,second]"; with kSilParseHostNames a first
// part that is not an address becomes a host name. The count is 0 after any failure.
Status silParseAddressEntries(const char* text, size_t length, SilAddressEntryVector* out, uint32_t flags);

// Parse with flags 0; family 0 on failure.
tagSIL_NETADDRESS_GENERIC silNetFromText(const char* text, size_t length);
Status silNetFromTextEx(const char* text, size_t length, uint32_t flags, tagSIL_NETADDRESS_GENERIC* out);

// --- formatting ----------------------------------------------------------------
// Appends the text form. Family 0 appends nothing; kStatusInvalidArg for other
// families or a prefix length above 32 / 128; kStatusBufferTooSmall when the
// record is full (the text written so far stays).
Status silNetFormat(const tagSIL_NETADDRESS_GENERIC* address, SilNetText* out, uint32_t flags);
// The same text appended to a secure string; kStatusNoMemory when it cannot grow.
Status silNetFormatString(const tagSIL_NETADDRESS_GENERIC* address, SecureString* out, uint32_t flags);
// A fresh text record holding the address (empty when formatting fails).
SilNetText silNetToText(const tagSIL_NETADDRESS_GENERIC* address, uint32_t flags);
// An address never with prefix or port; a socket address never with prefix.
Status silAddressFormat(const SilAddress* address, SecureString* out, uint32_t flags);
Status silSockAddressFormat(const SilSockAddress* address, SecureString* out, uint32_t flags);
Status silFormatAddressRecord(const SilAddressParseRecord* record, SecureString* out, uint32_t flags);
Status silFormatAddressEntry(const SilAddressEntry* entry, SecureString* out, uint32_t flags);
Status silFormatAddressEntries(const SilAddressEntryVector* entries, SecureString* out, uint32_t flags);
Status silFormatAddressArray(const SilAddressArray* array, SecureString* out, uint32_t flags);
