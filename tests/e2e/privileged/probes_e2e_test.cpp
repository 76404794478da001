// The network probes through the real tunnel: alice's session reaches state
// 3 against krv-testgw (which pushes the routes to corp, r1 and far and
// re-originates ICMP from raw sockets), and the probes run in this test
// process in dev: the ping and traceroute test classes over the engines'
// real ICMP sockets bound to the daemon's utun0, their names looked up by
// the tunnel DNS resolver through UDP sessions on utun0 to dnsmasq in corp
// (the provider and session-core doubles call the same platform functions
// as the daemon's). iputils ping and traceroute -I in dev see the same
// responders and the same loss. Each test checks both programs' exit status
// and that their standard error holds no sanitizer report.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "diagnostics/probes/dns/krv_tunnel_dns.h"
#include "diagnostics/probes/icmp/ping_engine.h"
#include "diagnostics/probes/test_classes/krv_ping_test.h"
#include "diagnostics/probes/test_classes/krv_traceroute_test.h"
#include "net/routes/adapter_enum.h"
#include "net/routes/adapter_table.h"
#include "platform/dispatch/dispatch_impl.h"
#include "system_vpn/tunnel_udp_session.h"
#include "session/extension_state/vpn_extension_info.h"
#include "session/vpn_addresses.h"
#include "core/heap.h"
#include "core/timer.h"
#include "base/ip/address_text.h"
#include "sil/icmp/echo_session.h"
#include "sil/service/sil_service.h"
#include "sil/sock/bound_interface.h"
#include "sil/sock/completion_context_impl.h"
#include "tests/e2e/tunnel_bed_e2e_fixture.h"
#include "tests/fixtures/fake_session_core.h"
#include "tests/fixtures/recording_packet_tunnel_provider.h"
#include "tests/fixtures/sil_datagram_test.h"

namespace krv::e2e {
namespace probes_e2e {

using diagnostics::KRVPingTest;
using diagnostics::KRVPingTestDelegate;
using diagnostics::KRVPingTestParameters;
using diagnostics::KRVTracerouteTest;
using diagnostics::KRVTracerouteTestDelegate;
using diagnostics::KRVTracerouteTestParameters;
using diagnostics::PingErrorResponseCode;

// A probe's completion is waited for this long (a traceroute of four hops
// with its look-ups, under the sanitizers on a loaded machine): a watchdog.
constexpr std::chrono::seconds kProbeBound{90};

// One completion of a test class, with its results taken during the call.
struct ProbeOutcome {
  std::optional<netext::ProviderError> error;
  std::vector<int64_t> codes;                   // ping: one response code per echo
  std::vector<std::optional<int64_t>> rtts;     // ping: one time per echo
  std::vector<diagnostics::KRVTracerouteHop> hops;  // traceroute
};

class ProbeWaiter final : public KRVPingTestDelegate, public KRVTracerouteTestDelegate {
 public:
  void pingTestComplete(KRVPingTest&, KRVPingTest* results, const netext::OptionalError& error) override {
    ProbeOutcome out{error, {}, {}, {}};
    if (results) {
      diagnostics::DiagnosticTestParameters p;
      p.type = diagnostics::DiagnosticTestType::ping;
      diagnostics::PingTestResult result(p);
      results->getTestResults(result);
      for (const auto& packet : result.packets) {
        out.codes.push_back(static_cast<int64_t>(packet.responseCode.value_or(PingErrorResponseCode::Success)));
        out.rtts.push_back(packet.roundTripTimeInMillis);
      }
    }
    finish(std::move(out));
  }
  void tracerouteTestComplete(KRVTracerouteTest& test, KRVTracerouteTest* results,
                              const netext::OptionalError& error) override {
    ProbeOutcome out{error, {}, {}, {}};
    if (results) {
      diagnostics::DiagnosticTestParameters p;
      p.type = diagnostics::DiagnosticTestType::traceroute;
      diagnostics::TracerouteTestResult result(p);
      results->getTestResults(result);
      for (const auto& hop : result.hops) {
        diagnostics::KRVTracerouteHop record(static_cast<uint8_t>(hop.hopLimit.value_or(0)));
        record.remoteHostAddress = hop.remoteHostAddress;
        record.remoteHostName = hop.remoteHostName;
        for (const auto& echo : hop.echoResponses) {
          record.addPacket(echo.roundTripTimeInMicros ? *echo.roundTripTimeInMicros : -1);
        }
        out.hops.push_back(record);
      }
    }
    (void)test;
    finish(std::move(out));
  }
  std::optional<ProbeOutcome> wait() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kProbeBound, [this] { return outcome_.has_value(); })) return std::nullopt;
    return outcome_;
  }

 private:
  void finish(ProbeOutcome out) {
    std::lock_guard<std::mutex> g(mu_);
    outcome_ = std::move(out);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ProbeOutcome> outcome_;
};

