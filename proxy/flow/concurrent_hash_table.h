// The engine's concurrent hash table for flow-like records.
//
// HashTable<Key, Value, Buckets, Traits> is a fixed array of `Buckets`
// buckets (a power of two), each with its own lock and a circular list of
// entries kept in ascending key order, followed by an atomic total count.
// Entries carry an atomic reference count, so a look-up hands an entry out
// after dropping the bucket lock and the entry stays valid until that
// reference is released. The table holds one reference of each entry it
// holds; an entry leaves its bucket only when its last reference goes, and
// then the traits' removal action runs once, outside every lock.
//
// The table's own reference is marked by an in-table flag that is cleared by
// compare-and-swap: of several threads removing one entry only the one that
// clears the flag drops that reference, so it is dropped exactly once.
//
// Traits supply, as static or member functions:
//   uint32_t hash(const Key&)                      // bucket = hash & (Buckets - 1)
//   int compare(const Key&, const Key&)            // list order: < 0, 0, > 0
//   bool equal(const Key&, const Key&)             // identity of keys
//   void onRemove(const Key&, Value&)              // removal action
// Keys that compare 0 but are not equal may share a bucket; look-ups walk
// the whole bucket by equality, insertion stops at the first greater key.
// fnv1a32 and compareKeyBytes below give the usual hash and byte order.
//
// Lock rules: one bucket lock at a time, held only while a list is searched
// or changed and while a reference count changes; the predicate of
// findInBucket runs under it and must not take it again. The removal action,
// value destructors and iteration callbacks run without a bucket lock.
// Entries come from the utility heap. Used by the flow table, the fragment
// tables and the proxies' and policy engine's caches.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/heap.h"
#include "core/platform_core.h"
#include "core/status.h"

namespace vpn::proxy {

// FNV-1a computed in 32 bits: the low word of the 64-bit offset basis and
// prime, which gives the low 32 bits of the 64-bit hash.
constexpr uint32_t kFnv1a32Basis = 0x84222325u;
constexpr uint32_t kFnv1a32Prime = 0x1B3u;

// `h` continues a hash over more bytes (fnv1a32(b, n, fnv1a32(a, m)) hashes a then b).
inline uint32_t fnv1a32(const void* data, size_t size, uint32_t h = kFnv1a32Basis) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= kFnv1a32Prime;
  }
  return h;
}

// The key bytes read as one unsigned big-endian number: -1, 0 or 1.
inline int compareKeyBytes(const void* a, const void* b, size_t size) {
  const int c = std::memcmp(a, b, size);
  return (c > 0) - (c < 0);
}

template <class Key, class Value, uint32_t Buckets, class Traits>
class HashTable {
  static_assert(Buckets != 0 && (Buckets & (Buckets - 1)) == 0, "the bucket count is a power of two");

 public:
  struct Link {
    Link* next;
    Link* prev;
    void* owner;  // the entry itself while it is in a bucket list; null for a list head
  };

  // The link comes first: a list link is its entry (unlinked: next and prev
  // point to the entry itself).
  struct Entry : Link {
    Entry(const Key& k, const Value& v, uint32_t b) : Link{nullptr, nullptr, nullptr}, bucket(b), key(k), value(v) {
      this->next = this->prev = this;
    }

    std::atomic<uint32_t> refs{1};
    uint32_t bucket;
    std::atomic<uint8_t> inTable{1};  // the table's reference is still held
    Key key;
    Value value;
  };

  explicit HashTable(Traits traits = Traits()) : traits_(std::move(traits)) {
    for (Bucket& b : buckets_) {
      b.head.next = b.head.prev = &b.head;
      b.head.owner = nullptr;
    }
  }
  ~HashTable() { clear(); }
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  static constexpr uint32_t bucketCount() { return Buckets; }
  uint32_t bucketOf(const Key& key) const { return traits_.hash(key) & (Buckets - 1); }

  // Entries in the table (exact only while no operation is in progress).
  uint32_t count() const { return total_.load(); }
  uint32_t bucketEntryCount(uint32_t bucket) const { return buckets_[bucket].count.load(); }

