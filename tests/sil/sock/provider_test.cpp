// The socket provider: reference discipline and shutdown, the ioctl
// requests, creation counting, and protection registrations.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sil/sock/layer_state.h"
#include "sil/sock/provider_impl.h"
#include "sil/sock/sil_sock_events.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/sil_sock_fakes.h"
#include "tests/fixtures/sil_sock_test.h"

namespace provider_test {

using krv::testing::FakeConnectionSocket;
using krv::testing::FakeDatagramSocket;
using namespace SILSock;

struct Completions {
  std::atomic<int> count{0};
  std::atomic<Status> status{kStatusSuccess};

  static void callback(CCompletionContext* context, void* user) {
    auto* self = static_cast<Completions*>(user);
    Status s = kStatusSuccess;
    context->getStatus(&s);
    self->status.store(s);
    self->count.fetch_add(1);
  }
};

uint64_t read(CUnixProvider* provider, Counter ProviderStats::*counter) {
  const uint64_t v = counterValue(provider->lockStats()->*counter);
  provider->unlockStats();
  return v;
}

class SilSockProvider : public krv::testing::SilSockTest {
 protected:
  // A second provider that the test owns (the default one belongs to the fixture).
  CUnixProvider* makeProvider() {
    CUnixProvider* p = nullptr;
    EXPECT_EQ(CUnixProvider::create(&p), kStatusSuccess);
    return p;
  }
  CCompletionContext* callbackContext(CUnixProvider* p, Completions* completions) {
    CCompletionContextFactory* f = nullptr;
    EXPECT_EQ(p->getCompletionContextFactory(&f), kStatusSuccess);
    CCompletionContext* c = f->createCallbackContext(&Completions::callback, completions);
    f->release();
    return c;
  }
};

TEST_F(SilSockProvider, ANewProviderCarriesItsTwoInternalReferences) {
  CUnixProvider* p = makeProvider();
  EXPECT_TRUE(p->isRunning());
  EXPECT_EQ(p->referenceCount(), 3u);
  EXPECT_EQ(read(p, &ProviderStats::numCompletionContextFactoriesCreated), 1u);
  EXPECT_EQ(read(p, &ProviderStats::numEventCompletionContextsCreated), 1u);
  EXPECT_EQ(providerListCount(), 2u);
  p->release();
  EXPECT_EQ(providerListCount(), 1u) << "the owner's release takes the provider down";
}

TEST_F(SilSockProvider, AProviderLivesWhileAContextOrFactoryHoldsIt) {
  CUnixProvider* p = makeProvider();
  Completions completions;
  CCompletionContext* context = callbackContext(p, &completions);
  ASSERT_NE(context, nullptr);
  CCompletionContextFactory* f = nullptr;
  ASSERT_EQ(p->getCompletionContextFactory(&f), kStatusSuccess);
  p->release();
  EXPECT_EQ(providerListCount(), 2u);
  release(context);
  EXPECT_EQ(providerListCount(), 2u) << "the factory still holds it";
  // The factory still makes contexts for it.
  CCompletionContext* late = f->createEventContext();
  ASSERT_NE(late, nullptr);
  release(late);
  f->release();
  EXPECT_EQ(providerListCount(), 1u);
}

TEST_F(SilSockProvider, SynchronousShutdownOfAnIdleProviderEndsAtOnce) {
  CUnixProvider* p = makeProvider();
  EXPECT_EQ(p->shutdown(nullptr), kStatusSuccess);
  EXPECT_EQ(read(p, &ProviderStats::numShutdownOpsStarted), 1u);
  EXPECT_EQ(read(p, &ProviderStats::numShutdownOpsCompleted), 1u);
  EXPECT_EQ(read(p, &ProviderStats::numShutdownOpsFailed), 0u);
  uint8_t down = 0;
  EXPECT_EQ(p->isShutDown(&down), kStatusSuccess);
  EXPECT_EQ(down, 1);

  // A shut-down provider makes no sockets and takes no ioctls; sockets of
  // both kinds count the refusal.
  CSocket* s = nullptr;
  EXPECT_EQ(p->socket(2, kSocketTypeDatagram, 0, 0, &s, 0), kStatusSilShuttingDown);
  EXPECT_EQ(p->socket(2, kSocketTypeStream, 0, 0, &s, 0), kStatusSilShuttingDown);
  EXPECT_EQ(read(p, &ProviderStats::numDatagramSocketsFailedCreation), 1u);
  EXPECT_EQ(read(p, &ProviderStats::numConnectionSocketsFailedCreation), 1u);
  EXPECT_EQ(p->ioctl(kProviderIoctlSetProtectFunction, nullptr, 0, nullptr, 0, nullptr), kStatusSilShuttingDown);
  EXPECT_EQ(read(p, &ProviderStats::numIoctlOpsFailed), 1u);

  Completions completions;
  CCompletionContext* context = callbackContext(p, &completions);
  EXPECT_EQ(p->shutdown(context), kStatusSilShuttingDown);
  EXPECT_EQ(completions.count.load(), 1);
  EXPECT_EQ(completions.status.load(), kStatusSilShuttingDown);
  EXPECT_EQ(read(p, &ProviderStats::numShutdownOpsFailed), 1u);
  release(context);
  p->release();
}

TEST_F(SilSockProvider, AsynchronousShutdownCompletesWhenTheLastSocketGoes) {
  CUnixProvider* p = makeProvider();
  auto* socket = new FakeDatagramSocket(p);
  Completions completions;
  CCompletionContext* context = callbackContext(p, &completions);
  EXPECT_EQ(p->shutdown(context), kStatusSilPending);
  EXPECT_EQ(completions.count.load(), 0);
  EXPECT_EQ(read(p, &ProviderStats::numShutdownOpsCompleted), 0u);
  socket->release();
  EXPECT_EQ(completions.count.load(), 1) << "the context's own provider reference is not waited for";
  EXPECT_EQ(completions.status.load(), kStatusSuccess);
  EXPECT_EQ(read(p, &ProviderStats::numShutdownOpsCompleted), 1u);
  p->release();
  EXPECT_EQ(completions.count.load(), 1);
  release(context);
  EXPECT_EQ(providerListCount(), 1u);
}

TEST_F(SilSockProvider, AsynchronousShutdownOfAnIdleProviderEndsAtOnce) {
  CUnixProvider* p = makeProvider();
  Completions completions;
  CCompletionContext* context = callbackContext(p, &completions);
  EXPECT_EQ(p->shutdown(context), kStatusSuccess);
  EXPECT_EQ(completions.count.load(), 1);
  release(context);
  p->release();
}

TEST_F(SilSockProvider, SynchronousShutdownReturnsWhenTheLastSocketGoes) {
  useVirtualClock();  // time stands still: only the release can end the wait
  CUnixProvider* p = makeProvider();
  auto* socket = new FakeDatagramSocket(p);
  std::thread shutter([&] { EXPECT_EQ(p->shutdown(nullptr), kStatusSuccess); });
  while (read(p, &ProviderStats::numShutdownOpsStarted) == 0) std::this_thread::yield();
  socket->release();
  shutter.join();
  EXPECT_EQ(read(p, &ProviderStats::numShutdownOpsCompleted), 1u);
  p->release();
  EXPECT_EQ(providerListCount(), 1u);
}

TEST_F(SilSockProvider, ShutdownRefusesAContextOfAnotherProvider) {
  CUnixProvider* p = makeProvider();
  Completions completions;
  CCompletionContext* foreign = factory()->createCallbackContext(&Completions::callback, &completions);
  EXPECT_EQ(p->shutdown(foreign), kStatusSilInvalidArg);
  EXPECT_EQ(completions.count.load(), 1);
  EXPECT_EQ(completions.status.load(), kStatusSilInvalidArg);
  uint8_t down = 1;
  EXPECT_EQ(p->isShutDown(&down), kStatusSuccess);
  EXPECT_EQ(down, 0);
  release(foreign);
  p->release();
}

TEST_F(SilSockProvider, SynchronousShutdownThatTimesOutSaysSo) {
  krv::testing::VirtualClock& clock = useVirtualClock();
  krv::testing::EventCapture events;
  CUnixProvider* p = makeProvider();
  auto* socket = new FakeConnectionSocket(p);
  Status result = kStatusSuccess;
  krv::testing::runWhileAdvancing(clock, 100, [&] { result = p->shutdown(nullptr); });
  EXPECT_EQ(result, kStatusSilTimeout);
  EXPECT_TRUE(events.reported(EV_ZAN_SIL_SHUTDOWN_TIMEOUT, 2000u, 4u)) << events.dump();
  EXPECT_EQ(read(p, &ProviderStats::numShutdownOpsCompleted), 0u);
  // The provider completes the shutdown later, when the socket goes.
  socket->release();
  EXPECT_EQ(read(p, &ProviderStats::numShutdownOpsCompleted), 1u);
  p->release();
  EXPECT_EQ(providerListCount(), 1u);
}

TEST_F(SilSockProvider, SocketAndBufferCreationCounting) {
  CSocket* s = reinterpret_cast<CSocket*>(this);
  EXPECT_EQ(provider()->socket(2, kSocketTypeRaw, 0, 0, &s, 0), kStatusSilNotSupported);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(provider()->socket(2, 7, 0, 0, &s, 0), kStatusSilInvalidArg);
  EXPECT_EQ(provider()->socket(2, kSocketTypeStream, 0, 0, nullptr, 0), kStatusSilInvalidArg);
  EXPECT_EQ(read(provider(), &ProviderStats::numConnectionSocketsFailedCreation), 1u);
  EXPECT_EQ(read(provider(), &ProviderStats::numDatagramSocketsFailedCreation), 0u);

  CSGBuffer* buffer = nullptr;
  EXPECT_EQ(provider()->createSGBuffer(nullptr, 4, &buffer), kStatusSilInvalidArg);
  EXPECT_EQ(provider()->createSGBuffer(nullptr, 0, nullptr), kStatusSilInvalidArg);
  EXPECT_EQ(read(provider(), &ProviderStats::numSGBuffersFailedCreation), 2u);
  ASSERT_EQ(provider()->createSGBuffer(nullptr, 0, &buffer), kStatusSuccess);
  EXPECT_TRUE(buffer->belongsToProvider(provider()));
  EXPECT_EQ(read(provider(), &ProviderStats::numSGBuffersCreated), 1u);
  release(buffer);
  EXPECT_EQ(read(provider(), &ProviderStats::numSGBuffersDestroyed), 1u);

  // Listed sockets are counted by kind when they join and leave.
  auto* d = new FakeDatagramSocket(provider());
  auto* c = new FakeConnectionSocket(provider());
  EXPECT_EQ(read(provider(), &ProviderStats::numDatagramSocketsCreated), 1u);
  EXPECT_EQ(read(provider(), &ProviderStats::numConnectionSocketsCreated), 1u);
  d->release();
  c->release();
  EXPECT_EQ(read(provider(), &ProviderStats::numDatagramSocketsDestroyed), 1u);
  EXPECT_EQ(read(provider(), &ProviderStats::numConnectionSocketsDestroyed), 1u);
}

// --- ioctl ---------------------------------------------------------------------------------------

std::atomic<int> g_protectCalls{0};
std::atomic<Status> g_protectResult{kStatusSuccess};
Status countingProtect(int32_t) {
  g_protectCalls.fetch_add(1);
  return g_protectResult.load();
}
Status otherProtect(int32_t) { return kStatusSuccess; }

std::atomic<int32_t> g_hookDescriptor{0};
std::atomic<uintptr_t> g_hookArgument{0};
Status recordingHook(int32_t descriptor, uintptr_t argument) {
  g_hookDescriptor.store(descriptor);
  g_hookArgument.store(argument);
  return kStatusSilAccessDenied;
}

class SilSockProviderIoctl : public SilSockProvider {
 protected:
  void SetUp() override {
    SilSockProvider::SetUp();
    g_protectCalls.store(0);
    g_protectResult.store(kStatusSuccess);
  }
  Status install(CUnixProvider* p, ProtectFunction function, uint32_t length = 8) {
    uint32_t returned = 99;
    return p->ioctl(kProviderIoctlSetProtectFunction, &function, length, nullptr, 0, &returned);
  }
};

TEST_F(SilSockProviderIoctl, NetworkChangeEntryNeedsAProtectFunction) {
  CUnixProvider* p = provider();
  uint8_t out[8];
  uint32_t returned = 99;
  EXPECT_EQ(p->ioctl(kProviderIoctlNetworkChangeEntry, nullptr, 0, out, 8, &returned), kStatusSilNotStarted);
  EXPECT_EQ(returned, 0u);

  EXPECT_EQ(install(p, &countingProtect), kStatusSuccess);
  EXPECT_EQ(install(p, &otherProtect), kStatusSilAlreadyInstalled);
  EXPECT_EQ(install(p, &otherProtect, 4), kStatusSilInvalidArg);

  EXPECT_EQ(p->ioctl(kProviderIoctlNetworkChangeEntry, nullptr, 0, out, 4, &returned), kStatusSilBufferTooSmall);
  EXPECT_EQ(returned, 8u);
  ASSERT_EQ(p->ioctl(kProviderIoctlNetworkChangeEntry, nullptr, 0, out, 8, &returned), kStatusSuccess);
  EXPECT_EQ(returned, 8u);
  NetworkChangedEntry entry = nullptr;
  std::memcpy(&entry, out, sizeof entry);
  EXPECT_EQ(entry, &CUnixProvider::networkChangedEntry);

  // The installed function is the first one: re-applying a registration calls it.
  auto* socket = new FakeDatagramSocket(p, 5);
  ASSERT_EQ(p->addProtectionRegistration(socket), kStatusSuccess);
  EXPECT_EQ(g_protectCalls.load(), 1);
  entry(p);
  EXPECT_EQ(g_protectCalls.load(), 2);
  entry(nullptr);
  EXPECT_EQ(p->removeProtectionRegistration(socket), kStatusSuccess);
  socket->release();
}

// A descriptor made outside the layer gets the installed protect function,
// and its result.
TEST_F(SilSockProviderIoctl, ProtectDescriptorAppliesTheInstalledFunction) {
  CUnixProvider* p = provider();
  const int32_t descriptor = 7;
  EXPECT_EQ(p->ioctl(kProviderIoctlProtectDescriptor, &descriptor, sizeof descriptor, nullptr, 0, nullptr),
            kStatusSilNotStarted);
  EXPECT_EQ(install(p, &countingProtect), kStatusSuccess);
  const int before = g_protectCalls.load();
  EXPECT_EQ(p->ioctl(kProviderIoctlProtectDescriptor, &descriptor, 2, nullptr, 0, nullptr), kStatusSilInvalidArg);
  g_protectResult.store(kStatusSilNoDevice);
  EXPECT_EQ(p->ioctl(kProviderIoctlProtectDescriptor, &descriptor, sizeof descriptor, nullptr, 0, nullptr),
            kStatusSilNoDevice);
  EXPECT_EQ(g_protectCalls.load(), before + 1);
}

TEST_F(SilSockProviderIoctl, CountsAndArgumentChecks) {
  CUnixProvider* p = makeProvider();
  uint8_t out[16];
  std::memset(out, 0xAB, sizeof out);
  uint32_t returned = 99;
  EXPECT_EQ(p->ioctl(99, nullptr, 0, out, sizeof out, &returned), kStatusSilNotSupported);
  EXPECT_EQ(out[15], 0) << "the output is cleared first";
  EXPECT_EQ(read(p, &ProviderStats::numIoctlOpsStarted), 1u);
  EXPECT_EQ(read(p, &ProviderStats::numIoctlOpsCompleted), 1u);
  EXPECT_EQ(read(p, &ProviderStats::numIoctlOpsFailed), 1u);

  EXPECT_EQ(p->ioctl(2, nullptr, 8, nullptr, 0, &returned), kStatusSilInvalidArg);
  EXPECT_EQ(p->ioctl(1, nullptr, 0, nullptr, 8, &returned), kStatusSilInvalidArg);
  EXPECT_EQ(read(p, &ProviderStats::numIoctlOpsStarted), 1u) << "inconsistent buffers are not started";
  EXPECT_EQ(read(p, &ProviderStats::numIoctlOpsCompleted), 3u);
  EXPECT_EQ(read(p, &ProviderStats::numIoctlOpsFailed), 3u);

  SocketCreatedHook hook = &recordingHook;
  EXPECT_EQ(p->notifySocketCreated(3, 4), kStatusSuccess) << "no hook: nothing refuses the socket";
  EXPECT_EQ(p->ioctl(kProviderIoctlSetSocketCreatedHook, &hook, 8, nullptr, 0, &returned), kStatusSuccess);
  EXPECT_EQ(p->ioctl(kProviderIoctlSetSocketCreatedHook, &hook, 8, nullptr, 0, &returned),
            kStatusSilAlreadyInstalled);
  EXPECT_EQ(p->notifySocketCreated(41, 0x99), kStatusSilAccessDenied);
  EXPECT_EQ(g_hookDescriptor.load(), 41);
  EXPECT_EQ(g_hookArgument.load(), 0x99u);
  EXPECT_EQ(read(p, &ProviderStats::numIoctlOpsStarted), 3u);
  EXPECT_EQ(read(p, &ProviderStats::numIoctlOpsFailed), 4u);
  p->release();
}

// --- protection -------------------------------------------------------------------------------------

TEST_F(SilSockProviderIoctl, ARegistrationMadeBeforeTheFunctionIsAppliedWhenItArrives) {
  CUnixProvider* p = provider();
  auto* socket = new FakeDatagramSocket(p, 7);
  ASSERT_EQ(p->addProtectionRegistration(socket), kStatusSuccess);
  EXPECT_EQ(socket->refs.load(), 2) << "the registration holds the socket";
  EXPECT_EQ(g_protectCalls.load(), 0);
  EXPECT_EQ(install(p, &countingProtect), kStatusSuccess);
  EXPECT_EQ(g_protectCalls.load(), 1);
  EXPECT_EQ(socket->protectCalls.load(), 1);

  EXPECT_EQ(p->removeProtectionRegistration(socket), kStatusSuccess);
  EXPECT_EQ(socket->refs.load(), 1);
  EXPECT_EQ(p->removeProtectionRegistration(socket), kStatusSilFailure);
  p->onNetworkChanged();
  EXPECT_EQ(g_protectCalls.load(), 1) << "a removed registration is not applied again";
  socket->release();
  EXPECT_EQ(p->addProtectionRegistration<FakeDatagramSocket>(nullptr), kStatusSilInvalidArg);
}

TEST_F(SilSockProviderIoctl, AFailingProtectStepIsReportedAndTheCallerKeepsItsResult) {
  krv::testing::EventCapture events;
  CUnixProvider* p = provider();
  g_protectResult.store(kStatusSilNoDevice);
  EXPECT_EQ(install(p, &countingProtect), kStatusSuccess);
  auto* socket = new FakeConnectionSocket(p, 9);
  EXPECT_EQ(p->addProtectionRegistration(socket), kStatusSuccess);
  EXPECT_EQ(g_protectCalls.load(), 1);
  EXPECT_TRUE(events.reported(EV_ZAN_SIL_PROTECT_FAIL, kStatusSilNoDevice)) << events.dump();
  EXPECT_EQ(events.withId(EV_ZAN_SIL_PROTECT_FAIL.id)[0].level, kEvtLevelWarning);
  EXPECT_EQ(p->removeProtectionRegistration(socket), kStatusSuccess);
  socket->release();
}

// A protect function that blocks until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;  // calls that have entered
  int released = 0; // calls let go
};
Gate* g_gate = nullptr;
Status blockingProtect(int32_t) {
  g_protectCalls.fetch_add(1);
  std::unique_lock<std::mutex> lock(g_gate->mutex);
  const int me = ++g_gate->entered;
  g_gate->changed.notify_all();
  g_gate->changed.wait(lock, [me] { return g_gate->released >= me; });
  return kStatusSuccess;
}

