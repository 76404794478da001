#include "util/trace/log_printf.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/fixtures/event_capture.h"
#include "util/diag/diag_events.h"

namespace krv {
namespace log_printf_test {

TEST(LogPrintf, FormatsIntoTheTextEventOfTheCallersCategoryAndLevel) {
  krv::testing::EventCapture events;
  logPrintf(kExtensionTraceCategory, kEvtLevelWarning, "bind failed. err:%s (%d)", "Address in use", 98);
  logPrintf(187, kEvtLevelTrace, "%s", "ipc");
  const auto recorded = events.withId(krv::diag::kDebugText.info().id);
  ASSERT_EQ(recorded.size(), 2u) << events.dump();
  EXPECT_EQ(recorded[0].category, 173u);
  EXPECT_EQ(recorded[0].level, kEvtLevelWarning);
  ASSERT_EQ(recorded[0].arguments.size(), 1u);
  EXPECT_EQ(recorded[0].arguments[0].text(), "bind failed. err:Address in use (98)");
  EXPECT_EQ(recorded[1].category, 187u);
  EXPECT_EQ(recorded[1].level, kEvtLevelTrace);
}

// The text buffer holds 1023 bytes; the event record then keeps its own
// share of them.
TEST(LogPrintf, LongTextsAreCut) {
  krv::testing::EventCapture events;
  const std::string longText(1500, 'x');
  logPrintf(kExtensionTraceCategory, kEvtLevelInfo, "%s", longText.c_str());
  const auto recorded = events.withId(krv::diag::kDebugText.info().id);
  ASSERT_EQ(recorded.size(), 1u);
  const std::string text = recorded[0].arguments.at(0).text();
  EXPECT_FALSE(text.empty());
  EXPECT_LE(text.size(), 1023u);
  EXPECT_EQ(text, std::string(text.size(), 'x'));
}

TEST(LogPrintf, NothingForANullFormatOrALevelThatIsNotRecorded) {
  krv::testing::EventCapture events(kEvtLevelError | kEvtLevelInfo);
  logPrintf(kExtensionTraceCategory, kEvtLevelInfo, nullptr);
  logPrintf(kExtensionTraceCategory, kEvtLevelTrace, "%s", "not recorded");
  logPrintf(300, kEvtLevelError, "%s", "no such category");
  EXPECT_EQ(events.count(krv::diag::kDebugText), 0u) << events.dump();
  logPrintf(kExtensionTraceCategory, kEvtLevelError, "%s", "recorded");
  EXPECT_EQ(events.count(krv::diag::kDebugText), 1u);
}

}  // namespace log_printf_test
}  // namespace krv

namespace krv {
namespace log_cfstring_test {

TEST(LogCFString, OutsideTextIsLoggedLiterallyAndOnlyWhenAscii) {
  krv::testing::EventCapture events;
  logCFString(kExtensionTraceCategory, kEvtLevelInfo, "user %n%s%x typed this");
  logCFString(kExtensionTraceCategory, kEvtLevelInfo, "caf\xc3\xa9");
  const auto recorded = events.withId(krv::diag::kDebugText.info().id);
  ASSERT_EQ(recorded.size(), 1u) << events.dump();
  EXPECT_EQ(recorded[0].arguments.at(0).text(), "user %n%s%x typed this");
}

}  // namespace log_cfstring_test
}  // namespace krv
