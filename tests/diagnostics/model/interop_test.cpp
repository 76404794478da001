// The two programs and the server read what the test model writes: a report
// written by the extension decodes in the application, the reports ride in
// the analytics samples' values, and an independent reader (Python's json)
// finds compact JSON without null or NaN.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "diagnostics/model/bandwidth_report.h"
#include "diagnostics/model/diagnostic_report.h"
#include "diagnostics/model/network_interface_test_result.h"
#include "diagnostics/model/web_resource_test_result.h"
#include "support/codable/any_codable.h"
#include "tests/diagnostics/model/model_test_support.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::diagnostics {
namespace {

using modeltest::jsonOf;

// A report with a result of several classes, texts with markup, quotes,
// control characters and non-ASCII text.
std::shared_ptr<DiagnosticReport> filledReport() {
  auto report = std::make_shared<DiagnosticReport>();
  report->setComment("  Büro \"3\"\tWLAN\n");
  report->setExecutorSource(TestExecutorSource::button);
  auto http = std::make_shared<HttpTestResult>(modeltest::parametersOf(DiagnosticTestType::http, "internet"));
  http->httpResponse = modeltest::responseOf("HTTP/1.1 500 Oops\r\nX-Note: <a href=\"x\">");
  http->pageLoadTimeMS = 80;
  http->responseData = modeltest::bytesOf("caf\xc3\xa9 \x01");
  report->addResult(http);
  auto ping = std::make_shared<PingTestResult>(modeltest::parametersOf(DiagnosticTestType::ping, "local-networking"));
  ping->pingTarget = "192.0.2.1";
  ping->addPingPacketWithRttInMillis(3, PingErrorResponseCode::Success);
  report->addResult(ping);
  auto nic = std::make_shared<NetworkInterfaceTestResult>(
      modeltest::parametersOf(DiagnosticTestType::localNetworkingStatus, std::nullopt));
  report->addResult(nic);
  for (const auto& category : report->categories) {
    for (const auto& result : category.results) result->evaluateStatus();
  }
  return report;
}

TEST(TestModelInteropTest, ApplicationDecodesWhatTheExtensionWrote) {
  modeltest::FixtureBundle bundle;
  const auto report = filledReport();
  const auto text = report->toJSONString();
  ASSERT_TRUE(text);
  const auto decoded = DiagnosticReport::decodeFromJSONData(modeltest::bytesOf(*text));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->toJSONString(), text);
  EXPECT_EQ(decoded->categories.size(), 3u);
  EXPECT_EQ(DiagnosticReport::encodeToJson(*report), modeltest::bytesOf(*text));
}

TEST(TestModelInteropTest, ReportsRideInSampleValues) {
  modeltest::FixtureBundle bundle;
  const auto report = filledReport();
  BandwidthTestResult run;
  run.latencyMilliseconds = 12.35;
  run.receiveBytesPerSecond = 2.5e6;
  run.receiveIsAccurate = true;
  const auto bandwidth = BandwidthReport::fromTestResults(run, "wifi.n1");
  const support::AnyCodable sample(support::AnyCodable::Dictionary{
      {"diagnosticResult", support::AnyCodable(support::AnyCodable::Report(report),
                                               support::CodableType::DiagnosticReport)},
      {"bandwidthResult", support::AnyCodable(support::AnyCodable::Report(bandwidth),
                                              support::CodableType::BandwidthReport)},
  });
  for (const auto dates : {support::JsonDateEncoding::SecondsSinceReferenceDate,
                           support::JsonDateEncoding::KRVDateFormat}) {
    const nlohmann::json written = jsonOf(sample.encode({dates}));
    EXPECT_EQ(written["diagnosticResult"], jsonOf(*report->toJSONString()));
    EXPECT_EQ(written["bandwidthResult"], jsonOf(*bandwidth->toJSONString()));
    EXPECT_EQ(written["bandwidthResult"]["latencyms"].dump(), "12.4");
  }
}

TEST(TestModelInteropTest, AnIndependentReaderFindsCompactJsonWithoutNullOrNaN) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  modeltest::FixtureBundle bundle;
  BandwidthTestResult run;
  run.sendBytesPerSecond = 1e6;
  run.endTime = support::Date{60.5};
  run.comment = "ok";
  BandwidthTestResult fresh;
  DiagnosticTestParameters parameters = modeltest::parametersOf(DiagnosticTestType::http);
  parameters.port = 443;
  const std::vector<std::string> documents = {
      *filledReport()->toJSONString(),
      *DiagnosticReport().toJSONString(),
      *run.toJson(),
      *fresh.toJson(),
      *BandwidthReport::fromTestResults(run, std::nullopt)->toJSONString(),
      *BandwidthReport::fromTestResults(fresh, std::nullopt)->toJSONString(),
      parameters.encodeJson().dump(),
      BandwidthTestSettings::fromJson(std::string("{}"))->encodeJson().dump(),
  };
  testing::TempDir dir;
  const std::string path = dir.file("documents.txt");
  {
    std::ofstream out(path, std::ios::binary);
    for (const std::string& document : documents) out << document << '\n';
  }
  // Each line: parses with NaN and Infinity refused, holds no null, and is
  // exactly its own compact form (no white space outside strings).
  const std::string command =
      "/usr/bin/python3 -c \""
      "import json, sys\n"
      "def refuse(c): raise ValueError(c)\n"
      "def walk(v):\n"
      "    assert v is not None\n"
      "    if isinstance(v, dict): [walk(x) for x in v.values()]\n"
      "    if isinstance(v, list): [walk(x) for x in v]\n"
      "n = 0\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    text = line.rstrip('\\n')\n"
      "    value = json.loads(text, parse_constant=refuse)\n"
      "    walk(value)\n"
      "    assert json.dumps(value, separators=(',', ':'), ensure_ascii=False) == text, text\n"
      "    n += 1\n"
      "print(n)\" " +
      path + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p)) output += buffer;
  EXPECT_EQ(::pclose(p), 0) << output;
  EXPECT_EQ(output, std::to_string(documents.size()) + "\n");
}

}  // namespace
}  // namespace krv::diagnostics
