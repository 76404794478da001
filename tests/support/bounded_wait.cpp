#include "tests/support/bounded_wait.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace krv::testing {
namespace {

std::string runningTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("(outside a test)");
}

[[noreturn]] void endStuckProgram(const std::string& text) {
  std::fprintf(stderr, "[  STUCK   ] %s\n", text.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

// The test case bound: a thread that watches the start and end of each test
// case. Its state is never destroyed, as the thread waits on it until the
// program ends.
struct TestCaseWatch {
  std::chrono::seconds bound{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::string name;
  std::chrono::steady_clock::time_point deadline{};
  bool running = false;

  void watch() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return running; });
      const auto until = deadline;
      if (changed.wait_until(lock, until, [&] { return !running || deadline != until; })) continue;
      endStuckProgram(name + ": still running after " + std::to_string(bound.count()) +
                      " s; a wait in it never ended");
    }
  }
};

class TestCaseWatchListener final : public ::testing::EmptyTestEventListener {
 public:
  explicit TestCaseWatchListener(TestCaseWatch* watch) : watch_(watch) {}
  void OnTestStart(const ::testing::TestInfo& info) override {
    std::lock_guard<std::mutex> lock(watch_->mutex);
    watch_->name = std::string(info.test_suite_name()) + "." + info.name();
    watch_->deadline = std::chrono::steady_clock::now() + watch_->bound;
    watch_->running = true;
    watch_->changed.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(watch_->mutex);
    watch_->running = false;
    watch_->changed.notify_all();
  }

 private:
  TestCaseWatch* watch_;
};

}  // namespace

void failStuckWait(const char* what) {
  ADD_FAILURE() << what << ": did not finish within " << kTestWaitBound.count() << " s";
  endStuckProgram(runningTestName() + ": " + what + " did not finish within " +
                  std::to_string(kTestWaitBound.count()) + " s");
}

bool pollUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kTestWaitBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void callBounded(const char* what, const std::function<void()>& call) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
  };
  auto done = std::make_shared<Done>();
  std::thread caller([done, &call] {
    call();
    std::lock_guard<std::mutex> lock(done->mutex);
    done->finished = true;
    done->changed.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(done->mutex);
    waitBounded(done->changed, lock, [&] { return done->finished; }, what);
  }
  caller.join();
}

void installTestCaseBound() {
  long seconds = 120;
  if (const char* text = std::getenv("KRV_TEST_CASE_BOUND_SECONDS")) {
    const long parsed = std::strtol(text, nullptr, 10);
    if (parsed > 0) seconds = parsed;
  }
  static TestCaseWatch* const watch = new TestCaseWatch;
  watch->bound = std::chrono::seconds(seconds);
  std::thread([] { watch->watch(); }).detach();
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestCaseWatchListener(watch));
}

}  // namespace krv::testing
