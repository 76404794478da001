// The gateway changes the policy of a connected session: krv-testgw pushes a
// document that blocks one web server in corp (by its address, or by the
// name curl asks for), and curl in dev cannot reach it while the daemon logs
// the block decision by that rule; then it pushes a document allowing the
// server again, and the same request gets its page.
// Both documents keep the rule that sends corp's prefix into the tunnel, so
// the routes stay as they were and only the verdict changes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {
namespace {

constexpr const char* kPolicyPushCurl = "/usr/bin/curl";
constexpr uint16_t kPolicyPushPagePort = 8082;
constexpr const char* kPolicyPushDnsmasq = "/usr/sbin/dnsmasq";
constexpr const char* kPolicyPushCorpName = "www.corp.test";

// The session core's record of each policy document it receives, and the
// policy engine's record of a flow's decision (with the deciding rule's name).
constexpr const char* kEventPolicyReceived = "11014";
// Logged once a received document is applied (the policy engine holds its
// rules), after the record of its receipt.
constexpr const char* kEventPolicyApplied = "11015";
constexpr const char* kEventFlowDecision = "32050";
constexpr const char* kEventDnsDecision = "32067";

// The corp page server's criteria in an action: by address and port, or by
// name (through the name the device resolves it by).
std::string policyPushByAddress() {
  return std::string("<addrs><addr><remaddr><ip>") + testing::kBedCorpAddress + "</ip><prefix>32</prefix><port>" +
         std::to_string(kPolicyPushPagePort) + "</port></remaddr></addr></addrs>";
}
std::string policyPushByName() {
  return std::string("<domaingroups><hosts><dn>") + kPolicyPushCorpName + "</dn></hosts></domaingroups>";
}

// A policy whose rule at priority 5 takes `action` ("block" or "allow") on
// the corp page server, above the rule sending corp's prefix into the tunnel.
std::string policyPushDocument(const std::string& name, const std::string& action, const std::string& ruleName,
                               const std::string& criteria) {
  const std::string corpPrefix = "10.201.3.0";
  return "<policy name=\"" + name + "\">"
         "<rule name=\"" + ruleName + "\" priority=\"5\"><states><any/></states><actions><" + action + ">" +
         criteria + "</" + action + "></actions></rule>"
         "<rule name=\"routes\" priority=\"10\"><states><any/></states><actions><allow><addrs><addr><remaddr><ip>" +
         corpPrefix + "</ip><prefix>24</prefix></remaddr></addr></addrs></allow></actions></rule></policy>";
}

class PolicyPushE2eTest : public TunnelBedE2eTest {
 protected:
  // Pushes the document through krv-testgw's control socket and waits until
  // the daemon has applied it: its receipt is logged before the rules are
  // loaded, so a request made on the receipt alone can meet the old rules.
  void pushPolicy(const std::string& fileName, const std::string& document) {
    std::string events = eventLogText();
    const size_t before = eventLines(events, kEventPolicyReceived).size();
    testing::writeTextFile(files_.file(fileName), document);
    ASSERT_EQ(gatewayControl("push-policy " + files_.file(fileName)), "ok");
    ASSERT_TRUE(waitForEvents(kEventPolicyReceived, before + 1, &events)) << events;
    const std::string received = eventLines(events, kEventPolicyReceived)[before];
    ASSERT_TRUE(waitUntil(
        [&] {
          events = eventLogText();
          const size_t at = events.find(received);
          return at != std::string::npos &&
                 events.find(std::string("\t") + kEventPolicyApplied + "\t", at) != std::string::npos;
        },
        testing::kTestWaitBound))
        << events;
  }

