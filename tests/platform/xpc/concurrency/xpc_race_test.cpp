#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/xpc/xpc_connection.h"

namespace krv::platform::xpc {
namespace xpc_race_test {

using namespace std::chrono_literals;

std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> makePair(std::atomic<int>& invalidations) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  auto service = Connection::adopt(fds[0], {});
  auto app = Connection::adopt(fds[1], {});
  SchemaTable schema;
  schema["Echo:withReply:"] = {{kClassNumber}, true, {}};
  service->setExportedSchema(schema);
  service->setHandler([](Incoming& call) { call.reply(call.arguments); });
  service->setInvalidationHandler([&invalidations] { ++invalidations; });
  service->resume();
  app->resume();
  return {service, app};
}

// Calls in flight while the peer dies: every call ends (answered or failed), and invalidation runs once.
TEST(XpcRace, RepliesRacingPeerDeath) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> invalidations{0};
    auto [service, app] = makePair(invalidations);
    std::vector<std::future<CallStatus>> calls;
    for (int i = 0; i < 4; ++i) {
      calls.push_back(std::async(std::launch::async, [app = app, i] {
        CallStatus last = CallStatus::Ok;
        for (int k = 0; k < 50 && last == CallStatus::Ok; ++k)
          last = app->callSync("Echo:withReply:", Value::array({i}), 3600s).status;
        return last;
      }));
    }
    std::thread killer([service = service] { service->invalidate(); });
    for (auto& call : calls) {
      const CallStatus status = call.get();
      EXPECT_TRUE(status == CallStatus::Ok || status == CallStatus::Invalidated);
    }
    killer.join();
    app->invalidate();
    service.reset();
    EXPECT_EQ(invalidations.load(), 1);
  }
}

// The current connection swapped while old ones are invalidated from other threads: the swap never
// loses the newest connection to a late invalidation.
TEST(XpcRace, ConnectionSwapVersusInvalidation) {
  std::mutex mutex;
  std::shared_ptr<Connection> current;
  std::atomic<int> invalidations{0};
  std::vector<std::shared_ptr<Connection>> apps;
  std::vector<std::thread> invalidators;
  for (int i = 0; i < 20; ++i) {
    auto [service, app] = makePair(invalidations);
    std::weak_ptr<Connection> weak = service;
    service->setInvalidationHandler([&, weak] {
      auto self = weak.lock();
      std::lock_guard lock(mutex);
      if (self && current == self) current.reset();
    });
    std::shared_ptr<Connection> previous;
    {
      std::lock_guard lock(mutex);
      previous = std::move(current);
      current = service;
    }
    apps.push_back(app);
    if (previous) invalidators.emplace_back([previous] { previous->invalidate(); });
  }
  for (auto& thread : invalidators) thread.join();
  {
    std::lock_guard lock(mutex);
    ASSERT_NE(current, nullptr);
    EXPECT_TRUE(current->valid());
  }
  for (auto& app : apps) app->invalidate();
  std::shared_ptr<Connection> last;
  {
    std::lock_guard lock(mutex);
    last = std::move(current);
  }
  last.reset();  // outside the lock: its invalidation handler takes it
}

}  // namespace xpc_race_test
}  // namespace krv::platform::xpc
