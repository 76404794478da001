// The sample upload against the scripted HTTPS peer on the loopback: the
// real HTTP client with TLS and the thumbprint check (its connections made
// outside the tunnel for the test), real sample files, and the answers of
// the table: what each request carries (gunzipped JSON, Basic PID:token),
// which files are left, the status texts and when the baseline goes along.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "localization/localizations.h"
#include "reporting/pipeline/event_dispatcher.h"
#include "reporting/pipeline/persistent_storage.h"
#include "reporting/pipeline/upload_encoding.h"
#include "shared/settings/datapipe_settings.h"
#include "support/http/session/krv_url_session.h"
#include "support/tcp/stream_tcp_connection.h"
#include "support/tcp/tcp_connection_pool.h"
#include "tests/reporting/pipeline/pipeline_test_support.h"
#include "tests/fixtures/reporting_settings_env.h"
#include "tests/fixtures/http_task_fixture.h"
#include "tests/fixtures/service_log_capture.h"
#include "tests/fixtures/test_pki.h"
#include "testing/https_script/scripted_https_server.h"

namespace krv::reporting {
namespace {

using support::ErrorMessage;
using testing::ScriptStep;
using testing_support::at;

support::HttpConnectionResponse response(int code) {
  const std::string head = "HTTP/1.1 " + std::to_string(code) + " Status\r\nContent-Length: 0";
  auto parsed = support::HttpConnectionResponse::make(*platform::Url::parse("https://127.0.0.1/ingest"),
                                                      {reinterpret_cast<const uint8_t*>(head.data()), head.size()});
  EXPECT_TRUE(parsed);
  return *parsed;
}

class SampleUploadTest : public ::testing::Test {
 protected:
  SampleUploadTest()
      : leaf_(testing::makeCertificate(testing::CertSpec().cn("reports.corp.test").dns("reports.corp.test"), nullptr)),
        peer_(leaf_.der, leaf_.key.get()) {
    // The test's connections go straight to the loopback; the session's
    // configuration is recorded as the dispatcher made it.
    support::TcpConnectionPool::setConnectionMakerForTesting(
        [this](const std::string& host, int64_t port, bool, const support::KRVURLSessionConfiguration& configuration) {
          std::lock_guard g(mu_);
          throughTunnel_.push_back(configuration.throughTunnel());
          return support::StreamTCPConnection::create(host, port);
        });
    settings_.configure(peer_.url(), testing::ScriptedHttpsServer::certificatePin(leaf_.der));
    dispatcher_ = EventDispatcher::create();
    dispatcher_->start();
  }
  ~SampleUploadTest() override {
    if (HasFailure()) {
      for (const auto& entry : log_.identifiers()) {
        std::string line = std::to_string(entry.number);
        for (const auto& a : entry.arguments) line += " " + a;
        std::printf("log: %s\n", line.c_str());
      }
      for (const auto& text : log_.texts()) std::printf("log: %s\n", text.c_str());
    }
    peer_.stop();
    dispatcher_->stop();
    dispatcher_.reset();
    support::TcpConnectionPool::setConnectionMakerForTesting(nullptr);
  }

  // Stores a sample that starts at `start` with one delta and a baseline.
  void store(const char* start) {
    ReportingSample sample(7, at(start), {});
    sample.endTime = support::Date{sample.startTime.timeIntervalSinceReferenceDate + 60};
    sample.baseline->push_back(std::make_shared<ReportingEvent>(
        FieldsDictionary{{"user", support::AnyCodable(std::string("alice"), support::CodableType::String)}},
        sample.startTime));
    sample.deltas.push_back(std::make_shared<ReportingEvent>(
        FieldsDictionary{{"state", support::AnyCodable(int64_t{3}, support::CodableType::Int64)}}, sample.startTime));
    ASSERT_TRUE(PersistentStorage::saveSample(sample));
  }
  // Waits (bounded) until the dispatcher has no upload in flight and `done` holds.
  void settle(const std::function<bool()>& done = [] { return true; }) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      bool idle = false;
      dispatcher_->syncOnQueue([&] { idle = !dispatcher_->isSendInProgress(); });
      if (idle && done()) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the uploads did not settle";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void deliverAndSettle(size_t requests) {
    dispatcher_->deliverPendingData();
    ASSERT_TRUE(peer_.waitForRequests(requests));
    settle([&] { return peer_.requestCount() >= requests; });
  }
  static nlohmann::json bodyJson(const testing::RecordedRequest& request) {
    return nlohmann::json::parse(request.bodyText(), nullptr, false);
  }
  std::string status() { return KRVDatapipeSettings::localizedReportingStatus().value_or(""); }

