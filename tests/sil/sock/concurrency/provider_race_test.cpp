// Races on the socket provider: protection registrations added, re-applied
// and removed from many threads while the protect function is installed,
// and the completion of a pending shutdown racing the provider's teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sil/sock/layer_state.h"
#include "sil/sock/provider_impl.h"
#include "tests/fixtures/sil_sock_fakes.h"
#include "tests/fixtures/sil_sock_test.h"
#include "tests/fixtures/bounded_wait.h"

namespace {

using krv::testing::FakeConnectionSocket;
using krv::testing::FakeDatagramSocket;
using namespace SILSock;

std::atomic<int> g_protects{0};
Status protect(int32_t descriptor) {
  g_protects.fetch_add(1);
  return descriptor % 3 == 0 ? kStatusSilNoDevice : kStatusSuccess;  // some fail: reported, ignored
}

class SilSockProviderRace : public krv::testing::SilSockTest {};

TEST_F(SilSockProviderRace, RegistrationsAppliedAndRemovedFromManyThreads) {
  CUnixProvider* p = provider();
  constexpr int kAdders = 6;
  constexpr int kRounds = 150;
  std::atomic<bool> stop{false};
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> failures{0};

  std::vector<std::thread> changers;
  for (int i = 0; i < 2; ++i) {
    changers.emplace_back([&] {
      while (!stop.load()) {
        p->onNetworkChanged();
        std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> adders;
  for (int t = 0; t < kAdders; ++t) {
    adders.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        if (t == 0 && round == kRounds / 3) {
          const ProtectFunction function = &protect;
          uint32_t returned = 0;
          if (p->ioctl(kProviderIoctlSetProtectFunction, &function, sizeof function, nullptr, 0, &returned) !=
              kStatusSuccess) {
            failures.fetch_add(1);
          }
        }
        std::atomic<bool> gone{false};
        CSocket* socket = nullptr;
        Status added;
        if (round % 2) {
          auto* d = new FakeDatagramSocket(p, t * 1000 + round);
          d->destroyed = &gone;
          socket = d;
          added = p->addProtectionRegistration(d);
        } else {
          auto* c = new FakeConnectionSocket(p, t * 1000 + round);
          c->destroyed = &gone;
          socket = c;
          added = p->addProtectionRegistration(c);
        }
        created.fetch_add(1);
        if (added != kStatusSuccess) failures.fetch_add(1);
        if (round % 4 == 0) std::this_thread::yield();
        if (p->removeProtectionRegistration(socket) != kStatusSuccess) failures.fetch_add(1);
        socket->release();
        // The socket goes once the registration is deleted: at once, or by
        // the applier that was using it.
        const auto deadline = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
        while (!gone.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (gone.load()) destroyed.fetch_add(1);
      }
    });
  }
  for (auto& t : adders) t.join();
  stop.store(true);
  for (auto& t : changers) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(destroyed.load(), created.load());
  EXPECT_GT(g_protects.load(), 0);
  EXPECT_EQ(p->referenceCount(), 3u) << "every registration gave its socket back";
}

// A synchronous shutdown that gave up leaves the internal context to be
// completed by a later release; the last release then tears the provider
// down. Both releases race here, each on its own thread.
TEST_F(SilSockProviderRace, ShutdownCompletionRacesTheTeardown) {
  krv::testing::VirtualClock& clock = useVirtualClock();
  for (int round = 0; round < 60; ++round) {
    CUnixProvider* p = nullptr;
    ASSERT_EQ(CUnixProvider::create(&p), kStatusSuccess);
    auto* socket = new FakeDatagramSocket(p);
    std::atomic<bool> returned{false};
    std::thread shutter([&] {
      EXPECT_EQ(p->shutdown(nullptr), kStatusSilTimeout);
      returned.store(true);
    });
    while (!returned.load()) {
      clock.advanceMs(250);
      std::this_thread::yield();
    }
    shutter.join();
    std::atomic<int> ready{0};
    std::thread a([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      socket->release();
    });
    std::thread b([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      p->release();
    });
    a.join();
    b.join();
  }
  EXPECT_EQ(providerListCount(), 1u);
}

}  // namespace
