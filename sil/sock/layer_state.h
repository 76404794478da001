// Process-wide state of the socket layer: the list of running providers,
// the published ready-socket manager and the default provider and
// completion-context factory.
//
// The layer's start fills it (publishes the manager, makes the default
// provider and factory) and its stop empties it in the reverse order. The
// manager is handed out as a lease (ReadyManagerRef): withdrawing it clears
// the published pointer first and then waits until every lease has ended,
// so a socket that outlives the layer never reaches a destroyed manager: it
// gets no manager at all, or the manager of a later start. Each publication
// has its own number, which a socket keeps with its registration: a manager
// of a later start may sit at the address of the destroyed one, so only the
// number tells whether a registration belongs to the manager leased now.
// Owned by the socket interface layer.
#pragma once

#include <cstdint>
#include <functional>

#include "core/platform_core.h"
#include "core/status.h"

namespace SILSock {

class CProvider;
class CCompletionContextFactory;
class CUnixProvider;
struct ReadySocketManager;

// --- providers ---------------------------------------------------------------------------

// A provider's membership in the list.
struct ProviderListLink {
  PAL::DListEntry entry;
  CUnixProvider* provider = nullptr;
};

// Providers link themselves in when they start running and out when they
// are destroyed.
void providerListAdd(ProviderListLink* link, CUnixProvider* provider);
void providerListRemove(ProviderListLink* link);
// Calls visit(provider, index) for every listed provider in list order,
// under the list's lock.
void providerListForEach(const std::function<void(CUnixProvider*, uint32_t)>& visit);
uint32_t providerListCount();
// Waits (through the process clock) until the list is empty; false when
// the time ran out first.
bool providerListWaitEmpty(uint64_t timeoutMs);

// --- the ready-socket manager --------------------------------------------------------------------

// A use of the published manager; empty when none is published.
class ReadyManagerRef {
 public:
  ReadyManagerRef() = default;
  ~ReadyManagerRef();
  ReadyManagerRef(ReadyManagerRef&& other) noexcept;
  ReadyManagerRef& operator=(ReadyManagerRef&& other) noexcept;
  ReadyManagerRef(const ReadyManagerRef&) = delete;
  ReadyManagerRef& operator=(const ReadyManagerRef&) = delete;

  ReadySocketManager* get() const { return manager_; }
  explicit operator bool() const { return manager_ != nullptr; }
  // The number of the manager's publication (never 0); 0 for an empty lease.
  uint64_t publication() const { return publication_; }

 private:
  friend ReadyManagerRef acquireReadyManager();
  ReadyManagerRef(ReadySocketManager* manager, uint64_t publication)
      : manager_(manager), publication_(publication) {}

  ReadySocketManager* manager_ = nullptr;
  uint64_t publication_ = 0;
};

ReadyManagerRef acquireReadyManager();
// False when a manager is already published (or for null).
bool publishReadyManager(ReadySocketManager* manager);
// Clears the publication, waits until no lease is held and returns the
// manager that was published (null when none was).
ReadySocketManager* withdrawReadyManager();

// --- defaults ----------------------------------------------------------------------------------------

// Installs the default provider and factory, taking over one reference of
// each; false (nothing taken) when defaults are installed.
bool installDefaults(CProvider* provider, CCompletionContextFactory* factory);
// Removes them and hands their references to the caller (null when none).
void takeDefaults(CProvider** provider, CCompletionContextFactory** factory);
// A new reference to the default provider / factory; kStatusSilNotStarted
// while none is installed, else the object's addRef result.
Status referenceDefaultProvider(CProvider** out);
Status referenceDefaultFactory(CCompletionContextFactory** out);

}  // namespace SILSock
