// A connected session seen from the outside: alice's session reaches state 3
// against krv-testgw, curl in dev opens a TCP connection to a web server in
// corp through utun0, and while the server holds its answer the test looks
// at what the daemon knows of that connection: the diagnostics the
// application saves, and the content filter's record of curl's flow. Each
// test checks both programs' exit status and that their standard error holds
// no sanitizer report.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/xpc_frame.h"
#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {
namespace {

// The policy krv-testgw pushes: one rule (inactive on a machine without a
// battery) and a host group.
constexpr const char* kPushedPolicy =
    R"(<policy name="bedcheck">)"
    R"(<rule name="bedcheck-rule" priority="7"><states><battery><compare>present</compare></battery></states>)"
    R"(<actions><block><addrs><addr><remaddr><ip>192.0.2.0</ip><prefix>24</prefix><port>9</port>)"
    R"(</remaddr></addr></addrs></block></actions></rule>)"
    R"(<hostgroups><group id="bedcheck-hosts"><names>intranet.corp.test</names></group></hostgroups>)"
    R"(</policy>)";

constexpr const char* kCurlPath = "/usr/bin/curl";
constexpr uint16_t kHeldPagePort = 8081;

// A web server in corp that takes one request and answers it only when the
// test says so, so that the connection is open while the test looks.
class HeldPageServer {
 public:
  explicit HeldPageServer(testing::TunnelTestBed& bed) : listener_(listenInCorp(bed, kHeldPagePort)) {}
  ~HeldPageServer() {
    if (client_ >= 0) close(client_);
    if (listener_ >= 0) close(listener_);
  }
  bool listening() const { return listener_ >= 0; }

