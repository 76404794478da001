// Completion contexts, their factory, and the task offload.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/heap.h"
#include "core/platform_core.h"
#include "core/worker_pools.h"
#include "sil/sock/completion_context_impl.h"
#include "sil/sock/provider_impl.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/sil_sock_fakes.h"
#include "tests/fixtures/sil_sock_test.h"
#include "tests/fixtures/toss_test.h"

namespace {

using namespace SILSock;

struct Completions {
  int count = 0;
  void* lastUser = nullptr;
  CCompletionContext* lastContext = nullptr;

  static void callback(CCompletionContext* context, void* user) {
    auto* self = static_cast<Completions*>(user);
    ++self->count;
    self->lastUser = user;
    self->lastContext = context;
  }
};

uint64_t read(CUnixProvider* provider, Counter ProviderStats::*counter) {
  const uint64_t v = counterValue(provider->lockStats()->*counter);
  provider->unlockStats();
  return v;
}

class SilSockCompletion : public krv::testing::SilSockTest {};

TEST_F(SilSockCompletion, ACallbackContextCallsOncePerCompletion) {
  Completions completions;
  CCompletionContext* context = factory()->createCallbackContext(&Completions::callback, &completions);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->tag(), kCompletionContextTag);
  EXPECT_TRUE(context->isCallbackContext());
  EXPECT_FALSE(context->isEventContext());
  EXPECT_TRUE(context->belongsToProvider(provider()));
  EXPECT_EQ(context->validate(), kStatusSuccess);

  EXPECT_EQ(context->complete(kStatusSilCancelled, 0), kStatusSuccess);
  EXPECT_EQ(completions.count, 1);
  EXPECT_EQ(completions.lastContext, context);
  Status status = kStatusSuccess;
  uint64_t bytes = 99;
  EXPECT_EQ(context->getStatus(&status), kStatusSuccess);
  EXPECT_EQ(context->getBytes(&bytes), kStatusSuccess);
  EXPECT_EQ(status, kStatusSilCancelled);
  EXPECT_EQ(bytes, 0u);

  // Reset keeps the callback; a null callback is refused and the old one kept.
  EXPECT_EQ(context->reset(), kStatusSuccess);
  context->getStatus(&status);
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_EQ(static_cast<CCallbackCompletionContext*>(context)->setCallback(nullptr, nullptr), kStatusSilInvalidArg);
  context->complete(kStatusSuccess, 512);
  EXPECT_EQ(completions.count, 2);
  Completions other;
  EXPECT_EQ(static_cast<CCallbackCompletionContext*>(context)->setCallback(&Completions::callback, &other),
            kStatusSuccess);
  context->getBytes(&bytes);
  EXPECT_EQ(bytes, 0u) << "setCallback clears status and size";
  context->complete(kStatusSuccess, 1);
  EXPECT_EQ(other.count, 1);
  EXPECT_EQ(completions.count, 2);
  EXPECT_EQ(context->getStatus(nullptr), kStatusSilInvalidArg);
  release(context);
}

