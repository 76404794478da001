// The HTTP client's reading of answers against real peers on loopback, each
// set next to curl on the same bytes: a canned server that writes fixed
// answers (interim answers, answers without a body, malformed chunks,
// status codes that cannot be read, a server that ends a kept-alive
// connection while it is idle), and nginx (its 100 Continue, a HEAD, a 204,
// a 304 and a keep-alive shorter than the pool's idle time). Our verdict
// (success with the body, or a failure) must be curl's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "system_vpn/tunnel_tcp_connection.h"
#include "session/extension_state/vpn_extension_info.h"
#include "support/http/session/krv_url_session.h"
#include "tests/fixtures/child_processes.h"
#include "tests/fixtures/http_task_fixture.h"
#include "tests/fixtures/live_threads.h"
#include "tests/fixtures/loopback_tcp_peer.h"
#include "tests/fixtures/nginx_server.h"
#include "tests/fixtures/recording_packet_tunnel_provider.h"
#include "tests/fixtures/temp_dir.h"

namespace krv::support {
namespace {

constexpr int64_t ALL = KRVURLSession::ALL_BYTES;

// A server on 127.0.0.1 that answers the one request of each connection
// with the next of its answers (the last repeats), then keeps the
// connection open or ends it (without saying so in the answer, as a server
// whose keep-alive runs out at once).
class CannedServer {
 public:
  enum class After { kKeepOpen, kClose };

  CannedServer(std::vector<std::string> answers, After after) : answers_(std::move(answers)), after_(after) {
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stopping_ = true;
    thread_.join();
    listener_.close();
    for (int fd : open_) ::close(fd);
  }
  uint16_t port() const {
    return ntohs(reinterpret_cast<const sockaddr_in*>(listener_.systemAddress())->sin_port);
  }
  std::string url(const std::string& path = "/a") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  int connections() const { return accepted_.load(); }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = listener_.accept(100);
      if (fd < 0) continue;
      ++accepted_;
      // One request at a time: its header, then the answer.
      std::string request;
      uint8_t byte;
      while (request.find("\r\n\r\n") == std::string::npos && testing::peerWaitReadable(fd, 5000) &&
             ::recv(fd, &byte, 1, 0) == 1) {
        request.push_back(static_cast<char>(byte));
      }
      const std::string& answer = answers_[std::min<size_t>(answered_++, answers_.size() - 1)];
      testing::peerWriteAll(fd, answer.data(), answer.size());
      if (after_ == After::kClose) {
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
      } else {
        open_.push_back(fd);
      }
    }
  }

  testing::LoopbackListener listener_;
  const std::vector<std::string> answers_;
  const After after_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  size_t answered_ = 0;
  std::vector<int> open_;
};

// curl's verdict on one request: whether it succeeded, the status and the body.
struct CurlOutcome {
  bool ok = false;
  int exitCode = -1;
  std::string status;
  std::string body;
};

// curl on the URL with the options, its body kept; `more` follows the URL
// (further URLs of the same run, each with its -o).
CurlOutcome runCurl(const std::string& url, const std::vector<std::string>& options,
                    const std::vector<std::string>& more = {}) {
  testing::TempDir dir;
  const std::string bodyFile = dir.file("body");
  const std::string statusFile = dir.file("status");
  std::vector<std::string> argv = {"curl", "-s", "--max-time", "30", "-w", "%{http_code}", "-o", bodyFile};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  argv.insert(argv.end(), more.begin(), more.end());
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    testing::killWithParent(parent);
    const int out = ::open(statusFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp("curl", args.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  CurlOutcome outcome;
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.ok = outcome.exitCode == 0;
  outcome.status = testing::NginxServer::readFile(statusFile);
  outcome.body = testing::NginxServer::readFile(bodyFile);
  return outcome;
}

// The client's connections whose peer is the port and that the peer has
// ended (CLOSE_WAIT in the kernel's table), for a wait on a server's end of
// an idle connection.
int closeWaitConnectionsTo(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  char remote[16];
  std::snprintf(remote, sizeof remote, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer.size() >= 5 && peer.substr(peer.size() - 5) == remote && state == "08") ++count;
  }
  return count;
}

class HttpAnswersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    session_.reset();
    VpnExtensionInfo::resetForTesting();
    testing::waitForThreadsToEnd({"stream tcp", "tunnel tcp"}, "the transports' threads to end");
  }
  // Sessions through "the tunnel" from here on: a provider double whose
  // connections are the platform's tunnel connection on no interface.
  void useTunnelTransport() {
    auto provider = std::make_shared<testing::RecordingPacketTunnelProvider>();
    provider->tunnelTcp = [](const std::string& host, uint16_t port, bool tls,
                             std::weak_ptr<netext::TunnelTcpTrustDelegate> delegate) {
      return netext::TunnelTcpConnection::create(host, port, tls, std::move(delegate), netext::TunnelTcpRoute{});
    };
    provider_ = provider;
    VpnExtensionInfo::setProvider(provider_);
    session_ = std::make_unique<KRVURLSession>(KRVURLSessionConfiguration(true, true));
  }
  testing::TaskOutcome fetch(const std::string& url, const char* method = "GET",
                             std::vector<std::pair<std::string, std::string>> fields = {},
                             std::optional<std::vector<uint8_t>> body = std::nullopt) {
    platform::UrlRequest request = testing::requestFor(url);
    request.httpMethod = method;
    request.httpBody = std::move(body);
    for (const auto& [name, value] : fields) request.setValue(value, name);
    testing::CompletionRecorder recorder;
    auto task = session_->dataTask(request, ALL, ALL, recorder.handler());
    task->start();
    return recorder.waitForOne();
  }

  testing::ThreadedDispatch dispatch_;
  testing::ServiceLogCapture log_;
  std::shared_ptr<testing::RecordingPacketTunnelProvider> provider_;
  std::unique_ptr<KRVURLSession> session_ =
      std::make_unique<KRVURLSession>(KRVURLSessionConfiguration(false, true));
};