  testing::ThreadedDispatch queues_;
  testing_support::SamplesRoot samples_;
  testing_support::ReportingSettingsEnv settings_;
  testing::ServiceLogCapture log_;
  testing::TestCert leaf_;
  testing::ScriptedHttpsServer peer_;
  std::mutex mu_;
  std::vector<bool> throughTunnel_;
  std::shared_ptr<EventDispatcher> dispatcher_;
};

TEST_F(SampleUploadTest, BacklogDrainsOldestFirstWithTheBaselineOnlyFirst) {
  store("2026-03-05T10:02:00Z");
  store("2026-03-05T10:00:00Z");
  store("2026-03-05T10:01:00Z");
  deliverAndSettle(3);
  settle([&] { return samples_.samples().empty(); });
  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 3u);
  const char* starts[] = {"2026-03-05T10:00:00Z", "2026-03-05T10:01:00Z", "2026-03-05T10:02:00Z"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/ingest");
    EXPECT_EQ(requests[i].header("authorization"), "Basic " + base64Encode("PID-1234:tok-3"));
    EXPECT_EQ(requests[i].header("content-type"), "application/json");
    EXPECT_EQ(requests[i].header("content-encoding"), "gzip");
    ASSERT_TRUE(requests[i].inflated) << "the body is not whole gzip";
    const nlohmann::json json = bodyJson(requests[i]);
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json.value("startTime", ""), starts[i]);
    EXPECT_EQ(json.contains("baseline"), i == 0);
  }
  EXPECT_EQ(status(), Localizations::ReportingStatusActive());
  EXPECT_TRUE(KRVDatapipeSettings::reportingLastUpdate());
  EXPECT_FALSE(dispatcher_->needsBaseline());
  std::lock_guard g(mu_);
  ASSERT_FALSE(throughTunnel_.empty());
  EXPECT_TRUE(throughTunnel_.front());          // the session asks for the tunnel
  EXPECT_EQ(peer_.connectionCount(), 1u);       // one pooled connection for the backlog
}

TEST_F(SampleUploadTest, ConflictSendsTheSameSampleAgainWithItsBaseline) {
  store("2026-03-05T10:00:00Z");
  store("2026-03-05T10:01:00Z");
  store("2026-03-05T10:02:00Z");
  peer_.script({ScriptStep::respond(200), ScriptStep::respond(409), ScriptStep::respond(200), ScriptStep::respond(200)});
  deliverAndSettle(4);
  settle([&] { return samples_.samples().empty(); });
  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 4u);
  const bool expectBaseline[] = {true, false, true, false};
  const char* starts[] = {"2026-03-05T10:00:00Z", "2026-03-05T10:01:00Z", "2026-03-05T10:01:00Z",
                          "2026-03-05T10:02:00Z"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json json = bodyJson(requests[i]);
    EXPECT_EQ(json.value("startTime", ""), starts[i]);
    EXPECT_EQ(json.contains("baseline"), expectBaseline[i]);
  }
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_SAMPLE_UPLOAD_NEEDS_BASELINE), 1u);
  EXPECT_EQ(status(), Localizations::ReportingStatusActive());
}

TEST_F(SampleUploadTest, BadRequestDropsTheSampleAndSendsTheNext) {
  store("2026-03-05T10:00:00Z");
  store("2026-03-05T10:01:00Z");
  peer_.script({ScriptStep::respond(400), ScriptStep::respond(200)});
  deliverAndSettle(2);
  settle([&] { return samples_.samples().empty(); });
  EXPECT_EQ(peer_.requestCount(), 2u);
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_HTTP_BAD_REQUEST), 1u);
}

