// Request blocks and packet queues.
//
// Packets, tunnel frames, tunnel-protocol requests and internal calls travel
// between the engine's threads as request blocks: heap blocks (named heaps,
// heap.h) that begin with the common head below. A block is handed from a
// submitter to a receiver, may wait in a locked packet queue, and is finished
// exactly once through pktComplete, which gives it back to its creator through
// its completion routine (or frees it with its chain when it has none).
// Receivers add their own fields behind the head in the same heap block.
//
// A packet queue has a limit that it counts overflows against but never
// enforces, a high-water mark, a low-water callback, and optional per-block
// deadlines on the 32-bit tick (tick_count.h) that an expiry scan fires; the
// scan runs whenever an operation takes or reads blocks. Callbacks run after
// the queue's lock is released, except those of pktQueueRunIfFull.
//
// Also here: the locked intrusive list of forward error correction and the
// owned hash table of objects keyed by 32-bit identifiers.
//
// Owned by the runtime core; the owners of queues are the tunnel protocol,
// the engine thread "rpc", forward error correction and the authentication
// threads.
#pragma once

#include <cstdint>

#include "core/locked_hash_table.h"
#include "core/platform_core.h"
#include "core/status.h"

struct PacketQueue;
struct RequestBlock;

// Called as completion(context, status); owns the block from then on.
using PktCompletionRoutine = Status (*)(void* context, Status status);

// Links of the lists of a packet queue. A block begins with them, and so does
// the queue, whose record is the sentinel of both of its lists.
struct PktLinks {
  PktLinks* next;
  PktLinks* prev;
  PktLinks* deadlineNext;
  PktLinks* deadlinePrev;
};

struct RequestBlock {
  PktLinks links;             // the queue's list and its deadline list
  PacketQueue* ownerQueue;    // null while not queued
  uint32_t holdCount;         // while non-zero: never expired, head inserts go behind it
  uint32_t deadline;          // tick of getTickCountMs; 0: none
  uint32_t requestCode;       // what the block asks its receiver for
  Status status;              // written by pktComplete
  RequestBlock* nextSegment;  // next segment of the same frame
  uint32_t length;            // bytes of this segment's data
  uint8_t* data;
  void* attachedBuffer;       // heap block referenced and freed with this block
  PktCompletionRoutine completion;
  void* completionContext;
  RequestBlock* nextFrame;    // first segment of the next frame
};

// --- request blocks -----------------------------------------------------------

// Finishes a block: with a completion routine, stores the status and returns
// what the routine returns; without one, frees the chain (status not stored).
// 0 for a null block.
Status pktComplete(RequestBlock* block, Status status);
// Frees each segment of the chain (its attached buffer first, then the
// block); stops at the first failure and returns it.
Status pktFreeChain(RequestBlock* first);
// One more heap reference on the block and on its attached buffer.
Status pktAddRef(RequestBlock* block);
// Drops one heap reference of the attached buffer and of the block; the
// block's failure, else the buffer's.
Status pktRelease(RequestBlock* block);

// --- packet queue ---------------------------------------------------------------

constexpr uint32_t kPacketQueueSignature = fourCc('W', 'R', 'Q', 'Q');

using PktLowWaterCallback = void (*)(void* context);
using PktNotifyCallback = Status (*)(PacketQueue* queue, void* context);
using PktExpiryCallback = void (*)(RequestBlock* block, void* context);  // owns (completes) the block
using PktRunIfFullCallback = void (*)(void* context);

struct PacketQueue {
  PktLinks head;  // first/last block, first/last of the deadline list
  RtLock lock;
  uint32_t tag;
  uint32_t depth;
  uint32_t highWater;
  uint32_t limit;
  uint32_t signature;
  PktLowWaterCallback lowWater;
  void* lowWaterContext;
  uint32_t lowWaterThreshold;
  PktNotifyCallback notify;
  void* notifyContext;
  PktExpiryCallback expiry;
  void* expiryContext;
  uint32_t inserted;
  uint32_t removed;  // expired ones included
  uint32_t expired;
  uint32_t pendingDeadlines;
  uint32_t overflows;  // inserts that found the depth at or above the limit
  uint32_t peeks;
};

