// The engine's locked intrusive list (KList) and its basic operations.
//
// A list is an atomically changed entry count, one platform lock and a
// circular doubly linked sentinel. Every entry embeds a KListLink named
// `m_link` whose m_pObject points back at the entry. Each operation holds the
// list's lock only for its own duration; a walk with lockedListPeek takes it
// once per step and is therefore not a snapshot. Entries are released through
// the list's object traits (delete by default), always outside the lock.
// LinkedObjectList<T> holds copied values (for example the DNS server list).
// Owned by the runtime foundation; shared by the probes, the flow tables, the
// proxies, the session core and the virtual adapter.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/platform_core.h"

struct KListLink {
  KListLink* m_forward;
  KListLink* m_back;
  void* m_pObject;
};

// One non-recursive platform lock.
struct Lock {
  Lock() { palLockInit(&m_word); }
  void acquire() { palLockAcquire(&m_word); }
  void release() { palLockRelease(&m_word); }
  RtLock m_word;
};

struct KListDefaultTypeTraits {};

template <typename T>
struct KListDefaultObjectTraits {
  static void release(T* object) { delete object; }
};

template <typename T, typename TypeTraits = KListDefaultTypeTraits,
          typename ObjectTraits = KListDefaultObjectTraits<T>>
class KList {
 public:
  KList() { m_pair.m_forward = m_pair.m_back = &m_pair; m_pair.m_pObject = nullptr; }
  ~KList() { clear(); }
  KList(const KList&) = delete;
  KList& operator=(const KList&) = delete;

  int32_t count() const { return m_count.load(std::memory_order_acquire); }

  // Links `entry` at the tail.
  void append(T* entry) {
    m_lock.acquire();
    linkBefore(&m_pair, entry);
    m_lock.release();
  }

  // Links `entry` at the tail unless `same(linked)` holds for an entry already
  // linked; false (entry not linked, not released) then. One lock hold, so
  // two callers cannot both add equal entries.
  template <typename Same>
  bool appendUnless(T* entry, Same same) {
    m_lock.acquire();
    for (const KListLink* link = m_pair.m_forward; link != &m_pair; link = link->m_forward) {
      if (same(*static_cast<const T*>(link->m_pObject))) {
        m_lock.release();
        return false;
      }
    }
    linkBefore(&m_pair, entry);
    m_lock.release();
    return true;
  }

  // Links `entry` at the head.
  void insertHead(T* entry) {
    m_lock.acquire();
    linkBefore(m_pair.m_forward, entry);
    m_lock.release();
  }

  // Links `entry` right after `position`, which must be linked in this list.
  void insertAfter(T* position, T* entry) {
    m_lock.acquire();
    linkBefore(position->m_link.m_forward, entry);
    m_lock.release();
  }

  // Unlinks `entry`, which must be linked in this list; it is not released.
  void remove(T* entry) {
    m_lock.acquire();
    unlink(&entry->m_link);
    m_lock.release();
  }

  // Unlinks and returns the first entry, or null for an empty list.
  T* removeFirst() {
    m_lock.acquire();
    T* entry = unlinkFirst();
    m_lock.release();
    return entry;
  }

  // The entry after `entry` (the first for null); null at the end.
  T* peek(const T* entry) {
    m_lock.acquire();
    const KListLink* link = entry ? &entry->m_link : &m_pair;
    const KListLink* next = link->m_forward;
    T* result = next == &m_pair ? nullptr : static_cast<T*>(next->m_pObject);
    m_lock.release();
    return result;
  }

  // Unlinks every entry and releases it outside the lock.
  void clear() {
    m_lock.acquire();
    while (T* entry = unlinkFirst()) {
      m_lock.release();
      ObjectTraits::release(entry);
      m_lock.acquire();
    }
    m_lock.release();
  }

  std::atomic<int32_t> m_count{0};
  Lock m_lock;
  KListLink m_pair;

 private:
  void linkBefore(KListLink* position, T* entry) {
    KListLink* link = &entry->m_link;
    link->m_pObject = entry;
    link->m_forward = position;
    link->m_back = position->m_back;
    position->m_back->m_forward = link;
    position->m_back = link;
    m_count.fetch_add(1, std::memory_order_acq_rel);
  }

  T* unlinkFirst() {
    KListLink* link = m_pair.m_forward;
    if (link == &m_pair) return nullptr;
    unlink(link);
    return static_cast<T*>(link->m_pObject);
  }

  void unlink(KListLink* link) {
    link->m_back->m_forward = link->m_forward;
    link->m_forward->m_back = link->m_back;
    link->m_forward = link->m_back = link;
    m_count.fetch_sub(1, std::memory_order_acq_rel);
  }
};

template <typename T, typename A, typename B>
T* lockedListPeek(KList<T, A, B>* list, const T* entry) {
  return list ? list->peek(entry) : nullptr;
}

template <typename T, typename A, typename B>
void lockedListClear(KList<T, A, B>* list) {
  if (list) list->clear();
}

// A link followed by a copied value.
template <typename T>
struct LinkedObject {
  KListLink m_link;
  T m_object;
};

template <typename T>
using LinkedObjectList = KList<LinkedObject<T>>;
