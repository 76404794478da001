// The diagnostics tests through the real tunnel: the daemon reports to
// nginx-light in corp (its pin, token and address pushed by krv-testgw, as
// in the reporting upload's cases), the gateway pushes a custom test list
// and allows manual runs, and krv-testapp, the installed application,
// answers the session's dialog and asks for a run with the button's IPC 14
// (--run-test diagnostics). The run's report is what the store then holds
// in "DiagsCurTestResults", read back through the extension's configuration
// service, and the "report" event of a sample the reporting upload delivers. Its tests meet real peers in corp: nginx (a page, a missing page,
// a second address after a refused first one, a captive page with and
// without its text, a TLS site whose certificate is its own issuer, a page
// held past the HTTP test's time-out), dnsmasq (www.corp.test with an IPv4 and an IPv6
// address, an unknown name), nginx's TCP port, and the VPN, interface, ping,
// traceroute and web-resource tests, with uplink A holding dev's default route
// so it is the active interface (the interface test's list and IPv4 route
// table are checked against ip's own view of dev). A second case runs the bandwidth test
// (--run-test bandwidth, IPC 13) against nginx's /download, /upload and
// /latency in corp, each wanting the bearer token. The TCP connect test meets
// an open port of corp, a closed one and one whose SYNs nftables drops. (The VPN
// test after a stop is not run: reporting ends with the tunnel, so the
// button is then refused with 6.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/gzip_body.h"
#include "tests/e2e/reports_server.h"
#include "testing/gateway/gateway_identifier.h"
#include "tests/e2e/tunnel_bed_e2e_fixture.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/nginx_server.h"

namespace krv::e2e {
namespace diagnostic_tests_e2e {

constexpr uint16_t kClosedPort = 81;
// krv-testapp's own bound on reaching the service and state 3 (--wait);
// the case waits that long and the suite's wait bound more, so that the
// program's own account of a slow start is what a failure shows.
constexpr std::chrono::seconds kAppWait{120};
// A port of corp whose SYNs nftables drops (no answer at all).
constexpr uint16_t kDroppedPort = 82;
// A TLS site in corp whose certificate is its own issuer (no trust anchor
// knows it).
constexpr uint16_t kSelfSignedPort = 443;
// How long nginx holds the slow page: beyond the HTTP test's 30 s attempt.
constexpr int kSlowPageSeconds = 45;
constexpr const char* kToken = "tok-diags";
// The bandwidth peer: nginx's port in corp and the bearer token it wants.
constexpr uint16_t kBandwidthPort = 8080;
constexpr const char* kBandwidthToken = "tok-bandwidth";
constexpr const char* kCorpName = "www.corp.test";
constexpr const char* kCorpName6 = "fd71:3::2";
// What krv-testgw offers as the device's persistent identifier.
const std::string kGatewayPid(krv::testgw::kGatewayDefaultIdentifier);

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
      {{"test", "http"}, {"description", "self-signed"},
       {"url", std::string("https://") + corp + ":" + std::to_string(kSelfSignedPort) + "/ok.txt"}},
      {{"test", "http"}, {"description", "slow"}, {"url", corpUrl(80, "/slow.txt")}},
      {{"test", "http"}, {"description", "fallback"}, {"url", corpUrl(kClosedPort, "/ok.txt")},
       {"url2", corpUrl(80, "/ok.txt")}},
      {{"test", "captive-portal"}, {"description", "captive-pass"}, {"url", corpUrl(80, "/plain/captive.txt")},
       {"http-content-contains", "corp-page"}},
      {{"test", "captive-portal"}, {"description", "captive-fail"}, {"url", corpUrl(80, "/plain/captive.txt")},
       {"http-content-contains", "not-on-the-page"}},
      {{"test", "resolve-name"}, {"description", "name"}, {"host", kCorpName}},
      {{"test", "resolve-name"}, {"description", "unknown-name"}, {"host", "nowhere.corp.test"}},
      {{"test", "tcp-connect"}, {"description", "tcp-open"}, {"host", corp}, {"port", 80}},
      {{"test", "tcp-connect"}, {"description", "tcp-closed"}, {"host", corp}, {"port", kClosedPort}},
      {{"test", "tcp-connect"}, {"description", "tcp-dropped"}, {"host", corp}, {"port", kDroppedPort}},
      {{"test", "tessaru-vpn"}, {"description", "vpn"}},
      {{"test", "local-networking-status"}, {"description", "interface"}},
      {{"test", "ping"}, {"description", "ping"}, {"host", corp}},
      {{"test", "traceroute"}, {"description", "traceroute"}, {"host", corp}},
      {{"test", "web-resource"}, {"description", "web"}, {"url", std::string("http://") + kCorpName + "/ok.txt"}},
  });
  return tests.dump();
}