// Snapshot of a queue for diagnostics.
struct PacketQueueStats {
  uint32_t tag;
  uint32_t depth;
  uint32_t highWater;
  uint32_t limit;
  PktLowWaterCallback lowWater;
  void* lowWaterContext;
  uint32_t lowWaterThreshold;
  uint32_t reserved;
  PktNotifyCallback notify;
  void* notifyContext;
  uint32_t inserted;
  uint32_t removed;
  uint32_t expired;
  uint32_t pendingDeadlines;
  uint32_t overflows;
  uint32_t peeks;
};
static_assert(sizeof(PacketQueueStats) == 80);

// Every operation refuses a null queue or one without the signature with
// 0x80000000 unless said otherwise. Results that are depths or counts are
// non-negative on success.

PacketQueue* pktQueueCreate(uint32_t limit, uint32_t tag);  // utility heap; null without memory
Status pktQueueInit(PacketQueue* queue, uint32_t limit, uint32_t tag);
Status pktQueueFree(PacketQueue* queue);
Status pktQueueDeinit(PacketQueue* queue);

// New depth; 0x80000003 when the block is on this queue already, 0x80000000
// when it is on another one.
Status pktQueueInsertTail(PacketQueue* queue, RequestBlock* block);
// First, or second behind a held first block. New depth; 0x80000000 when the
// block is on any queue.
Status pktQueueInsertHead(PacketQueue* queue, RequestBlock* block);
// Appends with a deadline `timeoutMs` ticks from now. New depth; 0x80000000
// for a negative timeout or a block on a queue.
Status pktQueueInsertWithTimeout(PacketQueue* queue, RequestBlock* block, int32_t timeoutMs);
// Takes the first block into *out (null when empty); the remaining depth.
Status pktQueueRemoveHead(PacketQueue* queue, RequestBlock** out);
// The same for a caller that holds the lock: no checks, no scan, no callbacks.
RequestBlock* pktQueueUnlinkHead(PacketQueue* queue);
// Takes a given block off the queue wherever it stands; the remaining depth,
// 0x80000000 when the block is not on this queue.
Status pktQueueRemove(PacketQueue* queue, RequestBlock* block);
// First block without removing it; the depth.
Status pktQueuePeekHead(PacketQueue* queue, RequestBlock** out);
// As peek, and holds the first block; the hold count it had before.
Status pktQueuePeekAndHold(PacketQueue* queue, RequestBlock** out);
// Takes one hold off a block of this queue, then runs the expiry scan; the new
// hold count, 0x80000000 when the block is not on this queue.
Status pktQueueReleaseHold(PacketQueue* queue, RequestBlock* block);
// The expiry scan; the number of blocks expired.
Status pktQueueExpire(PacketQueue* queue);
// The scan only when deadlines are pending; its count, else 0.
Status pktQueueExpireNow(PacketQueue* queue);
Status pktQueueDepth(PacketQueue* queue);
uint32_t pktQueueIsFull(PacketQueue* queue);  // 1 at or above the limit; 0 also for a bad queue
Status pktQueueRoom(PacketQueue* queue);      // limit minus depth, never below 0
// Calls callback(context) under the queue's lock when the queue is full.
Status pktQueueRunIfFull(PacketQueue* queue, PktRunIfFullCallback callback, void* context);
Status pktQueueSetLimit(PacketQueue* queue, uint32_t limit);
Status pktQueueRaiseLimit(PacketQueue* queue, uint32_t limit);
Status pktQueueSetLowWaterCallback(PacketQueue* queue, uint32_t threshold, PktLowWaterCallback callback,
                                   void* context);
