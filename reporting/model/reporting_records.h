// The records that the reporting code hands from part to part: one flow
// event of the data path (KRVFlow), the tunnel session's counters with their
// period arithmetic (KRVSessionStats), a text picture of the current
// connection (KRVSessionDetails), battery charge and power source
// (KRVBatteryStatistics); the assertion hooks of the field sets (KRVAssert,
// which do nothing); and makeEnumNameTable, which the engine's units use to
// name the values of an enumeration from the text of its declaration.
//
// Plain values without locks; the pipeline builds and reads them on its
// serial queue.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"

namespace krv::reporting {

// One flow event: a flow's status, close or block, as the reporting
// controller builds it from the engine's flow record.
struct KRVFlow {
  std::optional<std::string> event;  // "Status", "Close" or "Block"
  uint32_t processId = 0;
  uint32_t interfaceIndex = 0;
  std::optional<std::string> localAddress;
  uint16_t localPort = 0;
  std::optional<std::string> remoteAddress;
  uint16_t remotePort = 0;
  std::optional<std::string> remoteName;
  uint8_t protocol = 0;
  uint64_t deltaBytesSent = 0;
  uint64_t deltaBytesReceived = 0;
  uint64_t deltaDuration = 0;
  std::optional<uint64_t> totalBytesSent;      // absent when equal to deltaBytesSent
  std::optional<uint64_t> totalBytesReceived;  // likewise
  std::optional<uint64_t> totalDuration;       // likewise
  uint64_t flowId = 0;
  bool isPassthrough = false;
  bool isPassive = false;
  bool isInternal = false;
  bool isTls = false;
  bool isDnsLookup = false;
  uint8_t icmpType = 0;
  uint8_t icmpCode = 0;
  uint16_t connectorGroupIndex = 0;
  std::optional<uint32_t> reputation;         // absent when 0
  std::vector<uint32_t> reputationCategories;  // the non-zero codes, at most ten
  std::optional<std::string> policyRule;
  std::optional<std::string> swgProfile;
};

// The tunnel session's counters; a new record has every counter 0.
struct KRVSessionStats {
  uint64_t bytesOut = 0;
  uint64_t bytesIn = 0;
  uint64_t duplicateFramesIn = 0;
  uint64_t peerRetransmitFramesSent = 0;
  uint64_t outOfOrderFramesIn = 0;
  uint64_t retransmitFramesOut = 0;
  uint64_t duplicateBytesIn = 0;
  uint64_t retransmitBytesOut = 0;
  uint64_t outCompressedBytes = 0;
  uint64_t outCompressibleBytes = 0;
  uint64_t inDecompressedBytes = 0;
  uint64_t inDecompressibleBytes = 0;
  uint64_t packetsOut = 0;
  uint64_t packetsIn = 0;

  // second - first; the second itself when it is smaller (the counter was
  // reset, so all it counted since is the increment).
  static uint64_t delta(uint64_t first, uint64_t second);
  // Counter by counter delta(this, later): this is the earlier snapshot.
  KRVSessionStats deltas(const KRVSessionStats& later) const;
  // "Recv [Bytes=<bytesIn>], Sent [Bytes=<bytesOut>]".
  std::string description() const;

  bool operator==(const KRVSessionStats&) const = default;
};

// The current connection as texts (the VPN test shows them).
struct KRVSessionDetails {
  std::optional<std::string> pop;               // the connection's local address
  std::optional<std::string> vip;               // the virtual address
  std::optional<std::string> serverAddress;     // the connected server's address
  std::optional<std::string> connectingStatus;  // the connect-diagnostic text
};

struct KRVBatteryStatistics {
  int32_t batteryPercent = -1;         // -1 when unknown
  std::string powerSource = "External";

  // From the device's power-source information; the defaults stand when it
  // cannot be read.
  static KRVBatteryStatistics getBatteryStatistics();
  // The record for a power-source reading: its status, the charge percent
  // (255 unknown) and the line state (1 AC, 0 battery or off line, other
  // unknown). A failed reading keeps the defaults; a charge above 100 keeps
  // -1; any state but AC and battery reads as "External".
  static KRVBatteryStatistics fromPowerSourceReading(Status status, int32_t percent, int32_t lineState);
};

// Assertion hooks: they document a precondition and do nothing.
class KRVAssert {
 public:
  KRVAssert() = delete;
  static void message(const std::string&) {}
  static void condition(bool, const std::string&) {}
};

// The names of an enumeration's values, taken from the texts of its
// declaration: entry i is the i-th text cut before its first blank, tab or
// "=" (the whole text without one); entries past the texts (or a null text)
// are empty. At most 31 texts are used.
using EnumNameTable = std::array<std::string, 31>;
EnumNameTable makeEnumNameTable(const char* const* texts, size_t count);

}  // namespace krv::reporting
