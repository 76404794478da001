#include "diagnostics/probes/icmp/probe_engine_run.h"

#include "diagnostics/probes/icmp/icmp_session_source.h"
#include "core/clock.h"

// Lock rules: state_ and status_ change under mutex_ (which the engine's
// sequence shares). timer_ and session_ are written only while Starting, by
// the starting thread, and read after it left Starting under the lock. The
// timer, the sequence and the session are called, and the completion is
// called, without the lock.

namespace diags::icmp {
namespace {

int64_t probeRunNowMs() { return static_cast<int64_t>(krv::processClock().monotonicNs() / 1'000'000u); }

}  // namespace

bool ProbeEngineRun::acceptStartLocked() {
  if (status_ != kStatusPending || state_ != TestState::Idle) return false;
  state_ = TestState::Starting;
  return true;
}

void ProbeEngineRun::runAcceptedStart(int64_t testTimeoutMs, uint16_t family, int tunnelMode) {
  Status prepared = kStatusSuccess;
  if (testTimeoutMs >= 0) {
    timer_ = krvco::OneShotTimer::create(testTimeoutMs);
    if (!timer_) {
      traceStartError("Unable to create the test timeout timer.");
      prepared = kStatusNoMemory;
    }
  }
  if (succeeded(prepared)) {
    session_ = createIcmpSession(family, tunnelMode);
    if (!session_) {
      traceStartError("Unable to create the ICMP session.");
      prepared = kStatusNoMemory;
    }
  }
  if (succeeded(prepared) && !createSequence()) prepared = kStatusNoMemory;
  if (succeeded(prepared)) startMs_ = probeRunNowMs();

  bool goOn;
  {
    std::lock_guard<std::mutex> g(mutex_);
    state_ = TestState::Running;
    goOn = status_ == kStatusPending && succeeded(prepared);
    if (!goOn) {
      if (status_ == kStatusPending) status_ = prepared;
      state_ = TestState::Finished;
    }
  }
  if (!goOn) finish();

  // A cancel that came while Starting finished the test above; the timer
  // and the sequence refuse their starts then, and the sequence's refusal
  // closes the session, which leads to the report.
  const std::shared_ptr<ProbeEngineRun> self = shared_from_this();
  if (succeeded(prepared) && timer_) timer_->start([self](Status s) { self->completeTest(s); });
  if (hasSequence()) startSequence();
}

void ProbeEngineRun::completeTest(Status status) {
  if (status == kStatusPending) status = kStatusCancelled;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (status_ != kStatusPending || state_ == TestState::Finished) return;
    status_ = status;
    if (state_ == TestState::Starting) return;  // the start finishes the test
    state_ = TestState::Finished;
  }
  finish();
}

void ProbeEngineRun::finish() {
  if (timer_) timer_->cancel();
  if (hasSequence()) {
    cancelSequence();  // its end closes the session
  } else if (session_) {
    closeSession();
  } else if (!reported_.exchange(true)) {
    report();
  }
}

void ProbeEngineRun::onSequenceComplete(Status status) {
  completeTest(status);
  closeSession();
}

void ProbeEngineRun::closeSession() {
  if (!session_ || sessionClosed_.exchange(true)) return;
  const std::shared_ptr<ProbeEngineRun> self = shared_from_this();
  session_->startClose([self] {
    if (!self->reported_.exchange(true)) self->report();
  });
}

int64_t ProbeEngineRun::elapsedMs() const {
  const int64_t start = startMs_.load();
  return start < 0 ? -1 : probeRunNowMs() - start;
}

}  // namespace diags::icmp