  // Waits for the connection and reads the request's head; false when none
  // comes within the bound.
  bool takeRequest() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 30'000) != 1) return false;
    client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0) return false;
    std::string request;
    char chunk[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd c{client_, POLLIN, 0};
      if (poll(&c, 1, 30'000) != 1) return false;
      const ssize_t n = read(client_, chunk, sizeof chunk);
      if (n <= 0) return false;
      request.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  void answer(const std::string& page) {
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                              std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    (void)!write(client_, reply.data(), reply.size());
    close(client_);
    client_ = -1;
  }

 private:
  int listener_ = -1;
  int client_ = -1;
};

class ConnectedBedE2eTest : public TunnelBedE2eTest {
 protected:
  // curl in dev asking the held server for its page, `times` times one
  // after the other.
  std::unique_ptr<ChildProgram> startCurl(int times = 1) {
    std::vector<std::string> argv{kCurlPath, "-sS", "-m", "40"};
    for (int i = 0; i < times; ++i) {
      argv.push_back(std::string("http://") + testing::kBedCorpAddress + ":" + std::to_string(kHeldPagePort) + "/" +
                     std::to_string(i));
    }
    return std::make_unique<ChildProgram>(bed_.dev().name(), argv,
                                          std::vector<std::pair<std::string, std::string>>{}, files_.file("curl"));
  }
  // Waits for curl's own end: its raw wait status.
  static int waitForEnd(ChildProgram& program) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (program.running() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return program.stop(SIGKILL);
  }

  // The application's diagnostics request: each listed file's name and the
  // text read through the descriptor passed with it.
  std::vector<std::pair<std::string, std::string>> saveDiagnostics(std::string* problem) {
    std::vector<std::pair<std::string, std::string>> files;
    auto app = platform::xpc::connectToService(localServiceSocket());
    if (!app) {
      *problem = "no local service";
      return files;
    }
    app->resume();
    auto result = app->callSync("SaveDiagnosticsToZipWithReply:", Value::array(), std::chrono::seconds(30));
    app->invalidate();
    if (result.status != CallStatus::Ok || !result.arguments.is_array() || result.arguments.empty() ||
        !result.arguments[0].contains("fileList")) {
      *problem = "no answer: " + result.arguments.dump();
      return files;
    }
    for (const Value& entry : result.arguments[0]["fileList"]) {
      std::string text;
      const auto index = platform::xpc::fileHandleIndex(entry.value("fileHandle", Value()));
      if (index && *index < result.descriptors.size()) {
        const int fd = result.descriptors[*index].get();
        char chunk[4096];
        for (off_t at = 0;;) {
          const ssize_t n = pread(fd, chunk, sizeof chunk, at);
          if (n <= 0) break;
          text.append(chunk, static_cast<size_t>(n));
          at += n;
        }
      } else {
        *problem += "no descriptor for " + entry.dump() + "\n";
      }
      files.emplace_back(entry.value("fileName", std::string()), text);
    }
    return files;
  }

  // The blocks of a flow-table dump (one per flow, ended by an empty line)
  // that name `remote` as the remote address.
  static std::vector<std::string> flowsTo(const std::string& table, const std::string& remote) {
    std::vector<std::string> blocks;
    size_t at = 0;
    while (at < table.size()) {
      size_t end = table.find("\r\n\r\n", at);
      end = end == std::string::npos ? table.size() : end + 4;
      const std::string block = table.substr(at, end - at);
      if (block.find("flow->s_remoteAddress: " + remote) != std::string::npos) blocks.push_back(block);
      at = end;
    }
    return blocks;
  }
};

TEST_F(ConnectedBedE2eTest, DiagnosticsOfAConnectedSessionShowItsStateThePushedPolicyAndCurlsFlow) {
  if (access(kCurlPath, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  testing::writeTextFile(files_.file("policy.xml"), kPushedPolicy);
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs, {"--push-policy", files_.file("policy.xml")}));
  std::unique_ptr<ChildProgram>& gateway = programs.gateway;
  std::unique_ptr<ChildProgram>& daemon = programs.daemon;

  HeldPageServer server(bed_);
  ASSERT_TRUE(server.listening());
  std::unique_ptr<ChildProgram> curl = startCurl();
  ASSERT_TRUE(server.takeRequest()) << curl->errors() << eventLogText();

  std::string problem;
  const std::vector<std::pair<std::string, std::string>> files = saveDiagnostics(&problem);
  const std::string page = "<html><body>held</body></html>";
  server.answer(page);
  const int curlStatus = waitForEnd(*curl);
  EXPECT_TRUE(WIFEXITED(curlStatus) && WEXITSTATUS(curlStatus) == 0) << curlStatus << " " << curl->errors();
  EXPECT_EQ(curl->output(), page);

  EXPECT_TRUE(problem.empty()) << problem;
  std::vector<std::string> names;
  std::map<std::string, std::string> byName;
  for (const auto& [name, content] : files) {
    names.push_back(name);
    byName[name] = content;
  }
  ASSERT_EQ(names, kConnectedDiagnosticFiles);

  // The device's record in the object dump, and the tunnel engine's.
  const std::string& objects = byName["zanStats.txt"];
  EXPECT_NE(objects.find("dev->state: DS_CONNECTED"), std::string::npos) << objects;
  EXPECT_NE(objects.find("\nQor->"), std::string::npos) << objects;

  // The loaded policies: the pushed one with its rule and host group.
  const std::string& policy = byName["policy.txt"];
  EXPECT_NE(policy.find("RULESET TYPE=\"PUSHED\" NAME=\"bedcheck\"\r\n"), std::string::npos) << policy;
  EXPECT_NE(policy.find(" RULE INACTV DESCR=\"bedcheck-rule\" PRIORITY=7\r\n"), std::string::npos) << policy;
  EXPECT_NE(policy.find("REMOTE ADDR=192.0.2.0/24 PORT=9"), std::string::npos) << policy;
  EXPECT_NE(policy.find(" HOSTGROUP ID=\"bedcheck-hosts\""), std::string::npos) << policy;

  // curl's connection, open while the diagnostics were taken.
  const std::vector<std::string> flows =
      flowsTo(byName["flowTable.txt"], std::string(testing::kBedCorpAddress) + ":" + std::to_string(kHeldPagePort));
  ASSERT_EQ(flows.size(), 1u) << byName["flowTable.txt"];
  EXPECT_NE(flows[0].find("flow->s_protocol: Tcp"), std::string::npos) << flows[0];

  // Disconnected, the diagnostics show the policy last loaded, as the
  // daemon kept it when the policy arrived.
  std::string text;
  ASSERT_EQ(vpnctl("stop", &text), 0) << text;
  ASSERT_TRUE(waitForProvider("Stopped State", &text)) << text;
  problem.clear();
  const std::vector<std::pair<std::string, std::string>> after = saveDiagnostics(&problem);
  EXPECT_TRUE(problem.empty()) << problem;
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[1].first, "policy.txt");
  EXPECT_NE(after[1].second.find("RULESET TYPE=\"PUSHED\" NAME=\"bedcheck\"\r\n"), std::string::npos)
      << after[1].second;

  stopAndCheckPrograms(*daemon, *gateway);
}

// With the content filter started, curl's flow through utun0 is offered to
// the filter on its first packet; the filter finds curl as the flow's owner
// and keeps the flow's record with curl's process. When the flow ends, its
// record is logged with that process and the identifier the install
// manifest gives curl's executable. The owner of a new socket is found by a
// rescan of the process table (at most one every 250 ms), so the second of
// curl's three connections is held open well beyond that before it is
// answered; the third keeps curl running (so its code can be read) while the
// second's end is reported.
TEST_F(ConnectedBedE2eTest, TheContentFilterRecordsCurlsFlowWithItsProcessAndPath) {
  if (access(kCurlPath, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs, {}, std::string("AppIdentifier=com.example.curl ") + kCurlPath + "\n",
                                         " --filter-config blockifnotconnected=yes"));
  std::unique_ptr<ChildProgram>& gateway = programs.gateway;
  std::unique_ptr<ChildProgram>& daemon = programs.daemon;
  std::string text;
  ASSERT_EQ(vpnctl("filter-start corp", &text), 0) << text;

  HeldPageServer server(bed_);
  ASSERT_TRUE(server.listening());
  std::unique_ptr<ChildProgram> curl = startCurl(3);
  ASSERT_TRUE(server.takeRequest()) << curl->errors() << eventLogText();
  server.answer("<p>one</p>");
  ASSERT_TRUE(server.takeRequest()) << curl->errors() << eventLogText();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  server.answer("<p>two</p>");
  ASSERT_TRUE(server.takeRequest()) << curl->errors() << eventLogText();
  const std::string pid = std::to_string(curl->pid());

  // The filter's decision on the flow, and the flow's end with its owner.
  // The event log is written out when the application saves diagnostics.
  const std::string target = std::string(" -> ") + testing::kBedCorpAddress + ":" + std::to_string(kHeldPagePort) + " Tcp";
  const std::string closed = "Filter flow closed com.example.curl (pid " + pid + ") ";
  std::string events;
  std::string problem;
  const auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (void)saveDiagnostics(&problem);
    events = eventLogText();
  } while (events.find(closed) == std::string::npos && std::chrono::steady_clock::now() < giveUp);
  EXPECT_TRUE(problem.empty()) << problem;
  const std::vector<std::string> decisions = eventLines(events, "19083");
  ASSERT_FALSE(decisions.empty()) << events;
  EXPECT_NE(decisions.front().find(target + " host '': POLICY_RESULT_ALLOW"), std::string::npos) << decisions.front();
  std::string closeLine;
  for (const std::string& line : eventLines(events, "19091")) {
    if (line.find(closed) != std::string::npos) closeLine = line;
  }
  ASSERT_FALSE(closeLine.empty()) << "no close record with curl's process " << pid << "\n" << events;
  EXPECT_NE(closeLine.find(target), std::string::npos) << closeLine;

  server.answer("<p>three</p>");
  const int curlStatus = waitForEnd(*curl);
  EXPECT_TRUE(WIFEXITED(curlStatus) && WEXITSTATUS(curlStatus) == 0) << curlStatus << " " << curl->errors();
  EXPECT_EQ(curl->output(), "<p>one</p><p>two</p><p>three</p>");

  EXPECT_EQ(vpnctl("filter-stop", &text), 0) << text;
  stopAndCheckPrograms(*daemon, *gateway);
}

}  // namespace
}  // namespace krv::e2e
