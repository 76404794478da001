// The event dispatcher on a manual main and serial queue in virtual time:
// what each operation hands the accumulator (and in which order), sleep and
// wake, completion while asleep, the early completion after a burst of flows,
// the location rules and the bounded, idempotent stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "reporting/pipeline/event_dispatcher.h"
#include "support/logging/error_message.h"
#include "tests/reporting/pipeline/pipeline_test_support.h"
#include "tests/reporting/pipeline/recording_accumulator.h"
#include "tests/fixtures/reporting_settings_env.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/service_log_capture.h"

namespace krv::reporting {
namespace {

using support::ErrorMessage;
using testing_support::RecordingAccumulator;

class EventDispatcherTest : public ::testing::Test {
 protected:
  EventDispatcherTest() : clock_(testing_support::at("2026-03-05T10:00:00Z")) {
    auto accumulator = std::make_unique<RecordingAccumulator>();
    recorder_ = accumulator.get();
    dispatcher_ = EventDispatcher::create(std::move(accumulator));
  }
  ~EventDispatcherTest() override {
    stopFromOtherThread();
    dispatcher_.reset();
    queues_.pump();
  }

  // stop waits for its work on the serial queue, which only the test's
  // thread runs here: it is called from another thread while this one pumps.
  void stopFromOtherThread() {
    if (!dispatcher_ || dispatcher_->isShutdown()) return;
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      dispatcher_->stop();
      done.store(true);
    });
    EXPECT_TRUE(queues_.pumpUntil([&] { return done.load(); }, 30000));
    stopper.join();
  }
  void advance(uint64_t ms) { queues_.advanceAndPump(clock_.clock(), ms); }
  std::vector<RecordingAccumulator::Call> clientCalls() { return recorder_->callsOf("client"); }

  testing_support::SamplesRoot samples_;
  testing_support::ReportingSettingsEnv settings_;
  testing_support::TestClock clock_;
  testing::ManualDispatch queues_;
  testing::ServiceLogCapture log_;
  RecordingAccumulator* recorder_ = nullptr;
  std::shared_ptr<EventDispatcher> dispatcher_;
};

TEST_F(EventDispatcherTest, ConnectionChangeHandsOverTwiceReasonAndAddressFirst) {
  dispatcher_->processConnectionChangeEvent(3, 0, std::string("10.77.0.5"));
  dispatcher_->processConnectionChangeEvent(3, 0, std::string("0.0.0.0"));
  dispatcher_->processConnectionChangeEvent(0, 7, std::nullopt);
  dispatcher_->processConnectionChangeEvent(2, 0, std::nullopt);
  queues_.pump();
  const auto calls = clientCalls();
  ASSERT_EQ(calls.size(), 8u);
  // First change: the address under the old (absent) state, then the state.
  EXPECT_FALSE(calls[0].client->tessaruState);
  EXPECT_EQ(calls[0].client->vipAddress, "10.77.0.5");
  EXPECT_EQ(calls[1].client->tessaruState, TessaruConnectionState::Connected);
  // "0.0.0.0" keeps the previous address.
  EXPECT_EQ(calls[3].client->vipAddress, "10.77.0.5");
  // Disconnected stores its reason under the old state; the next change clears it.
  EXPECT_EQ(calls[4].client->tessaruState, TessaruConnectionState::Connected);
  EXPECT_EQ(calls[4].client->disconnectReason, 7);
  EXPECT_EQ(calls[5].client->tessaruState, TessaruConnectionState::Disconnected);
  EXPECT_FALSE(calls[6].client->disconnectReason);
  EXPECT_EQ(calls[7].client->tessaruState, TessaruConnectionState::Connecting);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_CONNECTION_CHANGE), 4u);
}

TEST_F(EventDispatcherTest, InvalidStateChangesNothingAndUnreachableWhileAsleepHandsOverOnce) {
  dispatcher_->processConnectionChangeEvent(9, 0, std::nullopt);
  queues_.pump();
  EXPECT_TRUE(clientCalls().empty());
  dispatcher_->deviceDidSleep();
  dispatcher_->processConnectionChangeEvent(4, 0, std::nullopt);
  queues_.pump();
  ASSERT_EQ(clientCalls().size(), 1u);
  dispatcher_->syncOnQueue([] {});  // nothing further queued
  EXPECT_EQ(dispatcher_->currentClientState().tessaruState, TessaruConnectionState::Unreachable);
}

TEST_F(EventDispatcherTest, SettersStoreTheirValues) {
  dispatcher_->setBatteryLevel(-1);
  dispatcher_->setUserGroup(std::string(""));
  dispatcher_->setDeviceGroup(std::nullopt);
  dispatcher_->setUser(std::string(""));
  dispatcher_->updatePolicyRulesetWithRuleset("");
  dispatcher_->setActiveAdapterIndex(5);
  queues_.pump();
  TessaruClientState state = dispatcher_->currentClientState();
  EXPECT_FALSE(state.batteryPercent);
  EXPECT_FALSE(state.userGroup);
  EXPECT_FALSE(state.deviceGroup);
  EXPECT_EQ(state.user, "");
  EXPECT_FALSE(state.policyRuleset);
  EXPECT_EQ(state.activeAdapterIndex, 5u);
  dispatcher_->setBatteryLevel(0);
  dispatcher_->setSeCompliance(std::string("compliant"));
  dispatcher_->clearActiveAdapterIndex();
  queues_.pump();
  state = dispatcher_->currentClientState();
  EXPECT_EQ(state.batteryPercent, 0);
  EXPECT_EQ(state.seCompliance, "compliant");
  EXPECT_FALSE(state.activeAdapterIndex);
  EXPECT_EQ(clientCalls().size(), 9u);  // one hand-over per setter
}