// The responders per hop of `traceroute -I -n` (one line per hop: its
// addresses in order, "*" for no answer).
std::vector<std::vector<std::string>> systemTraceroute(testing::TunnelTestBed& bed, const std::string& target) {
  std::string output;
  bed.exec(testing::BedNamespace::kDev, "traceroute -I -n -q 3 -w 2 -m 6 " + target + " 2>&1", &output);
  std::vector<std::vector<std::string>> hops;
  std::istringstream lines(output);
  std::string line;
  std::getline(lines, line);  // the header
  const std::regex address(R"((\d+\.\d+\.\d+\.\d+)|\*)");
  while (std::getline(lines, line)) {
    std::vector<std::string> responders;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), address); it != std::sregex_iterator(); ++it) {
      const std::string token = it->str();
      if (token == "*" || std::find(responders.begin(), responders.end(), token) == responders.end()) {
        responders.push_back(token);
      }
    }
    hops.push_back(responders);
  }
  return hops;
}

// iputils ping of `count` echoes, 0.2 s apart. Once one answer has come,
// ping alone waits only two round trips after its last echo, so on a busy
// machine a late answer would read as a loss: where answers are expected it
// waits for all of them within the probe bound instead. Where none are
// expected, it gives up 2 s after its last echo.
enum class EchoesExpected { kAnswered, kLost };
std::string systemPingCommand(const std::string& target, int count, EchoesExpected expected, const std::string& extra = "") {
  const std::string wait = expected == EchoesExpected::kAnswered ? " -w " + std::to_string(kProbeBound.count()) : " -W 2";
  return "ping -n -c " + std::to_string(count) + " -i 0.2" + wait + extra + " " + target + " 2>&1";
}

// What `ping` and `traceroute` of iputils printed, taken apart.
struct SystemPing {
  int received = -1;
  double minimumMs = -1;
  double averageMs = -1;
};
SystemPing systemPingFigures(testing::TunnelTestBed& bed, testing::BedNamespace where, const std::string& target,
                             int count) {
  std::string output;
  bed.exec(where, systemPingCommand(target, count, EchoesExpected::kAnswered), &output);
  SystemPing figures;
  std::smatch m;
  if (std::regex_search(output, m, std::regex(R"((\d+) received)"))) figures.received = std::stoi(m[1]);
  if (std::regex_search(output, m, std::regex(R"(= ([\d.]+)/([\d.]+)/)"))) {
    figures.minimumMs = std::stod(m[1]);
    figures.averageMs = std::stod(m[2]);
  }
  return figures;
}
// Per hop of `traceroute -I -n -q 3`: its responder and how many of its
// three echoes were answered (a time, not "*").
std::vector<std::pair<std::string, int>> systemTracerouteAnswers(testing::TunnelTestBed& bed,
                                                                 testing::BedNamespace where,
                                                                 const std::string& target) {
  std::string output;
  bed.exec(where, "traceroute -I -n -q 3 -w 2 -m 6 " + target + " 2>&1", &output);
  std::vector<std::pair<std::string, int>> hops;
  std::istringstream lines(output);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::smatch m;
    const std::string responder =
        std::regex_search(line, m, std::regex(R"((\d+\.\d+\.\d+\.\d+))")) ? m[1].str() : "*";
    static const std::regex time(R"([\d.]+ ms)");
    int answered = 0;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), time); it != std::sregex_iterator(); ++it) {
      ++answered;
    }
    hops.emplace_back(responder, answered);
  }
  return hops;
}