// The bandwidth test's settings: through the tunnel to nginx in corp, a
// few megabytes each way and three latency requests. The upload must end
// with its data, not its time limit (nginx logs a body cut short as 400):
// its limit is the suite's wait bound plus the data at 1 Mbit/s.
constexpr int64_t kSendMB = 2;
constexpr int64_t kSendSeconds = testing::kTestWaitBound.count() + kSendMB * 8 * (1 << 20) / 1'000'000 + 1;

std::string bandwidthSettings() {
  return nlohmann::json{{"serverURL", "http://" + std::string(testing::kBedCorpAddress) + ":" +
                                          std::to_string(kBandwidthPort)},
                        {"token", kBandwidthToken},
                        {"passthrough", false},
                        {"maxReceiveMB", 4},
                        {"maxReceiveSeconds", 10},
                        {"maxSendMB", kSendMB},
                        {"maxSendSeconds", kSendSeconds},
                        {"latencyIterations", 3}}
      .dump();
}

// The JSON after "results " in krv-testapp's output (null when absent).
nlohmann::json storedResults(const std::string& output) {
  const size_t at = output.find("\nresults ");
  if (at == std::string::npos) return nullptr;
  const size_t begin = at + 9;
  return nlohmann::json::parse(output.substr(begin, output.find('\n', begin) - begin), nullptr, false);
}

