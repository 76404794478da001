// The factory of the extension's tests: a test of every known diagnostics
// type and the three bandwidth tests; nothing for the type "unknown".
#include <gtest/gtest.h>

#include "diagnostics/model/bandwidth_test.h"
#include "diagnostics/model/diagnostic_test_parameters.h"
#include "diagnostics/checks/factory/built_network_test_factory.h"
#include "support/http/krv_url_session_configuration.h"
#include "tests/fixtures/service_log_capture.h"

namespace krv::diagnostics {
namespace {

TEST(BuiltNetworkTestFactory, BuildsEveryKnownTypeAndTheBandwidthTests) {
  testing::ServiceLogCapture log;
  BuiltNetworkTestFactory factory;
  for (int64_t type = 1; type <= 9; ++type) {
    DiagnosticTestParameters p;
    p.type = static_cast<DiagnosticTestType>(type);
    EXPECT_TRUE(factory.makeDiagnosticTest(p, 3)) << rawValue(p.type);
  }
  const support::KRVURLSessionConfiguration config(true, true);
  const auto settings = BandwidthTestSettings::fromJson(std::string(R"({"latencyIterations":1})"));
  ASSERT_TRUE(settings);
  auto result = std::make_shared<BandwidthTestResult>();
  EXPECT_TRUE(factory.makeLatencyTest(config, "https://bw.corp.test", *settings, result));
  EXPECT_TRUE(factory.makeDownloadTest(config, "https://bw.corp.test", *settings, result, 2));
  EXPECT_TRUE(factory.makeUploadTest(config, "https://bw.corp.test", *settings, result, 2));
  DiagnosticTestParameters unknown;
  EXPECT_FALSE(factory.makeDiagnosticTest(unknown, 3));  // the executor never asks for it
  EXPECT_EQ(log.texts(), std::vector<std::string>{"No diagnostics test of the type unknown."});
}

}  // namespace
}  // namespace krv::diagnostics
