// Dispatch queues: the execution contexts that the platform-facing code of
// both programs runs on.
//
// A dispatcher owns a main queue (run by the thread that parks in runMain, or
// by pump in manual mode), a small concurrent global queue, and any number of
// serial queues, each on a thread of its own named after its label. Work is
// queued with async, run on a queue's turn with sync, or queued after a delay
// with after; repeating and one-shot timers post a handler to a queue; groups
// (group.h) count outstanding work and wait for it with a time limit.
//
// Every delay is measured on the process clock (core/clock.h), so a
// test that installs a virtual clock moves delayed work and timers by
// advancing it. In manual mode the dispatcher starts no thread at all: the
// test calls pump(), which runs every due timer and every queued item on the
// calling thread, so whole scenarios run deterministically in virtual time.
//
// The implementation is DispatcherImpl (dispatch_impl.h). The process's
// dispatcher is installed by the program's entry point (or a test) with
// setProcessDispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/status.h"

namespace krv::dispatch {

using Work = std::function<void()>;

// One queue. Held by shared pointer: delayed work, timers and group
// notifications keep the queue they target alive. A serial queue's thread
// ends once the last pointer to it is gone and its queued work has run.
class Queue {
 public:
  virtual ~Queue() = default;

  virtual const std::string& label() const = 0;

  // Queues `work` behind everything queued before it and returns at once.
  // Serial queues run their work one item at a time in queueing order.
  // kStatusInvalidArg for empty work; kStatusNotActive once the dispatcher
  // has stopped (the work is dropped without running).
  virtual Status async(Work work) = 0;

  // Runs `work` on this queue's turn, on the calling thread, and returns once
  // it has run: everything queued before it has run first, and nothing else
  // of the queue runs meanwhile. A sync onto a queue whose work the calling
  // thread is running already (directly or through nested syncs) would wait
  // for itself: it is refused with kStatusInvalidState and `work` is not run.
  // On the concurrent global queue the work simply runs inline.
  // kStatusNotActive once the dispatcher has stopped.
  virtual Status sync(const Work& work) = 0;

  // Queues `work` once `delayMs` milliseconds of the process clock have
  // passed. A delay of 0 is an async. Same failures as async.
  virtual Status after(uint64_t delayMs, Work work) = 0;

  // True while the calling thread runs work of this queue (also inside a sync
  // onto it).
  virtual bool isCurrent() const = 0;
};

using QueuePtr = std::shared_ptr<Queue>;

// A timer made by Dispatcher::createTimer. Destroying the handle cancels it.
class Timer {
 public:
  virtual ~Timer() = default;

  // Withdraws the timer: no further period is posted, and a handler still
  // waiting in its queue is skipped; one that has already begun finishes.
  // Idempotent.
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;

  // A new serial queue whose thread carries the label (cut to the 15
  // characters that Linux keeps). Null once stopped or when no thread can be
  // started.
  virtual QueuePtr createSerialQueue(const std::string& label) = 0;

  // The main queue: serial; run by the thread that calls runMain.
  virtual QueuePtr mainQueue() = 0;

  // The global queue: concurrent, served by a small pool of threads.
  virtual QueuePtr globalQueue() = 0;

  // A timer that posts `handler` to `queue` first after `firstDelayMs` and
  // then every `periodMs` (0: once). A handler that is still queued or
  // running when the next period is due is not posted again (late periods
  // merge into one run), and periods missed while time jumps run once.
  // Null for a null queue, an empty handler, or once stopped.
  virtual std::unique_ptr<Timer> createTimer(QueuePtr queue, uint64_t firstDelayMs,
                                             uint64_t periodMs, Work handler) = 0;

  // Parks the calling thread as the main queue's runner until stopMain or
  // stop. kStatusInvalidState in manual mode or when another thread runs it.
  virtual Status runMain() = 0;
  // Makes runMain return once the item it runs (if any) has finished.
  virtual void stopMain() = 0;

  // Manual mode: runs every due timer and delayed item and every queued item
  // of every queue on the calling thread, until nothing is ready at the
  // current time of the process clock. Returns the number of items run. In
  // threaded mode, and when called from inside queue work, it does nothing
  // and returns 0.
  virtual size_t pump() = 0;

  virtual bool isManual() const = 0;
};

// The dispatcher of the process; null while none is installed.
Dispatcher* processDispatcher();
// Installs `dispatcher` (null removes it). The caller keeps ownership and
// installs before, and removes after, the code that uses it runs.
void setProcessDispatcher(Dispatcher* dispatcher);

}  // namespace krv::dispatch
