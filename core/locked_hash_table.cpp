#include "core/locked_hash_table.h"

#include <cstddef>
#include <cstring>

#include "core/heap.h"

namespace {

bool tableOk(const LockedHashTable* table) { return table && table->tag == kTagHashTable; }

bool keyOk(uint32_t keyLength, const void* key, uint32_t hashLength) {
  if (keyLength > kHashTableMaxKey || hashLength > keyLength) return false;
  return key || keyLength == 0;
}

uint32_t bucketOf(const LockedHashTable* table, const void* key, uint32_t hashLength) {
  uint32_t sum = 0;
  const auto* bytes = static_cast<const uint8_t*>(key);
  for (uint32_t i = 0; i < hashLength; ++i) sum += bytes[i];
  if (hashLength == 0) sum = 1;
  return sum & (table->bucketMask & 0xFFu);
}

bool keyEquals(const HashTableEntry* e, uint32_t keyLength, const void* key) {
  return e->keyLength == keyLength && (keyLength == 0 || std::memcmp(e->key, key, keyLength) == 0);
}

// First entry with the key in its bucket, or null. Called under the lock.
HashTableEntry* findLocked(LockedHashTable* table, uint32_t bucket, uint32_t keyLength, const void* key) {
  for (HashTableEntry* e = table->buckets[bucket].head; e; e = e->next) {
    if (keyEquals(e, keyLength, key)) return e;
  }
  return nullptr;
}

// Drops one reference of `entry`. When it was the last, unlinks the entry
// (found by identity) and returns it for freeing outside the lock. Called
// under the lock.
HashTableEntry* dropRefLocked(LockedHashTable* table, HashTableEntry* entry) {
  if (--entry->refCount != 0) return nullptr;
  HashBucket& b = table->buckets[entry->bucket];
  for (HashTableEntry** link = &b.head; *link; link = &(*link)->next) {
    if (*link == entry) {
      *link = entry->next;
      break;
    }
  }
  b.count--;
  table->entryCount--;
  entry->table = nullptr;
  entry->next = nullptr;
  return entry;
}

void freeEntry(HashTableEntry* entry) {
  if (!entry) return;
  entry->tag = 0;
  heapFree(entry);
}

}  // namespace

LockedHashTable* hashTableCreate(uint32_t n) {
  if (n < 15 || ((n + 1) & n) != 0) return nullptr;
  const uint64_t buckets = uint64_t{n} + 1;
  const uint64_t size = sizeof(LockedHashTable) + buckets * sizeof(HashBucket);
  void* block = heapAlloc(utilityHeap(), size, 0);
  if (!block) return nullptr;
  auto* table = static_cast<LockedHashTable*>(block);
  table->bucketCount = static_cast<uint32_t>(buckets);
  table->bucketMask = n;
  palLockInit(&table->lock);
  table->entryCount = 0;
  table->buckets = reinterpret_cast<HashBucket*>(table + 1);
  for (uint64_t i = 0; i < buckets; ++i) table->buckets[i] = HashBucket{nullptr, 0};
  table->tag = kTagHashTable;
  return table;
}

Status hashTableDestroy(LockedHashTable* table) {
  if (!tableOk(table)) return kStatusFail;
  table->tag = 0;
  heapFree(table);
  return kStatusSuccess;
}

Status hashTableInsert(LockedHashTable* table, uint64_t value, uint32_t keyLength, const void* key,
                       uint32_t hashLength) {
  if (!tableOk(table) || value == 0 || !keyOk(keyLength, key, hashLength)) return kStatusFail;
  const uint64_t size = offsetof(HashTableEntry, key) + (keyLength ? keyLength : 1);
  auto* e = static_cast<HashTableEntry*>(heapAlloc(fastHeap(), size, 0));
  if (!e) return kStatusFail;
  e->tag = kTagHashTable;
  e->refCount = 1;
  e->table = table;
  e->value = value;
  e->bucket = bucketOf(table, key, hashLength);
  e->hashLength = hashLength;
  e->keyLength = static_cast<uint8_t>(keyLength);
  if (keyLength) std::memcpy(e->key, key, keyLength);

  RtLockGuard g(table->lock);
  HashBucket& b = table->buckets[e->bucket];
  e->next = b.head;
  b.head = e;
  b.count++;
  table->entryCount++;
  return kStatusSuccess;
}

