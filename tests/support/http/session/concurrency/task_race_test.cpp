// One completion and one hand-back while the connection's answer, a
// failure, cancel, close and the release of the task race on their own
// threads. Pooling is off, so each hand-back closes the connection once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/fixtures/http_task_fixture.h"

namespace krv::support {
namespace {

TEST(TaskRaceTest, OneCompletionAndOneHandBack) {
  testing::ThreadedDispatch dispatch;
  KRVURLSessionConfiguration unpooled(false, true);
  unpooled.tcpConnectionPoolUsed = false;
  KRVURLSession session(unpooled);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    testing::ScriptedConnections connections;
    auto connection = connections.next();
    connection->addBytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    std::atomic<int> completions{0};
    auto task = session.dataTask(testing::requestFor("http://host.test/r"), KRVURLSession::ALL_BYTES,
                                 KRVURLSession::ALL_BYTES,
                                 [&completions](auto&&...) { completions.fetch_add(1); });
    const std::weak_ptr<KRVURLSessionDataTask> alive = task;
    std::atomic<bool> go{false};
    auto when = [&go] {
      while (!go.load()) std::this_thread::yield();
    };
    std::vector<std::thread> racers;
    racers.emplace_back([&, t = task] {
      when();
      t->didFailWithError(*connection, round % 2 ? std::optional(KRVLocalizedNetworkError::timedOut) : std::nullopt);
    });
    if (round % 3 == 0) racers.emplace_back([&, t = task] { when(); t->cancel(); });
    if (round % 3 == 1) racers.emplace_back([&, t = task] { when(); t->close(); });
    task->start();
    task.reset();  // the release races too: the threads hold the last references
    go.store(true);
    for (auto& t : racers) t.join();
    ASSERT_TRUE(testing::eventually([&] { return alive.expired(); })) << "the task's work ended";
    // A cancel before the connect step leaves the connection unused.
    const bool used = !connections.made().empty();
    EXPECT_EQ(connection->closeCount(), used ? 1 : 0);
    EXPECT_LE(completions.load(), 1);
  }
}

}  // namespace
}  // namespace krv::support
