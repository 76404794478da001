// The diagnostics tests through the real tunnel: the daemon reports to
// nginx-light in corp (its pin, token and address pushed by krv-testgw, as
// in the reporting upload's cases), the gateway pushes a custom test list
// and allows manual runs, and krv-testapp, the installed application,
// answers the session's dialog and asks for a run with the button's IPC 14
// (--run-test diagnostics). The run's report is what the store then holds
// in "DiagsCurTestResults", read back through the extension's configuration
// service, and the "report" event of a sample the reporting upload delivers. Its tests meet real peers in corp: nginx (a page, a missing page,
// a second address after a refused first one, a captive page with and
// without its text), dnsmasq (www.corp.test with an IPv4 and an IPv6
// address, an unknown name), nginx's TCP port, and the VPN, interface, ping,
// traceroute and web-resource tests. (A closed or dropped port is not
// checked: the session carries TCP as the gateway's flows, whose device end
// is accepted before the gateway's own connection has its outcome.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <signal.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/gzip_body.h"
#include "tests/e2e/reports_server.h"
#include "tests/e2e/tunnel_bed_e2e_fixture.h"
#include "tests/support/nginx_server.h"

namespace krv::e2e {
namespace diagnostic_tests_e2e {

constexpr uint16_t kClosedPort = 81;
constexpr const char* kToken = "tok-diags";
constexpr const char* kCorpName = "www.corp.test";
constexpr const char* kCorpName6 = "fd71:3::2";
// What krv-testgw offers as the device's persistent identifier.
const std::string kGatewayPid(32, '~');

std::string corpUrl(uint16_t port, const std::string& path) {
  return std::string("http://") + testing::kBedCorpAddress + ":" + std::to_string(port) + path;
}

// The custom tests of the run, each described by the name the checks look
// it up by.
std::string customTests() {
  const std::string corp = testing::kBedCorpAddress;
  nlohmann::json tests = nlohmann::json::array({
      {{"test", "http"}, {"description", "page"}, {"url", corpUrl(80, "/ok.txt")}},
      {{"test", "http"}, {"description", "missing"}, {"url", corpUrl(80, "/missing.txt")},
       {"url2", corpUrl(80, "/second.txt")}},
      {{"test", "http"}, {"description", "fallback"}, {"url", corpUrl(kClosedPort, "/ok.txt")},
       {"url2", corpUrl(80, "/ok.txt")}},
      {{"test", "captive-portal"}, {"description", "captive-pass"}, {"url", corpUrl(80, "/plain/captive.txt")},
       {"http-content-contains", "corp-page"}},
      {{"test", "captive-portal"}, {"description", "captive-fail"}, {"url", corpUrl(80, "/plain/captive.txt")},
       {"http-content-contains", "not-on-the-page"}},
      {{"test", "resolve-name"}, {"description", "name"}, {"host", kCorpName}},
      {{"test", "resolve-name"}, {"description", "unknown-name"}, {"host", "nowhere.corp.test"}},
      {{"test", "tcp-connect"}, {"description", "tcp-open"}, {"host", corp}, {"port", 80}},
      {{"test", "tessaru-vpn"}, {"description", "vpn"}},
      {{"test", "local-networking-status"}, {"description", "interface"}},
      {{"test", "ping"}, {"description", "ping"}, {"host", corp}},
      {{"test", "traceroute"}, {"description", "traceroute"}, {"host", corp}},
      {{"test", "web-resource"}, {"description", "web"}, {"url", std::string("http://") + kCorpName + "/ok.txt"}},
  });
  return tests.dump();
}

class DiagnosticTestsE2eTest : public TunnelBedE2eTest {
 protected:
  // nginx in corp: the reporting server (TLS, Basic credentials, bodies
  // kept), and a plain site on port 80 with a page and, not compressed, the
  // captive check's page.
  void startServers() {
    ASSERT_EQ(access("/usr/sbin/dnsmasq", X_OK), 0) << "dnsmasq is not installed";
    ASSERT_NO_FATAL_FAILURE(reports_.start(bed_, files_, {kGatewayPid}, kToken, "ingest"));
    testing::writeTextFile(web_.pages() + "/ok.txt", "the corp-page\n");
    testing::writeTextFile(web_.pages() + "/second.txt", "never asked for\n");
    std::filesystem::create_directories(web_.pages() + "/plain");
    testing::writeTextFile(web_.pages() + "/plain/captive.txt", "the corp-page\n");
    testing::NginxSite pages{testing::kBedCorpAddress, 80, nullptr, "    location = /plain/captive.txt { gzip off; }\n"};
    std::string problem;
    ASSERT_TRUE(web_.start({pages}, bed_.corp().name(), &problem)) << problem;
    names_ = std::make_unique<ChildProgram>(
        bed_.corp().name(),
        std::vector<std::string>{"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                 "--bind-interfaces", std::string("--listen-address=") + testing::kBedCorpAddress,
                                 "--port=53", "--user=root", "--group=root", "--pid-file",
                                 std::string("--host-record=") + kCorpName + "," + testing::kBedCorpAddress + "," +
                                     kCorpName6},
        std::vector<std::pair<std::string, std::string>>{}, files_.file("dnsmasq"));
  }

