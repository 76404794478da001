// The run of a probe engine that the ping and traceroute engines share: the
// state machine (Idle, Starting, Running, Finished), the first-completion-
// wins status, the test timer, the ICMP session and the way a test finishes
// (cancel the timer, cancel the sequence and wait for its end, close the
// session, report once). Each engine supplies its sequence, its traces and
// its report. Internal to the ICMP probes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/one_shot_timer.h"
#include "core/status.h"
#include "sil/icmp/echo_session.h"

namespace diags::icmp {

class ProbeEngineRun : public std::enable_shared_from_this<ProbeEngineRun> {
 public:
  virtual ~ProbeEngineRun() = default;

  // Ends the test with `status` (2 becomes 0x80000002); the first wins.
  void completeTest(Status status);

 protected:
  enum class TestState : uint32_t { Idle = 0, Starting = 1, Running = 2, Finished = 3 };

  // Under the lock: moves Idle to Starting while the status is still 2.
  bool acceptStartLocked();
  // Steps 1 and 2 of a start: without a completion nothing happens; a test
  // that is not Idle (or already has a status) calls the given completion at
  // once with fresh results of status 0x80000008. True when accepted, with
  // the completion stored in `stored` (guarded by mutex_).
  template <class Results, class Completion>
  bool acceptStart(Completion& stored, Completion completion) {
    if (!completion) {
      traceStartError("The test completion callback cannot be null.");
      return false;
    }
    bool accepted;
    {
      std::lock_guard<std::mutex> g(mutex_);
      accepted = acceptStartLocked();
      if (accepted) stored = completion;
    }
    if (!accepted) {
      traceStartError("Attempted to start in the incorrect state.");
      Results refused;
      refused.status = kStatusInvalidState;
      completion(refused);
    }
    return accepted;
  }
  // Steps 4 to 6 of an accepted start: prepares the timer, the session and
  // the sequence, records the start time and starts what was made.
  void runAcceptedStart(int64_t testTimeoutMs, uint16_t family, int tunnelMode);
  // The sequence's end: completes the test with its status, then closes the
  // session (whose close leads to the report).
  void onSequenceComplete(Status status);
  // Milliseconds since the start time, or -1 when it was never recorded.
  int64_t elapsedMs() const;

  // --- what each engine supplies ---
  // Creates the sequence over session_ (no trace of its own); false when it
  // cannot be made.
  virtual bool createSequence() = 0;
  virtual bool hasSequence() = 0;
  virtual void startSequence() = 0;
  virtual void cancelSequence() = 0;
  // Computes and traces the result, then calls and drops the completion.
  virtual void report() = 0;
  virtual void traceStartError(const std::string& text) = 0;

  std::mutex mutex_;
  TestState state_ = TestState::Idle;  // guarded by mutex_
  Status status_ = kStatusPending;     // guarded by mutex_
  std::shared_ptr<krvco::OneShotTimer> timer_;
  std::shared_ptr<sil::icmp::Session> session_;

 private:
  void finish();
  void closeSession();

  std::atomic<int64_t> startMs_{-1};
  std::atomic<bool> sessionClosed_{false};
  std::atomic<bool> reported_{false};
};

}  // namespace diags::icmp
