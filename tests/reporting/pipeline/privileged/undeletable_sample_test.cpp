// A delivered sample whose file cannot be deleted, against nginx on the
// loopback (TLS with the pinned certificate): the file is made immutable
// (chattr +i; the test runs as root, for whom a read-only folder is no
// obstacle). Whatever the server's answer that ends the sample (200, 204,
// 400), it is posted once, noted as delivered, and neither the next
// delivery nor a new dispatcher (a restarted daemon) takes it as the oldest
// sample again; the sample behind it goes at the next delivery. The purge deletes it once it
// can be deleted and forgets it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "reporting/pipeline/event_dispatcher.h"
#include "reporting/pipeline/persistent_storage.h"
#include "support/tcp/stream_tcp_connection.h"
#include "support/tcp/tcp_connection_pool.h"
#include "tests/reporting/pipeline/pipeline_test_support.h"
#include "tests/fixtures/http_task_fixture.h"
#include "tests/fixtures/live_threads.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/nginx_server.h"
#include "tests/fixtures/reporting_settings_env.h"
#include "tests/fixtures/test_pki.h"
#include "testing/https_script/scripted_https_server.h"

namespace krv::reporting {
namespace {

using testing_support::at;

// Runs a command line; its exit status.
int run(const std::string& line) { return std::system(line.c_str()); }

class UndeletableSampleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KRV_REQUIRE_PRIVILEGES();
    port_ = testing::freeLoopbackPort();
    ASSERT_NE(port_, 0);
    const testing::NginxSite site{"127.0.0.1", port_, &leaf_,
                                  "    location = /ok { return 200; }\n"
                                  "    location = /empty { return 204; }\n"
                                  "    location = /refused { return 400; }\n"};
    std::string problem;
    ASSERT_TRUE(nginx_.start({site}, "", &problem)) << problem;
    // The connections go straight to the loopback.
    support::TcpConnectionPool::setConnectionMakerForTesting(
        [](const std::string& host, int64_t port, bool, const support::KRVURLSessionConfiguration&) {
          return support::StreamTCPConnection::create(host, port);
        });
  }
  void TearDown() override {
    if (!immutable_.empty()) run("chattr -i '" + immutable_ + "'");
    if (dispatcher_) dispatcher_->stop();
    dispatcher_.reset();
    support::TcpConnectionPool::setConnectionMakerForTesting(nullptr);
    testing::waitForThreadsToEnd({"stream tcp"}, "the socket streams' threads to end");
  }

  void store(const char* start) {
    ReportingSample sample(7, at(start), {});
    sample.endTime = support::Date{sample.startTime.timeIntervalSinceReferenceDate + 60};
    sample.deltas.push_back(std::make_shared<ReportingEvent>(
        FieldsDictionary{{"state", support::AnyCodable(int64_t{3}, support::CodableType::Int64)}}, sample.startTime));
    ASSERT_TRUE(PersistentStorage::saveSample(sample));
  }
  void startDispatcher() {
    if (dispatcher_) dispatcher_->stop();
    dispatcher_ = EventDispatcher::create();
    dispatcher_->start();
  }
  // Delivers and waits (bounded) until the dispatcher is idle with `posts`
  // requests in nginx's log.
  void deliver(size_t posts) {
    dispatcher_->deliverPendingData();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      bool idle = false;
      dispatcher_->syncOnQueue([&] { idle = !dispatcher_->isSendInProgress(); });
      if (idle && nginx_.accessLines().size() >= posts) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << nginx_.accessLogText();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The access log's request lines that posted.
  size_t posts() const {
    size_t count = 0;
    for (const std::string& line : nginx_.accessLines()) count += line.find("\"POST ") != std::string::npos;
    return count;
  }

  testing::TestCert leaf_ =
      testing::makeCertificate(testing::CertSpec().cn("reports.corp.test").ip("127.0.0.1"), nullptr);
  testing::NginxServer nginx_;
  uint16_t port_ = 0;
  testing::ThreadedDispatch queues_;
  testing_support::ReportingSettingsEnv settings_;
  std::shared_ptr<EventDispatcher> dispatcher_;
  std::string immutable_;
};

TEST_F(UndeletableSampleTest, ADeliveredSampleThatCannotBeDeletedIsPostedOnce) {
  for (const char* path : {"/ok", "/empty", "/refused"}) {
    SCOPED_TRACE(path);
    testing_support::SamplesRoot samples;
    settings_.configure("https://127.0.0.1:" + std::to_string(port_) + path,
                        testing::ScriptedHttpsServer::certificatePin(leaf_.der));
    store("2026-03-05T10:00:00Z");
    store("2026-03-05T10:01:00Z");
    const std::string first = samples.folder() + "/2026-03-05_10-00-00";
    const std::string second = samples.folder() + "/2026-03-05_10-01-00";
    ASSERT_EQ(run("chattr +i '" + first + "'"), 0) << "the file system takes no immutable flag";
    immutable_ = first;
    const size_t before = posts();

    startDispatcher();
    deliver(before + 1);
    EXPECT_EQ(posts(), before + 1) << nginx_.accessLogText();
    // The next delivery sends the sample behind it, never the first again.
    deliver(before + 2);
    EXPECT_FALSE(std::filesystem::exists(second));
    EXPECT_EQ(posts(), before + 2) << nginx_.accessLogText();
    // It is not the oldest sample to deliver, also for a restarted daemon
    // (the record is on disk; the dispatcher's own samples may follow).
    const auto isFirst = [](const std::optional<ReportingSample>& s) {
      return s && s->startTime.timeIntervalSinceReferenceDate == at("2026-03-05T10:00:00Z").timeIntervalSinceReferenceDate;
    };
    std::optional<ReportingSample> oldest;
    dispatcher_->syncOnQueue([&] { oldest = PersistentStorage::oldestSample(); });
    EXPECT_FALSE(isFirst(oldest));
    startDispatcher();
    dispatcher_->syncOnQueue([&] { oldest = PersistentStorage::oldestSample(); });
    EXPECT_FALSE(isFirst(oldest)) << "a restarted daemon would send it again";
    EXPECT_TRUE(std::filesystem::exists(first));

    // Deletable again: the purge deletes it and forgets it.
    ASSERT_EQ(run("chattr -i '" + first + "'"), 0);
    immutable_.clear();
    dispatcher_->syncOnQueue([] { PersistentStorage::cleanUpSamples(); });
    EXPECT_FALSE(std::filesystem::exists(first));
    EXPECT_FALSE(std::filesystem::exists(samples.folder() + ".delivered"));
    dispatcher_->stop();
    dispatcher_.reset();
  }
}

}  // namespace
}  // namespace krv::reporting
