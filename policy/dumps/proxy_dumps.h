// The text dumps of the flow table (flowTable.txt) and the application
// inventory (processTable.txt), written line by line through dumpPrintf
// (lines end with CR LF). The proxy statistics (vpnStatistics.txt) are
// written by the statistics record's own dump (proxy/statistics).
//
// The dumps run on the caller's thread and take no engine lock; the flow
// table and the inventory make their snapshots under their own locks. Each
// returns when done and reports no failure. Owned by the policy engine.
#pragma once

#include <cstdint>
#include <functional>

#include "core/status.h"
#include "util/dump/dump_printf.h"

namespace vpn::proxy {
struct FlowCursor;
struct FlowSnapshot;
}  // namespace vpn::proxy

void dumpFlowTable(DumpTextWriter writer, void* context);
void dumpProcessTable(DumpTextWriter writer, void* context);

// The flow dump over an enumeration with the flow table's contract
// (buffer, size, bytes used or needed, cursor).
using FlowSnapshotEnumerator = std::function<Status(void* buffer, uint64_t size, uint64_t* used,
                                                    vpn::proxy::FlowCursor* cursor)>;
void dumpFlowsFrom(const FlowSnapshotEnumerator& enumerate, DumpTextWriter writer, void* context);
// One flow's block (its lines and the empty line).
void dumpFlowRecord(const vpn::proxy::FlowSnapshot& flow, DumpTextWriter writer, void* context);
// The inventory dump over a snapshot function with appTableSnapshot's contract.
using AppSnapshotFunction = std::function<int64_t(uint8_t* buffer, int64_t size)>;
void dumpProcessesFrom(const AppSnapshotFunction& snapshot, DumpTextWriter writer, void* context);