// Fixed answers, each judged alike by the client and by curl.
TEST_F(HttpAnswersTest, CannedAnswersAreJudgedAsCurlJudgesThem) {
  struct Case {
    const char* name;
    std::string answer;
    CannedServer::After after;
    const char* method;
    bool ok;
    std::string body;
  };
  const Case cases[] = {
      {"100 Continue before the answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", CannedServer::After::kKeepOpen,
       "GET", true, "hello"},
      {"103 Early Hints before the answer",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       CannedServer::After::kKeepOpen, "GET", true, "ok"},
      {"an interim answer, then the end", "HTTP/1.1 100 Continue\r\n\r\n", CannedServer::After::kClose, "GET", false,
       ""},
      {"204 without a length", "HTTP/1.1 204 No Content\r\n\r\n", CannedServer::After::kKeepOpen, "GET", true, ""},
      {"304 naming a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n",
       CannedServer::After::kKeepOpen, "GET", true, ""},
      {"HEAD answered with a length", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", CannedServer::After::kKeepOpen,
       "HEAD", true, ""},
      {"chunk data longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n", CannedServer::After::kClose, "GET",
       false, ""},
      {"a chunk size that is not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       CannedServer::After::kClose, "GET", false, ""},
      {"a status code too long to fit", "HTTP/1.1 99999999999999999999 OK\r\nContent-Length: 0\r\n\r\n",
       CannedServer::After::kClose, "GET", false, ""},
      {"well-formed chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       CannedServer::After::kKeepOpen, "GET", true, "5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      CannedServer server({k.answer}, k.after);
      const testing::TaskOutcome ours = fetch(server.url(), k.method);
      EXPECT_EQ(!ours.error, k.ok) << log_.dump();
      if (k.ok) EXPECT_EQ(ours.text(), k.body);
    }
    {
      CannedServer server({k.answer}, k.after);
      std::vector<std::string> options;
      if (std::string(k.method) == "HEAD") options.push_back("-I");
      const CurlOutcome curl = runCurl(server.url(), options);
      EXPECT_EQ(curl.ok, k.ok) << "curl exit " << curl.exitCode;
      // curl takes chunks apart; its body is the data alone.
      if (k.ok && std::string(k.method) != "HEAD" && k.body.find("\r\n") == std::string::npos) {
        EXPECT_EQ(curl.body, k.body);
      }
    }
  }
}

// A server that ends the connection after each answer without saying so
// (a keep-alive shorter than the pool's idle time, run out at once): the
// next request goes out on a new connection and succeeds, as curl's second
// request of one run does.
TEST_F(HttpAnswersTest, AServerEndingAnIdleConnectionCostsNoRequest) {
  for (const bool tunnel : {false, true}) {
    SCOPED_TRACE(tunnel ? "the tunnel's transport" : "the stream transport");
    if (tunnel) useTunnelTransport();
    const std::vector<std::string> answers = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
                                              "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"};
    CannedServer server(answers, CannedServer::After::kClose);
    const testing::TaskOutcome first = fetch(server.url());
    ASSERT_FALSE(first.error) << log_.dump();
    // The server's end has reached the pooled connection.
    ASSERT_TRUE(testing::pollUntil([&] { return closeWaitConnectionsTo(server.port()) == 1; }));
    // A POST, which is never sent twice: only the check at lending can
    // keep it from the ended connection.
    const testing::TaskOutcome second = fetch(server.url(), "POST", {}, std::vector<uint8_t>{'x'});
    EXPECT_FALSE(second.error) << log_.dump();
    EXPECT_EQ(second.text(), "second");
    EXPECT_EQ(server.connections(), 2);
  }
  const std::vector<std::string> answers = {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
                                            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond"};
  CannedServer curlsServer(answers, CannedServer::After::kClose);
  testing::TempDir dir;
  const CurlOutcome curl = runCurl(curlsServer.url(), {}, {"-o", dir.file("second"), curlsServer.url()});
  EXPECT_TRUE(curl.ok) << "curl exit " << curl.exitCode;
  EXPECT_EQ(curl.body, "first");
  EXPECT_EQ(testing::NginxServer::readFile(dir.file("second")), "second");
}

// nginx on loopback: its 100 Continue before a PUT's answer, a HEAD, a 204
// and a 304, each leaving the connection for the next request; and a
// keep-alive of one second, shorter than the pool's idle time.
class NginxAnswersTest : public HttpAnswersTest {
 protected:
  void SetUp() override {
    port_ = testing::freeLoopbackPort();
    ASSERT_NE(port_, 0);
    testing::writeTextFile(nginx_.pages() + "/page.bin", std::string(3000, 'p'));
    const testing::NginxSite site{"127.0.0.1", port_, nullptr,
                                  "    location = /empty { return 204; }\n"
                                  "    location = /page.bin { if_modified_since before; }\n"
                                  "    location /short/ { keepalive_timeout 1s; }\n"};
    std::filesystem::create_directories(nginx_.pages() + "/short");
    testing::writeTextFile(nginx_.pages() + "/short/page.bin", "short keep-alive");
    std::string problem;
    ASSERT_TRUE(nginx_.start({site}, "", &problem)) << problem;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The connection numbers of the access log's lines, in order, once it
  // holds at least `count`.
  std::vector<std::string> connectionsLogged(size_t count) const {
    std::vector<std::string> numbers;
    for (const std::string& line : nginx_.accessLines(count)) numbers.push_back(line.substr(0, line.find(' ')));
    return numbers;
  }

  testing::NginxServer nginx_;
  uint16_t port_ = 0;
};

TEST_F(NginxAnswersTest, InterimAndBodilessAnswersKeepTheConnection) {
  const std::vector<uint8_t> body(1000, 'u');
  const testing::TaskOutcome put =
      fetch(url("/up/put.bin"), "PUT", {{"Expect", "100-continue"}}, body);
  ASSERT_FALSE(put.error) << log_.dump();
  ASSERT_TRUE(put.response);
  EXPECT_EQ(put.response->statusCode, 201);
  const testing::TaskOutcome head = fetch(url("/page.bin"), "HEAD");
  ASSERT_FALSE(head.error) << log_.dump();
  EXPECT_EQ(head.response->contentLength, 3000);
  EXPECT_TRUE(head.data.empty());
  const testing::TaskOutcome empty = fetch(url("/empty"));
  ASSERT_FALSE(empty.error) << log_.dump();
  EXPECT_EQ(empty.response->statusCode, 204);
  const testing::TaskOutcome unchanged =
      fetch(url("/page.bin"), "GET", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}});
  ASSERT_FALSE(unchanged.error) << log_.dump();
  EXPECT_EQ(unchanged.response->statusCode, 304);
  const testing::TaskOutcome page = fetch(url("/page.bin"));
  ASSERT_FALSE(page.error) << log_.dump();
  EXPECT_EQ(page.text(), std::string(3000, 'p'));
  // Five requests on one connection.
  const std::vector<std::string> numbers = connectionsLogged(5);
  ASSERT_EQ(numbers.size(), 5u) << nginx_.accessLogText();
  for (const std::string& n : numbers) EXPECT_EQ(n, numbers.front()) << nginx_.accessLogText();

  // curl on the same requests.
  EXPECT_EQ(runCurl(url("/up/curl.bin"), {"-X", "PUT", "-H", "Expect: 100-continue", "--data-binary",
                                          std::string(1000, 'u')})
                .status,
            "201");
  EXPECT_EQ(runCurl(url("/page.bin"), {"-I"}).status, "200");
  EXPECT_EQ(runCurl(url("/empty"), {}).status, "204");
  EXPECT_EQ(runCurl(url("/page.bin"), {"-H", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT"}).status, "304");
}

TEST_F(NginxAnswersTest, AKeepAliveShorterThanThePoolsCostsNoRequest) {
  ASSERT_FALSE(fetch(url("/short/page.bin")).error) << log_.dump();
  // nginx ends the idle connection after its second.
  ASSERT_TRUE(testing::pollUntil([&] { return closeWaitConnectionsTo(port_) == 1; }));
  const testing::TaskOutcome second = fetch(url("/short/page.bin"));
  EXPECT_FALSE(second.error) << log_.dump();
  EXPECT_EQ(second.text(), "short keep-alive");
  const std::vector<std::string> numbers = connectionsLogged(2);
  ASSERT_EQ(numbers.size(), 2u) << nginx_.accessLogText();
  EXPECT_NE(numbers[0], numbers[1]);
  EXPECT_TRUE(runCurl(url("/short/page.bin"), {}).ok);
}

}  // namespace
}  // namespace krv::support