// The loss `ping` reports in percent, or -1.
int systemPingLoss(testing::TunnelTestBed& bed, const std::string& target, int count, EchoesExpected expected) {
  std::string output;
  bed.exec(testing::BedNamespace::kDev, systemPingCommand(target, count, expected), &output);
  std::smatch m;
  if (!std::regex_search(output, m, std::regex(R"((\d+)% packet loss)"))) return -1;
  return std::stoi(m[1]);
}

class ProbesE2eTest : public TunnelBedE2eTest {
 protected:
  void SetUp() override {
    TunnelBedE2eTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(access("/usr/sbin/dnsmasq", X_OK), 0) << "dnsmasq is not installed";
    ASSERT_EQ(access("/usr/bin/ping", X_OK), 0) << "ping is not installed (scripts/bootstrap installs iputils-ping)";
    ASSERT_EQ(access("/usr/sbin/traceroute", X_OK), 0) << "traceroute is not installed";
    ASSERT_TRUE(bed_.addProbePath()) << bed_.problem();
    gatewayLogsFrames_ = false;
  }

  std::unique_ptr<ChildProgram> startCorpDns() {
    return startCorpNameServer(std::vector<std::string>{
        "--local=/corp.test/", "--host-record=far.corp.test,10.201.5.2,fd71:5::2",
        "--host-record=v6only.corp.test,fd71:5::9", "--host-record=r1.corp.test,10.201.4.2",
        "--host-record=corp.corp.test,10.201.3.2"});
  }
  void startAll(ConnectedPrograms* programs) {
    dns_ = startCorpDns();
    ASSERT_NO_FATAL_FAILURE(startConnected(programs, {"--push-route", "10.201.4.0/24", "--push-route", "10.201.5.0/24"}));
    // The pushed routes reach utun0.
    const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
    std::string routes;
    while (std::chrono::steady_clock::now() < giveUp) {
      bed_.exec(testing::BedNamespace::kDev, "ip route get 10.201.5.2", &routes);
      if (routes.find("utun0") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(routes.find("utun0"), std::string::npos) << routes;
  }

  // The probes' world inside dev: heaps, the socket layer, the timer
  // service, a threaded dispatcher with its main queue running, the adapter
  // table knowing utun0 as the tunnel, and the provider and session-core
  // doubles (corp's dnsmasq as the tunnel's DNS server).
  void inDev(const std::function<void()>& body) {
    bed_.runInDev([&] {
      ASSERT_EQ(heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast), kStatusSuccess);
      SILSock::CTOSSTaskOffload offload;  // the socket layer's release tasks
      ASSERT_EQ(SILSock::registerTaskOffload(&offload), kStatusSuccess);
      ASSERT_EQ(silSockStart(), kStatusSuccess);
      ASSERT_TRUE(succeeded(tmrConfigure()) && succeeded(tmrStart()));
      const uint32_t utun = if_nametoindex("utun0");
      tunnelInterfaceIndex.store(utun);
      VpnExtensionInfo::setTunnelInterfaceIndex(utun);
      {
        testing::FakeSessionCore session(testing::FakeSessionCore::Rpc::Inline);
        VnicConfigInfo config;
        config.dns[config.dnsCount++] = silAddressFromText(testing::kBedCorpAddress);
        session.vnicConfig = config;
        auto dispatcher = dispatch::DispatcherImpl::create(dispatch::DispatcherImpl::Mode::kThreaded);
        dispatch::setProcessDispatcher(dispatcher.get());
        std::thread mainQueue([&] { dispatcher->runMain(); });
        auto provider = std::make_shared<testing::RecordingPacketTunnelProvider>();
        provider->tunnelUdp = [utun](const std::string& host, uint16_t port) {
          netext::TunnelUdpRoute route;
          route.interfaceIndex = utun;
          route.bindToTunnel = [utun](int fd) { return SILSock::silSockBindToInterface(fd, utun) == kStatusSuccess; };
          return netext::TunnelUdpSession::create(host, port, route);
        };
        VpnExtensionInfo::setProvider(provider);
        body();
        VpnExtensionInfo::resetForTesting();
        dispatcher->stopMain();
        mainQueue.join();
        dispatch::setProcessDispatcher(nullptr);
        dispatcher->stop();
      }
      adapterTableShutdown();
      tunnelInterfaceIndex.store(0);
      tmrShutdown();
      tmrCleanup();
      EXPECT_EQ(silSockStop(), kStatusSuccess);
      SILSock::registerTaskOffload(nullptr);
      heapsDestroy();
    });
  }

  static std::optional<ProbeOutcome> ping(const std::string& host, uint32_t attempts) {
    KRVPingTestParameters parameters;
    parameters.hostName = host;
    parameters.numAttempts = attempts;
    parameters.echoTimeoutInMillis = 1000;
    auto waiter = std::make_shared<ProbeWaiter>();
    auto test = KRVPingTest::initWithTestParameters(&parameters);
    test->setDelegate(waiter);
    test->start();
    return waiter->wait();
  }
  static std::optional<ProbeOutcome> traceroute(const std::string& host, uint8_t maxHops) {
    KRVTracerouteTestParameters parameters;
    parameters.remoteHostName = host;
    parameters.maxHopLimit = maxHops;
    parameters.echoTimeoutInMillis = 1000;
    parameters.testTimeoutInMillis = 60000;
    auto waiter = std::make_shared<ProbeWaiter>();
    auto test = KRVTracerouteTest::initWithTestParameters(&parameters);
    test->setDelegate(waiter);
    test->start();
    return waiter->wait();
  }
  static std::vector<std::string> responders(const ProbeOutcome& out, uint8_t hopLimit) {
    std::vector<std::string> r;
    for (const auto& hop : out.hops) {
      if (hop.hopLimit == hopLimit) r.push_back(hop.remoteHostAddress.value_or("*"));
    }
    return r;
  }

  // Three echoes of the engine outside the tunnel: all answered, or none:
  // each timed out, or (an on-link address that nothing holds) answered
  // "host unreachable" by dev itself once its neighbour resolution gave
  // up, which takes about three seconds and so meets the last echo's wait
  // when the machine is slow.
  static void pingOutside(const char* target, bool answered) {
    SCOPED_TRACE(target);
    diags::icmp::PingTest::TestParameters p;
    ASSERT_EQ(silAddressParseText(target, std::strlen(target), &p.m_remoteHostAddress, 0), kStatusSuccess);
    p.m_numAttempts = 3;
    p.m_echoTimeout = 1000;
    p.m_intraEchoDelay = 200;
    p.m_tunnelMode = 1;
    std::mutex mu;
    std::condition_variable cv;
    std::optional<diags::icmp::PingTest::TestResults> results;
    auto engine = diags::icmp::PingTest::create(p);
    ASSERT_TRUE(engine);
    engine->start([&](const diags::icmp::PingTest::TestResults& r) {
      std::lock_guard<std::mutex> g(mu);
      results = r;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kProbeBound, [&] { return results.has_value(); }));
    EXPECT_EQ(results->status, kStatusSuccess);
    EXPECT_EQ(results->numEchoReplies, answered ? 3u : 0u);
    ASSERT_EQ(results->echoResponses.size(), 3u);
    for (size_t i = 0; i < results->echoResponses.size(); ++i) {
      const auto& echo = results->echoResponses[i];
      if (answered) {
        EXPECT_TRUE(echo.status >= 0 && echo.isEchoReply()) << "echo " << i << " status " << std::hex << echo.status;
      } else {
        EXPECT_TRUE(echo.status < 0 || echo.isDestinationUnreachable())
            << "echo " << i << " status " << std::hex << echo.status << " type " << std::dec << int{echo.icmpType};
      }
    }
  }

  std::unique_ptr<ChildProgram> dns_;
};

TEST_F(ProbesE2eTest, PingAndTracerouteThroughTheTunnel) {
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startAll(&programs));
  inDev([&] {
    // By name through the tunnel's DNS server.
    const auto far = ping("far.corp.test", 4);
    ASSERT_TRUE(far) << "no ping completion";
    EXPECT_FALSE(far->error) << far->error->domain << " " << far->error->code;
    EXPECT_EQ(far->codes, (std::vector<int64_t>{0, 0, 0, 0}));

    const auto trace = traceroute("far.corp.test", 8);
    ASSERT_TRUE(trace) << "no traceroute completion";
    EXPECT_FALSE(trace->error);
    ASSERT_EQ(trace->hops.size(), 4u);
    EXPECT_EQ(responders(*trace, 1), std::vector<std::string>{"10.201.3.1"});
    EXPECT_EQ(responders(*trace, 2), std::vector<std::string>{testing::kBedCorpAddress});
    EXPECT_EQ(responders(*trace, 3), std::vector<std::string>{testing::kBedR1Address});
    EXPECT_EQ(responders(*trace, 4), std::vector<std::string>{testing::kBedFarAddress});
    EXPECT_EQ(trace->hops[2].remoteHostName, "r1.corp.test");
    EXPECT_EQ(trace->hops[3].remoteHostName, "far.corp.test");

    // A rejected host ends at r1 with host unreachable.
    const auto rejected = ping(testing::kBedRejectedAddress, 2);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->codes, (std::vector<int64_t>{3, 3}));
    const auto toRejected = traceroute(testing::kBedRejectedAddress, 8);
    ASSERT_TRUE(toRejected);
    ASSERT_EQ(toRejected->hops.size(), 3u);
    EXPECT_EQ(responders(*toRejected, 3), std::vector<std::string>{testing::kBedR1Address});

    // A silent r1: hop 3 has no answer and the trace goes on.
    ASSERT_TRUE(bed_.setR1Silent(true));
    const auto silent = traceroute(testing::kBedFarAddress, 8);
    ASSERT_TRUE(bed_.setR1Silent(false));
    ASSERT_TRUE(silent);
    ASSERT_EQ(silent->hops.size(), 4u);
    EXPECT_FALSE(silent->hops[2].remoteHostAddress);
    EXPECT_EQ(silent->hops[2].echoResponseRttsInMicros, (std::vector<int64_t>{-1, -1, -1}));
    EXPECT_EQ(responders(*silent, 4), std::vector<std::string>{testing::kBedFarAddress});
  });

  // The system's tools on the same paths see the same responders and loss.
  const auto system = systemTraceroute(bed_, testing::kBedFarAddress);
  ASSERT_GE(system.size(), 4u);
  EXPECT_EQ(system[0], std::vector<std::string>{"10.201.3.1"});
  EXPECT_EQ(system[1], std::vector<std::string>{testing::kBedCorpAddress});
  EXPECT_EQ(system[2], std::vector<std::string>{testing::kBedR1Address});
  EXPECT_EQ(system[3], std::vector<std::string>{testing::kBedFarAddress});
  EXPECT_EQ(systemPingLoss(bed_, testing::kBedFarAddress, 4, EchoesExpected::kAnswered), 0);
  EXPECT_EQ(systemPingLoss(bed_, testing::kBedRejectedAddress, 2, EchoesExpected::kLost), 100);
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