  // The gateway with the reporting settings and the test list, the daemon
  // with krv-testapp as its application, and alice's profile started.
  void startBed(ConnectedPrograms* programs) {
    ASSERT_NO_FATAL_FAILURE(startForApplication(
        programs, {"--push-setting", "24877=" + reports_.pin(), "--push-setting", std::string("24875=") + kToken,
                   "--push-setting", "24832=1", "--push-setting", "24850=1", "--push-setting",
                   "24851=" + customTests()}));
  }

  // krv-testapp answering the dialog and asking for a run once offered.
  std::unique_ptr<ChildProgram> startApplication(const std::string& kind) {
    return std::make_unique<ChildProgram>(
        bed_.dev().name(),
        std::vector<std::string>{KRV_TESTAPP_PATH, "--service-root", root() + "/run", "--user", "alice",
                                 "--password-file", applicationPasswordFile(), "--wait", "120", "--run-test", kind,
                                 "--comment", "  from the e2e run  ", "--run-bound", "240"},
        std::vector<std::pair<std::string, std::string>>{}, files_.file("app"));
  }

  // Once the tunnel carries corp, the reporting server's address: reporting
  // starts and the test is offered.
  void startReporting(ChildProgram& app) {
    ASSERT_TRUE(app.waitForOutput("state 3\n", std::chrono::seconds(90)))
        << app.output() << app.errors() << "\n" << eventLogText();
    std::string trace;
    ASSERT_TRUE(waitForTunnelSettings(&trace)) << trace;
    ASSERT_EQ(gatewayControl("push-setting 24876=" + ReportsServer::address("/ingest")), "ok");
  }

  ReportsServer reports_;
  testing::NginxServer web_;
  std::unique_ptr<ChildProgram> names_;
};

// The results of a stored report by description (every category's).
std::map<std::string, nlohmann::json> resultsByName(const nlohmann::json& report) {
  std::map<std::string, nlohmann::json> out;
  if (!report.is_object() || !report.contains("categories")) return out;
  for (const auto& category : report["categories"]) {
    for (const auto& result : category.value("results", nlohmann::json::array())) {
      out[result.value("description", "?")] = result;
    }
  }
  return out;
}

// The JSON after "results " in krv-testapp's output (null when absent).
nlohmann::json storedResults(const std::string& output) {
  const size_t at = output.find("\nresults ");
  if (at == std::string::npos) return nullptr;
  const size_t begin = at + 9;
  return nlohmann::json::parse(output.substr(begin, output.find('\n', begin) - begin), nullptr, false);
}

TEST_F(DiagnosticTestsE2eTest, AButtonRunMeetsTheCorpPeersAndStoresItsReport) {
  ASSERT_NO_FATAL_FAILURE(startServers());
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startBed(&programs));
  std::unique_ptr<ChildProgram> app = startApplication("diagnostics");
  ASSERT_NO_FATAL_FAILURE(startReporting(*app));

