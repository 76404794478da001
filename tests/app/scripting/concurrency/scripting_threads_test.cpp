// The control socket's threads: clients on several threads at once while the
// main queue runs the commands, the last session details written and read
// from other threads, and the server destroyed while a request waits for a
// main queue that does not run.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/scripting/script_commands.h"
#include "tests/app/model/model_fixture.h"

namespace scripting_threads_test {

using namespace krv::app;
using krv::model_fixture::ModelTest;

class ScriptingThreadsTest : public ModelTest {
 protected:
  ScriptingThreadsTest() { ::setenv("XDG_RUNTIME_DIR", env_.dir.path().c_str(), 1); }
  ~ScriptingThreadsTest() override {
    KRVStatusDetailsCommand::setLastSessionDetails(std::nullopt);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
};

TEST_F(ScriptingThreadsTest, ClientsOnManyThreads) {
  (void)model();  // made on the main queue's thread, as the application does
  Status status = kStatusFail;
  auto server = AppControlServer::create(*appControlSocketPath(), appControlHandler(), &status);
  ASSERT_TRUE(server);
  const std::string path = *appControlSocketPath();
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        AppControlAnswer answer;
        const AppControlCommand command = (t + i) % 2 ? AppControlCommand::kInfo : AppControlCommand::kState;
        if (sendAppControlRequest(path, AppControlRequest{command, ""}, &answer) != kStatusSuccess || answer.failed ||
            !answer.result) {
          ++wrong;
        }
        ++answered;
      }
    });
  }
  std::thread details([] {
    for (int i = 0; i < 200; ++i) {
      KRVStatusDetailsCommand::setLastSessionDetails(KRVLocalizedSessionDetails{});
      (void)KRVStatusDetailsCommand::lastSessionDetails();
    }
  });
  EXPECT_TRUE(env_.dispatch.pumpUntil([&] { return answered == 40; }));
  for (auto& c : clients) c.join();
  details.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ScriptingThreadsTest, DestroyingTheServerEndsAWaitingRequest) {
  Status status = kStatusFail;
  auto server = AppControlServer::create(*appControlSocketPath(), appControlHandler(), &status);
  ASSERT_TRUE(server);
  const std::string path = *appControlSocketPath();
  std::atomic<bool> done{false};
  std::thread client([&] {
    AppControlAnswer answer;
    (void)sendAppControlRequest(path, AppControlRequest{AppControlCommand::kState, ""}, &answer,
                                krv::testing::kTestWaitBoundMs);
    done = true;
  });
  // The request waits for the main queue, which nobody runs: the server's
  // end gives it up at once instead of after the handler's watchdog.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.reset();
  client.join();
  EXPECT_TRUE(done);
}

}  // namespace scripting_threads_test
