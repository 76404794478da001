// The debug-break handler: registrations, the report line, results, the
// re-entry rule and the stock callbacks.
#include "util/diag/debug_break.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform_core.h"

namespace debug_break_test {

using krvco::debugbreak::DebugBreakHandler;

int32_t raise(DebugBreakHandler& h, const char* format, const char* file, const char* function, int line, ...) {
  va_list ap;
  va_start(ap, line);
  const int32_t r = h.debugBreak(format, file, function, line, ap);
  va_end(ap);
  return r;
}

// Callbacks record what they get; the context selects the result.
std::vector<std::string> g_texts;
int32_t record(uintptr_t context, const char* text) {
  g_texts.emplace_back(text);
  return static_cast<int32_t>(static_cast<intptr_t>(context));
}
int32_t record2(uintptr_t context, const char* text) { return record(context, text); }

class DebugBreakTest : public ::testing::Test {
 protected:
  void SetUp() override { g_texts.clear(); }
  std::shared_ptr<DebugBreakHandler> handler_ = DebugBreakHandler::create();
};

TEST_F(DebugBreakTest, RegistrationsAreDistinctPairs) {
  EXPECT_TRUE(handler_->addHandler(record, 1));
  EXPECT_FALSE(handler_->addHandler(record, 1));
  EXPECT_TRUE(handler_->addHandler(record, 2)) << "another context is another registration";
  EXPECT_FALSE(handler_->addHandler(nullptr, 1));
  EXPECT_TRUE(handler_->removeHandler(record, 1));
  EXPECT_FALSE(handler_->removeHandler(record, 1));
  EXPECT_FALSE(handler_->removeHandler(nullptr, 2));
}

TEST_F(DebugBreakTest, WithoutRegistrationsNothingIsComposed) {
  EXPECT_EQ(raise(*handler_, "n=%d", "/x/y/unit", "run", 12, 5), 0);
  EXPECT_TRUE(g_texts.empty());
}

TEST_F(DebugBreakTest, EveryCallbackGetsTheReportLine) {
  handler_->addHandler(record, 0);
  handler_->addHandler(record2, 0);
  EXPECT_EQ(raise(*handler_, "n=%d", "/x/y/unit", "run", 12, 5), 0);
  EXPECT_EQ(g_texts, (std::vector<std::string>(2, "DEBUG_BREAK -- unit:12, run -- n=5\n")));
  g_texts.clear();
  raise(*handler_, nullptr, "/x/y/unit", "run", 12);
  EXPECT_EQ(g_texts[0], "DEBUG_BREAK -- unit:12, run\n");
}

TEST_F(DebugBreakTest, ResultIsTheLargestOrZero) {
  handler_->addHandler(record, 3);
  handler_->addHandler(record, static_cast<uintptr_t>(-5));
  EXPECT_EQ(raise(*handler_, nullptr, "f", "g", 1), 3);
  handler_->removeHandler(record, 3);
  EXPECT_EQ(raise(*handler_, nullptr, "f", "g", 1), 0) << "a single -5 gives 0";
}

std::shared_ptr<DebugBreakHandler> g_inner;
int32_t g_innerResult = -1;
int32_t breakAgain(uintptr_t, const char*) {
  g_innerResult = raise(*g_inner, "inner", "f", "g", 2);
  return 0;
}

TEST_F(DebugBreakTest, ABreakDuringABreakReturnsAtOnce) {
  g_inner = DebugBreakHandler::create();
  g_inner->addHandler(record, 7);
  handler_->addHandler(breakAgain, 0);
  EXPECT_EQ(raise(*handler_, "outer", "f", "g", 1), 0);
  EXPECT_EQ(g_innerResult, palIsDebuggerAttached() ? 0 : 1);
  EXPECT_TRUE(g_texts.empty()) << "the inner handler's callbacks are not called";
  EXPECT_EQ(raise(*g_inner, "after", "f", "g", 3), 7) << "the flag is cleared afterwards";
  g_inner.reset();
}

int32_t unregisterSelf(uintptr_t context, const char*) {
  reinterpret_cast<DebugBreakHandler*>(context)->removeHandler(unregisterSelf, context);
  return 4;
}

TEST_F(DebugBreakTest, CallbacksMayChangeTheRegistrations) {
  handler_->addHandler(unregisterSelf, reinterpret_cast<uintptr_t>(handler_.get()));
  EXPECT_EQ(raise(*handler_, nullptr, "f", "g", 1), 4);
  EXPECT_EQ(raise(*handler_, nullptr, "f", "g", 1), 0);
}

std::vector<std::pair<uint32_t, std::string>> g_hooked;
void hook(uint32_t category, const char* text) { g_hooked.emplace_back(category, text); }
std::vector<std::string> g_printed;
void printSink(const char* text) { g_printed.emplace_back(text); }

TEST_F(DebugBreakTest, StockCallbacks) {
  using namespace krvco::debugbreak;
  g_hooked.clear();
  g_printed.clear();
  breakOutputHook = hook;
  palSetDebugPrintSink(printSink);
  EXPECT_EQ(dbgHandlerLogHook(42, ""), 0);
  EXPECT_EQ(dbgHandlerDebugPrint(0, ""), 0);
  EXPECT_TRUE(g_hooked.empty()) << "empty texts are not passed on";
  EXPECT_TRUE(g_printed.empty());
  dbgHandlerLogHook(42, "report");
  dbgHandlerDebugPrint(0, "100% report");
  EXPECT_EQ(g_hooked, (std::vector<std::pair<uint32_t, std::string>>{{42, "report"}}));
  EXPECT_EQ(g_printed, std::vector<std::string>{"100% report"}) << "printed as text, not as a format";
  EXPECT_EQ(dbgHandlerNotDebugged(0, "x"), palIsDebuggerAttached() ? 0 : 1);
  // The balloon callback hands a non-empty report to the debug-balloon hook
  // (nothing under a debugger).
  debugBalloonHook = [](const char* text) { g_printed.emplace_back(std::string("balloon: ") + text); };
  g_printed.clear();
  EXPECT_EQ(dbgHandlerBalloon(0, ""), 0);
  EXPECT_EQ(dbgHandlerBalloon(0, "DEBUG_BREAK -- unit:12, run"), 0);
  const std::vector<std::string> balloons =
      palIsDebuggerAttached() ? std::vector<std::string>{} : std::vector<std::string>{"balloon: DEBUG_BREAK -- unit:12, run"};
  EXPECT_EQ(g_printed, balloons);
  debugBalloonHook = debugBalloonHookNone;
  breakOutputHook = breakOutputHookNone;
  palSetDebugPrintSink(nullptr);
}

TEST_F(DebugBreakTest, SharedInstanceStartsEmpty) {
  auto& shared = krvco::debugbreak::sharedDebugBreakHandler();
  EXPECT_EQ(raise(shared, "x", "f", "g", 1), 0);
  EXPECT_TRUE(shared.addHandler(record, 9));
  EXPECT_EQ(raise(shared, "x", "f", "g", 1), 9);
  EXPECT_TRUE(shared.removeHandler(record, 9));
}

}  // namespace debug_break_test
