// Cancel racing each test's own outcome (the HTTP exchange's answer, the
// resolver's answer, the ping probe's end): whichever comes first, execute
// returns, the result holds one outcome, and a cancellation reaches the
// exchange or probe at most once.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "diagnostics/model/http_test_result.h"
#include "diagnostics/model/ping_test_result.h"
#include "diagnostics/model/vpn_and_name_resolution_results.h"
#include "diagnostics/checks/http/http_test.h"
#include "diagnostics/checks/name_resolution/name_resolution_test.h"
#include "diagnostics/checks/ping/ping_test.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/scripted_icmp_probe.h"
#include "tests/fixtures/scripted_test_http_task.h"

namespace krv::diagnostics {
namespace {

constexpr int kRounds = 150;

// Runs `execute` on a thread, waits for `ready`, then runs `answer` and
// `cancel` on two threads at once, and waits for execute's return.
void race(const std::function<void()>& execute, const std::function<bool()>& ready,
          const std::function<void()>& answer, const std::function<void()>& cancel) {
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    execute();
    returned = true;
  });
  ASSERT_TRUE(testing::pollUntil(ready));
  std::thread a(answer);
  std::thread c(cancel);
  a.join();
  c.join();
  ASSERT_TRUE(testing::pollUntil([&] { return returned.load(); }));
  runner.join();
}

TEST(OutcomeRace, HttpAnswerAgainstCancel) {
  for (int i = 0; i < kRounds; ++i) {
    DiagnosticTestParameters p;
    p.type = DiagnosticTestType::http;
    p.url = "https://www.corp.test/";
    std::mutex mu;
    std::shared_ptr<testing::ScriptedTestHttpTask> task;
    HttpTest test(p, HttpTest::Parts{[&](const platform::UrlRequest& request,
                                         support::KRVURLSessionDataTask::CompletionHandler handler) {
                                       std::lock_guard g(mu);
                                       task = std::make_shared<testing::ScriptedTestHttpTask>(request, std::move(handler));
                                       return std::static_pointer_cast<TestHttpTask>(task);
                                     },
                                     nullptr});
    race([&] { test.execute(std::nullopt); },
         [&] {
           std::lock_guard g(mu);
           return task && task->started.load();
         },
         [&] { task->respond(testing::ScriptedTestHttpTask::Answer::withStatus(200)); }, [&] { test.cancel(); });
    const auto r = std::static_pointer_cast<HttpTestResult>(test.getResult());
    EXPECT_FALSE(r->didTimeOut);
    EXPECT_EQ(r->httpResponse != nullptr, r->pageLoadTimeMS.has_value());
    EXPECT_EQ(r->attemptedURLs.size(), 1u);
  }
}

TEST(OutcomeRace, ResolverAnswerAgainstCancel) {
  for (int i = 0; i < kRounds; ++i) {
    DiagnosticTestParameters p;
    p.type = DiagnosticTestType::resolveName;
    p.host = "www.corp.test";
    std::mutex mu;
    DnsCallback pending;
    std::atomic<int> cancels{0};
    NameResolutionTest test(p, NameResolutionTest::Resolver{[&](const std::string&, DnsCallback callback) {
                                                              std::lock_guard g(mu);
                                                              pending = std::move(callback);
                                                            },
                                                            [&] { ++cancels; }});
    race([&] { test.execute(std::nullopt); },
         [&] {
           std::lock_guard g(mu);
           return static_cast<bool>(pending);
         },
         [&] {
           DnsAddressData d;
           auto* in = reinterpret_cast<sockaddr_in*>(&d.address);
           in->sin_family = AF_INET;
           inet_pton(AF_INET, "10.1.0.5", &in->sin_addr);
           d.length = sizeof(sockaddr_in);
           pending({d});
         },
         [&] { test.cancel(); });
    const auto r = std::static_pointer_cast<NameResolutionTestResult>(test.getResult());
    EXPECT_NE(r->addresses.has_value(), cancels.load() == 1);  // answered, or cancelled: never both
    EXPECT_FALSE(r->didTimeOut);
  }
}

TEST(OutcomeRace, PingProbeEndAgainstCancel) {
  for (int i = 0; i < kRounds; ++i) {
    DiagnosticTestParameters p;
    p.type = DiagnosticTestType::ping;
    p.host = "10.1.0.5";
    auto probe = std::make_shared<testing::ScriptedIcmpProbe>();
    PingTest test(p, PingTestType::Host,
                  PingTest::Parts{[&](const KRVPingTestParameters&) { return probe; }, nullptr, [] { return 2000u; }});
    race([&] { test.execute(std::nullopt); }, [&] { return probe->starts() == 1; },
         [&] { probe->endPing({{5, PingErrorResponseCode::Success}}, std::nullopt); }, [&] { test.cancel(); });
    const auto r = std::static_pointer_cast<PingTestResult>(test.getResult());
    EXPECT_NE(r->packets.empty(), probe->cancels().empty());  // ended, or cancelled: never both
    EXPECT_LE(probe->cancels().size(), 1u);
  }
}

}  // namespace
}  // namespace krv::diagnostics
