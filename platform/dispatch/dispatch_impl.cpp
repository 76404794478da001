#include "platform/dispatch/dispatch_impl.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"

namespace krv::dispatch {

// Queue internals; a named namespace because DispatcherImpl::State holds them.
namespace queue_core {

std::atomic<Dispatcher*> g_processDispatcher{nullptr};

// A sync caller's place in a serial queue: the queue's runner grants it the
// queue when the place reaches the front (or refuses it when the queue stops
// without running it).
struct SyncTicket {
  bool granted = false;
  bool refused = false;
};

struct Item {
  Work work;
  SyncTicket* ticket = nullptr;
};

// The queues whose work the calling thread runs, innermost last.
thread_local std::vector<const void*> t_running;

class RunningScope {
 public:
  explicit RunningScope(const void* core) { t_running.push_back(core); }
  ~RunningScope() { t_running.pop_back(); }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;
};

bool runningOn(const void* core) {
  return std::find(t_running.begin(), t_running.end(), core) != t_running.end();
}

void nameThread(const std::string& label) {
  char name[16] = {};
  label.copy(name, sizeof name - 1);
  pthread_setname_np(pthread_self(), name);
}

uint64_t deadlineAfterMs(uint64_t delayMs) {
  const uint64_t now = processClock().monotonicNs();
  if (delayMs > (UINT64_MAX - now) / 1000000u) return UINT64_MAX;
  return now + delayMs * 1000000u;
}

enum class Kind { kSerial, kMain, kGlobal };

// The queue itself; handles (QueueHandle) and the dispatcher share it.
struct QueueCore {
  QueueCore(std::string l, Kind k, bool m) : label(std::move(l)), kind(k), manual(m) {}

  const std::string label;
  const Kind kind;
  const bool manual;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Item> items;
  uint32_t busy = 0;     // serial and main: 1 while an item or a sync holder runs
  bool closing = false;  // serial: no handle left; the thread ends once drained
  bool stopping = false;
  bool exited = false;   // serial: its thread has returned
  bool mainRunner = false;
  bool stopMain = false;
  // main, hosted: the host's wake call and thread (hostMain).
  std::shared_ptr<Work> wake;
  std::thread::id hostThread;
  std::vector<std::thread> threads;