// A UDP socket in the namespace `run` enters, bound to `address` (port 0:
// any), that never sets "don't fragment": the kernel cuts what is above the
// path's MTU into fragments.
int udpSocketIn(const std::function<void(const std::function<void()>&)>& run, const char* address) {
  int fd = -1;
  run([&] {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const int dont = IP_PMTUDISC_DONT;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return fd;
}

// One datagram read within the probe bound (a watchdog), with its sender.
std::optional<std::vector<uint8_t>> receiveDatagram(int fd, sockaddr_in* from) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kProbeBound).count())) != 1) return std::nullopt;
  std::vector<uint8_t> buffer(65536);
  socklen_t length = sizeof *from;
  const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(from), &length);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

// Datagrams above the tunnel's MTU cross it in IP fragments both ways: the
// device's kernel cuts them, the gateway puts them together before it sends
// them on, cuts the answers to the tunnel's MTU, and the device's kernel puts
// those together. iputils ping of far (ICMP echo of 56 and 3000 bytes) and a
// UDP exchange with corp (3000 bytes each way) see every answer whole.
TEST_F(ProbesE2eTest, DatagramsAboveTheTunnelsMtuPassInFragmentsBothWays) {
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startAll(&programs));
  std::string route;
  bed_.exec(testing::BedNamespace::kDev, std::string("ip route get ") + testing::kBedCorpAddress, &route);
  ASSERT_NE(route.find("utun0"), std::string::npos) << route;
  std::string link;
  bed_.exec(testing::BedNamespace::kDev, "cat /sys/class/net/utun0/mtu", &link);
  ASSERT_LT(std::stoi(link), 3000) << "utun0's MTU: the datagrams below must be cut";

  struct Case {
    const char* name;
    int icmpData;    // ping -s; 0: a UDP exchange instead
    size_t udpData;  // bytes each way
  };
  const std::vector<Case> cases = {
      {"ping of 56 bytes", 56, 0},
      {"ping of 3000 bytes", 3000, 0},
      {"ping of 8000 bytes", 8000, 0},
      {"UDP of 3000 bytes", 0, 3000},
      {"UDP of 1400 bytes", 0, 1400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.icmpData != 0) {
      std::string output;
      bed_.exec(testing::BedNamespace::kDev,
                systemPingCommand(testing::kBedFarAddress, 3, EchoesExpected::kAnswered, " -s " + std::to_string(c.icmpData)),
                &output);
      EXPECT_NE(output.find("3 received"), std::string::npos) << output;
      std::smatch m;
      EXPECT_TRUE(std::regex_search(output, m, std::regex(std::to_string(c.icmpData + 8) + " bytes from"))) << output;
      continue;
    }
    const int server = udpSocketIn([&](const std::function<void()>& f) { bed_.runInCorp(f); }, testing::kBedCorpAddress);
    const int client = udpSocketIn([&](const std::function<void()>& f) { bed_.runInDev(f); }, "0.0.0.0");
    ASSERT_GE(server, 0);
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    socklen_t length = sizeof to;
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&to), &length), 0);
    std::vector<uint8_t> request(c.udpData), answer(c.udpData);
    for (size_t i = 0; i < c.udpData; ++i) {
      request[i] = static_cast<uint8_t>(i * 13);
      answer[i] = static_cast<uint8_t>(i * 29 + 1);
    }
    ASSERT_EQ(::sendto(client, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(request.size()));
    sockaddr_in from{};
    const auto got = receiveDatagram(server, &from);
    ASSERT_TRUE(got) << "corp heard nothing";
    EXPECT_EQ(*got, request);
    ASSERT_EQ(::sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from),
              static_cast<ssize_t>(answer.size()));
    sockaddr_in back{};
    const auto reply = receiveDatagram(client, &back);
    ASSERT_TRUE(reply) << "the device heard nothing";
    EXPECT_EQ(*reply, answer);
    ::close(server);
    ::close(client);
  }
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

