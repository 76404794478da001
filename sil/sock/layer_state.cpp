#include "sil/sock/layer_state.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/clock.h"
#include "core/shutdown_guard.h"
#include "sil/sock/socket.h"

namespace SILSock {

namespace {

// --- providers ---------------------------------------------------------------------------

struct ProviderList {
  std::mutex mutex;
  std::condition_variable emptied;
  PAL::DList links;
  uint32_t count = 0;
};

ProviderList& providerList() {
  static ProviderList list;
  return list;
}

// --- the ready-socket manager ----------------------------------------------------------

struct ManagerPublication {
  std::mutex publishMutex;  // serialises publish and withdraw
  krvco::ShutdownManager guard;
  std::atomic<ReadySocketManager*> manager{nullptr};
  std::atomic<uint64_t> publication{0};  // of the manager published now (or last)
  std::mutex closedMutex;
  std::condition_variable closedSignal;
  bool closed = false;
};

ManagerPublication& managerPublication() {
  static ManagerPublication p;
  return p;
}

// --- defaults ---------------------------------------------------------------------------------

struct Defaults {
  std::mutex mutex;
  CProvider* provider = nullptr;
  CCompletionContextFactory* factory = nullptr;
};

Defaults& defaults() {
  static Defaults d;
  return d;
}

}  // namespace

void providerListAdd(ProviderListLink* link, CUnixProvider* provider) {
  ProviderList& list = providerList();
  std::lock_guard<std::mutex> lock(list.mutex);
  link->provider = provider;
  PAL::DList::insertTail(&list.links, &link->entry);
  ++list.count;
}

void providerListRemove(ProviderListLink* link) {
  ProviderList& list = providerList();
  std::lock_guard<std::mutex> lock(list.mutex);
  PAL::DListEntry::unlinkAndClear(&link->entry);
  if (--list.count == 0) list.emptied.notify_all();
}

void providerListForEach(const std::function<void(CUnixProvider*, uint32_t)>& visit) {
  ProviderList& list = providerList();
  std::lock_guard<std::mutex> lock(list.mutex);
  uint32_t index = 0;
  for (PAL::DListEntry* e = list.links.next; e != &list.links; e = e->next) {
    visit(containerOf<ProviderListLink, &ProviderListLink::entry>(e)->provider, index++);
  }
}

uint32_t providerListCount() {
  ProviderList& list = providerList();
  std::lock_guard<std::mutex> lock(list.mutex);
  return list.count;
}

bool providerListWaitEmpty(uint64_t timeoutMs) {
  ProviderList& list = providerList();
  krv::Clock& clock = krv::processClock();
  std::unique_lock<std::mutex> lock(list.mutex);
  const uint64_t now = clock.monotonicNs();
  const uint64_t span = timeoutMs > (UINT64_MAX - now) / 1000000u ? UINT64_MAX - now : timeoutMs * 1000000u;
  const uint64_t deadline = now + span;
  while (list.count != 0) {
    if (clock.monotonicNs() >= deadline) return false;
    clock.waitUntil(lock, list.emptied, deadline);
  }
  return true;
}

// --- the ready-socket manager ----------------------------------------------------------

ReadyManagerRef::~ReadyManagerRef() {
  if (manager_) managerPublication().guard.release();
}

ReadyManagerRef::ReadyManagerRef(ReadyManagerRef&& other) noexcept
    : manager_(other.manager_), publication_(other.publication_) {
  other.manager_ = nullptr;
  other.publication_ = 0;
}

ReadyManagerRef& ReadyManagerRef::operator=(ReadyManagerRef&& other) noexcept {
  if (this != &other) {
    if (manager_) managerPublication().guard.release();
    manager_ = other.manager_;
    publication_ = other.publication_;
    other.manager_ = nullptr;
    other.publication_ = 0;
  }
  return *this;
}

ReadyManagerRef acquireReadyManager() {
  ManagerPublication& p = managerPublication();
  if (p.guard.acquire()) {
    // Both stay as they are while a lease is held: a new publication
    // waits for the withdrawal, which waits for every lease.
    ReadySocketManager* manager = p.manager.load();
    if (manager) return ReadyManagerRef(manager, p.publication.load());
  }
  p.guard.release();
  return ReadyManagerRef();
}

bool publishReadyManager(ReadySocketManager* manager) {
  if (!manager) return false;
  ManagerPublication& p = managerPublication();
  std::lock_guard<std::mutex> serial(p.publishMutex);
  if (p.manager.load()) return false;
  {
    std::lock_guard<std::mutex> lock(p.closedMutex);
    p.closed = false;
  }
  p.publication.fetch_add(1);
  p.manager.store(manager);
  const bool opened = p.guard.reopen([&p] {
    std::lock_guard<std::mutex> lock(p.closedMutex);
    p.closed = true;
    p.closedSignal.notify_all();
  });
  if (!opened) p.manager.store(nullptr);
  return opened;
}

ReadySocketManager* withdrawReadyManager() {
  ManagerPublication& p = managerPublication();
  std::lock_guard<std::mutex> serial(p.publishMutex);
  ReadySocketManager* manager = p.manager.load();
  if (!manager) return nullptr;
  p.guard.close();
  std::unique_lock<std::mutex> lock(p.closedMutex);
  p.closedSignal.wait(lock, [&p] { return p.closed; });
  p.manager.store(nullptr);
  return manager;
}

// --- defaults ---------------------------------------------------------------------------------

bool installDefaults(CProvider* provider, CCompletionContextFactory* factory) {
  Defaults& d = defaults();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.provider || d.factory) return false;
  d.provider = provider;
  d.factory = factory;
  return true;
}

void takeDefaults(CProvider** provider, CCompletionContextFactory** factory) {
  Defaults& d = defaults();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (provider) *provider = d.provider;
  if (factory) *factory = d.factory;
  d.provider = nullptr;
  d.factory = nullptr;
}

Status referenceDefaultProvider(CProvider** out) {
  Defaults& d = defaults();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.provider) return kStatusSilNotStarted;
  const Status s = d.provider->addRef();
  if (succeeded(s)) *out = d.provider;
  return s;
}

Status referenceDefaultFactory(CCompletionContextFactory** out) {
  Defaults& d = defaults();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.factory) return kStatusSilNotStarted;
  const Status s = d.factory->addRef();
  if (succeeded(s)) *out = d.factory;
  return s;
}

}  // namespace SILSock