class SilSockProtectionDuringApply : public SilSockProviderIoctl {
 protected:
  void SetUp() override {
    SilSockProviderIoctl::SetUp();
    g_gate = &gate_;
  }
  void TearDown() override {
    g_gate = nullptr;
    SilSockProviderIoctl::TearDown();
  }
  // Waits until the n-th call of the protect function has entered.
  void waitEntered(int n) {
    std::unique_lock<std::mutex> lock(gate_.mutex);
    krv::testing::waitBounded(gate_.changed, lock, [this, n] { return gate_.entered >= n; },
                              "a call of the protect function");
  }
  void letGo() {
    std::lock_guard<std::mutex> lock(gate_.mutex);
    ++gate_.released;
    gate_.changed.notify_all();
  }
  Gate gate_;
};

TEST_F(SilSockProtectionDuringApply, RemovalDuringAnApplyLeavesTheDeletionToTheApplier) {
  CUnixProvider* p = provider();
  auto* socket = new FakeDatagramSocket(p, 11);
  std::atomic<bool> destroyed{false};
  socket->destroyed = &destroyed;
  ASSERT_EQ(p->addProtectionRegistration(socket), kStatusSuccess);
  std::thread applier([&] { EXPECT_EQ(install(p, &blockingProtect), kStatusSuccess); });
  waitEntered(1);
  EXPECT_EQ(p->removeProtectionRegistration(socket), kStatusSuccess) << "returns at once";
  socket->release();  // the creator's reference; the registration still holds one
  EXPECT_FALSE(destroyed.load());
  letGo();
  applier.join();
  EXPECT_TRUE(destroyed.load()) << "the applier deleted the registration and its socket reference";
}

TEST_F(SilSockProtectionDuringApply, ANetworkChangeDuringAnApplyRunsItOnceMore) {
  CUnixProvider* p = provider();
  auto* socket = new FakeDatagramSocket(p, 12);
  ASSERT_EQ(p->addProtectionRegistration(socket), kStatusSuccess);
  std::thread applier([&] { install(p, &blockingProtect); });
  waitEntered(1);
  p->onNetworkChanged();  // finds the registration being applied: asks for a re-run
  EXPECT_EQ(g_protectCalls.load(), 1);
  letGo();
  waitEntered(2);
  EXPECT_EQ(g_protectCalls.load(), 2);
  letGo();
  applier.join();
  EXPECT_EQ(socket->protectCalls.load(), 2);
  EXPECT_EQ(p->removeProtectionRegistration(socket), kStatusSuccess);
  socket->release();
}

TEST(SilSockEvents, TheTableIsWellFormed) {
  EXPECT_TRUE(krv::testing::eventTableWellFormed(kSilSockEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(kSilSockEvents));
}

}  // namespace provider_test