TEST_F(ProbesE2eTest, TunnelResolverAnswersAndPingOutsideTheTunnel) {
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startAll(&programs));
  inDev([&] {
    auto resolver = diagnostics::KRVTunnelDns::create();
    ASSERT_TRUE(resolver);
    struct Answers {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<std::vector<std::string>> lists;
      void add(std::vector<std::string> l) {
        std::lock_guard<std::mutex> g(mu);
        lists.push_back(std::move(l));
        cv.notify_all();
      }
      std::optional<std::vector<std::string>> next(size_t index) {
        std::unique_lock<std::mutex> lock(mu);
        if (!cv.wait_for(lock, kProbeBound, [&] { return lists.size() > index; })) return std::nullopt;
        return lists[index];
      }
    } answers;
    auto addresses = [&](const std::vector<diagnostics::DnsAddressData>& a) {
      answers.add(diagnostics::KRVTunnelDns::addressDataToStrings(a));
    };
    resolver->queryWithHostname("far.corp.test", addresses);
    EXPECT_EQ(answers.next(0), (std::vector<std::string>{"10.201.5.2", "fd71:5::2"}));
    resolver->queryWithHostname("v6only.corp.test", addresses);
    EXPECT_EQ(answers.next(1), (std::vector<std::string>{"fd71:5::9"}));
    resolver->queryWithHostname("none.corp.test", addresses);
    EXPECT_EQ(answers.next(2), std::vector<std::string>{});
    resolver->queryWithAddress("2.4.201.10.in-addr.arpa", [&](const std::vector<std::string>& n) { answers.add(n); });
    EXPECT_EQ(answers.next(3), std::vector<std::string>{"r1.corp.test"});
    resolver->cancel();

    // Outside the tunnel, on the uplink, while it is up: the gateway's
    // address answers; an address nobody holds gives time-outs only.
    pingOutside(testing::kBedGwAddressA, true);
    pingOutside("10.201.1.77", false);
  });
  EXPECT_EQ(systemPingLoss(bed_, "10.201.1.77", 2, EchoesExpected::kLost), 100);
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

