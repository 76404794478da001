// The reporting logger: level numbers, the two blocks, the bridge of the
// shared classes' log lines and the event-log records the extension's
// blocks write.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/bundle/bundle.h"
#include "reporting/pipeline/reporting_logger.h"
#include "eventlog/event_catalogue.h"
#include "shared/settings/logging_hook.h"
#include "support/logging/service_events.h"
#include "support/logging/support_events.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/service_log_capture.h"
#include "tests/fixtures/temp_dir.h"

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

// Events of both service blocks, written as the extension writes them (the
// logger's blocks, and the controller's records without arguments), rendered
// from a log file by the event dump's converter against the shipped
// catalogue: each renders its text with its arguments, none as "Could not
// format message".
TEST(ReportingLoggerTest, ServiceBlockEventsRenderInTheEventDump) {
  platform::Bundle::setMain(
      std::make_shared<platform::Bundle>(testing::buildResourceDirectory(), std::vector<std::string>{"en"}));
  KRReportEventMac::destroyInstance();
  testing::EventCapture events;
  initLogWithIds(eventLogWithIdBlock());
  Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_START, "button", "slow after lunch");
  Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_TEST_START, "Corp ping");
  Logger::debug(ErrorMessage::EV_DATAPIPE_DIAGS_TEST_END, "Corp ping", "Pass");
  Logger::debug(ErrorMessage::EV_DATAPIPE_NETWORK_CHANGE, "satisfied", false, true, true, true);
  Logger::debug(ErrorMessage::EV_DATAPIPE_NETWORK_INTERFACE_SUMMARY, "upa", 3, "wiredEthernet");
  Logger::debug(ErrorMessage::EV_DIAGS_TEST_CANCEL, "Corp ping");
  Logger::debug(ErrorMessage::EV_DIAGS_QUEUE_TEST, "bandwidth");
  initLogWithIds(nullptr);
  evtReport(199, static_cast<uint32_t>(ErrorMessage::EV_DATAPIPE_AUTH_TOKEN_CHANGE), kEvtLevelDebug, kEvtArgEnd);
  evtReport(199, static_cast<uint32_t>(ErrorMessage::EV_DATAPIPE_UPDATE_ADAPTERS), kEvtLevelDebug, kEvtArgAnsi,
            "roam", kEvtArgEnd);
  evtReport(199, static_cast<uint32_t>(ErrorMessage::EV_DATAPIPE_TUNNEL_POLICY), kEvtLevelDebug, kEvtArgAnsi,
            "reports.corp.test", kEvtArgEnd);

  testing::TempDir dir;
  const std::string path = dir.file("evt.tmp");
  FILE* file = std::fopen(path.c_str(), "w+b");
  ASSERT_NE(file, nullptr);
  for (const testing::CapturedEvent& e : events.events()) {
    ASSERT_EQ(std::fwrite(e.record.data(), 1, e.record.size(), file), e.record.size());
  }
  std::rewind(file);
  std::vector<std::string> lines;
  const uint32_t converted = evtConvertLogFile(
      file,
      [](void* context, const char* text, uint32_t length) {
        // The text after the prefix fields (time, process, thread, category, ...).
        std::string line(text, length);
        static_cast<std::vector<std::string>*>(context)->push_back(line.substr(line.rfind('\t') + 1));
        return length;
      },
      &lines);
  std::fclose(file);
  EXPECT_EQ(converted, 0u);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Diagnostics run started by button, comment: slow after lunch",
                       "Test started: Corp ping",
                       "Test ended: Corp ping, status Pass",
                       "Network change: status satisfied, expensive false, IPv4 true, IPv6 true, DNS true",
                       "  interface upa, index 3, type wiredEthernet",
                       "Test cancelled: Corp ping",
                       "A bandwidth test is queued until the running test ends",
                       "The reporting authorization token changed",
                       "The network interfaces are read again: roam",
                       "Traffic to reports.corp.test goes through the tunnel",
                   }));
  KRReportEventMac::destroyInstance();
  platform::Bundle::setMain(nullptr);
}

// Every identifier the service logger takes has a template in the shipped
// catalogue (the catalogue build refuses one without).
TEST(ReportingLoggerTest, EveryServiceIdentifierHasATemplate) {
  EXPECT_TRUE(testing::eventTableWellFormed(support::kServiceEvents));
  EXPECT_TRUE(testing::eventTableInCatalogue(support::kServiceEvents));
  platform::Bundle::setMain(
      std::make_shared<platform::Bundle>(testing::buildResourceDirectory(), std::vector<std::string>{"en"}));
  KRReportEventMac::destroyInstance();
  char text[512];
  for (size_t index = 0; index < support::kErrorMessageCount; ++index) {
    const int32_t number = support::errorMessageNumber(*support::errorMessageAt(index));
    if (!support::isServiceMessageNumber(number)) continue;
    EXPECT_EQ(evtGetMessageText(static_cast<uint32_t>(number), text, sizeof text), kStatusSuccess)
        << support::errorMessageName(*support::errorMessageAt(index));
  }
  KRReportEventMac::destroyInstance();
  platform::Bundle::setMain(nullptr);
}

}  // namespace
}  // namespace krv::reporting