  ASSERT_TRUE(app->waitForOutput("test status ", std::chrono::seconds(120))) << app->output() << app->errors();
  // A run of every type ends well within three minutes; the bound only
  // catches a hang.
  EXPECT_TRUE(app->waitForOutput("\nresults ", std::chrono::seconds(300))) << app->output() << app->errors();
  const int appStatus = app->stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(appStatus) && WEXITSTATUS(appStatus) == 0)
      << appStatus << "\n" << app->output() << app->errors() << eventLogText();
  EXPECT_NE(app->output().find("test status 0\n"), std::string::npos) << app->output() << eventLogText();
  const nlohmann::json report = storedResults(app->output());
  ASSERT_TRUE(report.is_object()) << app->output();
  EXPECT_EQ(report.value("source", ""), "button") << report.dump();
  EXPECT_EQ(report.value("memo", ""), "from the e2e run") << report.dump();
  std::map<std::string, nlohmann::json> results = resultsByName(report);
  SCOPED_TRACE(report.dump(1));

  struct Expected {
    const char* name;
    const char* status;
    const char* summaryCode;  // null: not checked
    std::vector<std::string> inDetails;
  } expected[] = {
      {"page", "Pass", "HTTP_OK", {"200"}},
      // A 404 is an answer: the second address is not tried.
      {"missing", "Fail", "HTTP_SEND_ERROR", {"404"}},
      {"fallback", "Pass", "HTTP_OK", {corpUrl(80, "/ok.txt"), "200"}},
      {"captive-pass", "Pass", "HTTP_CAPP_PASS", {}},
      {"captive-fail", "Fail", "HTTP_CAPP_FAIL", {}},
      {"name", "Pass", "NAME_PASS", {testing::kBedCorpAddress, kCorpName6}},
      {"unknown-name", "Fail", "NAME_FAIL", {}},
      {"tcp-open", "Pass", "TCP_PASS", {std::string(testing::kBedCorpAddress) + ":80"}},
      {"vpn", "Pass", "TES_CONNECTED", {testing::kBedServiceAddress}},
      {"interface", nullptr, nullptr, {"utun0"}},
      {"ping", "Pass", "PING_PASS", {}},
      {"traceroute", "Info", "TRACE_INFO", {testing::kBedCorpAddress}},
      {"web", "Pass", "WEBR_RESPONDED", {kCorpName6, "200"}},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(results.count(e.name)) << "no result";
    const nlohmann::json& result = results[e.name];
    if (e.status) {
      EXPECT_EQ(result.value("status", ""), e.status) << result.dump(1);
    } else {
      EXPECT_NE(result.value("status", ""), "Canceled") << result.dump(1);
    }
    if (e.summaryCode) {
      EXPECT_EQ(result.value("summaryCode", ""), e.summaryCode) << result.dump(1);
    }
    for (const std::string& part : e.inDetails) {
      EXPECT_NE(result.value("details", "").find(part), std::string::npos) << part << "\n" << result.dump(1);
    }
  }
  const std::string access = readWholeFile(web_.accessLog());
  EXPECT_EQ(access.find("/second.txt"), std::string::npos) << access;
  EXPECT_NE(access.find("\"GET /missing.txt HTTP/1.1\" 404"), std::string::npos) << access;

  // A changed interval completes the sample at once (once the second the
  // report was added in is over): its "report" event reaches the reporting
  // peer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(gatewayControl("push-setting 24832=2"), "ok");
  nlohmann::json delivered;
  const bool uploaded = waitUntil(
      [&] {
        for (const std::string& body : reports_.bodies()) {
          const std::optional<std::string> text = gunzip(body);
          if (text && text->find("\"report\"") != std::string::npos) {
            delivered = nlohmann::json::parse(*text, nullptr, false);
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(120));
  if (!uploaded) {
    for (const std::string& body : reports_.bodies()) ADD_FAILURE() << gunzip(body).value_or("?");
  }
  ASSERT_TRUE(uploaded) << reports_.logs();
  const std::string sample = delivered.dump();
  for (const char* part : {"from the e2e run", "NAME_PASS", "www.corp.test"}) {
    EXPECT_NE(sample.find(part), std::string::npos) << part << "\n" << sample;
  }

  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

}  // namespace diagnostic_tests_e2e
}  // namespace krv::e2e