Status pktQueueSetLowWaterThreshold(PacketQueue* queue, uint32_t threshold);
Status pktQueueClearLowWaterCallback(PacketQueue* queue);
Status pktQueueSetNotifyCallback(PacketQueue* queue, PktNotifyCallback callback, void* context);
Status pktQueueClearNotifyCallback(PacketQueue* queue);
// notify(queue, context), or 0 when none is set.
Status pktQueueNotify(PacketQueue* queue);
// Without an expiry callback no deadline ever fires.
Status pktQueueSetExpiryCallback(PacketQueue* queue, PktExpiryCallback callback, void* context);
Status pktQueueClearExpiryCallback(PacketQueue* queue);
Status pktQueueLock(PacketQueue* queue);
Status pktQueueUnlock(PacketQueue* queue);
// Writes the snapshot and 80 to *size; on failure 0 to *size (when given).
Status pktQueueGetStats(PacketQueue* queue, PacketQueueStats* out, uint32_t* size);
// No checks: `oldBlock` must be on this queue. `newBlock` takes its place in
// both lists with its hold count, deadline and owner.
void pktQueueReplace(PacketQueue* queue, RequestBlock* oldBlock, RequestBlock* newBlock);
// Takes every block off the queue and then, with the lock released, completes
// each with 0x80000002 (or frees it with its chain when it has no routine).
void pktQueueFlush(PacketQueue* queue);

// --- locked list ------------------------------------------------------------------

struct LockedListEntry {
  LockedListEntry* next;  // null while not listed
  LockedListEntry* prev;
};

struct LockedList {
  LockedListEntry head;  // first and last entry; the record is the sentinel
  uint32_t count;
  uint32_t valid;  // 1 from lockedListInit to lockedListDeinit
  RtLock lock;
};

Status lockedListInit(LockedList* list);
Status lockedListDeinit(LockedList* list);
// The new count; 0x80000000 on a list that is not valid.
Status lockedListInsertTail(LockedList* list, LockedListEntry* entry);
// *out is the first entry or null; the remaining count.
Status lockedListPopHead(LockedList* list, LockedListEntry** out);
// Unlinks a listed entry; anything else changes nothing. Always 0.
Status lockedListRemove(LockedList* list, LockedListEntry* entry);
uint32_t lockedListCount(LockedList* list);
// The same without the lock, for a caller that holds it; the inner remove
// reports 0x80000006 for an entry that is not linked.
Status lockedListInsertTailUnlocked(LockedList* list, LockedListEntry* entry);
Status lockedListPopHeadUnlocked(LockedList* list, LockedListEntry** out);
Status lockedListRemoveUnlocked(LockedList* list, LockedListEntry* entry);

// --- owned hash table ------------------------------------------------------------

// Objects keyed by byte keys (in practice 32-bit identifiers); 256 buckets,
// the first 4 key bytes hashed. Its owner serialises calls of
// ownedHashTableNext with its own lock.
struct OwnedHashTable {
  LockedHashTable* table;
  uint32_t keySize;
  HashTableEntry* cursor;  // the entry ownedHashTableNext returned last (one reference)
};

constexpr uint32_t kOwnedHashTableKeySize = 4;

Status ownedHashTableInit(OwnedHashTable* owned);
Status ownedHashTableReset(OwnedHashTable* owned);
// 0x80000006 without a table, 0x80000003 when the key is present.
Status ownedHashTableAdd(OwnedHashTable* owned, void* object, const void* key, uint32_t keyLength);
Status ownedHashTableRemove(OwnedHashTable* owned, const void* key, uint32_t keyLength);
void* ownedHashTableFind(OwnedHashTable* owned, const void* key, uint32_t keyLength);
uint16_t ownedHashTableCount(OwnedHashTable* owned);
// Null key: the first object. Otherwise the object after the one with `key`.
// Null at the end.
void* ownedHashTableNext(OwnedHashTable* owned, const void* key, uint32_t keyLength);
