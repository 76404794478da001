// Printers of records several dumps share: a tunnel connection's failover
// list (its server records) and the device-information attribute list.
// Both read only the bytes they are given. Owned by the extension services.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/ip/address.h"
#include "util/dump/dump_printf.h"

// One server of a tunnel connection's server list (324 bytes, packed).
struct __attribute__((packed)) DumpFailoverRecord {
  uint8_t isFailover;      // 1: set
  uint8_t isLoadBalancer;  // 1: set
  char pid[32];            // process identifier text, NUL-terminated unless full
  uint8_t pad[2];
  uint32_t zone;
  SilSockAddress address;
  char dnsName[256];  // NUL-terminated unless full
};
static_assert(sizeof(DumpFailoverRecord) == 324);

// Records with the same identifier as the one before share one block whose
// address list joins their addresses with ';'.
void dumpFailoverList(DumpTextWriter writer, void* context, const DumpFailoverRecord* records, int32_t count);

// Value kinds of the attribute table.
constexpr uint8_t kDevCapsText = 0;
constexpr uint8_t kDevCapsHexNumber = 1;
constexpr uint8_t kDevCapsBytes = 2;
constexpr uint8_t kDevCapsBoolean = 3;
constexpr uint8_t kDevCapsNameValue = 4;
constexpr uint8_t kDevCapsTime = 5;

struct DevCapsAttributeRow {
  uint16_t id;
  const char* name;
  uint8_t kind;
};
// The 62 known attributes; null for an id not in the table.
const DevCapsAttributeRow* devCapsAttribute(uint16_t id);
size_t devCapsAttributeCount();

// Attributes {u16 id, u16 value length, value} one after another: a
// "devcaps-><name>: <value>\r\n" line per known attribute; unknown ids are
// skipped, a value too short for its kind leaves the label alone, and an
// attribute running past the buffer ends the walk.
void dumpDeviceCapabilities(DumpTextWriter writer, void* context, const uint8_t* attributes, size_t length);
