// The bandwidth settings, result and report, through their JSON.
#include "diagnostics/model/bandwidth_report.h"
#include "diagnostics/model/bandwidth_test.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/diagnostics/model/model_test_support.h"

namespace krv::diagnostics {
namespace {

using modeltest::jsonOf;

TEST(BandwidthTestSettingsTest, DecodingTableAndDerivedFlags) {
  const struct {
    const char* json;
    bool decodes;
    bool passthrough, requireTrustedCert, download, upload, latency;
  } cases[] = {
      {"{}", true, true, true, false, false, false},
      {R"({"passthrough":null,"requireTrustedCert":null})", true, true, true, false, false, false},
      {R"({"requireTrustedCert":false,"passthrough":false})", true, false, false, false, false, false},
      {R"({"maxReceiveMB":10,"maxReceiveSeconds":0})", true, true, true, false, false, false},
      {R"({"maxReceiveMB":10,"maxReceiveSeconds":15})", true, true, true, true, false, false},
      {R"({"maxReceiveMB":0,"maxReceiveSeconds":15})", true, true, true, false, false, false},
      {R"({"maxSendMB":0,"maxSendSeconds":30})", true, true, true, false, false, false},
      {R"({"maxSendMB":1,"maxSendSeconds":30})", true, true, true, false, true, false},
      {R"({"maxSendMB":-5,"maxSendSeconds":-5,"latencyIterations":-1})", true, true, true, false, false, false},
      {R"({"latencyIterations":1,"unknown":"x"})", true, true, true, false, false, true},
      {R"({"passthrough":"yes"})", false, {}, {}, {}, {}, {}},
      {R"({"requireTrustedCert":1})", false, {}, {}, {}, {}, {}},
      {R"({"maxSendMB":"10"})", false, {}, {}, {}, {}, {}},
      {R"({"maxSendMB":10.5})", false, {}, {}, {}, {}, {}},
      {R"({"token":42})", false, {}, {}, {}, {}, {}},
      {"[]", false, {}, {}, {}, {}, {}},
      {"", false, {}, {}, {}, {}, {}},
      {"not json", false, {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto settings = BandwidthTestSettings::fromJson(std::string(c.json));
    ASSERT_EQ(settings.has_value(), c.decodes);
    if (!settings) continue;
    EXPECT_EQ(settings->passthrough, c.passthrough);
    EXPECT_EQ(settings->requireTrustedCert, c.requireTrustedCert);
    EXPECT_EQ(settings->downloadTestEnabled(), c.download);
    EXPECT_EQ(settings->uploadTestEnabled(), c.upload);
    EXPECT_EQ(settings->latencyTestEnabled(), c.latency);
    EXPECT_EQ(settings->testsEnabled(), c.download || c.upload || c.latency);
  }
  EXPECT_FALSE(BandwidthTestSettings::fromJson(std::nullopt));

  const auto full = BandwidthTestSettings::fromJson(std::string(
      R"({"serverURL":"https://speed.example.test/","token":"t0k","requireTrustedCert":false,"maxSendMB":5})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->encodeJson(), jsonOf(R"({"serverURL":"https://speed.example.test/","token":"t0k",
      "requireTrustedCert":false,"passthrough":true,"maxSendMB":5,"maxSendSeconds":0,"maxReceiveMB":0,
      "maxReceiveSeconds":0,"latencyIterations":0})"));
  EXPECT_EQ(BandwidthTestSettings::decodeJson(full->encodeJson())->encodeJson(), full->encodeJson());
}

TEST(BandwidthTestResultTest, Json) {
  BandwidthTestResult fresh;
  const auto text = fresh.toJson();
  ASSERT_TRUE(text);
  EXPECT_EQ(jsonOf(*text), jsonOf(R"({"currentTestIndex":0,"sendBytesPerSecond":-1,"receiveBytesPerSecond":-1,
      "latencyMilliseconds":-1,"sendIsAccurate":false,"receiveIsAccurate":false,"source":"unknown",
      "passthrough":true,"testTimedOut":false,"isLatencyTestEnabled":false,"isDownloadTestEnabled":false,
      "isUploadTestEnabled":false})"));
  EXPECT_NE(text->find("\"sendBytesPerSecond\":-1,"), std::string::npos);  // no fraction on whole values

  BandwidthTestResult run;
  run.currentTestIndex = 3;
  run.sendBytesPerSecond = 1250000.5;
  run.sendIsAccurate = true;
  run.receiveBytesPerSecond = 0;
  run.latencyMilliseconds = 12.34;
  run.endTime = support::Date{60};
  run.errorDescription = "Upload timed out";
  run.comment = "after the move";
  run.source = TestExecutorSource::button;
  run.passthrough = false;
  run.testTimedOut = true;
  run.adapterIndex = 4294967295u;
  run.isLatencyTestEnabled = run.isDownloadTestEnabled = run.isUploadTestEnabled = true;
  const auto written = run.toJson();
  ASSERT_TRUE(written);
  EXPECT_NE(written->find("\"endTime\":60,"), std::string::npos);
  const auto back = BandwidthTestResult::fromJson(*written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->endTime, support::Date{60});
  EXPECT_EQ(back->toJson(), written);
  EXPECT_EQ(back->source, TestExecutorSource::button);
  EXPECT_EQ(back->adapterIndex, 4294967295u);

  nlohmann::json base = jsonOf(*written);
  const struct {
    const char* key;
    nlohmann::json value;  // null removes the key
    bool decodes;
  } edits[] = {
      {"adapterIndex", nullptr, true},
      {"endTime", nullptr, true},
      {"comment", nullptr, true},
      {"testTimedOut", nullptr, false},
      {"source", nullptr, false},
      {"currentTestIndex", nullptr, false},
      {"adapterIndex", 4294967296ll, false},
      {"adapterIndex", -1, false},
      {"passthrough", "false", false},
      {"latencyMilliseconds", "12", false},
      {"endTime", "2001-01-01T00:01:00Z", false},
      {"source", "Button", true},
  };
  for (const auto& e : edits) {
    nlohmann::json edited = base;
    if (e.value.is_null()) {
      edited.erase(e.key);
    } else {
      edited[e.key] = e.value;
    }
    SCOPED_TRACE(edited.dump());
    const auto decoded = BandwidthTestResult::fromJson(edited.dump());
    ASSERT_EQ(decoded.has_value(), e.decodes);
    if (decoded && std::string(e.key) == "source") {
      EXPECT_EQ(decoded->source, TestExecutorSource::unknown);
    }
    if (decoded && std::string(e.key) == "adapterIndex") {
      EXPECT_FALSE(decoded->adapterIndex);
    }
  }
  EXPECT_FALSE(BandwidthTestResult::fromJson("not json"));

  run.latencyMilliseconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(run.toJson());  // no JSON form
  run.latencyMilliseconds = 1;
  run.receiveBytesPerSecond = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(run.toJson());
}

TEST(BandwidthReportTest, FromTestResults) {
  BandwidthTestResult initial;
  const auto bare = BandwidthReport::fromTestResults(initial, std::nullopt);
  EXPECT_EQ(jsonOf(*bare->toJSONString()), jsonOf(R"({"source":"unknown","passthrough":true})"));

  BandwidthTestResult run;
  run.sendBytesPerSecond = 0;  // a zero rate is a measured value
  run.sendIsAccurate = false;
  run.receiveBytesPerSecond = BandwidthTestResult::VALUE_NOT_SET;
  run.receiveIsAccurate = true;
  run.comment = " \n the wifi \t";
  run.errorDescription = "Download failed";
  run.source = TestExecutorSource::scheduled;
  run.passthrough = false;
  run.currentTestIndex = 2;
  run.adapterIndex = 3;
  const auto report = BandwidthReport::fromTestResults(run, " wifi.n1 ");
  EXPECT_EQ(jsonOf(*report->toJSONString()), jsonOf(R"({"memo":"the wifi","source":"scheduled",
      "fail":"Download failed","passthrough":false,"adapter":" wifi.n1 ","txbytespersec":0,"txaccurate":false})"));

  run.comment = " \r\n\t ";
  EXPECT_FALSE(BandwidthReport::fromTestResults(run, std::nullopt)->memo);

  const std::pair<double, const char*> latencies[] = {
      {12.34, "12.3"}, {12.36, "12.4"}, {12.35, "12.4"}, {0.96, "1"}, {0.04, "0"}, {-0.05, "-0.1"}, {250, "250"},
  };
  for (const auto& [latency, written] : latencies) {
    BandwidthTestResult measured;
    measured.latencyMilliseconds = latency;
    const auto text = BandwidthReport::fromTestResults(measured, std::nullopt)->toJSONString();
    ASSERT_TRUE(text);
    const size_t start = text->find("\"latencyms\":") + 12;
    EXPECT_EQ(text->substr(start, text->find_first_of(",}", start) - start), written) << *text;
  }

  BandwidthTestResult notANumber;
  notANumber.sendBytesPerSecond = std::numeric_limits<double>::quiet_NaN();  // differs from -1: taken over
  const auto broken = BandwidthReport::fromTestResults(notANumber, std::nullopt);
  ASSERT_TRUE(broken->txbytespersec);
  EXPECT_FALSE(broken->toJSONString());
  EXPECT_FALSE(BandwidthReport::encodeToJson(*broken));
  EXPECT_TRUE(broken->toJson({}).is_null());
}

TEST(BandwidthReportTest, Decoding) {
  const auto decode = [](const std::string& json) {
    return BandwidthReport::decodeFromJSONData(modeltest::bytesOf(json));
  };
  EXPECT_FALSE(decode("{}"));
  EXPECT_FALSE(decode(R"({"passthrough":null})"));
  EXPECT_FALSE(decode(R"({"passthrough":true,"txaccurate":"yes"})"));
  EXPECT_FALSE(decode(R"({"passthrough":true,"latencyms":"12.3"})"));
  EXPECT_FALSE(decode(R"({"passthrough":true,"txbytespersec":1e400})"));  // beyond a double
  const auto minimal = decode(R"({"passthrough":false,"memo":null,"other":1})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->passthrough);
  EXPECT_FALSE(minimal->memo || minimal->source || minimal->fail || minimal->adapter || minimal->txbytespersec ||
               minimal->txaccurate || minimal->rxbytespersec || minimal->rxaccurate || minimal->latencyms);
  const auto full = decode(R"({"passthrough":true,"latencyms":12.3,"rxbytespersec":5e6,"rxaccurate":true})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->latencyms, 12.3);
  EXPECT_EQ(BandwidthReport::encodeToJson(*full), modeltest::bytesOf(*full->toJSONString()));
  EXPECT_EQ(jsonOf(*full->toJSONString()),
            jsonOf(R"({"passthrough":true,"latencyms":12.3,"rxbytespersec":5000000,"rxaccurate":true})"));
}

}  // namespace
}  // namespace krv::diagnostics
