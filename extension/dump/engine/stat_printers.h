// Printers of the engine's statistics files ("ipFragmentTableStats.txt",
// "qzPacketBridgeStats.txt", "silSockStats.txt") and of the numbered server
// settings ("rpcSettings.txt"). Each reads copies of its producer's
// counters or the configuration store and writes through a DumpTextWriter.
// Owned by the extension services.
#pragma once

#include <cstdint>
#include <span>

#include "util/dump/dump_printf.h"

struct IpFragmentCounters {
  uint64_t added, addedBytes, completed, completedBytes, timedOut, timedOutBytes, discarded, discardedBytes;
  uint32_t maxOutstanding, maxOutstandingBytes;
};

// The fragment table's counters as lines ending with LF.
void statPrintIpFragmentCounters(DumpTextWriter writer, void* context, const IpFragmentCounters& counters);
// The process-wide fragment table's (zeros while there is none).
void statPrintIpFragmentTableStatistics(DumpTextWriter writer, void* context);
// Per work type of the packet bridge, a name line and seven indented lines.
void statPrintQzPacketBridgeStatistics(DumpTextWriter writer, void* context);
// The socket layer's statistics of every running provider.
void statPrintSilSockStatistics(DumpTextWriter writer, void* context);

// One pass of "rpcSettings.txt" over a settings blob (4 bytes, u32 count,
// count entries {u32 id, i32 status, u32 length}, then the values of the
// entries whose status is not negative). With `base` (override pass) only
// user-scoped settings whose value differs from the base blob's are listed;
// an empty base disables the comparison. Settings stored encrypted print
// "***". An entry table or value running past the blob ends the pass.
void dumpSettingBlob(DumpTextWriter writer, void* context, std::span<const uint8_t> blob,
                     std::span<const uint8_t> base, bool overridePass, const char* prefix);

// The pass over the store's value `valueName` of the current server subkey
// (`baseValueName` null for the first pass); without a stored blob, the
// per-setting values of the current form.
void dumpSettingValues(DumpTextWriter writer, void* context, const char* valueName, const char* baseValueName,
                       const char* prefix);
