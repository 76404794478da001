// The run that the echo request sequence and the hop-limit sequence share:
// an interval sequence releasing operations, the operations still out
// (echo requests, or per-hop echo sequences, each with a cancel(status)),
// the run phase, and the rules that end it exactly once: the first final
// status wins (a cancel, the end of the releases with nothing out, or the
// last operation out after the releases ended), operations still out are
// cancelled with 0x80000002 once a final status is set, and complete() runs
// on the thread that moved the run to its end. Internal to the ICMP probes.
//
// Every field is guarded by the owner's mutex; the interval sequence, the
// operations and the owner's callbacks are called without it. `Callbacks`
// holds the owner's callbacks of start (onComplete, onEchoResponse,
// onEchoRequestSent) and `Logger` the sequence's logger; both are dropped
// when the run completes, after which nothing reaches the owner.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/sequence.h"
#include "core/status.h"

namespace diags::icmp {

template <class Key, class Item, class Callbacks, class Logger>
class OutstandingRun {
 protected:
  enum RunPhase : uint32_t { kNotStarted = 0, kRunning = 1, kReleasesEnded = 2, kCompleted = 3 };

  OutstandingRun(std::mutex& mutex, Logger logger) : mutex_(mutex), logger_(std::move(logger)) {}
  virtual ~OutstandingRun() = default;

  // Ends the run: drops the owner's callbacks and the logger (released after
  // the lock, as they may hold the owner) and reports finalStatus_ once.
  void complete() {
    Callbacks callbacks;
    Logger logger;
    Status status;
    {
      std::lock_guard<std::mutex> g(mutex_);
      std::swap(callbacks, callbacks_);
      std::swap(logger, logger_);
      status = finalStatus_;
    }
    auto onComplete = std::move(callbacks.onComplete);
    callbacks = Callbacks();
    logger = Logger();
    if (onComplete) onComplete(status);
  }

  // Steps of a start before the releases begin: without onComplete nothing
  // is called back; without onEchoResponse onComplete gets 0x80000006; a
  // run started or ended before: 0x80000008. The start errors go to the
  // logger with the sequence's own texts. True when the run now runs, its
  // callbacks stored (an empty onEchoRequestSent becomes one that does
  // nothing).
  bool acceptStart(Callbacks callbacks, const char* noCompletionText, const char* wrongStateText) {
    decltype(logger_.onStartError) startError;
    {
      std::lock_guard<std::mutex> g(mutex_);
      startError = logger_.onStartError;
    }
    if (!callbacks.onComplete) {
      if (startError) startError(noCompletionText);
      return false;
    }
    const auto onComplete = callbacks.onComplete;
    if (!callbacks.onEchoResponse) {
      if (startError) startError("The echo response callback cannot be null.");
      onComplete(kStatusInvalidArg);
      return false;
    }
    if (!callbacks.onEchoRequestSent) callbacks.onEchoRequestSent = [](auto...) {};
    bool accepted = false;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (finalStatus_ == kStatusPending && runPhase_ == kNotStarted) {
        callbacks_ = std::move(callbacks);
        runPhase_ = kRunning;
        accepted = true;
      }
    }
    if (!accepted) {
      if (startError) startError(wrongStateText);
      onComplete(kStatusInvalidState);
    }
    return accepted;
  }

  // Under the lock: the operation of `key` is no longer out; true when that
  // ended the run (the caller then calls complete() after unlocking). The
  // removed operation goes to `removed`, to be released after the lock.
  bool finishOperationLocked(const Key& key, Item* removed = nullptr) {
    const auto it = outstanding_.find(key);
    if (it != outstanding_.end()) {
      if (removed) *removed = std::move(it->second);
      outstanding_.erase(it);
    }
    if (runPhase_ != kReleasesEnded || !outstanding_.empty()) return false;
    if (finalStatus_ == kStatusPending) finalStatus_ = releaseStatus_;
    runPhase_ = kCompleted;
    return true;
  }

  // The interval sequence ended with `releaseStatus`.
  void onReleasesEnded(Status releaseStatus) {
    bool completeNow = false;
    bool cancelAll = false;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (runPhase_ == kCompleted) return;
      runPhase_ = kReleasesEnded;
      releaseStatus_ = releaseStatus;
      if (outstanding_.empty()) {
        if (finalStatus_ == kStatusPending) finalStatus_ = releaseStatus;
        runPhase_ = kCompleted;
        completeNow = true;
      } else if (finalStatus_ != kStatusPending) {
        cancelAll = true;
      }
    }
    if (completeNow) complete();
    if (cancelAll) cancelOutstanding();
  }

  // Ends the run with `status` (2 counts as 0x80000002) unless it has a
  // final status already.
  void cancelRun(Status status) {
    if (status == kStatusPending) status = kStatusCancelled;
    enum { kNothing, kStopReleases, kCancelAll, kCompleteNow, kStopAndComplete } action = kNothing;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (finalStatus_ != kStatusPending) return;
      finalStatus_ = status;
      if (runPhase_ == kNotStarted) {
        runPhase_ = kCompleted;
        action = kStopAndComplete;
      } else if (runPhase_ == kRunning) {
        action = kStopReleases;
      } else if (runPhase_ == kReleasesEnded) {
        if (outstanding_.empty()) {
          runPhase_ = kCompleted;
          action = kCompleteNow;
        } else {
          action = kCancelAll;
        }
      }
    }
    if (action == kStopAndComplete || action == kStopReleases) intervalSequence_->stop(kStatusCancelled);
    if (action == kStopAndComplete || action == kCompleteNow) complete();
    if (action == kCancelAll) cancelOutstanding();
  }

  void cancelOutstanding() {
    std::vector<Item> items;
    {
      std::lock_guard<std::mutex> g(mutex_);
      for (const auto& entry : outstanding_) items.push_back(entry.second);
    }
    for (const Item& item : items) item->cancel(kStatusCancelled);
  }

  // A sequence never started cancels itself when it goes away.
  bool neverStarted() {
    std::lock_guard<std::mutex> g(mutex_);
    return runPhase_ == kNotStarted && finalStatus_ == kStatusPending;
  }

  std::mutex& mutex_;
  Logger logger_;
  Callbacks callbacks_;  // set by start
  std::shared_ptr<krvco::sequence::Sequence> intervalSequence_;
  uint32_t runPhase_ = kNotStarted;
  Status releaseStatus_ = kStatusPending;
  Status finalStatus_ = kStatusPending;  // 2 until the run has its final status
  std::map<Key, Item> outstanding_;
};

}  // namespace diags::icmp
