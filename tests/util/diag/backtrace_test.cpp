// The backtrace printer: frame lines, skipping up to a marker, the walk of a
// real call chain, and the debug-text event.
#include "util/diag/backtrace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform_core.h"
#include "tests/fixtures/event_capture.h"
#include "util/diag/debug_break.h"
#include "util/diag/diag_events.h"

namespace {

std::vector<std::string> lines(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("Backtrace #0" + std::to_string(i) + ": frame" + std::to_string(i));
  return out;
}

TEST(Backtrace, SkippingUpToTheMarker) {
  struct Case {
    const char* marker;
    std::vector<std::string> expected;
  };
  const auto l = lines(6);
  const Case cases[] = {
      {"frame3", {"Backtrace frames 0 through 3 skipped.", l[4], l[5]}},
      {"frame0", {"Backtrace frames 0 through 0 skipped.", l[1], l[2], l[3], l[4], l[5]}},
      {"frame5", {"Backtrace frames 0 through 5 skipped."}},
      {"", {"Backtrace frames 0 through 0 skipped.", l[1], l[2], l[3], l[4], l[5]}},
      {"absent", l},
      {"Frame3", l},  // case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(backtraceOutput(l, c.marker), c.expected) << c.marker;
  EXPECT_EQ(backtraceOutput(l, nullptr), l);
}

TEST(Backtrace, FrameLines) {
  EXPECT_EQ(backtraceFrameLine(3, reinterpret_cast<const void*>(0x10)), "Backtrace #03: [0x10] <Unknown>");
  const std::string line = backtraceFrameLine(100, reinterpret_cast<const void*>(&printBacktrace));
  EXPECT_EQ(line.rfind("Backtrace #100: [0x", 0), 0u) << line;
  EXPECT_NE(line.find("+0x"), std::string::npos) << line;
}

std::vector<std::string> g_printed;
void printSink(const char* text) { g_printed.emplace_back(text); }
std::vector<uint32_t> g_categories;
void hook(uint32_t category, const char*) { g_categories.push_back(category); }

}  // namespace

// Exported (not in an anonymous namespace), so that the loader can name them.
namespace backtrace_test {
__attribute__((noinline)) void innerCaller(const char* marker) {
  printBacktrace(marker);
  asm volatile("");  // keeps the call from becoming a tail call
}
__attribute__((noinline)) void outerCaller(const char* marker) {
  innerCaller(marker);
  asm volatile("");
}
}  // namespace backtrace_test

namespace {

using backtrace_test::outerCaller;

TEST(Backtrace, WalksTheCallingThreadsStack) {
  g_printed.clear();
  g_categories.clear();
  palSetDebugPrintSink(printSink);
  breakOutputHook = hook;
  outerCaller(nullptr);
  ASSERT_GE(g_printed.size(), 3u);
  EXPECT_EQ(g_printed.size(), g_categories.size());
  for (uint32_t c : g_categories) EXPECT_EQ(c, 173u);
  EXPECT_EQ(g_printed[0].rfind("Backtrace #00: [0x", 0), 0u) << g_printed[0];
  EXPECT_NE(g_printed[0].find("innerCaller"), std::string::npos) << "frame 0 returns into the printer's caller";
  EXPECT_NE(g_printed[1].find("outerCaller"), std::string::npos) << g_printed[1];
  EXPECT_LE(g_printed.size(), kBacktraceMaxFrames);

  g_printed.clear();
  outerCaller("innerCaller");
  ASSERT_FALSE(g_printed.empty());
  EXPECT_EQ(g_printed[0], "Backtrace frames 0 through 0 skipped.");
  EXPECT_EQ(g_printed[1].rfind("Backtrace #01: ", 0), 0u) << g_printed[1];

  // Through the stock callback, with the context as the marker.
  g_printed.clear();
  krvco::debugbreak::dbgHandlerBacktrace(reinterpret_cast<uintptr_t>("dbgHandlerBacktrace"), "report");
  ASSERT_FALSE(g_printed.empty());
  EXPECT_EQ(g_printed[0], "Backtrace frames 0 through 0 skipped.");
  palSetDebugPrintSink(nullptr);
  breakOutputHook = breakOutputHookNone;
}

TEST(Backtrace, DebugTextIsReportedOnlyWhenDebugIsOn) {
  krv::testing::EventCapture events(kEvtLevelError | kEvtLevelInfo);
  logDebugText(169, "not recorded");
  EXPECT_EQ(events.count(krv::diag::kDebugText), 0u);
  evtSetDebugEnabled(true);
  logDebugText(169, "recorded");
  EXPECT_TRUE(events.reportedIn(169, krv::diag::kDebugText, "recorded")) << events.dump();
  logDebugText(300, "out of range");
  EXPECT_EQ(events.count(14000), 0u) << "a category that is never enabled reports nothing";
  EXPECT_TRUE(krv::testing::eventTableWellFormed(krv::diag::kDiagEvents));
  EXPECT_TRUE(krv::testing::eventTableInCatalogue(krv::diag::kDiagEvents));
}

}  // namespace
