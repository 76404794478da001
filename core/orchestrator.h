// Component orchestrator: a conductor collects the instruments registered for
// its code (instrument_registry.h), orders them by their dependencies, runs
// every configure callback and then every start callback in that order, and
// on stop every shutdown callback and then every cleanup callback in reverse.
// A failed start undoes, in reverse order, what it had done. Progress goes to
// a callback that the caller of start/stop supplies.
//
// Owned by the runtime core. The engine has one conductor, code `orch`, owned
// by whoever brings the engine up (the daemon's entry point for now). A
// conductor is not locked: its caller serialises start, stop and destruction.
// Phase callbacks run on the calling thread, one after another.
#pragma once

#include <cstdint>

#include "core/instrument_registry.h"
#include "core/platform_core.h"
#include "core/status.h"

namespace orchestra {

constexpr uint32_t kConductorCodeEngine = fourCc('o', 'r', 'c', 'h');

// Conductor states; 6, 7 and 11 are only reported, never held.
enum : uint32_t {
  kStateUnknown = 0,
  kStateError = 1,
  kStateStopped = 2,
  kStateInitializing = 3,
  kStateInstrumentConfigure = 4,
  kStateInstrumentStart = 5,
  kStateInstrumentError = 6,
  kStateInstrumentRunning = 7,
  kStateRunning = 8,
  kStateInstrumentShutdown = 9,
  kStateInstrumentCleanup = 10,
  kStateInstrumentStopped = 11,
};

const char* stateName(uint32_t state);

// Called with the current state, a status (0 except with state 6 and in the
// final report of a failed start), the instrument concerned (an all-zero
// record for reports about the conductor as a whole) and the caller's context.
using ProgressCallback = void (*)(uint32_t state, Status status, const Instrument* instrument, void* context);

class conductor {
 public:
  // Reads `registry`, or the process registry when null.
  explicit conductor(uint32_t code, Registry* registry = nullptr);
  virtual ~conductor();
  conductor(const conductor&) = delete;
  conductor& operator=(const conductor&) = delete;

  // 0x80000011 unless stopped or failed; else orders and starts, returning 0
  // or the first failure's status.
  Status start(ProgressCallback callback, void* context);
  // 0x80000012 unless running; else stops and returns 0.
  Status stop(ProgressCallback callback, void* context);

  uint32_t state() const { return state_; }
  uint32_t code() const { return code_; }
  // The ordered instruments of the last start.
  uint32_t instrumentCount() const { return count_; }
  const Instrument& instrument(uint32_t i) const { return list_[i]; }
  // What the last failed start left behind.
  uint32_t stateAtFailure() const { return stateAtFailure_; }
  const Instrument& failingInstrument() const { return failing_; }
  uint32_t missingCode() const { return missingCode_; }
  Status failureStatus() const { return failureStatus_; }

 private:
  Status buildOrder();
  bool append(const Instrument& record);
  void clearFailure();
  void fail(uint32_t atState, const Instrument& instrument, Status status);
  void report(uint32_t state, Status status, const Instrument* instrument);
  void shutdownOne(uint32_t i);
  void cleanupOne(uint32_t i);
  Status finish(uint32_t state, Status status);

  uint32_t state_ = kStateStopped;
  uint32_t code_;
  Registry* registry_;
  // Ordered copies of the records; grows in steps of 8.
  Instrument* list_ = nullptr;
  bool listValid_ = false;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  uint32_t stateAtFailure_ = kStateUnknown;
  Instrument failing_{};
  uint32_t missingCode_ = 0;
  Status failureStatus_ = kStatusSuccess;
  ProgressCallback callback_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace orchestra