TEST_F(SampleUploadTest, RefusalsKeepTheSampleAndTheNextDeliveryBuildsANewSession) {
  const struct {
    int code;
    std::string text;
    ErrorMessage message;
  } cases[] = {
      {401, Localizations::Unauthorized(), ErrorMessage::EV_DATAPIPE_HTTP_UNAUTHORIZED},
      {503, Localizations::ServiceUnavailable(), ErrorMessage::EV_DATAPIPE_HTTP_UNAVAILABLE},
      {404, Localizations::InternalError(), ErrorMessage::EV_DATAPIPE_UNKNOWN_SERVER_RESPONSE_CODE},
  };
  store("2026-03-05T10:00:00Z");
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const size_t sessions = log_.count(ErrorMessage::EV_DATAPIPE_NEW_SAMPLE_URLSESSION);
    peer_.script({ScriptStep::respond(c.code)});
    deliverAndSettle(++expected);
    EXPECT_EQ(peer_.requestCount(), expected);  // no further delivery
    EXPECT_EQ(samples_.samples().size(), 1u);
    EXPECT_EQ(status(), c.text);
    EXPECT_EQ(log_.count(c.message), 1u);
    EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_NEW_SAMPLE_URLSESSION), sessions + 1);
    bool failed = false;
    dispatcher_->syncOnQueue([&] { failed = dispatcher_->hasUploadError(); });
    EXPECT_TRUE(failed);
  }
  deliverAndSettle(++expected);
  settle([&] { return samples_.samples().empty(); });
  EXPECT_EQ(status(), Localizations::ReportingStatusActive());
}

TEST_F(SampleUploadTest, ResetAndWrongPinKeepTheSample) {
  store("2026-03-05T10:00:00Z");
  peer_.script({ScriptStep::reset()});
  deliverAndSettle(1);
  EXPECT_EQ(samples_.samples().size(), 1u);
  EXPECT_EQ(status(), support::errorDescription(support::KRVLocalizedNetworkError::connectionError));
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_ERROR_SENDING_SAMPLE), 1u);

  // Another server certificate's pin: refused before any request.
  settings_.set(24877, std::string(64, 'a'));
  dispatcher_->deliverPendingData();
  settle([&] { return log_.count(ErrorMessage::EV_DATAPIPE_ERROR_SENDING_SAMPLE) == 2; });
  EXPECT_EQ(peer_.requestCount(), 1u);
  EXPECT_EQ(samples_.samples().size(), 1u);
  EXPECT_EQ(status(), support::errorDescription(support::KRVLocalizedNetworkError::certificateError));
}

TEST_F(SampleUploadTest, AChangedPinAppliesToTheNextUploadAtOnce) {
  store("2026-03-05T10:00:00Z");
  store("2026-03-05T10:01:00Z");
  peer_.script({ScriptStep::respond(503)});  // the second waits for the next delivery
  deliverAndSettle(1);
  peer_.script({ScriptStep::respond(200)});
  deliverAndSettle(2);  // the first leaves over a new session; the second is sent at once
  settle([&] { return samples_.samples().empty(); });
  store("2026-03-05T10:02:00Z");
  settings_.set(24877, std::string(64, 'a'));  // the pooled connection must not carry it
  const size_t sessions = log_.count(ErrorMessage::EV_DATAPIPE_NEW_SAMPLE_URLSESSION);
  dispatcher_->deliverPendingData();
  settle([&] { return log_.count(ErrorMessage::EV_DATAPIPE_ERROR_SENDING_SAMPLE) == 1; });
  EXPECT_EQ(log_.count(ErrorMessage::EV_DATAPIPE_NEW_SAMPLE_URLSESSION), sessions + 1);
  EXPECT_EQ(peer_.requestCount(), 3u);
  EXPECT_EQ(samples_.samples().size(), 1u);
}

TEST_F(SampleUploadTest, AStalledUploadIsTheOnlyOneAndStopCancelsIt) {
  store("2026-03-05T10:00:00Z");
  store("2026-03-05T10:01:00Z");
  peer_.script({ScriptStep::stall()});
  dispatcher_->deliverPendingData();
  ASSERT_TRUE(peer_.waitForRequests(1));
  dispatcher_->deliverPendingData();
  bool inFlight = false;
  dispatcher_->syncOnQueue([&] { inFlight = dispatcher_->isSendInProgress(); });
  EXPECT_TRUE(inFlight);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(peer_.requestCount(), 1u);
  dispatcher_->stop();
  const auto stored = samples_.samples();
  EXPECT_EQ(stored.count(PersistentStorage::sampleFileName(at("2026-03-05T10:00:00Z"))), 1u);
  EXPECT_EQ(stored.count(PersistentStorage::sampleFileName(at("2026-03-05T10:01:00Z"))), 1u);
  EXPECT_EQ(peer_.requestCount(), 1u);
}

