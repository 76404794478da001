// The identifier service under concurrent callers: start and stop racing
// never make two workers or leave one behind, and clients racing a changing
// tunnel state get either nothing or the whole identifier.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "extension/identifier_service/identifier_service.h"
#include "tests/extension/identifier_service/identifier_client.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/live_threads.h"
#include "config/config_store.h"

namespace krv {
namespace pid_provider_threads_test {

using pid_client::pidWorkerThreads;

TEST(PidProviderThreads, StartAndStopRacingKeepAtMostOneWorker) {
  PidProvider provider(PidProviderEndpoint{0x7F000001, 0}, [] { return false; });
  std::atomic<bool> done{false};
  std::atomic<int> mostWorkers{0};
  std::thread sampler([&] {
    while (!done.load()) {
      const int n = krv::testing::coexistingThreadsNamed({"pid provider"});
      int seen = mostWorkers.load();
      while (n > seen && !mostWorkers.compare_exchange_weak(seen, n)) {
      }
    }
  });
  // Each caller starts and stops in turn, so starts meet stops, joins and
  // restarts of the other caller.
  auto cycle = [&] {
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(provider.start(), kStatusSuccess);
      provider.stop();
    }
  };
  std::thread first(cycle);
  std::thread second(cycle);
  first.join();
  second.join();
  provider.stop();
  done = true;
  sampler.join();
  EXPECT_LE(mostWorkers.load(), 1);
  EXPECT_EQ(pidWorkerThreads(), 0);
  EXPECT_FALSE(provider.isRunning());
}

TEST(PidProviderThreads, ClientsRacingTheConnectedFlagGetNothingOrTheWholeIdentifier) {
  krv::testing::ConfigTestEnv env;
  const std::string pid = "7D3C1A9E-0B55-4F0E-8C21-5A6B7C8D9E0F";
  configSetBinary(pid.data(), static_cast<uint32_t>(pid.size()), "PID", nullptr, ConfigScope::Global);
  std::atomic<bool> connected{false};
  PidProvider provider(PidProviderEndpoint{0x7F000001, 0}, [&] { return connected.load(); });
  ASSERT_EQ(provider.start(), kStatusSuccess);
  ASSERT_TRUE(pid_client::waitUntilServing(provider));
  const uint16_t port = provider.boundPort();

  std::atomic<bool> done{false};
  std::thread flipper([&] {
    while (!done.load()) connected = !connected.load();
  });
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const auto received = pid_client::fetchPid(port);
        ASSERT_TRUE(received);
        if (received->empty()) {
          ++refused;
        } else {
          EXPECT_EQ(*received, pid);
          ++answered;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  done = true;
  flipper.join();
  EXPECT_EQ(answered + refused, 200);
  EXPECT_EQ(pidWorkerThreads(), 1);
  provider.stop();
  EXPECT_EQ(pidWorkerThreads(), 0);
}

}  // namespace pid_provider_threads_test
}  // namespace krv