// A path of sub-millisecond hops (corp to r1 to far, no tunnel): the ping
// and traceroute engines, their results taken into the diagnostics' result
// records as the test classes take them, see every echo answered that
// iputils sees answered, with its time (0 ms where it was under half a
// millisecond), never a "*" or a lost echo; the ping's average is iputils'
// to within the rounding to whole milliseconds and the two programs' runs.
// The probes start once the system stamps arriving datagrams, as it does
// long before them in a daemon whose socket layer holds that stamping from
// its start: the system turns it on only a moment after it is asked.
TEST_F(ProbesE2eTest, SubMillisecondHopsAreAnsweredAsIputilsSeesThem) {
  constexpr int kEchoes = 10;
  const SystemPing system = systemPingFigures(bed_, testing::BedNamespace::kCorp, testing::kBedFarAddress, kEchoes);
  ASSERT_EQ(system.received, kEchoes);
  const auto systemHops = systemTracerouteAnswers(bed_, testing::BedNamespace::kCorp, testing::kBedFarAddress);
  ASSERT_EQ(systemHops, (std::vector<std::pair<std::string, int>>{{testing::kBedR1Address, 3},
                                                                   {testing::kBedFarAddress, 3}}));
  std::optional<diagnostics::PingTestResult> ping;
  std::optional<diagnostics::TracerouteTestResult> trace;
  bed_.runInCorp([&] {
    ASSERT_EQ(heapsCreate("Util Data Heap", kHeapTagUtility, "Fast Data Heap", kHeapTagFast), kStatusSuccess);
    SILSock::CTOSSTaskOffload offload;
    ASSERT_EQ(SILSock::registerTaskOffload(&offload), kStatusSuccess);
    ASSERT_EQ(silSockStart(), kStatusSuccess);
    ASSERT_TRUE(testing::pollUntil(testing::systemStampsOnArrival)) << "the layer holds the receive stamping";
    ASSERT_TRUE(succeeded(tmrConfigure()) && succeeded(tmrStart()));
    {
      diags::icmp::PingTest::TestParameters p;
      const char* target = testing::kBedFarAddress;
      ASSERT_EQ(silAddressParseText(target, std::strlen(target), &p.m_remoteHostAddress, 0), kStatusSuccess);
      p.m_numAttempts = kEchoes;
      p.m_echoTimeout = 2000;
      p.m_intraEchoDelay = 200;
      p.m_tunnelMode = 1;
      std::mutex mu;
      std::condition_variable cv;
      std::optional<diags::icmp::PingTest::TestResults> results;
      auto engine = diags::icmp::PingTest::create(p);
      ASSERT_TRUE(engine);
      engine->start([&](const diags::icmp::PingTest::TestResults& r) {
        std::lock_guard<std::mutex> g(mu);
        results = r;
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kProbeBound, [&] { return results.has_value(); }));
      diagnostics::DiagnosticTestParameters parameters;
      parameters.type = diagnostics::DiagnosticTestType::ping;
      ping.emplace(parameters);
      diagnostics::transferPingResults(*results, *ping);
      ping->evaluateStatus();
    }
    {
      diags::icmp::TracerouteTest::TestParameters p;
      const char* target = testing::kBedFarAddress;
      ASSERT_EQ(silAddressParseText(target, std::strlen(target), &p.remoteHostAddress, 0), kStatusSuccess);
      p.numAttempts = 3;
      p.minHopLimit = 1;
      p.maxHopLimit = 6;
      p.echoTimeout = 2000;
      p.minInterEchoDelay = 100;
      p.maxInterEchoDelay = 100;
      p.minInterHopLimitDelay = 100;
      p.testTimeout = 60000;
      p.tunnelMode = 1;
      std::mutex mu;
      std::condition_variable cv;
      std::optional<diags::icmp::TracerouteTest::TestResults> results;
      auto engine = diags::icmp::TracerouteTest::create(p);
      ASSERT_TRUE(engine);
      engine->start(
          [&](const diags::icmp::TracerouteTest::TestResults& r) {
            std::lock_guard<std::mutex> g(mu);
            results = r;
            cv.notify_all();
          },
          [](uint8_t, uint32_t, Status, const SilAddress&, uint8_t, uint8_t, const void*, uint16_t, int64_t) {});
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kProbeBound, [&] { return results.has_value(); }));
      diagnostics::DiagnosticTestParameters parameters;
      parameters.type = diagnostics::DiagnosticTestType::traceroute;
      trace.emplace(parameters);
      trace->echoRequestsPerHop = 3;
      diagnostics::transferTracerouteResults(*results, p.minHopLimit, nullptr, *trace);
      trace->evaluateStatus();
    }
    tmrShutdown();
    tmrCleanup();
    EXPECT_EQ(silSockStop(), kStatusSuccess);
    SILSock::registerTaskOffload(nullptr);
    heapsDestroy();
  });
  ASSERT_TRUE(ping && trace);
  SCOPED_TRACE(*ping->details + "\n" + *trace->details);

  ASSERT_EQ(ping->packets.size(), static_cast<size_t>(kEchoes));
  for (const auto& packet : ping->packets) EXPECT_TRUE(packet.roundTripTimeInMillis) << "an answered echo has a time";
  EXPECT_EQ(ping->packetsLost, 0);
  EXPECT_EQ(ping->status, diagnostics::DiagnosticTestResultStatus::Pass);
  // The two programs run one after the other on a machine that may be busy:
  // a single echo held up by the scheduler moves an average of ten by
  // milliseconds, so the comparison is of the typical echo (the median)
  // with iputils' fastest, within the rounding to whole milliseconds. A
  // constant offset in the engine's timing still shows; the average must be
  // the mean of the engine's own times.
  ASSERT_TRUE(ping->averageRttInMillis);
  std::vector<int64_t> times;
  for (const auto& packet : ping->packets) times.push_back(packet.roundTripTimeInMillis.value_or(-1));
  std::sort(times.begin(), times.end());
  const double median = static_cast<double>(times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  EXPECT_LE(std::abs(median - system.minimumMs), 1.5)
      << "iputils' fastest " << system.minimumMs << " ms, average " << system.averageMs << " ms";
  const double mean = static_cast<double>(std::accumulate(times.begin(), times.end(), int64_t{0})) / times.size();
  EXPECT_LE(std::abs(static_cast<double>(*ping->averageRttInMillis) - mean), 1.0);

  ASSERT_EQ(trace->hops.size(), systemHops.size());
  for (size_t i = 0; i < systemHops.size(); ++i) {
    const auto& hop = trace->hops[i];
    EXPECT_EQ(hop.remoteHostAddress, systemHops[i].first);
    int answered = 0;
    for (const auto& echo : hop.echoResponses) answered += echo.roundTripTimeInMillis.has_value();
    EXPECT_EQ(answered, systemHops[i].second) << "hop " << i + 1;
  }
  EXPECT_EQ(trace->details->find("<td>*</td>"), std::string::npos);
}

// Outside the tunnel with no session at all (while one is up, the daemon
// takes every IPv6 route of the device into utun0: it has no IPv6 virtual
// address): both families of the uplink, and an address nobody holds. The
// system's ping goes first, so both meet resolved neighbours (the socket
// layer's first IPv6 echo to a neighbour not yet resolved is lost); for the
// unused address it goes last, as its failed neighbour entry turns later
// echoes into host-unreachable answers of the device's own.
TEST_F(ProbesE2eTest, PingOutsideTheTunnel) {
  EXPECT_EQ(systemPingLoss(bed_, testing::kBedGwAddressA, 3, EchoesExpected::kAnswered), 0);
  EXPECT_EQ(systemPingLoss(bed_, "fd71:1::1", 3, EchoesExpected::kAnswered), 0);
  inDev([&] {
    pingOutside(testing::kBedGwAddressA, true);
    pingOutside("fd71:1::1", true);
    pingOutside("10.201.1.77", false);
  });
  EXPECT_EQ(systemPingLoss(bed_, "10.201.1.77", 2, EchoesExpected::kLost), 100);
}

}  // namespace probes_e2e
}  // namespace krv::e2e