TEST_F(SampleUploadTest, UnusableAddressesAreRefusedBeforeAnyConnection) {
  store("2026-03-05T10:00:00Z");
  const struct {
    const char* address;
    ErrorMessage message;
  } cases[] = {
      {"http://127.0.0.1/ingest", ErrorMessage::EV_DATAPIPE_STARTUP_ERROR},  // never in the clear
      {"not a url", ErrorMessage::EV_DATAPIPE_SERVER_URL_NOT_VALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const size_t before = log_.count(c.message);
    settings_.set(24876, c.address);
    dispatcher_->deliverPendingData();
    settle([&] { return log_.count(c.message) == before + 1; });
  }
  // An https address without a host: the client makes no task.
  settings_.set(24876, "https:///ingest");
  dispatcher_->deliverPendingData();
  settle();
  bool failed = false;
  dispatcher_->syncOnQueue([&] { failed = dispatcher_->hasUploadError(); });
  EXPECT_EQ(peer_.connectionCount(), 0u);
  EXPECT_EQ(samples_.samples().size(), 1u);
  if (log_.count(ErrorMessage::EV_DATAPIPE_SERVER_URL_NOT_VALID) == 1) {
    // The URL parser took it as a host-less URL: the no-task outcome.
    EXPECT_TRUE(failed);
    EXPECT_EQ(status(), Localizations::InternalError());
  }
  // A missing PID or token ends the attempt too.
  settings_.set(24876, peer_.url());
  settings_.clear(24875);
  dispatcher_->deliverPendingData();
  settle([&] { return log_.count(ErrorMessage::EV_DATAPIPE_STARTUP_ERROR) == 2; });
  EXPECT_EQ(peer_.connectionCount(), 0u);
}

TEST(UploadEncodingTest, CredentialsAndAddressesForLogs) {
  EXPECT_EQ(base64Encode("PID-1234:"), "UElELTEyMzQ6");  // an empty token is usable
  EXPECT_EQ(basicCredentials("PID-1234", "tok-3"), base64Encode("PID-1234:tok-3"));
  EXPECT_EQ(addressForLog("https://pid:secret@reports.corp.test/ingest"), "https://***@reports.corp.test/ingest");
  EXPECT_EQ(addressForLog("https://reports.corp.test/a@b"), "https://reports.corp.test/a@b");
  EXPECT_EQ(addressForLog("user@host"), "***@host");
  EXPECT_TRUE(isHttpsAddress("HTTPS"));
  EXPECT_FALSE(isHttpsAddress("http"));
  const std::string text(5000, 'x');
  const auto zipped = gzipCompress({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  ASSERT_TRUE(zipped);
  EXPECT_EQ((*zipped)[0], 0x1f);  // the gzip magic
  EXPECT_EQ((*zipped)[1], 0x8b);
}

TEST_F(SampleUploadTest, ALateAnswerOfAnEarlierRunOnlyDeletesItsSample) {
  store("2026-03-05T10:00:00Z");
  store("2026-03-05T10:01:00Z");
  const std::string first = PersistentStorage::sampleFileName(at("2026-03-05T10:00:00Z"));
  const std::string second = PersistentStorage::sampleFileName(at("2026-03-05T10:01:00Z"));
  const auto stored = samples_.samples();
  ASSERT_EQ(stored.count(first), 1u);
  uint64_t earlierRun = 0;
  dispatcher_->syncOnQueue([&] { earlierRun = dispatcher_->startCount(); });
  dispatcher_->stop();
  dispatcher_->start();
  settle();
  const std::string statusBefore = status();
  dispatcher_->queueUploadResponseForTesting(std::nullopt, response(200), stored.at(first), earlierRun);
  settle([&] { return samples_.samples().count(first) == 0; });
  EXPECT_TRUE(dispatcher_->needsBaseline());  // the new run's flag stays
  EXPECT_EQ(status(), statusBefore);
  EXPECT_EQ(peer_.requestCount(), 0u);  // and no delivery follows
  // A refusal of an earlier run changes nothing at all.
  dispatcher_->queueUploadResponseForTesting(std::nullopt, response(503), stored.at(second), earlierRun);
  settle();
  bool failed = true;
  dispatcher_->syncOnQueue([&] { failed = dispatcher_->hasUploadError(); });
  EXPECT_FALSE(failed);
  EXPECT_EQ(samples_.samples().count(second), 1u);
  EXPECT_EQ(status(), statusBefore);
}

}  // namespace
}  // namespace krv::reporting