  // The first entry of the bucket, in list order, for which pred(entry) is
  // true; pred runs under the bucket lock and may add a reference to the
  // entry it accepts. Null when none matched.
  template <class Pred>
  Entry* findInBucket(uint32_t bucket, Pred&& pred) {
    Bucket& b = buckets_[bucket & (Buckets - 1)];
    RtLockGuard guard(b.lock);
    for (Link* l = b.head.next; l != &b.head; l = l->next) {
      Entry* e = entryOf(l);
      if (pred(*e)) return e;
    }
    return nullptr;
  }

  // The entry of the key with one reference added (give it back with
  // releaseEntry), or null.
  Entry* find(const Key& key) {
    return findInBucket(bucketOf(key), [&](Entry& e) {
      if (!traits_.equal(e.key, key)) return false;
      e.refs.fetch_add(1);
      return true;
    });
  }

  // Inserts a copy of key and value. 0; kStatusAlreadyExists when an entry
  // with an equal key is in the bucket (nothing changes); kStatusNoMemory.
  // With `held`, the new entry is also handed out with a reference for the
  // caller (give it back with releaseEntry).
  Status insert(const Key& key, const Value& value, Entry** held = nullptr) {
    const uint32_t index = bucketOf(key);
    Entry* entry = heapNew<Entry>(utilityHeap(), kHeapNoZero, key, value, index);
    if (entry == nullptr) return kStatusNoMemory;
    if (held) entry->refs.store(2);
    total_.fetch_add(1);
    Bucket& b = buckets_[index];
    palLockAcquire(&b.lock);
    Link* at = b.head.next;
    for (; at != &b.head; at = at->next) {
      Entry* listed = entryOf(at);
      const int order = traits_.compare(listed->key, key);
      if (order > 0) break;
      if (order == 0 && traits_.equal(listed->key, key)) {
        palLockRelease(&b.lock);
        total_.fetch_sub(1);
        heapDelete(entry);
        return kStatusAlreadyExists;
      }
    }
    entry->owner = entry;
    entry->next = at;
    entry->prev = at->prev;
    at->prev->next = entry;
    at->prev = entry;
    b.count.fetch_add(1);
    palLockRelease(&b.lock);
    if (held) *held = entry;
    return kStatusSuccess;
  }

  // Drops one reference of the entry; the last one unlinks it, runs the
  // removal action and frees it. True when the entry was freed.
  bool releaseEntry(Entry* entry) {
    if (entry == nullptr) return false;
    Bucket& b = buckets_[entry->bucket];
    palLockAcquire(&b.lock);
    if (entry->refs.fetch_sub(1) != 1) {
      palLockRelease(&b.lock);
      return false;
    }
    const bool linked = entry->owner == entry;
    if (linked) unlinkLocked(b, entry);
    palLockRelease(&b.lock);
    finish(entry, linked);
    return true;
  }

  // Drops one reference of the key's entry, whichever it is. Returns true
  // when that removed the entry; *value receives a copy of the value of a
  // removed entry and *found whether the key was present.
  bool release(const Key& key, Value* value = nullptr, bool* found = nullptr) {
    Bucket& b = buckets_[bucketOf(key)];
    palLockAcquire(&b.lock);
    Entry* entry = findLocked(b, key, [](Entry&) { return true; });
    if (found) *found = entry != nullptr;
    if (entry == nullptr || entry->refs.fetch_sub(1) != 1) {
      palLockRelease(&b.lock);
      return false;
    }
    const bool linked = entry->owner == entry;
    if (linked) unlinkLocked(b, entry);
    palLockRelease(&b.lock);
    if (value) *value = entry->value;
    finish(entry, linked);
    return true;
  }

  // Drops the table's reference of the key's entry for which match(entry)
  // holds, once: false when there is none or its table reference is already
  // gone. The entry stays findable until its other references are released.
  template <class Match>
  bool removeIf(const Key& key, Match&& match) {
    Bucket& b = buckets_[bucketOf(key)];
    palLockAcquire(&b.lock);
    Entry* entry = findLocked(b, key, match);
    if (entry == nullptr || !clearInTable(entry)) {
      palLockRelease(&b.lock);
      return false;
    }
    dropTableReferenceLocked(b, entry);
    return true;
  }
  bool remove(const Key& key) {
    return removeIf(key, [](Entry&) { return true; });
  }

