// Process-wide state of the socket layer: the published ready-socket
// manager and its leases, and the provider list's wait for emptiness.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sil/sock/layer_state.h"
#include "sil/sock/provider_impl.h"
#include "sil/sock/ready_socket_manager.h"
#include "tests/fixtures/engine_test.h"

namespace {

using namespace SILSock;

class SilSockLayerState : public krv::testing::EngineTest {};

TEST_F(SilSockLayerState, WithdrawingTheManagerWaitsForItsUsersAndLeavesNone) {
  ReadySocketManager* manager = silReadyManagerCreate();
  ASSERT_NE(manager, nullptr);
  EXPECT_FALSE(acquireReadyManager());
  ASSERT_TRUE(publishReadyManager(manager));
  EXPECT_FALSE(publishReadyManager(manager));

  CUnixProvider* provider = nullptr;
  ASSERT_EQ(CUnixProvider::create(&provider), kStatusSuccess);
  ReadyManagerRef held = provider->getReadyManager();
  ASSERT_TRUE(held);
  EXPECT_EQ(held.get(), manager);

  std::atomic<bool> withdrawn{false};
  ReadySocketManager* returned = nullptr;
  std::thread withdrawer([&] {
    returned = withdrawReadyManager();
    withdrawn.store(true);
  });
  // Once the withdrawal has begun no new user gets the manager...
  while (acquireReadyManager()) std::this_thread::yield();
  // ...but the withdrawal waits for the one that holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(withdrawn.load()) << "a user still holds the manager";
  held = ReadyManagerRef();
  withdrawer.join();
  EXPECT_EQ(returned, manager);
  EXPECT_FALSE(provider->getReadyManager());
  EXPECT_EQ(withdrawReadyManager(), nullptr);

  // A later start publishes again.
  ASSERT_TRUE(publishReadyManager(manager));
  EXPECT_TRUE(acquireReadyManager());
  EXPECT_EQ(withdrawReadyManager(), manager);
  silReadyManagerDestroy(manager);
  provider->release();
}

// A socket keeps its registration's publication: a manager of a later start
// may sit at the address of the destroyed one (here: the same manager
// published again), and only the publication tells them apart.
TEST_F(SilSockLayerState, EachPublicationOfTheManagerHasItsOwnNumber) {
  ReadySocketManager* manager = silReadyManagerCreate();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(ReadyManagerRef().publication(), 0u);
  ASSERT_TRUE(publishReadyManager(manager));
  uint64_t first = 0;
  {
    const ReadyManagerRef lease = acquireReadyManager();
    const ReadyManagerRef other = acquireReadyManager();
    first = lease.publication();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(other.publication(), first);
  }
  ASSERT_EQ(withdrawReadyManager(), manager);
  ASSERT_TRUE(publishReadyManager(manager));
  {
    const ReadyManagerRef lease = acquireReadyManager();
    EXPECT_EQ(lease.get(), manager);
    EXPECT_NE(lease.publication(), first);
    EXPECT_NE(lease.publication(), 0u);
  }
  EXPECT_EQ(withdrawReadyManager(), manager);
  silReadyManagerDestroy(manager);
}

TEST_F(SilSockLayerState, TheProviderListWaitRunsOnTheProcessClock) {
  krv::testing::VirtualClock& clock = useVirtualClock();
  EXPECT_TRUE(providerListWaitEmpty(0));
  CUnixProvider* provider = nullptr;
  ASSERT_EQ(CUnixProvider::create(&provider), kStatusSuccess);
  bool emptied = true;
  krv::testing::runWhileAdvancing(clock, 100, [&] { emptied = providerListWaitEmpty(1000); });
  EXPECT_FALSE(emptied);

  std::thread emptier([&] { provider->release(); });
  EXPECT_TRUE(providerListWaitEmpty(UINT64_MAX));
  emptier.join();
}

}  // namespace
