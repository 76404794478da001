// The pipeline's small types: the repeating task on the manual dispatcher in
// virtual time, the application list's prefixes and the adapter counters'
// deltas.
#include <gtest/gtest.h>

#include "reporting/pipeline/adapter_state.h"
#include "reporting/pipeline/app_list.h"
#include "reporting/pipeline/repeating_task.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/service_log_capture.h"
#include "tests/fixtures/virtual_clock.h"

namespace krv::reporting {
namespace {

TEST(RepeatingTaskTest, TicksAtOnceThenEveryInterval) {
  testing::VirtualClock clock;
  testing::VirtualClock::Scope scope(clock);
  testing::ManualDispatch dispatch;
  int runs = 0;
  RepeatingTask task(30, [&] { ++runs; });
  EXPECT_EQ(task.interval(), std::chrono::seconds(30));
  task.start();
  dispatch.pump();
  EXPECT_EQ(runs, 1);
  dispatch.advanceAndPump(clock, 29999);
  EXPECT_EQ(runs, 1);
  dispatch.advanceAndPump(clock, 1);
  EXPECT_EQ(runs, 2);
  dispatch.advanceAndPump(clock, 60000, 1000);
  EXPECT_EQ(runs, 4);

  // start on a running task restarts it: at once again, the old timer gone.
  dispatch.advanceAndPump(clock, 10000);
  task.start();
  dispatch.pump();
  EXPECT_EQ(runs, 5);
  dispatch.advanceAndPump(clock, 29999, 1000);
  EXPECT_EQ(runs, 5);
  dispatch.advanceAndPump(clock, 1);
  EXPECT_EQ(runs, 6);

  // A new interval takes effect at the next start.
  task.setInterval(std::chrono::milliseconds(500));
  dispatch.advanceAndPump(clock, 1000, 100);
  EXPECT_EQ(runs, 6);
  task.start();
  dispatch.advanceAndPump(clock, 1000, 100);
  EXPECT_EQ(runs, 9);

  task.stop();
  task.stop();
  EXPECT_FALSE(task.isRunning());
  dispatch.advanceAndPump(clock, 60000, 1000);
  EXPECT_EQ(runs, 9);
}

TEST(RepeatingTaskTest, GoneTaskAndZeroIntervalDoNothing) {
  testing::VirtualClock clock;
  testing::VirtualClock::Scope scope(clock);
  testing::ManualDispatch dispatch;
  int runs = 0;
  {
    RepeatingTask task(std::chrono::milliseconds(100), [&] { ++runs; });
    task.start();
  }  // destroyed before its first tick ran
  dispatch.advanceAndPump(clock, 1000, 100);
  EXPECT_EQ(runs, 0);

  testing::ServiceLogCapture log;
  RepeatingTask zero(0, [&] { ++runs; });
  zero.start();
  EXPECT_FALSE(zero.isRunning());
  dispatch.advanceAndPump(clock, 1000, 100);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(log.texts().size(), 1u);
}

TEST(AppListTest, PrefixesCountEveryRecordedApplication) {
  AppList apps;
  const auto unnamed = apps.addApp("com.example.daemon", 10, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(unnamed.prefix, "app.unknown");
  const auto empty = apps.addApp("com.example.blank", 11, std::string(""), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(empty.prefix, "app.unknown");
  EXPECT_FALSE(empty.name);
  const auto mail = apps.addApp("com.example.mail", 12, std::string("Mail"), std::string("Mail.app"),
                                std::string("/usr/bin/mail"), std::string("16.0"));
  EXPECT_EQ(mail.prefix, "app.n2");
  EXPECT_EQ(mail.path, "/usr/bin/mail");

  // A known image keeps its record; the new process finds it.
  const auto again = apps.addApp("com.example.mail", 99, std::string("Other"), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(again.prefix, "app.n2");
  EXPECT_EQ(again.name, "Mail");
  EXPECT_EQ(apps.prefixForProcessId(99), "app.n2");
  EXPECT_EQ(apps.prefixForProcessId(12), "app.n2");
  EXPECT_EQ(apps.appPropertiesForProcessId(99)->version, "16.0");
  EXPECT_EQ(apps.prefixForProcessId(10), "app.unknown");
  EXPECT_EQ(apps.prefixForProcessId(7), "app.unknown");
  EXPECT_FALSE(apps.appPropertiesForProcessId(7));
  // A process that starts another image moves to it.
  apps.addApp("com.example.notes", 12, std::string("Notes"), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(apps.prefixForProcessId(12), "app.n3");
}

TEST(AdapterStateTest, DeltasModulo2To32) {
  AdapterState state("wifi.n5", KRVAdapterInfo{});
  EXPECT_FALSE(state.doReport);
  const struct {
    uint32_t sent, received, deltaSent, deltaReceived;
  } rows[] = {
      {1000, 2000, 0, 0},                  // no previous reading
      {1500, 2600, 500, 600},
      {1500, 2600, 0, 0},
      {200, 2600, 4294965996u, 0},         // the counter wrapped: what moved since
      {4294967000u, 10, 4294966800u, 4294964706u},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(state.deltas(r.sent, r.received), std::make_pair(r.deltaSent, r.deltaReceived)) << r.sent;
    EXPECT_EQ(state.previousBytesSent, r.sent);
    EXPECT_EQ(state.previousBytesRecv, r.received);
  }
}

}  // namespace
}  // namespace krv::reporting
