// The per-connection state of real-time flows: the frame sequence that every
// flow of one RPC connection shares, in a locked table keyed by the
// connection id. A context holds one reference of the table's own and one per
// user; the last user's release removes and frees it.
#pragma once

#include <cstdint>

#include "core/platform_core.h"
#include "core/status.h"

struct FecConnectionContext {
  FecConnectionContext* next;  // bucket chain
  int32_t references;          // the table's own plus one per user
  uint32_t connectionId;
  RtLock sequenceLock;
  uint64_t frameSequence;      // the last sequence number given out
};

// The table; init fails (0x80000000) when it exists already.
Status fecConnectionTableInit();
void fecConnectionTableDeinit();

// One more reference on the connection's context, created when absent; null
// without the table or memory. *referencesAfter (when given) is the count
// this reference made.
FecConnectionContext* fecConnectionAcquire(uint32_t connectionId, int32_t* referencesAfter = nullptr);
// Drops one user's reference: at 2 the context leaves the table and is
// freed; at 1 or below nothing changes (a traced error).
Status fecConnectionRelease(FecConnectionContext* context);
// The next frame sequence number of the connection (the first is 1).
uint64_t fecConnectionNextSequence(FecConnectionContext* context);

// For tests: the references of a connection's context (0 when absent) and
// the number of contexts.
int32_t fecConnectionReferences(uint32_t connectionId);
uint32_t fecConnectionCount();