  bool drained() const { return items.empty() && busy == 0; }
};

// Takes the first item, with the lock held, the queue not busy and an item
// queued. Runs it (without the lock) or hands the queue to its sync caller,
// whose holding keeps the queue busy until it ends. Returns with the lock held.
void runFront(QueueCore& c, std::unique_lock<std::mutex>& lock) {
  Item item = std::move(c.items.front());
  c.items.pop_front();
  c.busy = 1;
  if (item.ticket) {
    item.ticket->granted = true;
    c.cv.notify_all();
    return;
  }
  lock.unlock();
  {
    RunningScope scope(&c);
    item.work();
  }
  item.work = nullptr;  // captured state goes before the lock is taken again
  lock.lock();
  c.busy = 0;
  c.cv.notify_all();
}

Status enqueue(QueueCore& c, Work work) {
  if (!work) return kStatusInvalidArg;
  std::unique_lock<std::mutex> lock(c.mu);
  if (c.stopping) {
    lock.unlock();  // the dropped work's captures go without the lock
    return kStatusNotActive;
  }
  c.items.push_back(Item{std::move(work), nullptr});
  if (c.kind == Kind::kGlobal) {
    c.cv.notify_one();
  } else {
    c.cv.notify_all();
  }
  std::shared_ptr<Work> wake = c.wake;
  lock.unlock();
  if (wake) (*wake)();
  return kStatusSuccess;
}

// The calling thread hosts the (main) queue and runs its work itself.
bool hostedHere(const QueueCore& c) { return c.wake && c.hostThread == std::this_thread::get_id(); }

Status syncOn(QueueCore& c, const Work& work) {
  if (!work) return kStatusInvalidArg;
  if (runningOn(&c)) return kStatusInvalidState;
  if (c.kind == Kind::kGlobal) {
    {
      std::lock_guard<std::mutex> g(c.mu);
      if (c.stopping) return kStatusNotActive;
    }
    RunningScope scope(&c);
    work();
    return kStatusSuccess;
  }
  SyncTicket ticket;
  std::unique_lock<std::mutex> lock(c.mu);
  if (c.stopping) return kStatusNotActive;
  c.items.push_back(Item{nullptr, &ticket});
  c.cv.notify_all();
  if (c.wake && !hostedHere(c)) {
    std::shared_ptr<Work> wake = c.wake;
    lock.unlock();
    (*wake)();
    lock.lock();
  }
  while (!ticket.granted && !ticket.refused) {
    if ((c.manual || hostedHere(c)) && c.busy == 0 && !c.items.empty()) {
      runFront(c, lock);
      continue;
    }
    c.cv.wait(lock);
  }
  if (ticket.refused) return kStatusNotActive;
  lock.unlock();
  {
    RunningScope scope(&c);
    work();
  }
  lock.lock();
  c.busy = 0;
  c.cv.notify_all();
  // A hosted main queue's host waits for a wake to run what queued meanwhile.
  std::shared_ptr<Work> wake = c.items.empty() ? nullptr : c.wake;
  lock.unlock();
  if (wake) (*wake)();
  return kStatusSuccess;
}

// Drops what is queued (stop without a runner): sync callers are told, the
// work is destroyed without the lock.
void dropQueued(QueueCore& c) {
  std::deque<Item> dropped;
  {
    std::lock_guard<std::mutex> g(c.mu);
    for (Item& item : c.items) {
      if (item.ticket) {
        item.ticket->refused = true;
      } else {
        dropped.push_back(std::move(item));
      }
    }
    c.items.clear();
    c.cv.notify_all();
  }
}

void serialRunner(const std::shared_ptr<QueueCore>& c) {
  nameThread(c->label);
  std::unique_lock<std::mutex> lock(c->mu);
  for (;;) {
    c->cv.wait(lock, [&] {
      return (!c->items.empty() && c->busy == 0) || ((c->closing || c->stopping) && c->drained());
    });
    if (c->items.empty()) break;
    runFront(*c, lock);
  }
  c->exited = true;
}

void globalRunner(QueueCore* c) {
  nameThread("dispatch.global");
  std::unique_lock<std::mutex> lock(c->mu);
  for (;;) {
    c->cv.wait(lock, [&] { return !c->items.empty() || c->stopping; });
    if (c->items.empty()) break;
    Item item = std::move(c->items.front());
    c->items.pop_front();
    lock.unlock();
    {
      RunningScope scope(c);
      item.work();
    }
    item.work = nullptr;
    lock.lock();
  }
}

}  // namespace queue_core

using namespace queue_core;

Dispatcher* processDispatcher() { return g_processDispatcher.load(std::memory_order_acquire); }

void setProcessDispatcher(Dispatcher* dispatcher) {
  g_processDispatcher.store(dispatcher, std::memory_order_release);
}

// --- shared state --------------------------------------------------------------

struct TimerState {
  QueuePtr queue;
  Work handler;
  uint64_t periodNs = 0;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> inFlight{false};  // a posted handler has not finished yet
  // Under State::mu:
  bool listed = false;
  std::pair<uint64_t, uint64_t> key{0, 0};
};

struct DispatcherImpl::State {
  explicit State(bool m) : manual(m) {}

  const bool manual;

  struct Delayed {
    QueuePtr queue;
    Work work;
    std::shared_ptr<TimerState> timer;
  };

  std::mutex mu;
  std::condition_variable timerCv;
  bool stopped = false;
  uint64_t nextSeq = 1;
  std::map<std::pair<uint64_t, uint64_t>, Delayed> delayed;  // (deadline, sequence)
  std::vector<std::shared_ptr<QueueCore>> serials;
  std::shared_ptr<QueueCore> main;
  std::shared_ptr<QueueCore> global;
  std::thread timerThread;

  // Under mu.
  void listTimerLocked(const std::shared_ptr<TimerState>& t, uint64_t deadline) {
    t->key = {deadline, nextSeq++};
    t->listed = true;
    delayed.emplace(t->key, Delayed{nullptr, nullptr, t});
    timerCv.notify_all();
  }

  Status addDelayed(uint64_t deadline, QueuePtr queue, Work work) {
    std::unique_lock<std::mutex> lock(mu);
    if (stopped) {
      lock.unlock();
      return kStatusNotActive;
    }
    delayed.emplace(std::make_pair(deadline, nextSeq++), Delayed{std::move(queue), std::move(work), nullptr});
    timerCv.notify_all();
    return kStatusSuccess;
  }

