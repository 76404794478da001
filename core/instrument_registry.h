// Component registration for the orchestrator.
//
// Every engine component ("instrument") describes itself in a record held in
// its own static storage: its four-character code, display name, the codes it
// needs and the codes that need it, an optional group, and up to four phase
// callbacks (configure, start, shutdown, cleanup). It links that record into a
// registry with registerInstrument before the engine starts; a conductor
// (conductor.h) collects the records of its own code from there, which
// freezes the registry.
//
// Owned by the runtime core. Components register from an explicit call made
// by the program's entry point (e.g. registerRuntimeComponents()), so that
// registration survives static linking; tests build private registries.
#pragma once

#include <cstdint>

#include "core/platform_core.h"
#include "core/status.h"

namespace orchestra {

constexpr uint32_t kMaxCodes = 16;

// Configure and start: the first form that is set is used; the form without
// result counts as success. A phase with no form set is skipped.
struct StatusPhase {
  Status (*withContext)(void* context) = nullptr;
  void* context = nullptr;
  Status (*plain)() = nullptr;
  void (*noResult)() = nullptr;
};

// Shutdown and cleanup: results are ignored.
struct IgnoredPhase {
  Status (*withContext)(void* context) = nullptr;
  void* context = nullptr;
  Status (*plain)() = nullptr;
};

struct Instrument {
  uint32_t conductorCode = 0;
  uint32_t code = 0;
  uint32_t groupCode = 0;  // 0: none; equal to code: the group's own record
  char displayName[64] = {};
  uint32_t requiredCodes[kMaxCodes] = {};
  uint64_t requiredCount = 0;
  uint32_t requiredByCodes[kMaxCodes] = {};
  uint64_t requiredByCount = 0;
  StatusPhase configure = {};
  StatusPhase start = {};
  IgnoredPhase shutdown = {};
  IgnoredPhase cleanup = {};
};

struct Registration {
  uint32_t conductorCode;
  Instrument* instrument;
  Registration* next;
};

// A list of registrations (newest first) with its lock and frozen flag.
class Registry {
 public:
  constexpr Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Fills the node and links it at the front unless the registry is frozen
  // (then the registration is ignored). A node that is already linked stays
  // where it is.
  Registration* add(Registration* node, uint32_t conductorCode, Instrument* instrument);

  // Freezes the registry and calls visit(const Registration&) for every node,
  // newest first, under the registry lock.
  template <typename Visit>
  void freezeAndVisit(Visit visit) {
    RtLockGuard guard(lock_);
    frozen_ = true;
    for (Registration* r = head_; r; r = r->next) visit(static_cast<const Registration&>(*r));
  }

  bool frozen();

 private:
  RtLock lock_;
  bool frozen_ = false;
  Registration* head_ = nullptr;
};

// The process-wide registry that the engine's conductor reads.
Registry& processRegistry();

Registration* registerInstrument(Registration* node, uint32_t conductorCode, Instrument* instrument);
Registration* registerInstrument(Registry& registry, Registration* node, uint32_t conductorCode,
                                 Instrument* instrument);

// Writes the code's four bytes (in memory order when nativeOrder is true, else
// reversed) into buffer[0..3], each unprintable byte as '.', and terminates
// it: a three-character code reads as a dot and its letters.
void fourCcText(char buffer[5], uint32_t code, bool nativeOrder);

}  // namespace orchestra
