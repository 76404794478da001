// The reporting logger: level numbers, the two blocks, the bridge of the
// shared classes' log lines and the event-log records the extension's
// blocks write.
#include <gtest/gtest.h>

#include "reporting/pipeline/reporting_logger.h"
#include "shared/settings/logging_hook.h"
#include "support/logging/support_events.h"
#include "tests/support/event_capture.h"
#include "tests/support/service_log_capture.h"

namespace krv::reporting {
namespace {

using support::ErrorMessage;
using support::Logger;

TEST(ReportingLoggerTest, LevelNumbersAndTheirEventLogLevels) {
  const struct {
    int32_t level;
    std::optional<KRVLoggingLevel> known;
    uint32_t eventLevel;
  } rows[] = {
      {0, std::nullopt, kEvtLevelDebug},
      {1, KRVLoggingLevel::verbose, kEvtLevelDebug},
      {2, KRVLoggingLevel::info, kEvtLevelInfo},
      {3, KRVLoggingLevel::error, kEvtLevelError},
      {4, KRVLoggingLevel::warning, kEvtLevelWarning},
      {5, KRVLoggingLevel::debug, kEvtLevelDebug},
      {6, std::nullopt, kEvtLevelDebug},
      {-3, std::nullopt, kEvtLevelDebug},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(krvLoggingLevelFromRawValue(r.level), r.known) << r.level;
    EXPECT_EQ(eventLogLevelForLoggerLevel(r.level), r.eventLevel) << r.level;
  }
}

TEST(ReportingLoggerTest, BlocksReceiveLevelsNumbersAndArgumentTexts) {
  initLogging(nullptr);
  initLogWithIds(nullptr);
  Logger::warning("nobody listens");  // no block: nothing happens
  Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_DECODE_SAMPLE, "x", 7);

  std::vector<std::pair<int32_t, std::string>> texts;
  std::vector<std::tuple<int32_t, int32_t, std::vector<std::string>>> numbered;
  initLogging([&](int32_t level, const std::string& text) { texts.emplace_back(level, text); });
  initLogWithIds([&](int32_t level, int32_t number, const std::vector<std::string>& arguments) {
    numbered.emplace_back(level, number, arguments);
  });
  Logger::warning("low disk");
  Logger::error(ErrorMessage::EV_DATAPIPE_CANNOT_DECODE_SAMPLE, "x", 7);
  Logger::verbose("dropped");
  Logger::verbose(ErrorMessage::EV_DATAPIPE_CANNOT_DECODE_SAMPLE, "dropped");
  EXPECT_EQ(texts, (std::vector<std::pair<int32_t, std::string>>{{4, "low disk"}}));
  ASSERT_EQ(numbered.size(), 1u);
  EXPECT_EQ(numbered[0], std::make_tuple(3, 38000, std::vector<std::string>{"x", "7"}));

  // Lines of the shared classes take the same path (initLogging installed
  // the bridge).
  texts.clear();
  KRVLog(3, "disk %d%% full", 93);
  KRVLog(1, "verbose line");
  KRVLog(0, "level zero");
  KRVLog(6, "level six");
  KRVLog(2, "info line");
  forwardLegacyLogMessage(3, std::nullopt);
  EXPECT_EQ(texts, (std::vector<std::pair<int32_t, std::string>>{{3, "disk 93% full"},
                                                                  {5, "Unknown logging level."},
                                                                  {5, "Unknown logging level."},
                                                                  {2, "info line"},
                                                                  {5, "Trying to log NIL message."}}));
  initLogging(nullptr);
  initLogWithIds(nullptr);
  KRVLogging::sharedInstance().setLoggingBlock(nullptr);
}

TEST(ReportingLoggerTest, ExtensionBlocksWriteCategory199Records) {
  testing::EventCapture events;
  initLogging(eventLogTextBlock());
  initLogWithIds(eventLogWithIdBlock());
  Logger::warning(ErrorMessage::EV_DATAPIPE_SAMPLE_BAD_TIMESTAMP, "2024-03-05 14:07:09 +0000", "later");
  Logger::info("plain text");
  Logger::debug(ErrorMessage::EV_DATAPIPE_SAMPLE_NO_EVENTS);
  initLogging(nullptr);
  initLogWithIds(nullptr);
  KRVLogging::sharedInstance().setLoggingBlock(nullptr);

  const auto bad = events.withId(38128);
  ASSERT_EQ(bad.size(), 1u) << events.dump();
  EXPECT_EQ(bad[0].category, 199u);
  EXPECT_EQ(bad[0].level, kEvtLevelWarning);
  ASSERT_EQ(bad[0].arguments.size(), 2u);
  EXPECT_EQ(bad[0].arguments[0].text(), "2024-03-05 14:07:09 +0000");
  EXPECT_EQ(bad[0].arguments[1].text(), "later");
  const auto text = events.withId(36535);
  ASSERT_EQ(text.size(), 1u);
  EXPECT_EQ(text[0].level, kEvtLevelInfo);
  EXPECT_EQ(text[0].arguments.at(0).text(), "plain text");
  ASSERT_EQ(events.withId(38151).size(), 1u);
  EXPECT_EQ(events.withId(38151)[0].level, kEvtLevelDebug);
}

TEST(ReportingLoggerTest, PipelineTemplatesAreInTheCatalogue) {
  EXPECT_TRUE(testing::eventTableWellFormed(support::kSupportEvents));
  EXPECT_TRUE(testing::eventTableInCatalogue(support::kSupportEvents));
}

}  // namespace
}  // namespace krv::reporting
