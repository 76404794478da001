#include "core/sequence.h"

#include <utility>

namespace krvco::sequence {

// --- policies ------------------------------------------------------------------

Status IntervalPolicy::setReleaseCallback(const ReleaseCallback& callback) {
  releaseCallback_ = callback;
  releaseReady_ = initiallyReleased_;
  return kStatusSuccess;
}

Status IntervalPolicy::onOperationComplete(const IsCurrent&) { return kStatusSuccess; }

void IntervalPolicy::dropTimer() {
  if (!intervalTimer_) return;
  const std::shared_ptr<OneShotTimer> timer = std::move(intervalTimer_);
  intervalTimer_ = nullptr;
  timer->cancel();
}

Status IntervalPolicy::onOperationRelease(const IsCurrent&) {
  dropTimer();
  return kStatusSuccess;
}

Status IntervalPolicy::onOperationPending(const IsCurrent& isCurrent) {
  if (!hasInterval()) return kStatusSuccess;
  std::shared_ptr<OneShotTimer> timer = OneShotTimer::create(interval_);
  if (!timer) return kStatusNoMemory;
  intervalTimer_ = timer;
  // The release callback holds the sequence, which owns this policy, so the
  // policy outlives the handler.
  timer->start([this, release = releaseCallback_, isCurrent](Status s) {
    if (!release) return;
    release([this, isCurrent, s]() -> Status {
      if (!isCurrent()) return kStatusSuccess;
      if (s == kStatusCancelled) return kStatusSuccess;
      if (s != kStatusTimeout) return s;
      releaseReady_ = true;
      return kStatusSuccess;
    });
  });
  return kStatusSuccess;
}

void IntervalPolicy::stop() {
  dropTimer();
  releaseReady_ = false;
  releaseCallback_ = nullptr;
}

Status ReleaseOnOperationCompletePolicy::setReleaseCallback(const ReleaseCallback&) {
  releaseReady_ = initiallyReleased_;
  return kStatusSuccess;
}

Status ReleaseOnOperationCompletePolicy::onOperationComplete(const IsCurrent& isCurrent) {
  if (isCurrent()) releaseReady_ = true;
  return kStatusSuccess;
}

// --- sequence ------------------------------------------------------------------

namespace {

class SequenceImpl final : public Sequence, public std::enable_shared_from_this<SequenceImpl> {
 public:
  SequenceImpl(std::mutex* mutex, std::shared_ptr<ReleasePolicy> policy)
      : mutex_(mutex), policy_(std::move(policy)) {}

  void start(const OperationCallback& operation, const CompletionCallback& completion) override;
  void stop(Status status) override;

 private:
  enum RunState : uint32_t { kNotStarted = 0, kWaiting = 1, kReleasing = 2, kFinished = 3 };

  uint32_t takeNextNumberLocked() {
    operationNumber_ = operationNumber_ == UINT32_MAX ? 1 : operationNumber_ + 1;
    return operationNumber_;
  }
  IsCurrent isCurrent(uint32_t n) {
    return [self = shared_from_this(), n] { return self->operationNumber_ == n; };
  }
  DoneCallback done(uint32_t n) {
    return [self = shared_from_this(), n] {
      const IsCurrent current = self->isCurrent(n);
      self->lockedStep([&] { return self->policy_->onOperationComplete(current); });
    };
  }
  void releaseLoop(uint32_t n);
  void lockedStep(const StatusCheck& check);
  void finish();

