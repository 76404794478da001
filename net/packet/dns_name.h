// DNS names in text and wire form, reverse-lookup names and one-question
// query messages.
//
// A DnsName holds one name twice: as text (labels joined by dots) and in wire
// form (length-prefixed labels ended by a zero byte). The reader expands the
// compression pointers of a message and refuses a label that holds a dot or a
// NUL byte, so that the text of a name always names the same domain as its
// wire form. Names and query messages are plain values on the caller's stack;
// nothing here allocates. Query identifiers come from the system's random
// source, so that answers cannot be forged by guessing them.
//
// Used by the DNS message parser and trace, the DNS proxy, the policy engine,
// the session core and the probe tests. Owned by the packet code of the
// network subsystem.
#pragma once

#include <cstdint>

#include "net/packet/packet_parser.h"
#include "core/status.h"
#include "base/ip/address.h"

constexpr uint32_t kDnsMaxLabel = 63;
constexpr uint32_t kDnsMaxWire = 256;     // final zero included
constexpr uint32_t kDnsMaxPointers = 255;
constexpr uint16_t kDnsClassIn = 1;
constexpr uint16_t kDnsFlagRecursionDesired = 0x0100;

// A new name is unset (as after dnsNameReset).
struct DnsName {
  DnsName() { text[0] = '\0'; wire[0] = 0; }

  Status status = kStatusNotInitialized;  // 0 when both forms are valid
  uint32_t start = 0;       // buffer offset where a read name began (0 when set from text)
  uint32_t end = 0;         // buffer offset behind a read name; the wire length for a name set from text
  char text[256];           // NUL-terminated; a read name has no final dot, a set name keeps it
  uint8_t wire[256];        // labels and a final zero, or (dnsAppendPointer) a final pointer
  uint32_t wireLength = 0;  // bytes used in `wire`, 1 for the root
};
static_assert(sizeof(DnsName) == 528);

struct DnsQueryMessage {
  Status status = kStatusNotInitialized;  // 0 when built
  uint8_t message[272];                   // header, question name, type and class
  uint32_t length = 0;
  uint16_t id = 0;                        // host order
};

// Reads the name at cursor.offset; compression pointers count from `base`
// (the DNS header's offset). On success the cursor ends behind the name (behind
// the first pointer when one was followed). kStatusInvalidArg with `out` and
// the cursor untouched when base lies beyond cursor.offset or at or beyond
// totalSize; kStatusCheckFailed for a name cut short or malformed, or a label
// holding '.' or NUL (stored in out.status, the cursor untouched).
Status dnsReadName(DnsName& out, PacketBuffer& cursor, uint32_t base);
// Checks and steps over the name at the cursor exactly as dnsReadName reads
// it, without copying it; stores its wire length when asked. The cursor is
// untouched on failure.
Status dnsSkipName(PacketBuffer& cursor, uint32_t base, uint32_t* wireLength);

// Sets the name from text (null is empty), adding a final dot when missing.
// kStatusTooLong when the text does not fit (the name is unchanged);
// kStatusCheckFailed for a label longer than 63 bytes or an empty label (the
// text "." alone is the root). Encoding results are stored in name.status.
Status dnsSetName(DnsName& name, const char* text);

// Sets the name from one wire-form name, checked with dnsReadName at base 0,
// and keeps the bytes as given. kStatusInvalidArg for null bytes or length 0,
// kStatusTooLong above 256 bytes, the reader's failure for bad bytes and
// kStatusCheckFailed for bytes behind the name's end (a name that leaves
// bytes unread, a pointer among them); the name is unchanged on failure.
Status dnsSetWireName(DnsName& name, const uint8_t* bytes, uint32_t length);

// Appends a label before the final zero. kStatusInvalidArg for a null label,
// a length of 64 or more (0 takes the text length), an empty label or one
// holding '.' or NUL; kStatusTooLong when the wire form would pass 256 bytes;
// kStatusFail when the name does not end with a zero byte.
Status dnsAppendLabel(DnsName& name, const char* label, uint32_t length);

// Replaces the final zero by a compression pointer to `offset` (12 to 16383,
// else kStatusInvalidArg); kStatusTooLong when the wire form has more than 254
// bytes; kStatusFail when the name does not end with a zero byte.
Status dnsAppendPointer(DnsName& name, uint32_t offset);

// Number of labels, the root counted once when the name ends with the zero
// byte; a name ending in a pointer counts only its labels.
uint32_t dnsLabelCount(const DnsName& name);
// The bytes and length of the label with that index; null (length 0) beyond
// the labels or where a pointer comes first.
const uint8_t* dnsLabelAt(const DnsName& name, uint32_t index, uint32_t* length);

void dnsNameReset(DnsName& name);

// The reverse-lookup name of an IPv4 ("d.c.b.a.in-addr.arpa") or IPv6 (32
// nibbles, then "ip6.arpa") address; the port is ignored. kStatusInvalidArg
// for a null address (name unchanged) or another family (stored in status).
Status dnsReverseName(DnsName& name, const SilAddress* address);

// One-question query (recursion desired, class IN) with a random identifier.
// On failure `msg` is unchanged.
Status dnsBuildQuery(DnsQueryMessage& msg, const char* name, uint16_t qtype);
// kStatusInvalidArg when name.status is not 0.
Status dnsBuildQueryFromName(DnsQueryMessage& msg, const DnsName& name, uint16_t qtype);
Status dnsBuildReverseQuery(DnsQueryMessage& msg, const SilAddress* address, uint16_t qtype);