Status hashTableRemove(LockedHashTable* table, uint32_t keyLength, const void* key, uint32_t hashLength) {
  if (!tableOk(table) || !keyOk(keyLength, key, hashLength)) return kStatusFail;
  const uint32_t bucket = bucketOf(table, key, hashLength);
  HashTableEntry* freed;
  {
    RtLockGuard g(table->lock);
    HashTableEntry* e = findLocked(table, bucket, keyLength, key);
    if (!e) return kStatusFail;
    freed = dropRefLocked(table, e);
  }
  freeEntry(freed);
  return kStatusSuccess;
}

HashTableEntry* hashTableLookupRef(LockedHashTable* table, uint32_t keyLength, const void* key,
                                   uint32_t hashLength) {
  if (!tableOk(table) || !keyOk(keyLength, key, hashLength)) return nullptr;
  const uint32_t bucket = bucketOf(table, key, hashLength);
  RtLockGuard g(table->lock);
  HashTableEntry* e = findLocked(table, bucket, keyLength, key);
  if (e) e->refCount++;
  return e;
}

Status hashTableEntryRelease(HashTableEntry* entry) {
  if (!entry || entry->tag != kTagHashTable) return kStatusFail;
  // The caller holds a reference, so the entry and its table link stay valid.
  LockedHashTable* table = entry->table;
  if (!tableOk(table)) return kStatusFail;
  HashTableEntry* freed;
  {
    RtLockGuard g(table->lock);
    freed = dropRefLocked(table, entry);
  }
  freeEntry(freed);
  return kStatusSuccess;
}

uint64_t hashTableLookup(LockedHashTable* table, uint32_t keyLength, const void* key, uint32_t hashLength) {
  if (!tableOk(table) || !keyOk(keyLength, key, hashLength)) return 0;
  const uint32_t bucket = bucketOf(table, key, hashLength);
  RtLockGuard g(table->lock);
  HashTableEntry* e = findLocked(table, bucket, keyLength, key);
  return e ? e->value : 0;
}

HashTableEntry* hashTableNext(LockedHashTable* table, HashTableEntry* entry) {
  if (!tableOk(table)) return nullptr;
  if (entry && entry->table != table) return nullptr;
  HashTableEntry* next = nullptr;
  HashTableEntry* freed = nullptr;
  {
    RtLockGuard g(table->lock);
    uint32_t bucket = 0;
    if (entry) {
      bucket = entry->bucket;
      for (HashTableEntry* e = table->buckets[bucket].head; e; e = e->next) {
        if (e == entry) {
          next = e->next;
          break;
        }
      }
      ++bucket;
    }
    for (; !next && bucket < table->bucketCount; ++bucket) next = table->buckets[bucket].head;
    if (next) next->refCount++;
    if (entry) freed = dropRefLocked(table, entry);
  }
  freeEntry(freed);
  return next;
}

uint32_t hashTableCount(LockedHashTable* table) {
  if (!tableOk(table)) return static_cast<uint32_t>(kStatusFail);
  RtLockGuard g(table->lock);
  return table->entryCount;
}

Status hashTableClear(LockedHashTable* table) {
  if (!tableOk(table)) return kStatusFail;
  HashTableEntry* freed = nullptr;  // chained through next once unlinked
  {
    RtLockGuard g(table->lock);
    for (uint32_t b = 0; b < table->bucketCount; ++b) {
      for (HashTableEntry* e = table->buckets[b].head; e;) {
        HashTableEntry* following = e->next;
        if (dropRefLocked(table, e)) {
          e->next = freed;
          freed = e;
        }
        e = following;
      }
    }
  }
  while (freed) {
    HashTableEntry* following = freed->next;
    freeEntry(freed);
    freed = following;
  }
  return kStatusSuccess;
}
