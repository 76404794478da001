#include <gtest/gtest.h>

#include "platform/session/console_user_source.h"
#include "tests/fixtures/manual_dispatch.h"

namespace {

using krv::platform::ConsoleUserChangeSignal;
using krv::testing::ManualDispatch;

TEST(ConsoleUserChangeSignalTest, ChangesWhileARunIsQueuedMergeIntoIt) {
  ManualDispatch dispatch;
  int runs = 0;
  std::shared_ptr<ConsoleUserChangeSignal> signal;
  signal = ConsoleUserChangeSignal::create(dispatch.dispatcher().mainQueue(), [&] {
    // A change during the run needs a run of its own.
    if (++runs == 1) signal->post();
  });
  signal->post();
  signal->post();
  signal->post();
  EXPECT_EQ(dispatch.pump(), 2u);
  EXPECT_EQ(runs, 2);
}

TEST(ConsoleUserChangeSignalTest, ACancelledSignalSkipsItsQueuedRunAndPostsNoMore) {
  ManualDispatch dispatch;
  int runs = 0;
  auto signal = ConsoleUserChangeSignal::create(dispatch.dispatcher().mainQueue(), [&] { ++runs; });
  signal->post();
  signal->cancel();
  signal->post();
  dispatch.pump();
  EXPECT_EQ(runs, 0);
}

}  // namespace