  OperationCallback operation_;
  CompletionCallback completion_;
  std::mutex* const mutex_;
  uint32_t runState_ = kNotStarted;
  Status result_ = kStatusPending;
  uint32_t operationNumber_ = 0;
  const std::shared_ptr<ReleasePolicy> policy_;
};

void SequenceImpl::start(const OperationCallback& operation, const CompletionCallback& completion) {
  if (!operation) {
    if (completion) completion(kStatusInvalidArg);
    return;
  }
  uint32_t n;
  {
    std::unique_lock<std::mutex> lock(*mutex_);
    if (runState_ != kNotStarted || result_ != kStatusPending) {
      lock.unlock();
      if (completion) completion(kStatusInvalidState);
      return;
    }
    operation_ = operation;
    completion_ = completion ? completion : [](Status) {};
    policy_->setReleaseCallback(
        [self = shared_from_this()](const StatusCheck& check) { self->lockedStep(check); });
    n = takeNextNumberLocked();
    policy_->clearReleaseReady();
    runState_ = kReleasing;
  }
  releaseLoop(n);
}

// Issues operation n and every operation that becomes releasable while it is
// being issued, without recursion. Runs in run state kReleasing, which makes
// it the only caller of the operation callback and of the policy's
// onOperationRelease and onOperationPending.
void SequenceImpl::releaseLoop(uint32_t n) {
  const std::shared_ptr<SequenceImpl> keep = shared_from_this();
  for (;;) {
    const Status r = policy_->onOperationRelease(isCurrent(n));
    Status res = kStatusPending;
    Status r2 = kStatusSuccess;
    if (!failed(r)) {
      res = operation_(done(n));
      if (res == kStatusPending) r2 = policy_->onOperationPending(isCurrent(n));
    }
    if (failed(r)) {
      stop(r);
    } else if (res != kStatusPending) {
      stop(res);
    } else if (failed(r2)) {
      stop(r2);
    }
    {
      std::lock_guard<std::mutex> g(*mutex_);
      if (runState_ != kReleasing) return;
      runState_ = kWaiting;
      if (result_ != kStatusPending) {
        runState_ = kFinished;
      } else if (policy_->isReleaseReady()) {
        n = takeNextNumberLocked();
        policy_->clearReleaseReady();
        runState_ = kReleasing;
        continue;
      } else {
        return;
      }
    }
    finish();
    return;
  }
}

void SequenceImpl::lockedStep(const StatusCheck& check) {
  bool release = false;
  bool end = false;
  uint32_t n = 0;
  {
    std::lock_guard<std::mutex> g(*mutex_);
    if (result_ != kStatusPending) return;
    if (runState_ == kWaiting) {
      const Status s = check();
      if (failed(s)) {
        runState_ = kFinished;
        result_ = s;
        end = true;
      } else if (policy_->isReleaseReady()) {
        n = takeNextNumberLocked();
        policy_->clearReleaseReady();
        runState_ = kReleasing;
        release = true;
      }
    } else if (runState_ == kReleasing) {
      // The running loop looks at the policy once the operation returns.
      const Status s = check();
      if (failed(s)) result_ = s;
    }
  }
  if (end) {
    finish();
  } else if (release) {
    releaseLoop(n);
  }
}

void SequenceImpl::stop(Status status) {
  if (status == kStatusPending) status = kStatusCancelled;
  {
    std::lock_guard<std::mutex> g(*mutex_);
    if (result_ != kStatusPending) return;
    result_ = status;
    if (runState_ == kReleasing) return;  // the release loop ends the sequence
    runState_ = kFinished;
  }
  finish();
}

// Runs once, on the thread that moved the sequence to kFinished.
void SequenceImpl::finish() {
  const std::shared_ptr<SequenceImpl> keep = shared_from_this();
  Status result;
  {
    std::lock_guard<std::mutex> g(*mutex_);
    operationNumber_ = 0;
    result = result_;
  }
  operation_ = nullptr;
  policy_->stop();
  CompletionCallback completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion(result);
}

}  // namespace

std::shared_ptr<Sequence> Sequence::create(std::mutex* mutex, std::shared_ptr<ReleasePolicy> policy) {
  if (!mutex || !policy) return nullptr;
  return std::make_shared<SequenceImpl>(mutex, std::move(policy));
}

}  // namespace krvco::sequence