TEST_F(SilSockCompletion, AnEventContextWaitsThroughTheProcessClock) {
  krv::testing::VirtualClock& clock = useVirtualClock();
  CCompletionContext* context = factory()->createEventContext();
  ASSERT_NE(context, nullptr);
  auto* event = static_cast<CEventCompletionContext*>(context);
  const uint64_t zero = 0;
  EXPECT_EQ(event->wait(&zero), kStatusSilTimeout);

  // A timed wait ends when the virtual clock passes its limit, not before.
  std::atomic<bool> done{false};
  Status result = kStatusSuccess;
  std::thread waiter([&] {
    const uint64_t limit = 5000;
    result = event->wait(&limit);
    done.store(true);
  });
  for (int i = 0; i < 20 && !done.load(); ++i) {
    clock.advanceMs(200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(done.load()) << "4000 ms of 5000 passed";
  while (!done.load()) {
    clock.advanceMs(500);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waiter.join();
  EXPECT_EQ(result, kStatusSilTimeout);

  // A completion releases a waiter without limit; the event stays set until reset.
  std::thread completer([&] { context->complete(kStatusSilHostDown, 3); });
  EXPECT_EQ(event->wait(nullptr), kStatusSuccess);
  completer.join();
  EXPECT_EQ(event->wait(&zero), kStatusSuccess);
  Status status = kStatusSuccess;
  context->getStatus(&status);
  EXPECT_EQ(status, kStatusSilHostDown);
  context->reset();
  EXPECT_EQ(event->wait(&zero), kStatusSilTimeout);
  release(context);
}

TEST_F(SilSockCompletion, TheProviderCountsContextsAndFactories) {
  const uint64_t callbacksBefore = read(provider(), &ProviderStats::numCallbackCompletionContextsCreated);
  const uint64_t eventsBefore = read(provider(), &ProviderStats::numEventCompletionContextsCreated);
  Completions completions;
  CCompletionContext* a = factory()->createCallbackContext(&Completions::callback, &completions);
  CCompletionContext* b = factory()->createEventContext();
  EXPECT_EQ(factory()->createCallbackContext(nullptr, nullptr), nullptr);
  EXPECT_EQ(read(provider(), &ProviderStats::numCallbackCompletionContextsCreated), callbacksBefore + 1);
  EXPECT_EQ(read(provider(), &ProviderStats::numEventCompletionContextsCreated), eventsBefore + 1);
  release(a);
  release(b);
  EXPECT_EQ(read(provider(), &ProviderStats::numCallbackCompletionContextsDestroyed), 1u);
  EXPECT_EQ(read(provider(), &ProviderStats::numEventCompletionContextsDestroyed), 1u);

  CUnixProvider* other = nullptr;
  ASSERT_EQ(CUnixProvider::create(&other), kStatusSuccess);
  CCompletionContextFactory* otherFactory = nullptr;
  ASSERT_EQ(other->getCompletionContextFactory(&otherFactory), kStatusSuccess);
  CCompletionContext* foreign = otherFactory->createEventContext();
  EXPECT_FALSE(foreign->belongsToProvider(provider()));
  EXPECT_TRUE(foreign->belongsToProvider(other));
  release(foreign);
  otherFactory->release();
  EXPECT_EQ(read(other, &ProviderStats::numCompletionContextFactoriesDestroyed), 0u);
  other->release();
}

TEST_F(SilSockCompletion, PerSocketResourcesForTheClosePath) {
  RtAutoEvent* closeEvent = nullptr;
  ASSERT_EQ(createCloseEvent(&closeEvent), kStatusSuccess);
  ASSERT_EQ(rtAutoEventSignal(closeEvent), kStatusSuccess);
  EXPECT_EQ(rtAutoEventWait(closeEvent, nullptr), kStatusSuccess);
  destroyCloseEvent(closeEvent);

  CCompletionContext* sync = nullptr;
  EXPECT_EQ(createSyncCompletionContext(nullptr, &sync), kStatusSilInvalidArg);
  ASSERT_EQ(createSyncCompletionContext(provider(), &sync), kStatusSuccess);
  EXPECT_TRUE(sync->isEventContext());
  EXPECT_TRUE(sync->belongsToProvider(provider()));
  release(sync);

  // The release task drops the socket's reference on the offload's thread.
  std::atomic<bool> destroyed{false};
  auto* socket = new krv::testing::FakeDatagramSocket();
  socket->destroyed = &destroyed;
  TaskRecord* task = nullptr;
  ASSERT_EQ(prepareReleaseTask(socket, &task), kStatusSuccess);
  ASSERT_EQ(getTaskOffload()->runTask(task), kStatusSuccess);
  const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while (!destroyed.load()) {
    if (std::chrono::steady_clock::now() > giveUp) krv::testing::failStuckWait("the release task");
    std::this_thread::yield();
  }
  heapFree(task);

  CTaskOffload* installed = getTaskOffload();
  registerTaskOffload(nullptr);
  EXPECT_EQ(prepareReleaseTask(socket, &task), kStatusSilUnusable) << "no offload, no task";
  EXPECT_EQ(task, nullptr);
  registerTaskOffload(installed);
}

// --- task offload --------------------------------------------------------------------------------

struct TaskRun {
  std::mutex mutex;
  std::condition_variable ran;
  bool done = false;
  std::string thread;
  std::thread::id id;

  static void run(void* argument) {
    auto* self = static_cast<TaskRun*>(argument);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->thread = palCurrentThreadName();
    self->id = std::this_thread::get_id();
    self->done = true;
    self->ran.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    krv::testing::waitBounded(ran, lock, [this] { return done; }, "an offloaded task");
  }
};

class SilSockTaskOffload : public krv::testing::TossTest {};

TEST_F(SilSockTaskOffload, OneOffloadIsInstalledAtATime) {
  CTOSSTaskOffload first;
  CTOSSTaskOffload second;
  EXPECT_EQ(registerTaskOffload(nullptr), kStatusSilNotStarted);
  EXPECT_EQ(registerTaskOffload(&first), kStatusSuccess);
  EXPECT_EQ(registerTaskOffload(&second), kStatusSilAlreadyInstalled);
  EXPECT_EQ(getTaskOffload(), &first);
  EXPECT_EQ(registerTaskOffload(nullptr), kStatusSuccess);
  EXPECT_EQ(getTaskOffload(), nullptr);
  {
    CTaskOffloadRegistrar<CTOSSTaskOffload> registrar;
    EXPECT_EQ(getTaskOffload(), &registrar);
  }
  EXPECT_EQ(getTaskOffload(), nullptr);
}

TEST_F(SilSockTaskOffload, TasksRunOnTheirOwnThreadUntilTossRunsThenOnTheGeneralPool) {
  CTOSSTaskOffload offload;
  EXPECT_EQ(offload.getTaskSize(), 56u);
  auto* record = static_cast<TaskRecord*>(heapAlloc(utilityHeap(), offload.getTaskSize(), 0));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(offload.prepareTask(record, nullptr, nullptr), kStatusSilInvalidArg);
  EXPECT_EQ(offload.runTask(nullptr), kStatusSilInvalidArg);

  static TaskRun before;  // outlives the detached thread that runs it
  ASSERT_EQ(offload.prepareTask(record, &TaskRun::run, &before), kStatusSuccess);
  EXPECT_EQ(tossPoolOf(record->item.identifier), kTossPoolGeneral);
  EXPECT_NE(record->item.identifier & kTossSequenceMask, 0u);
  ASSERT_EQ(offload.runTask(record), kStatusSuccess);
  before.wait();
  EXPECT_NE(before.thread, "toss-general");
  EXPECT_NE(before.id, std::this_thread::get_id());

  startToss();
  TaskRun after;
  ASSERT_EQ(offload.prepareTask(record, &TaskRun::run, &after), kStatusSuccess);
  ASSERT_EQ(offload.runTask(record), kStatusSuccess);
  after.wait();
  EXPECT_EQ(after.thread, "toss-general");
  krv::testing::callBounded("flush of the general pool", [] { tossFlushPool(kTossPoolGeneral); });
  heapFree(record);
}

}  // namespace
