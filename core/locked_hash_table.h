// Locked hash table: a fixed array of bucket chains under one lock that maps
// byte-string keys (up to 127 bytes) to one non-zero 64-bit word each.
//
// Entries are reference-counted: the insertion holds one reference, every
// hashTableLookupRef and every entry handed out by hashTableNext one more, and
// an entry leaves the table when its last reference goes. The table never
// resizes and does not refuse duplicate keys (a look-up finds the newest).
// The hash is the byte sum of a caller-chosen prefix of the key; a caller uses
// the same prefix length to insert and to look up a key.
//
// Owned by the runtime core. The timer service keys its timers by identifier
// here; the table block comes from the utility heap and entries from the fast
// data heap.
#pragma once

#include <cstdint>

#include "core/platform_core.h"
#include "core/status.h"

constexpr uint32_t kTagHashTable = fourCc('H', 'A', 'S', 'H');
constexpr uint32_t kHashTableMaxKey = 127;

struct LockedHashTable;

struct HashTableEntry {
  HashTableEntry* next;
  uint32_t tag;
  uint32_t refCount;       // guarded by the table's lock
  LockedHashTable* table;  // null once the entry has left its table
  uint64_t value;
  uint32_t bucket;
  uint32_t hashLength;
  uint8_t keyLength;
  uint8_t key[1];  // keyLength bytes
};

struct HashBucket {
  HashTableEntry* head;
  uint32_t count;
};

struct LockedHashTable {
  uint32_t bucketCount;
  uint32_t bucketMask;  // only its low 8 bits choose a bucket
  RtLock lock;
  uint32_t tag;
  uint32_t entryCount;
  HashBucket* buckets;  // bucketCount records, in the same block
};

// n must be at least 15 and n + 1 a power of two; the table gets n + 1 buckets.
LockedHashTable* hashTableCreate(uint32_t n);
// Frees the table block. Entries still in it are not freed: empty it first.
Status hashTableDestroy(LockedHashTable* table);

Status hashTableInsert(LockedHashTable* table, uint64_t value, uint32_t keyLength, const void* key,
                       uint32_t hashLength);
// Drops one reference of the newest entry with this key.
Status hashTableRemove(LockedHashTable* table, uint32_t keyLength, const void* key, uint32_t hashLength);
// The newest entry with this key, with one more reference (give it back with
// hashTableEntryRelease), or null.
HashTableEntry* hashTableLookupRef(LockedHashTable* table, uint32_t keyLength, const void* key,
                                   uint32_t hashLength);
// Drops one reference of this very entry (not of another entry with its key).
Status hashTableEntryRelease(HashTableEntry* entry);
// The value of the newest entry with this key, without a reference; 0 when absent.
uint64_t hashTableLookup(LockedHashTable* table, uint32_t keyLength, const void* key, uint32_t hashLength);
// Iteration: null starts at the first entry. The returned entry carries one
// more reference; the given one loses the reference its caller got from the
// previous call (unless it belongs to another table, then null is returned).
HashTableEntry* hashTableNext(LockedHashTable* table, HashTableEntry* entry);
// Number of entries; 0x80000000 for a bad table.
uint32_t hashTableCount(LockedHashTable* table);
// Drops one reference of every entry, so entries nobody else holds are freed.
Status hashTableClear(LockedHashTable* table);