  // Takes every entry due at `now` off the list; periodic timers go back on
  // for their next period (periods that time jumped over are merged).
  std::vector<Delayed> takeDueLocked(uint64_t now) {
    std::vector<Delayed> due;
    while (!delayed.empty() && delayed.begin()->first.first <= now) {
      auto node = delayed.extract(delayed.begin());
      Delayed d = std::move(node.mapped());
      if (d.timer) {
        d.timer->listed = false;
        if (d.timer->periodNs != 0 && !d.timer->cancelled.load()) {
          const uint64_t last = node.key().first;
          const uint64_t periods = (now - last) / d.timer->periodNs + 1;
          const uint64_t next = d.timer->periodNs > (UINT64_MAX - last) / periods
                                    ? UINT64_MAX
                                    : last + periods * d.timer->periodNs;
          listTimerLocked(d.timer, next);
        }
      }
      due.push_back(std::move(d));
    }
    return due;
  }

  static void post(std::vector<Delayed>& due) {
    for (Delayed& d : due) {
      if (!d.timer) {
        d.queue->async(std::move(d.work));
        continue;
      }
      const std::shared_ptr<TimerState>& t = d.timer;
      if (t->cancelled.load() || t->inFlight.exchange(true)) continue;
      const Status s = t->queue->async([t] {
        if (!t->cancelled.load()) t->handler();
        t->inFlight.store(false);
      });
      if (failed(s)) t->inFlight.store(false);
    }
    due.clear();
  }

  void timerLoop() {
    nameThread("dispatch.timer");
    Clock& clock = processClock();
    std::unique_lock<std::mutex> lock(mu);
    while (!stopped) {
      const uint64_t now = clock.monotonicNs();
      if (!delayed.empty() && delayed.begin()->first.first <= now) {
        std::vector<Delayed> due = takeDueLocked(now);
        lock.unlock();
        post(due);
        lock.lock();
        continue;
      }
      const uint64_t next = delayed.empty() ? UINT64_MAX : delayed.begin()->first.first;
      clock.waitUntil(lock, timerCv, next);
    }
  }

  std::vector<std::shared_ptr<QueueCore>> coresSnapshot() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::shared_ptr<QueueCore>> all{main, global};
    all.insert(all.end(), serials.begin(), serials.end());
    return all;
  }

