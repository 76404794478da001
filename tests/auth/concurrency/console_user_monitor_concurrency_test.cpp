#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "auth/console_user_monitor.h"
#include "platform/dispatch/dispatch_impl.h"
#include "platform/session/memory_console_user_source.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/fake_auth_engine.h"

namespace {

using krv::dispatch::DispatcherImpl;

// The main queue on a thread of its own, as in the daemon.
class ThreadedMainQueue {
 public:
  ThreadedMainQueue() : dispatcher_(DispatcherImpl::create(DispatcherImpl::Mode::kThreaded, 1)) {
    krv::dispatch::setProcessDispatcher(dispatcher_.get());
    runner_ = std::thread([this] { dispatcher_->runMain(); });
  }
  ~ThreadedMainQueue() {
    krv::dispatch::setProcessDispatcher(nullptr);
    dispatcher_->stop();
    runner_.join();
  }
  // Returns once everything queued on the main queue so far has run.
  void settle() { ASSERT_EQ(dispatcher_->mainQueue()->sync([] {}), kStatusSuccess); }

 private:
  std::unique_ptr<DispatcherImpl> dispatcher_;
  std::thread runner_;
};

TEST(ConsoleUserMonitorConcurrency, ChangesRacingStartAndStop) {
  krv::testing::ConfigTestEnv config;
  krv::platform::MemoryConsoleUserSource source;
  krv::platform::setConsoleUserSource(&source);
  ThreadedMainQueue main;
  std::atomic<int> callbacks{0};
  {
    krv::testing::FakeAuthEngine engine;
    std::thread starter([&] {
      for (int i = 0; i < 200; ++i) {
        consoleUserMonitorStart([&] { ++callbacks; });
        if (i % 3 == 0) std::this_thread::yield();
        consoleUserMonitorStop();
      }
    });
    std::thread changer([&] {
      for (int i = 0; i < 2000; ++i) {
        source.setConsoleUsers(i % 2 ? std::vector<uint32_t>{1000, 1001} : std::vector<uint32_t>{1001, 1002});
      }
    });
    starter.join();
    changer.join();
    consoleUserMonitorStop();
    const int afterStop = callbacks.load();
    source.signalChange();
    main.settle();
    EXPECT_EQ(callbacks.load(), afterStop) << "a callback ran after stop returned";
    EXPECT_EQ(source.openWatches(), 0u);
  }

  // After the race the watcher still follows the users from a fresh start.
  krv::testing::FakeAuthEngine engine;
  source.setConsoleUsers({1000});
  consoleUserMonitorStart([&] { ++callbacks; });
  const int beforeChange = callbacks.load();
  source.setConsoleUsers({1002});
  main.settle();
  EXPECT_EQ(engine.entityKeys(), std::vector<uint32_t>{1002});
  EXPECT_EQ(callbacks.load(), beforeChange + 1);
  consoleUserMonitorStop();
  krv::platform::setConsoleUserSource(nullptr);
}

}  // namespace
