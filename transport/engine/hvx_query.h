// The engine's query interface by information class (0 to 14), the history
// of the connection tester's last 32 pings, and the address-pair table that
// keeps one local address from talking to two servers at once.
// Owned by the tunnel engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"
#include "base/ip/address.h"

namespace krv::hvx {

constexpr char kHvxProtocolIdentifier[6] = {'3', '.', '2', 'Q', 'O', 'R'};
constexpr uint32_t kHvxQueryClassCount = 15;

Status hvxQueryInformation(uint32_t infoClass, Status* statusOut, uint32_t inputLength, uint32_t* consumedOut,
                           const void* input, uint32_t capacity, uint32_t* outputLength, void* output);

// --- ping history -------------------------------------------------------------------
struct HvxPingRecord {
  uint32_t status;
  uint32_t startMs;
  uint32_t ageMs;
  SilSockAddress source;
  SilSockAddress destination;
  uint32_t roundTripMs;
};
static_assert(sizeof(HvxPingRecord) == 72);
static_assert(offsetof(HvxPingRecord, destination) == 40);
constexpr uint32_t kHvxPingHistoryEntries = 32;
constexpr uint32_t kHvxPingHistorySize = kHvxPingHistoryEntries * sizeof(HvxPingRecord);  // 2304

void hvxPingHistoryAdd(uint32_t status, uint32_t startMs, const SilSockAddress* source,
                       const SilSockAddress* destination, uint32_t roundTripMs);
Status hvxPingHistoryCopy(void* output, uint32_t capacity, uint32_t* outputLength);
void hvxPingHistoryClear();

// --- address-pair table ---------------------------------------------------------------
// A registered send: a node the sender provides (links and registration time).
struct HvxPairSend {
  HvxPairSend* next;
  HvxPairSend* prev;
  uint32_t registeredMs;
  void* pair;  // the entry it is linked to; null when not linked
};

constexpr uint32_t kHvxPairConflictMs = 20000;

Status hvxPairRegister(HvxPairSend* node, const SilSockAddress* local, const SilSockAddress* remote);
Status hvxPairUnregister(HvxPairSend* node);
Status hvxPairPurge();
Status hvxPairClear();
// Entries of the table and how many of them are active (tests).
uint32_t hvxPairCount();
uint32_t hvxPairActiveCount();

}  // namespace krv::hvx