class DiagnosticTestsE2eTest : public TunnelBedE2eTest {
 protected:
  // nginx in corp: the reporting server (TLS, Basic credentials, bodies
  // kept), and a plain site on port 80 with a page and, not compressed, the
  // captive check's page.
  void startServers() {
    ASSERT_EQ(access("/usr/sbin/dnsmasq", X_OK), 0) << "dnsmasq is not installed";
    ASSERT_EQ(access("/usr/sbin/nft", X_OK), 0) << "nft is not installed (scripts/bootstrap installs nftables)";
    // corp drops every SYN to kDroppedPort (its namespace goes with the bed).
    ASSERT_EQ(bed_.corp().exec("nft add table inet krvdiagdrop && nft add chain inet krvdiagdrop input "
                               "'{ type filter hook input priority 0; }' && nft add rule inet krvdiagdrop input "
                               "tcp dport " + std::to_string(kDroppedPort) + " drop"),
              0);
    ASSERT_NO_FATAL_FAILURE(reports_.start(bed_, files_, {kGatewayPid}, kToken, "ingest"));
    testing::writeTextFile(web_.pages() + "/ok.txt", "the corp-page\n");
    testing::writeTextFile(web_.pages() + "/second.txt", "never asked for\n");
    std::filesystem::create_directories(web_.pages() + "/plain");
    testing::writeTextFile(web_.pages() + "/plain/captive.txt", "the corp-page\n");
    testing::NginxSite pages{testing::kBedCorpAddress, 80, nullptr,
                             "    location = /plain/captive.txt { gzip off; }\n"
                             "    location = /slow.txt {\n      echo_sleep " +
                                 std::to_string(kSlowPageSeconds) + ";\n      echo late;\n    }\n"};
    testing::NginxSite selfSigned{testing::kBedCorpAddress, kSelfSignedPort, &selfSigned_, {}};
    // The bandwidth peer: /download a static file (so Range is honoured),
    // /upload reads and drops the body, /latency answers; each wants the
    // bearer token (401 without it).
    testing::writeTextFile(web_.pages() + "/download", std::string(8 << 20, 'd'));
    const std::string bearer = std::string("      if ($http_authorization != \"Bearer ") + kBandwidthToken +
                               "\") { return 401; }\n";
    testing::NginxSite bandwidth{testing::kBedCorpAddress, kBandwidthPort, nullptr,
                                 "    location = /download {\n" + bearer + "      gzip off;\n    }\n" +
                                     "    location = /upload {\n" + bearer +
                                     "      echo_read_request_body;\n      echo ok;\n    }\n" +
                                     "    location = /latency {\n" + bearer + "      return 200 ok;\n    }\n"};
    web_.mainDirectives = std::string("load_module ") + ReportsServer::kEchoModule + ";\n";
    std::string problem;
    ASSERT_TRUE(web_.start({pages, bandwidth, selfSigned}, bed_.corp().name(), &problem)) << problem;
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
  // with krv-testapp as its application, and alice's profile started. The
  // bandwidth test's settings come once reporting knows its active interface
  // (startReporting): offered before that, a run would find no adapter to
  // measure on and be refused as not configured.
  void startBed(ConnectedPrograms* programs) {
    ASSERT_NO_FATAL_FAILURE(startForApplication(
        programs, {"--push-setting", "24877=" + reports_.pin(), "--push-setting", std::string("24875=") + kToken,
                   "--push-setting", "24832=1", "--push-setting", "24850=1", "--push-setting",
                   "24851=" + customTests(), "--push-setting", "24872=1"}));
  }

  // A device's way out: uplink A holds the default route, so it is the
  // active interface (the daemon joins dev without a sysfs of dev's own,
  // and its uplink must still be typed as wired).
  void addDefaultRoute() {
    ASSERT_EQ(bed_.dev().exec(std::string("ip route add default via ") + testing::kBedGwAddressA + " dev upa"), 0);
  }

  // krv-testapp answering the dialog and asking for a run once offered.
  std::unique_ptr<ChildProgram> startApplication(const std::string& kind) {
    return std::make_unique<ChildProgram>(
        bed_.dev().name(),
        std::vector<std::string>{KRV_TESTAPP_PATH, "--service-root", root() + "/run", "--user", "alice",
                                 "--password-file", applicationPasswordFile(), "--wait", std::to_string(kAppWait.count()), "--run-test", kind,
                                 "--comment", "  from the e2e run  ", "--run-bound", "240"},
        std::vector<std::pair<std::string, std::string>>{}, files_.file("app"));
  }

  // The servers, uplink A as dev's way out, the bed, and krv-testapp asking
  // for one button run of `kind` once offered: the run is admitted (status
  // 0) and *stored is the stored result the application then reads. The
  // programs are left running.
  void runFromTheButton(const std::string& kind, ConnectedPrograms* programs, nlohmann::json* stored) {
    ASSERT_NO_FATAL_FAILURE(startServers());
    ASSERT_NO_FATAL_FAILURE(addDefaultRoute());
    ASSERT_NO_FATAL_FAILURE(startBed(programs));
    std::unique_ptr<ChildProgram> app = startApplication(kind);
    ASSERT_NO_FATAL_FAILURE(startReporting(*app));
    ASSERT_TRUE(app->waitForOutput("test status ", std::chrono::seconds(120))) << app->output() << app->errors();
    // A run of every type ends well within three minutes; the bound only
    // catches a hang.
    EXPECT_TRUE(app->waitForOutput("\nresults ", std::chrono::seconds(300))) << app->output() << app->errors();
    const int appStatus = app->stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(appStatus) && WEXITSTATUS(appStatus) == 0)
        << appStatus << "\n" << app->output() << app->errors() << eventLogText();
    EXPECT_NE(app->output().find("test status 0\n"), std::string::npos) << app->output() << eventLogText();
    *stored = storedResults(app->output());
    ASSERT_TRUE(stored->is_object()) << app->output();
  }