TEST_F(EventDispatcherTest, ShortSleepIsNotReportedLongSleepIsBackDated) {
  dispatcher_->setLocationCollectionEnabled(true, 3);
  dispatcher_->processConnectionChangeEvent(3, 0, std::nullopt);
  queues_.pump();
  recorder_->clear();

  dispatcher_->deviceDidSleep();
  queues_.pump();
  advance(10000);
  dispatcher_->deviceDidWake();
  queues_.pump();
  ASSERT_EQ(recorder_->calls().size(), 1u);
  EXPECT_EQ(recorder_->calls()[0].client->tessaruState, TessaruConnectionState::Connected);
  EXPECT_FALSE(recorder_->calls()[0].time);
  recorder_->clear();

  dispatcher_->deviceDidSleep();
  queues_.pump();
  const support::Date sleptAt = support::Date::now();
  advance(60000);
  dispatcher_->deviceDidWake();
  queues_.pump();
  const auto calls = recorder_->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, "client");
  EXPECT_EQ(calls[0].client->tessaruState, TessaruConnectionState::Unreachable);
  EXPECT_TRUE(calls[0].client->sleep);
  EXPECT_EQ(calls[0].time, sleptAt);
  EXPECT_EQ(calls[1].kind, "location");
  EXPECT_FALSE(calls[1].location->locationIsCurrent);
  EXPECT_EQ(calls[1].time, sleptAt);
  EXPECT_EQ(calls[2].client->tessaruState, TessaruConnectionState::Connected);
  EXPECT_FALSE(calls[2].client->sleep);
  EXPECT_FALSE(calls[2].client->sleepStartTime);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_REPORT_SLEEP), 1u);
}

TEST_F(EventDispatcherTest, NoCompletionWhileAsleep) {
  dispatcher_->start();
  dispatcher_->setUser(std::string("alice"));
  queues_.pump();
  dispatcher_->deviceDidSleep();
  advance(1000);
  dispatcher_->completeSample();
  queues_.pump();
  EXPECT_TRUE(recorder_->callsOf("complete").empty());
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_SKIP_NEW_SAMPLE_DURING_SLEEP), 1u);
  dispatcher_->deviceDidWake();
  advance(1000);
  dispatcher_->completeSample();
  queues_.pump();
  EXPECT_EQ(recorder_->callsOf("complete").size(), 1u);
}

TEST_F(EventDispatcherTest, TheTwoHundredthFlowClosesTheSample) {
  dispatcher_->start();
  queues_.pump();
  KRVFlow flow;
  flow.event = "Close";
  flow.processId = 77;
  for (int i = 0; i < 199; ++i) {
    flow.flowId = static_cast<uint64_t>(i);
    dispatcher_->addFlow(flow);
  }
  queues_.pump();
  EXPECT_TRUE(recorder_->callsOf("complete").empty());
  advance(2000);  // the burst goes into the sample; the 200th flow's second stays open
  flow.flowId = 199;
  dispatcher_->addFlow(flow);
  queues_.pump();
  EXPECT_EQ(recorder_->callsOf("complete").size(), 1u);
  EXPECT_LE(dispatcher_->accumulator().flowEventCount(), 1);
  EXPECT_EQ(samples_.samples().size(), 1u);  // stored, and no upload started
}

TEST_F(EventDispatcherTest, LocationFollowsCollection) {
  const PlatformLocation fix{47.5, 8.5, 12, support::Date::now()};
  dispatcher_->setLocation(fix);
  queues_.pump();
  EXPECT_TRUE(recorder_->callsOf("location").empty());
  dispatcher_->setLocationCollectionEnabled(true, 3);
  dispatcher_->setLocation(fix);
  queues_.pump();
  EXPECT_EQ(dispatcher_->currentLocationState().lat, 47.5);
  EXPECT_TRUE(dispatcher_->currentLocationState().locationIsCurrent);
  EXPECT_EQ(recorder_->callsOf("location").back().time, fix.timestamp);
  dispatcher_->setLocationCollectionEnabled(false, 2);
  queues_.pump();
  const LocationState state = dispatcher_->currentLocationState();
  EXPECT_FALSE(state.lat);
  EXPECT_FALSE(state.accuracyMeters);
  EXPECT_EQ(state.locationPermission, 2);
  EXPECT_EQ(recorder_->callsOf("location").size(), 3u);
}

TEST_F(EventDispatcherTest, StopIsBoundedAndHappensOnce) {
  dispatcher_->start();
  queues_.pump();
  // Nothing runs the serial queue: stop gives up after 5 s of the clock.
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    dispatcher_->stop();
    done.store(true);
  });
  while (!done.load()) {
    clock_.clock().advanceMs(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stopper.join();
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_EVENTS_SHUTDOWN_TIMEOUT), 1u);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_EVENTS_SHUTDOWN), 1u);
  queues_.pump();  // the stop's work still runs, late
  EXPECT_EQ(recorder_->callsOf("finish").size(), 1u);
  const size_t completions = recorder_->callsOf("complete").size();  // the finish's own
  dispatcher_->stop();  // again: returns at once, logs nothing
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_EVENTS_SHUTDOWN), 1u);
  // While stopped, completion does nothing; a new start opens a fresh chain.
  dispatcher_->completeSample();
  queues_.pump();
  EXPECT_EQ(recorder_->callsOf("complete").size(), completions);
  dispatcher_->start();
  queues_.pump();
  EXPECT_EQ(recorder_->callsOf("reset").size(), 2u);
  EXPECT_TRUE(dispatcher_->needsBaseline());
}

}  // namespace
}  // namespace krv::reporting