  // curl in dev asking `host` for the page; its raw wait status, its output
  // in *page. A request that should pass has the suite's wait bound for its
  // connection and for the whole request, as a busy machine can take long to
  // carry it; one that should be stopped gives up after 5 s for its
  // connection and 20 s in all, as its failure is what the case expects.
  enum class Expect { Stopped, Passes };
  int runCurl(const std::string& host, std::string* page, std::string* errors, Expect expect) {
    const std::string url = "http://" + host + ":" + std::to_string(kPolicyPushPagePort) + "/";
    const std::string bound = std::to_string(testing::kTestWaitBound.count());
    const bool passes = expect == Expect::Passes;
    ChildProgram curl(bed_.dev().name(),
                      std::vector<std::string>{kPolicyPushCurl, "-sS", "--connect-timeout", passes ? bound : "5",
                                               "-m", passes ? bound : "20", url},
                      std::vector<std::pair<std::string, std::string>>{}, files_.file("curl"));
    const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
    while (curl.running() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int status = curl.stop(SIGKILL);
    *page = curl.output();
    *errors = curl.errors();
    return status;
  }

  // The decision events (of flows and of DNS queries) naming `ruleName`.
  size_t decisionsBy(const std::string& events, const std::string& ruleName) {
    size_t n = 0;
    for (const char* id : {kEventFlowDecision, kEventDnsDecision}) {
      for (const std::string& line : eventLines(events, id)) {
        if (line.find("\"" + ruleName + "\"") != std::string::npos) ++n;
      }
    }
    return n;
  }

  // dnsmasq in corp answering for the corp name with corp's address.
  std::unique_ptr<ChildProgram> startCorpDns() { return startCorpNameServer(kPolicyPushCorpName); }

  // Connected, a pushed block of the page server (by `criteria`) stops curl
  // asking `host` with a decision of the blocking rule logged; a pushed
  // allow (a new document, so a new policy hash) lets the same request
  // through.
  void blockThenAllow(const std::string& host, const std::string& criteria) {
    ConnectedPrograms programs;
    ASSERT_NO_FATAL_FAILURE(startConnected(&programs));
    const int listener = listenInCorp(bed_, kPolicyPushPagePort);
    ASSERT_GE(listener, 0);

    ASSERT_NO_FATAL_FAILURE(
        pushPolicy("block.xml", policyPushDocument("corp-closed", "block", "corp-page-blocked", criteria)));
    std::string page;
    std::string errors;
    const int blocked = runCurl(host, &page, &errors, Expect::Stopped);
    EXPECT_FALSE(WIFEXITED(blocked) && WEXITSTATUS(blocked) == 0) << blocked << " " << page;
    pollfd waiting{listener, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, 0), 0) << "the blocked request reached the server";
    std::string events;
    const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
    do {
      events = eventLogText();
      if (decisionsBy(events, "corp-page-blocked") > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < giveUp);
    EXPECT_GE(decisionsBy(events, "corp-page-blocked"), 1u) << events;
    EXPECT_EQ(decisionsBy(events, "corp-page-allowed"), 0u) << events;

    ASSERT_NO_FATAL_FAILURE(
        pushPolicy("allow.xml", policyPushDocument("corp-open", "allow", "corp-page-allowed", criteria)));
    const std::string expected = "<html><body>open again</body></html>";
    std::thread server([listener, &expected] {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, testing::kTestWaitBoundMs) != 1) return;
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char request[2048];
      (void)!read(c, request, sizeof request);
      const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(expected.size()) + "\r\nConnection: close\r\n\r\n" + expected;
      (void)!write(c, reply.data(), reply.size());
      close(c);
    });
    const int allowed = runCurl(host, &page, &errors, Expect::Passes);
    shutdown(listener, SHUT_RDWR);
    server.join();
    close(listener);
    EXPECT_TRUE(WIFEXITED(allowed) && WEXITSTATUS(allowed) == 0) << allowed << " " << errors << eventLogText();
    EXPECT_EQ(page, expected);
    EXPECT_GE(decisionsBy(eventLogText(), "corp-page-allowed"), 1u) << eventLogText();

    stopAndCheckPrograms(*programs.daemon, *programs.gateway);
  }
};

TEST_F(PolicyPushE2eTest, APushedBlockByAddressStopsCurlWithTheDecisionEventAndAPushedAllowRestoresIt) {
  if (access(kPolicyPushCurl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  blockThenAllow(testing::kBedCorpAddress, policyPushByAddress());
}

// By name: curl resolves the name through the pushed DNS server in corp.
TEST_F(PolicyPushE2eTest, APushedBlockByNameStopsCurlWithTheDecisionEventAndAPushedAllowRestoresIt) {
  if (access(kPolicyPushCurl, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  ASSERT_EQ(access(kPolicyPushDnsmasq, X_OK), 0) << "dnsmasq is not installed (scripts/bootstrap installs dnsmasq-base)";
  std::unique_ptr<ChildProgram> dns = startCorpDns();
  blockThenAllow(kPolicyPushCorpName, policyPushByName());
  dns->stop(SIGTERM);
}

}  // namespace
}  // namespace krv::e2e
