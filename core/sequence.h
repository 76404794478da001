// Operation sequences and their release policies.
//
// A sequence issues numbered operations one after another and reports one
// final status. Its owner supplies the operation callback (issue operation n
// and answer 2 to go on, anything else to end with that status) and a release
// policy that decides when operation n + 1 may follow: after an interval
// (IntervalPolicy), when the previous operation has completed
// (ReleaseOnOperationCompletePolicy), or a combination derived from these.
// The network probe tests build their ICMP echo and hop-limit sequences on it.
//
// A sequence is guarded by a mutex that its creator owns and that must
// outlive it. The policy's setReleaseCallback, isReleaseReady,
// clearReleaseReady, onOperationComplete and the checks run with that mutex
// held; onOperationRelease, onOperationPending, stop, the operation callback
// and the completion callback run without it. A started sequence stays alive
// until it has finished, whatever its owner does with its pointer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/noncopyable.h"
#include "core/one_shot_timer.h"
#include "core/status.h"

namespace krvco::sequence {

// True while the operation it was made for is the latest released one.
using IsCurrent = std::function<bool()>;
// A step that the policy wants run under the sequence's mutex; a negative
// status ends the sequence.
using StatusCheck = std::function<Status()>;
// Given to the policy at start; the policy calls it whenever it may have
// become ready to release.
using ReleaseCallback = std::function<void(const StatusCheck&)>;
// Called by the owner when an operation has finished.
using DoneCallback = std::function<void()>;
// Issues one operation; 2 (pending) to go on, anything else ends the sequence.
using OperationCallback = std::function<Status(const DoneCallback&)>;
using CompletionCallback = std::function<void(Status)>;

class ReleasePolicy : public noncopyable {
 public:
  virtual ~ReleasePolicy() = default;
  virtual Status setReleaseCallback(const ReleaseCallback& callback) = 0;
  virtual bool isReleaseReady() = 0;
  virtual void clearReleaseReady() = 0;
  virtual Status onOperationComplete(const IsCurrent& isCurrent) = 0;
  virtual Status onOperationRelease(const IsCurrent& isCurrent) = 0;
  virtual Status onOperationPending(const IsCurrent& isCurrent) = 0;
  virtual void stop() = 0;
};

// Releases the next operation once `intervalMs` has passed since the previous
// one was issued (a negative interval: never by itself). Also the base of
// the combined policies.
class IntervalPolicy : public ReleasePolicy {
 public:
  IntervalPolicy(int64_t intervalMs, bool initiallyReleased)
      : initiallyReleased_(initiallyReleased), interval_(intervalMs) {}

  Status setReleaseCallback(const ReleaseCallback& callback) override;
  bool isReleaseReady() override { return releaseReady_; }
  void clearReleaseReady() override { releaseReady_ = false; }
  Status onOperationComplete(const IsCurrent& isCurrent) override;
  Status onOperationRelease(const IsCurrent& isCurrent) override;
  Status onOperationPending(const IsCurrent& isCurrent) override;
  void stop() override;

 protected:
  bool hasInterval() const { return interval_ >= 0; }

  const bool initiallyReleased_;
  bool releaseReady_ = false;
  const int64_t interval_;
  ReleaseCallback releaseCallback_;
  std::shared_ptr<OneShotTimer> intervalTimer_;

 private:
  void dropTimer();
};

// Releases the next operation when the current one has completed.
class ReleaseOnOperationCompletePolicy : public ReleasePolicy {
 public:
  explicit ReleaseOnOperationCompletePolicy(bool initiallyReleased) : initiallyReleased_(initiallyReleased) {}

  Status setReleaseCallback(const ReleaseCallback& callback) override;
  bool isReleaseReady() override { return releaseReady_; }
  void clearReleaseReady() override { releaseReady_ = false; }
  Status onOperationComplete(const IsCurrent& isCurrent) override;
  Status onOperationRelease(const IsCurrent&) override { return kStatusSuccess; }
  Status onOperationPending(const IsCurrent&) override { return kStatusSuccess; }
  void stop() override { releaseReady_ = false; }

 protected:
  const bool initiallyReleased_;
  bool releaseReady_ = false;
};

class Sequence : public noncopyable {
 public:
  virtual ~Sequence() = default;

  // Starts and releases operation 1 on the calling thread. An empty
  // operation callback: the given completion receives 0x80000006 at once. A
  // sequence that was started or stopped before: the given completion
  // receives 0x80000008 at once. The completion of a started sequence is
  // called exactly once, with the final status, on the thread that ended it.
  virtual void start(const OperationCallback& operation, const CompletionCallback& completion) = 0;
  // Ends the sequence with `status` (2 becomes 0x80000002); nothing on a
  // finished one.
  virtual void stop(Status status) = 0;

  // Empty when the policy (or the mutex) is missing.
  static std::shared_ptr<Sequence> create(std::mutex* mutex, std::shared_ptr<ReleasePolicy> policy);
};

}  // namespace krvco::sequence
