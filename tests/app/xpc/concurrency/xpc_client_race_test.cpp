// Stops from the connection's handler queue (a failing asynchronous call)
// and from another thread, racing proxy requests from 8 threads.
#include <gtest/gtest.h>

#include "app/config/xpc_config_backend.h"
#include "app/xpc/xpc_client.h"
#include "tests/app/xpc/app_service_fixture.h"

namespace xpc_client_race_test {

using namespace krv::app_service_fixture;

TEST(XpcClientRaceTest, StopsRacingProxiesFromEightThreads) {
  AppClientEnv env;
  ScriptedExtensionService service(env.socketPath());
  ASSERT_TRUE(service.listening());
  service.script("CheckPersistentConfigOption:withReply:", Value::array({0}));
  // A reply outside the schema: every asynchronous IPC fails on the handler queue, which stops the client.
  service.script("SendIPC:withReply:", Value::array({Value::array({1})}));
  env.presence->present = true;
  auto& client = krv::app::KRVXPCClient::sharedInstance();
  std::atomic<bool> go{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      krv::app::XpcConfigBackend store;
      for (int i = 0; i < 40; ++i) {
        if (t % 2 == 0) {
          if (store.hasKey("krv\\Settings\\K") == kStatusSuccess) ++answered;
        } else if (const auto proxy = client.getAsyncRemoteClient(nullptr)) {
          proxy->SendIPC(Value{{"MessageType", 9}}, nullptr);
        }
        if (t == 7 && i % 10 == 0) client.stop();
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_GT(answered.load(), 0);
  // Whatever the interleaving, the client ends usable.
  ASSERT_TRUE(waitUntil([&] { return krv::app::XpcConfigBackend().hasKey("krv\\Settings\\K") == kStatusSuccess; }));
  client.stop();
}

}  // namespace xpc_client_race_test
