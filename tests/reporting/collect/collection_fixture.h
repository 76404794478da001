// The world the location provider's and the collection manager's tests share:
// the samples root and reporting settings, virtual time from 10:00 UTC on
// 5 March 2026, a manual main queue, the service log, and an event dispatcher
// over a recording accumulator with a fake location facade. Each test adds
// the part it drives and stops it in its own destructor.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "reporting/pipeline/event_dispatcher.h"
#include "tests/reporting/pipeline/pipeline_test_support.h"
#include "tests/reporting/pipeline/recording_accumulator.h"
#include "tests/fixtures/reporting_settings_env.h"
#include "tests/fixtures/fake_location_manager.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/service_log_capture.h"

namespace krv::reporting::testing_support {

class CollectionFixture : public ::testing::Test {
 protected:
  CollectionFixture() : clock_(at("2026-03-05T10:00:00Z")) {
    auto accumulator = std::make_unique<RecordingAccumulator>();
    recorder_ = accumulator.get();
    dispatcher_ = EventDispatcher::create(std::move(accumulator));
    facade_ = std::make_shared<krv::testing::FakeLocationManager>();
  }

  SamplesRoot samples_;
  ReportingSettingsEnv settings_;
  TestClock clock_;
  krv::testing::ManualDispatch queues_;
  krv::testing::ServiceLogCapture log_;
  RecordingAccumulator* recorder_ = nullptr;
  std::shared_ptr<EventDispatcher> dispatcher_;
  std::shared_ptr<krv::testing::FakeLocationManager> facade_;
};

}  // namespace krv::reporting::testing_support