  // Joins the threads of serial queues that have ended (threaded mode) or
  // forgets drained, closed queues (manual mode).
  void reap() {
    std::vector<std::shared_ptr<QueueCore>> done;
    {
      std::lock_guard<std::mutex> g(mu);
      for (auto it = serials.begin(); it != serials.end();) {
        bool finished;
        {
          std::lock_guard<std::mutex> cg((*it)->mu);
          finished = manual ? ((*it)->closing && (*it)->drained()) : (*it)->exited;
        }
        if (finished) {
          done.push_back(std::move(*it));
          it = serials.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : done) {
      for (std::thread& t : c->threads) t.join();
    }
  }
};

// --- queue handles -----------------------------------------------------------

namespace {

class QueueHandle final : public Queue, public std::enable_shared_from_this<QueueHandle> {
 public:
  QueueHandle(std::shared_ptr<DispatcherImpl::State> state, std::shared_ptr<QueueCore> core)
      : state_(std::move(state)), core_(std::move(core)) {}

  ~QueueHandle() override {
    if (core_->kind != Kind::kSerial) return;
    std::lock_guard<std::mutex> g(core_->mu);
    core_->closing = true;
    core_->cv.notify_all();
  }

  const std::string& label() const override { return core_->label; }
  Status async(Work work) override { return enqueue(*core_, std::move(work)); }
  Status sync(const Work& work) override { return syncOn(*core_, work); }

  Status after(uint64_t delayMs, Work work) override {
    if (!work) return kStatusInvalidArg;
    if (delayMs == 0) return async(std::move(work));
    return state_->addDelayed(deadlineAfterMs(delayMs), shared_from_this(), std::move(work));
  }

  bool isCurrent() const override { return runningOn(core_.get()); }

 private:
  std::shared_ptr<DispatcherImpl::State> state_;
  std::shared_ptr<QueueCore> core_;
};

class TimerHandle final : public Timer {
 public:
  TimerHandle(std::shared_ptr<DispatcherImpl::State> state, std::shared_ptr<TimerState> timer)
      : state_(std::move(state)), timer_(std::move(timer)) {}
  ~TimerHandle() override { cancel(); }

  void cancel() override {
    if (timer_->cancelled.exchange(true)) return;
    std::shared_ptr<TimerState> keep;  // the list's reference goes without the lock
    std::lock_guard<std::mutex> g(state_->mu);
    if (timer_->listed) {
      auto it = state_->delayed.find(timer_->key);
      if (it != state_->delayed.end()) {
        keep = std::move(it->second.timer);
        state_->delayed.erase(it);
      }
      timer_->listed = false;
    }
  }

  bool isCancelled() const override { return timer_->cancelled.load(); }

 private:
  std::shared_ptr<DispatcherImpl::State> state_;
  std::shared_ptr<TimerState> timer_;
};

}  // namespace

// --- dispatcher ----------------------------------------------------------------

std::unique_ptr<DispatcherImpl> DispatcherImpl::create(Mode mode, unsigned globalThreads) {
  const bool manual = mode == Mode::kManual;
  std::unique_ptr<DispatcherImpl> d(new DispatcherImpl());
  d->state_ = std::make_shared<State>(manual);
  State& s = *d->state_;
  s.main = std::make_shared<QueueCore>("main", Kind::kMain, manual);
  s.global = std::make_shared<QueueCore>("global", Kind::kGlobal, manual);
  d->main_ = std::make_shared<QueueHandle>(d->state_, s.main);
  d->global_ = std::make_shared<QueueHandle>(d->state_, s.global);
  if (manual) return d;
  try {
    s.timerThread = std::thread([&s] { s.timerLoop(); });
    QueueCore* global = s.global.get();
    for (unsigned i = 0; i < std::max(1u, globalThreads); ++i) {
      global->threads.emplace_back([global] { globalRunner(global); });
    }
  } catch (const std::system_error&) {
    d->stop();
    return nullptr;
  }
  return d;
}

DispatcherImpl::~DispatcherImpl() { stop(); }

bool DispatcherImpl::isManual() const { return state_->manual; }

QueuePtr DispatcherImpl::createSerialQueue(const std::string& label) {
  State& s = *state_;
  s.reap();
  auto core = std::make_shared<QueueCore>(label, Kind::kSerial, s.manual);
  std::lock_guard<std::mutex> g(s.mu);
  if (s.stopped) return nullptr;
  if (!s.manual) {
    try {
      core->threads.emplace_back([core] { serialRunner(core); });
    } catch (const std::system_error&) {
      return nullptr;
    }
  }
  s.serials.push_back(core);
  return std::make_shared<QueueHandle>(state_, core);
}

std::unique_ptr<Timer> DispatcherImpl::createTimer(QueuePtr queue, uint64_t firstDelayMs,
                                                   uint64_t periodMs, Work handler) {
  if (!queue || !handler) return nullptr;
  auto t = std::make_shared<TimerState>();
  t->queue = std::move(queue);
  t->handler = std::move(handler);
  t->periodNs = periodMs > UINT64_MAX / 1000000u ? UINT64_MAX : periodMs * 1000000u;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (state_->stopped) return nullptr;
    state_->listTimerLocked(t, deadlineAfterMs(firstDelayMs));
  }
  return std::make_unique<TimerHandle>(state_, std::move(t));
}

Status DispatcherImpl::runMain() {
  State& s = *state_;
  if (s.manual) return kStatusInvalidState;
  QueueCore& c = *s.main;
  std::unique_lock<std::mutex> lock(c.mu);
  if (c.mainRunner || c.wake) return kStatusInvalidState;
  if (c.stopping) return kStatusNotActive;
  c.mainRunner = true;
  c.stopMain = false;
  for (;;) {
    c.cv.wait(lock, [&] {
      return c.stopMain || (!c.items.empty() && c.busy == 0) || (c.stopping && c.drained());
    });
    if (c.stopMain || c.items.empty()) break;
    runFront(c, lock);
  }
  c.mainRunner = false;
  c.cv.notify_all();
  return kStatusSuccess;
}

void DispatcherImpl::stopMain() {
  QueueCore& c = *state_->main;
  std::lock_guard<std::mutex> g(c.mu);
  c.stopMain = true;
  c.cv.notify_all();
}

Status DispatcherImpl::hostMain(Work wake) {
  State& s = *state_;
  if (s.manual || !wake) return kStatusInvalidState;
  QueueCore& c = *s.main;
  std::unique_lock<std::mutex> lock(c.mu);
  if (c.mainRunner || c.wake) return kStatusInvalidState;
  if (c.stopping) return kStatusNotActive;
  c.wake = std::make_shared<Work>(std::move(wake));
  c.hostThread = std::this_thread::get_id();
  const bool queued = !c.items.empty();
  std::shared_ptr<Work> call = c.wake;
  lock.unlock();
  if (queued) (*call)();
  return kStatusSuccess;
}

void DispatcherImpl::unhostMain() {
  QueueCore& c = *state_->main;
  std::shared_ptr<Work> dropped;  // destroyed without the lock
  std::lock_guard<std::mutex> g(c.mu);
  if (!hostedHere(c)) return;
  dropped = std::move(c.wake);
  c.hostThread = {};
}

size_t DispatcherImpl::drainMain() {
  QueueCore& c = *state_->main;
  if (runningOn(&c)) return 0;  // inside main-queue work (a nested event loop): it waits for that work
  std::unique_lock<std::mutex> lock(c.mu);
  if (!hostedHere(c)) return 0;
  size_t ran = 0;
  while (c.busy == 0 && !c.items.empty()) {
    const bool ticket = c.items.front().ticket != nullptr;
    runFront(c, lock);
    if (ticket) break;  // the sync caller holds the queue and wakes the host when it is done
    ++ran;
  }
  return ran;
}

size_t DispatcherImpl::pump() {
  State& s = *state_;
  if (!s.manual || !t_running.empty()) return 0;
  size_t total = 0;
  for (;;) {
    std::vector<State::Delayed> due;
    {
      std::lock_guard<std::mutex> g(s.mu);
      if (!s.stopped) due = s.takeDueLocked(processClock().monotonicNs());
    }
    const bool fired = !due.empty();
    State::post(due);
    // One item per queue per round, so that work the queues hand each other
    // interleaves as it would on threads.
    size_t ran = 0;
    for (const std::shared_ptr<QueueCore>& c : s.coresSnapshot()) {
      std::unique_lock<std::mutex> lock(c->mu);
      if (c->busy == 0 && !c->items.empty() && !c->items.front().ticket) {
        runFront(*c, lock);
        ++ran;
      }
    }
    total += ran;
    s.reap();
    if (ran == 0 && !fired) break;
  }
  return total;
}

void DispatcherImpl::stop() {
  if (!state_) return;
  State& s = *state_;
  std::map<std::pair<uint64_t, uint64_t>, State::Delayed> dropped;
  std::vector<std::shared_ptr<QueueCore>> cores;
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    dropped.swap(s.delayed);
    for (auto& [key, d] : dropped) {
      if (d.timer) d.timer->listed = false;
    }
    s.timerCv.notify_all();
    cores = {s.main, s.global};
    // Taken out of the list: a queue made meanwhile on another thread reaps
    // ended serial queues from it, and each thread is joined by one side only.
    cores.insert(cores.end(), std::make_move_iterator(s.serials.begin()), std::make_move_iterator(s.serials.end()));
    s.serials.clear();
  }
  if (s.timerThread.joinable()) s.timerThread.join();
  dropped.clear();

  for (auto& c : cores) {
    std::lock_guard<std::mutex> g(c->mu);
    c->stopping = true;
    c->cv.notify_all();
  }
  // Queues without a thread drop what is queued; the others run it first.
  if (s.manual) {
    for (auto& c : cores) dropQueued(*c);
  } else {
    QueueCore& m = *s.main;
    std::unique_lock<std::mutex> lock(m.mu);
    if (!m.mainRunner) {
      lock.unlock();
      dropQueued(m);
    } else if (!runningOn(&m)) {
      m.cv.wait(lock, [&] { return !m.mainRunner; });
    }
  }
  for (auto& c : cores) {
    for (std::thread& t : c->threads) {
      if (t.joinable()) t.join();
    }
    c->threads.clear();
  }
}

}  // namespace krv::dispatch
