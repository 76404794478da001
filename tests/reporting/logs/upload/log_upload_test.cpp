// The log-archive upload against the scripted HTTPS peer (the real HTTP
// client, its connections made outside the tunnel for the test): the
// archive arrives byte-exact with the Basic credentials, each answer reaches
// the callback once, and a missing setting or a plain address ends the
// upload before any connection. The retry task asks once at start and every
// 30 minutes.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "reporting/logs/upload/extension_logs_dispatcher.h"
#include "reporting/logs/upload/ziplog_upload_retry_task.h"
#include "reporting/pipeline/upload_encoding.h"
#include "support/http/krv_url_session_configuration.h"
#include "support/logging/error_message.h"
#include "support/tcp/stream_tcp_connection.h"
#include "support/tcp/tcp_connection_pool.h"
#include "tests/reporting/pipeline/pipeline_test_support.h"
#include "tests/fixtures/reporting_settings_env.h"
#include "tests/fixtures/http_task_fixture.h"
#include "tests/fixtures/manual_dispatch.h"
#include "tests/fixtures/service_log_capture.h"
#include "tests/fixtures/temp_dir.h"
#include "tests/fixtures/test_pki.h"
#include "testing/https_script/scripted_https_server.h"

namespace krv::reporting {
namespace {

using testing::ScriptStep;

struct Outcome {
  int64_t result;
  std::string destination, source, copy;
};

class LogUploadTest : public ::testing::Test {
 protected:
  LogUploadTest()
      : leaf_(testing::makeCertificate(testing::CertSpec().cn("logs.corp.test"), nullptr)),
        peer_(leaf_.der, leaf_.key.get()) {
    support::TcpConnectionPool::setConnectionMakerForTesting(
        [this](const std::string& host, int64_t port, bool, const support::KRVURLSessionConfiguration& configuration) {
          std::lock_guard g(mu_);
          configurations_.push_back({configuration.throughTunnel(), configuration.tunnelIOTimeout});
          return support::StreamTCPConnection::create(host, port);
        });
    settings_.configure("https://reports.corp.test/ingest", testing::ScriptedHttpsServer::certificatePin(leaf_.der));
    archive_ = files_.path() + "/logs-copy.zip";
    std::ofstream out(archive_, std::ios::binary);
    for (int i = 0; i < 70000; ++i) out.put(static_cast<char>((i * 7) & 0xFF));
  }
  ~LogUploadTest() override {
    peer_.stop();
    support::TcpConnectionPool::setConnectionMakerForTesting(nullptr);
  }
  Outcome upload(const std::string& destination) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    ExtensionLogsDispatcher::init()->uploadLogFile(
        destination, "/app/logs.zip", archive_, 70000,
        [promise, calls](int64_t result, const std::string& d, const std::string& s, const std::string& c) {
          if (calls->fetch_add(1) == 0) promise->set_value({result, d, s, c});
        });
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
  }

  testing::ThreadedDispatch queues_;
  testing_support::ReportingSettingsEnv settings_;
  testing::ServiceLogCapture log_;
  testing::TempDir files_;
  testing::TestCert leaf_;
  testing::ScriptedHttpsServer peer_;
  std::string archive_;
  std::mutex mu_;
  std::vector<std::pair<bool, double>> configurations_;
};

TEST_F(LogUploadTest, TheArchiveArrivesWholeAndEachAnswerReachesTheCallback) {
  const struct {
    int code;
    const char* text;
  } cases[] = {{204, "Successfully uploaded the logs to the server."}, {415, "Invalid format"}, {503, nullptr}};
  size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    peer_.script({ScriptStep::respond(c.code)});
    const Outcome outcome = upload(peer_.url("/logs"));
    EXPECT_EQ(outcome.result, c.code);
    EXPECT_EQ(outcome.destination, peer_.url("/logs"));
    EXPECT_EQ(outcome.source, "/app/logs.zip");
    EXPECT_EQ(outcome.copy, archive_);
    ASSERT_EQ(peer_.requestCount(), ++requests);
    if (c.text) {
      const auto texts = log_.texts();
      EXPECT_NE(std::find(texts.begin(), texts.end(), c.text), texts.end());
    }
  }
  EXPECT_EQ(log_.count(support::ErrorMessage::EV_DATAPIPE_HTTP_UNAVAILABLE), 1u);
  const testing::RecordedRequest request = peer_.requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/logs");
  EXPECT_EQ(request.header("content-type"), "application/octet-stream");
  EXPECT_EQ(request.header("content-encoding"), "");
  EXPECT_EQ(request.header("authorization"), "Basic " + base64Encode("PID-1234:tok-3"));
  std::ifstream in(archive_, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(request.body, bytes);
  std::lock_guard g(mu_);
  ASSERT_FALSE(configurations_.empty());
  EXPECT_FALSE(configurations_.front().first);  // the force-through-tunnel setting is off
}

TEST_F(LogUploadTest, ForcedThroughTheTunnelWithItsLongerIoLimit) {
  settings_.set(28678, "1");
  (void)upload(peer_.url("/logs"));
  std::lock_guard g(mu_);
  ASSERT_FALSE(configurations_.empty());
  EXPECT_TRUE(configurations_.front().first);
  EXPECT_EQ(configurations_.front().second, 180);
}

TEST_F(LogUploadTest, MissingSettingsAndPlainAddressesNeverConnect) {
  EXPECT_EQ(upload("http://127.0.0.1:1/logs").result, -2);
  EXPECT_EQ(upload("no address").result, -2);
  (void)configDeleteValue("PID", nullptr, ConfigScope::Global);  // no PID
  const Outcome outcome = upload(peer_.url("/logs"));
  EXPECT_EQ(outcome.result, -2);
  EXPECT_EQ(outcome.destination, peer_.url("/logs"));
  EXPECT_EQ(outcome.copy, archive_);
  EXPECT_EQ(peer_.connectionCount(), 0u);
  bool said = false;
  for (const auto& entry : log_.identifiers()) {
    said = said || (!entry.arguments.empty() && entry.arguments[0] == "Tessaru PID not set");
  }
  EXPECT_TRUE(said);
}

TEST(ZiplogUploadRetryTaskTest, AsksAtOnceAndEveryHalfHourOneTaskAtATime) {
  testing_support::TestClock clock(testing_support::at("2026-03-05T10:00:00Z"));
  testing::ManualDispatch queues;
  int asked = 0;
  ZiplogUploadRetryTask task([&] { ++asked; });
  task.start();
  const RepeatingTask* first = task.zipLogUploadTask();
  task.start();
  EXPECT_EQ(task.zipLogUploadTask(), first);
  queues.pump();
  EXPECT_EQ(asked, 1);
  queues.advanceAndPump(clock.clock(), 1800 * 1000, 60000);
  EXPECT_EQ(asked, 2);
  task.stop();
  EXPECT_FALSE(task.ziplogUploaderStarted());
  queues.advanceAndPump(clock.clock(), 3600 * 1000, 60000);
  EXPECT_EQ(asked, 2);
  task.start();
  queues.pump();
  EXPECT_EQ(asked, 3);
  task.stop();
  // Without a connected application the real request does nothing.
  ZiplogUploadRetryTask real;
  real.start();
  queues.pump();
  real.stop();
}

}  // namespace
}  // namespace krv::reporting
