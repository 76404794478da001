#include <gtest/gtest.h>

#include <atomic>

#include "platform/plist/property_list.h"
#include "shared/settings/logging_hook.h"
#include "shared/settings/network_test_settings.h"
#include "shared/settings/test_execution_status.h"
#include "tests/fixtures/config_test_env.h"
#include "config/config_store.h"

namespace krv {
namespace {

class NetworkTestSettingsTest : public ::testing::Test {
 protected:
  krv::testing::ConfigTestEnv env_;
};

TEST_F(NetworkTestSettingsTest, TestListIsABinaryPropertyList) {
  EXPECT_FALSE(KRVNetworkTestSettings::diagnosticTestList());
  const std::vector<std::string> list{"ping", "traceroute", "http \u2713"};
  ASSERT_TRUE(KRVNetworkTestSettings::setDiagnosticTestList(list));
  const auto stored = configCopyBinary("DiagsCurTestList", nullptr, ConfigScope::Global);
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->begin(), stored->begin() + 8), "bplist00");
  EXPECT_EQ(KRVNetworkTestSettings::diagnosticTestList(), list);
  EXPECT_FALSE(KRVNetworkTestSettings::setDiagnosticTestList(std::nullopt));
  EXPECT_EQ(KRVNetworkTestSettings::diagnosticTestList(), list);  // unchanged
}

TEST_F(NetworkTestSettingsTest, TestListInAnyFormAndOnlyOfTexts) {
  using platform::PlistValue;
  const auto xml = platform::plistToXml(PlistValue(PlistValue::Array{PlistValue("a"), PlistValue("b")}));
  configSetBinary(xml.data(), static_cast<uint32_t>(xml.size()), "DiagsCurTestList", nullptr, ConfigScope::Global);
  EXPECT_EQ(KRVNetworkTestSettings::diagnosticTestList(), (std::vector<std::string>{"a", "b"}));
  const auto mixed = platform::plistToXml(PlistValue(PlistValue::Array{PlistValue("a"), PlistValue(int64_t{1})}));
  configSetBinary(mixed.data(), static_cast<uint32_t>(mixed.size()), "DiagsCurTestList", nullptr,
                  ConfigScope::Global);
  EXPECT_FALSE(KRVNetworkTestSettings::diagnosticTestList());
  const uint8_t junk[3] = {1, 2, 3};
  configSetBinary(junk, 3, "DiagsCurTestList", nullptr, ConfigScope::Global);
  EXPECT_FALSE(KRVNetworkTestSettings::diagnosticTestList());
}

TEST_F(NetworkTestSettingsTest, RunValues) {
  EXPECT_EQ(KRVNetworkTestSettings::diagnosticTestIndex(), 0u);
  KRVNetworkTestSettings::setDiagnosticTestIndex(3);
  EXPECT_EQ(KRVNetworkTestSettings::diagnosticTestIndex(), 3u);
  EXPECT_FALSE(KRVNetworkTestSettings::diagnosticTestResultsJson());
  KRVNetworkTestSettings::setDiagnosticTestResultsJson("{\"tests\":[]}");
  KRVNetworkTestSettings::setDiagnosticTestResultsJson(std::nullopt);
  EXPECT_EQ(KRVNetworkTestSettings::diagnosticTestResultsJson(), "{\"tests\":[]}");
  KRVNetworkTestSettings::clearDiagnosticsTestResults();
  EXPECT_FALSE(KRVNetworkTestSettings::diagnosticTestResultsJson());
  KRVNetworkTestSettings::setBandwidthTestResultsJson("{}");
  EXPECT_EQ(KRVNetworkTestSettings::bandwidthTestResultsJson(), "{}");
  KRVNetworkTestSettings::clearBandwidthTestResults();
  EXPECT_FALSE(KRVNetworkTestSettings::bandwidthTestResultsJson());
  KRVNetworkTestSettings::setCurBuiltInDiagnosticTestSettings("{\"a\":1}");
  KRVNetworkTestSettings::setCurCustomDiagnosticTestSettings("{\"b\":2}");
  EXPECT_TRUE(env_.defaults->objectForKey("krv\\Settings\\DiagsCurTestSettings"));
  EXPECT_TRUE(env_.defaults->objectForKey("krv\\Settings\\DiagsCurTestSettingsCustom"));
}

TEST(TestExecutionStatusTest, NamesAndLocalizedTexts) {
  krv::testing::TestBundle bundle({"de"});
  bundle.writeStrings("de.lproj/Tessaru.strings",
                      {{"kKRLocalizedTestExecStatusErrorTestInProgress", "Ein Test läuft bereits."}});
  const struct {
    uint64_t status;
    const char* name;
    const char* text;
  } rows[] = {
      {0, "Success", "The test was started successfully."},
      {1, "ErrorUnspecified", "An unknown error occurred running the test."},
      {2, "ErrorTestInProgress", "Ein Test läuft bereits."},
      {3, "ErrorTestInProgressQueued", "Test will be run after the current test completes."},
      {4, "ErrorNotConfigured", "Test settings are not properly configured."},
      {5, "ErrorManualTestsDisallowed", "Manual tests are not allowed by the administrator."},
      {6, "ErrorNotReporting", "Test cannot be started because data reporting is not currently enabled."},
  };
  for (const auto& r : rows) {
    EXPECT_STREQ(KRVTestExecutionStatus::stringForStatus(r.status), r.name);
    EXPECT_EQ(KRVTestExecutionStatus::localizedErrorForStatus(r.status), r.text);
  }
  EXPECT_STREQ(KRVTestExecutionStatus::stringForStatus(7), "Success");
  EXPECT_FALSE(KRVTestExecutionStatus::localizedErrorForStatus(7));
}

TEST(LoggingHookTest, NothingBeforeACallbackThenEveryLineOnce) {
  std::atomic<int> evaluated{0};
  auto count = [&] { return ++evaluated; };
  KRVLog(3, "dropped %d", count());  // arguments are evaluated, but nothing is formatted or sent
  std::vector<std::pair<int, std::string>> lines;
  KRVLogging::sharedInstance().setLoggingBlock([&](int level, const std::string& message) {
    lines.emplace_back(level, message);
  });
  KRVLog(5, "route table read failed: %s (%d)", "no memory", -12);
  KRVLog(3, "plain");
  KRVLogging::sharedInstance().setLoggingBlock(nullptr);
  KRVLog(1, "after");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::make_pair(5, std::string("route table read failed: no memory (-12)")));
  EXPECT_EQ(lines[1], std::make_pair(3, std::string("plain")));
}

}  // namespace
}  // namespace krv