  // Once the tunnel carries corp, the reporting server's address: reporting
  // starts and the test is offered.
  void startReporting(ChildProgram& app) {
    ASSERT_TRUE(app.waitForOutput("state 3\n", kAppWait + testing::kTestWaitBound))
        << app.output() << app.errors() << "\n" << eventLogText();
    std::string trace;
    ASSERT_TRUE(waitForTunnelSettings(&trace)) << trace;
    // A link of dev that is down, for the interface test's list (made once
    // the tunnel is up: the session's start weighs every link it finds).
    ASSERT_EQ(bed_.dev().exec("ip link add krvdown0 type veth peer name krvdown1"), 0);
    ASSERT_EQ(gatewayControl("push-setting 24876=" + ReportsServer::address("/ingest")), "ok");
    ASSERT_TRUE(waitUntil([&] { return eventLogText().find("Active interface: upa, index") != std::string::npos; },
                          testing::kTestWaitBound))
        << eventLogText();
    ASSERT_EQ(gatewayControl("push-setting 24833=" + bandwidthSettings()), "ok");
  }

  ReportsServer reports_;
  testing::TestCert selfSigned_ =
      testing::makeCertificate(testing::CertSpec().cn("self.corp.test").ip(testing::kBedCorpAddress), nullptr);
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

// The rows of the first table after `heading` in a result's details, each
// as its cells' texts.
std::vector<std::vector<std::string>> tableRows(const std::string& details, const std::string& heading) {
  std::vector<std::vector<std::string>> rows;
  const size_t at = details.find("<h3>" + heading + "</h3>");
  if (at == std::string::npos) return rows;
  const size_t end = details.find("</table>", at);
  const std::string table = details.substr(at, end == std::string::npos ? std::string::npos : end - at);
  static const std::regex row("<tr>(.*?)</tr>");
  static const std::regex cell("<td>(.*?)</td>");
  for (auto r = std::sregex_iterator(table.begin(), table.end(), row); r != std::sregex_iterator(); ++r) {
    const std::string text = (*r)[1];
    std::vector<std::string> cells;
    for (auto c = std::sregex_iterator(text.begin(), text.end(), cell); c != std::sregex_iterator(); ++c) {
      cells.push_back((*c)[1]);
    }
    if (!cells.empty()) rows.push_back(std::move(cells));
  }
  return rows;
}

// The interface test's details against what `ip -j addr` and `ip -j route`
// say in dev: each link that is up with an Ethernet address is listed with
// its MTU and every address ip shows for it, IPv4 first; the IPv4 route
// table has ip's routes in ip's order, each with its interface, its
// gateway (or the link of a route without one) and, for a default or a
// host route, its destination as ip writes it (a network keeps only its
// prefix length: the table writes it in the short form).
void expectInterfaceDetails(const std::string& details, const nlohmann::json& links, const nlohmann::json& routes) {
  std::map<std::string, std::vector<std::string>> listed;
  for (const auto& cells : tableRows(details, "Detailed Interface List")) {
    if (cells.size() < 3) continue;
    listed[cells[0]] = cells;
  }
  std::map<std::string, int> indexes;
  int checked = 0;
  for (const auto& link : links) {
    const std::string name = link.value("ifname", "");
    indexes[name] = link.value("ifindex", 0);
    if (link.value("link_type", "") != "ether" || link.value("operstate", "") != "UP") continue;
    SCOPED_TRACE(name);
    ++checked;
    ASSERT_TRUE(listed.count(name)) << "not listed";
    const std::vector<std::string>& cells = listed[name];
    EXPECT_EQ(cells[2], std::to_string(link.value("mtu", 0)));
    std::vector<std::string> expected;
    for (const char* family : {"inet", "inet6"}) {
      for (const auto& address : link.value("addr_info", nlohmann::json::array())) {
        if (address.value("family", "") == family) expected.push_back(address.value("local", ""));
      }
    }
    std::vector<std::string> shown;
    for (size_t from = 0; from <= cells[1].size();) {
      const size_t br = cells[1].find("<br>", from);
      shown.push_back(cells[1].substr(from, br == std::string::npos ? std::string::npos : br - from));
      if (br == std::string::npos) break;
      from = br + 4;
    }
    EXPECT_EQ(shown, expected) << cells[1];
  }
  EXPECT_GT(checked, 0) << links.dump();
  // Every link ip shows is listed, the loopback, the tunnel's own and a
  // link that is down included, with its MTU and its state: up when it is
  // up and running (ip's UP and LOWER_UP), else down.
  for (const auto& link : links) {
    const std::string name = link.value("ifname", "");
    SCOPED_TRACE(name);
    ASSERT_TRUE(listed.count(name)) << "not listed";
    const std::vector<std::string>& cells = listed[name];
    ASSERT_EQ(cells.size(), 6u);
    EXPECT_EQ(cells[2], std::to_string(link.value("mtu", 0)));
    const auto flags = link.value("flags", nlohmann::json::array());
    const bool up = std::find(flags.begin(), flags.end(), "UP") != flags.end() &&
                    std::find(flags.begin(), flags.end(), "LOWER_UP") != flags.end();
    EXPECT_EQ(cells[5], up ? "Up" : "Down") << link.dump();
  }
  for (const char* name : {"lo", "utun0", "krvdown0"}) EXPECT_TRUE(listed.count(name)) << name;

  const std::vector<std::vector<std::string>> rows = tableRows(details, "IPv4 Route Table");
  ASSERT_EQ(rows.size(), routes.size()) << routes.dump();
  for (size_t i = 0; i < rows.size(); ++i) {
    const nlohmann::json& route = routes[i];
    const std::vector<std::string>& cells = rows[i];
    SCOPED_TRACE(route.dump());
    ASSERT_EQ(cells.size(), 4u);
    const std::string dev = route.value("dev", "");
    EXPECT_EQ(cells[3], dev);
    EXPECT_EQ(cells[1], route.contains("gateway") ? route.value("gateway", "")
                                                  : "link#" + std::to_string(indexes[dev]));
    const std::string dst = route.value("dst", "");
    const size_t slash = dst.find('/');
    if (slash == std::string::npos) {
      EXPECT_EQ(cells[0], dst);
    } else {
      EXPECT_TRUE(cells[0].ends_with(dst.substr(slash))) << cells[0];
    }
  }
}

TEST_F(DiagnosticTestsE2eTest, AButtonRunMeetsTheCorpPeersAndStoresItsReport) {
  ConnectedPrograms programs;
  nlohmann::json report;
  ASSERT_NO_FATAL_FAILURE(runFromTheButton("diagnostics", &programs, &report));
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
      // The HTTP test does not ask for a trusted certificate: the page loads.
      {"self-signed", "Pass", "HTTP_OK", {"200"}},
      // No answer within the attempt's 30 s: a time-out, and a failure (which
      // time-out text, below).
      {"slow", "Fail", "HTTP_SEND_ERROR", {corpUrl(80, "/slow.txt")}},
      {"fallback", "Pass", "HTTP_OK", {corpUrl(80, "/ok.txt"), "200"}},
      {"captive-pass", "Pass", "HTTP_CAPP_PASS", {}},
      {"captive-fail", "Fail", "HTTP_CAPP_FAIL", {}},
      {"name", "Pass", "NAME_PASS", {testing::kBedCorpAddress, kCorpName6}},
      {"unknown-name", "Fail", "NAME_FAIL", {}},
      {"tcp-open", "Pass", "TCP_PASS", {std::string(testing::kBedCorpAddress) + ":80"}},
      // The gateway's refusal reaches the device's end as a refused
      // connect, as curl's from dev is refused.
      {"tcp-closed", "Fail", "TCP_FAIL",
       {std::string("Connecting to remote address ") + testing::kBedCorpAddress + ":81",
        "Connection to the remote host failed"}},
      // No answer while the gateway's connection waits: the test's time-out,
      // as curl's from dev times out.
      {"tcp-dropped", "Fail", "TCP_FAIL", {"Connection to the remote host failed"}},
      {"vpn", "Pass", "TES_CONNECTED", {testing::kBedServiceAddress}},
      {"interface", "Pass", "LOCAL_ONE_INTERFACE", {"upa", "utun0"}},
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
  // The attempt's 30 s and the tunnel connection's own 30 s time-out (its
  // read for the slow page, its connect for the dropped port) run out
  // together; whichever ends the wait first names the time-out.
  for (const char* name : {"slow", "tcp-dropped"}) {
    SCOPED_TRACE(name);
    const std::string details = results[name].value("details", "");
    EXPECT_TRUE(details.find("The test timed out.") != std::string::npos ||
                details.find("<p>Timed out</p>") != std::string::npos)
        << results[name].dump(1);
  }
  // With trust off the connection reports no certificate failure, so the
  // result carries no certificate code and no certificate heading.
  EXPECT_EQ(results["self-signed"].value("details", "").find("Security exception"), std::string::npos)
      << results["self-signed"].dump(1);
  {
    SCOPED_TRACE("interface against ip");
    std::string links, routes;
    ASSERT_EQ(bed_.dev().exec("ip -j addr", &links), 0);
    ASSERT_EQ(bed_.dev().exec("ip -j route", &routes), 0);
    expectInterfaceDetails(results["interface"].value("details", ""), nlohmann::json::parse(links, nullptr, false),
                           nlohmann::json::parse(routes, nullptr, false));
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

// The button's bandwidth run (IPC 13) through the tunnel against nginx in
// corp, with uplink A the active adapter: download, upload and latency all
// measured, and the stored JSON the application reads says so.
TEST_F(DiagnosticTestsE2eTest, ABandwidthRunThroughTheTunnelMeasuresBothWaysAndLatency) {
  ConnectedPrograms programs;
  nlohmann::json result;
  ASSERT_NO_FATAL_FAILURE(runFromTheButton("bandwidth", &programs, &result));
  std::string upa;
  ASSERT_EQ(bed_.dev().exec("cat /sys/class/net/upa/ifindex", &upa), 0);
  SCOPED_TRACE(result.dump(1));
  EXPECT_EQ(result.value("adapterIndex", -1), std::stol(upa));
  EXPECT_FALSE(result.contains("errorDescription"));
  EXPECT_GT(result.value("receiveBytesPerSecond", 0.0), 0.0);
  EXPECT_GT(result.value("sendBytesPerSecond", 0.0), 0.0);
  EXPECT_GT(result.value("latencyMilliseconds", 0.0), 0.0);

  // Each endpoint was asked with the token; without it nginx refuses.
  const std::string access = readWholeFile(web_.accessLog());
  EXPECT_NE(access.find("\"GET /download HTTP/1.1\" 206"), std::string::npos) << access;
  EXPECT_NE(access.find("\"PUT /upload HTTP/1.1\" 200"), std::string::npos) << access;
  EXPECT_NE(access.find("\"GET /latency HTTP/1.1\" 200"), std::string::npos) << access;
  std::string code;
  testing::runCommand("ip netns exec " + bed_.dev().name() + " curl -s -m 20 -o /dev/null -w %{http_code} http://" +
                          testing::kBedCorpAddress + ":" + std::to_string(kBandwidthPort) + "/download",
                      &code);
  EXPECT_EQ(code, "401");

  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

}  // namespace diagnostic_tests_e2e
}  // namespace krv::e2e