  // The same for an entry the caller holds a reference to.
  bool removeEntry(Entry* entry) {
    if (entry == nullptr) return false;
    Bucket& b = buckets_[entry->bucket];
    palLockAcquire(&b.lock);
    if (!clearInTable(entry)) {
      palLockRelease(&b.lock);
      return false;
    }
    dropTableReferenceLocked(b, entry);
    return true;
  }

  // Calls f(entry) for the entries of one bucket in list order, each with a
  // reference held and no lock; f returns whether to go on. Entries added or
  // removed meanwhile may or may not be seen. False when f stopped the walk.
  template <class F>
  bool forEachInBucket(uint32_t bucket, F&& f) {
    Bucket& b = buckets_[bucket & (Buckets - 1)];
    Entry* previous = nullptr;
    for (;;) {
      palLockAcquire(&b.lock);
      // A held entry stays linked, so its successor is the next to visit.
      Link* l = previous ? previous->next : b.head.next;
      Entry* current = l == &b.head ? nullptr : entryOf(l);
      if (current) current->refs.fetch_add(1);
      palLockRelease(&b.lock);
      releaseEntry(previous);
      if (current == nullptr) return true;
      if (!f(*current)) {
        releaseEntry(current);
        return false;
      }
      previous = current;
    }
  }

  // forEachInBucket over every bucket in index order.
  template <class F>
  void forEach(F&& f) {
    for (uint32_t i = 0; i < Buckets; ++i) {
      if (buckets_[i].count.load() == 0) continue;
      if (!forEachInBucket(i, f)) return;
    }
  }

  // Removes every entry: unlinks it whatever its references, runs the
  // removal action, and frees it once no reference is left. Only for the
  // owner's teardown, when nothing looks the table up any more.
  void clear() {
    for (Bucket& b : buckets_) {
      for (;;) {
        palLockAcquire(&b.lock);
        if (b.head.next == &b.head) {
          palLockRelease(&b.lock);
          break;
        }
        Entry* entry = entryOf(b.head.next);
        unlinkLocked(b, entry);
        const bool tableReference = clearInTable(entry);
        const bool last = tableReference && entry->refs.fetch_sub(1) == 1;
        palLockRelease(&b.lock);
        total_.fetch_sub(1);
        traits_.onRemove(entry->key, entry->value);
        if (last) heapDelete(entry);
      }
    }
  }

  Traits& traits() { return traits_; }

 private:
  struct Bucket {
    std::atomic<uint32_t> count{0};
    RtLock lock;
    Link head;
  };

  static Entry* entryOf(Link* l) { return static_cast<Entry*>(l); }

  template <class Match>
  Entry* findLocked(Bucket& b, const Key& key, Match&& match) {
    for (Link* l = b.head.next; l != &b.head; l = l->next) {
      Entry* e = entryOf(l);
      if (traits_.equal(e->key, key) && match(*e)) return e;
    }
    return nullptr;
  }

  static bool clearInTable(Entry* entry) {
    uint8_t expected = 1;
    return entry->inTable.compare_exchange_strong(expected, 0);
  }

  static void unlinkLocked(Bucket& b, Entry* entry) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    entry->next = entry->prev = entry;
    entry->owner = nullptr;
    b.count.fetch_sub(1);
  }

  // Drops the table's reference under the bucket lock, which it releases.
  void dropTableReferenceLocked(Bucket& b, Entry* entry) {
    if (entry->refs.fetch_sub(1) != 1) {
      palLockRelease(&b.lock);
      return;
    }
    unlinkLocked(b, entry);
    palLockRelease(&b.lock);
    finish(entry, true);
  }

  // An entry whose last reference went: the removal action when it left the
  // list just now (not when clear() already took it out), then the free.
  void finish(Entry* entry, bool leftList) {
    if (leftList) {
      total_.fetch_sub(1);
      traits_.onRemove(entry->key, entry->value);
    }
    heapDelete(entry);
  }

  Traits traits_;
  Bucket buckets_[Buckets];
  std::atomic<uint32_t> total_{0};
};

}  // namespace vpn::proxy
