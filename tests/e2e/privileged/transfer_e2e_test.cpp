// Bulk transfers through the tunnel, seen from the outside: alice's session
// reaches state 3 against krv-testgw, and curl in dev downloads a file from a
// web server in corp and uploads it back, byte for byte (SHA-256 at both
// ends), also while the gateway loses and reorders the uplink's datagrams.
// The file is made for each run from a seed in the test's temporary folder.
// Each test checks both programs' exit status and that their standard error
// holds no sanitizer report.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {
namespace transfer_e2e {

constexpr uint16_t kTransferPort = 8090;
constexpr const char* kTransferCurlBound = "500";  // seconds curl may take: a watchdog below the case bound



// A web server in corp (its listening socket made there) for one file:
// "GET /file" sends it, "PUT /upload" takes a body of Content-Length bytes
// and answers "<sha256> <length>" of what came. One connection at a time;
// the destructor ends a connection still open.
class CorpTransferServer {
 public:
  CorpTransferServer(testing::TunnelTestBed& bed, uint16_t port, std::string file) : file_(std::move(file)) {
    listener_ = listenInCorp(bed, port);
    if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~CorpTransferServer() {
    stopping_ = true;
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (connection_ >= 0) shutdown(connection_, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  CorpTransferServer(const CorpTransferServer&) = delete;
  CorpTransferServer& operator=(const CorpTransferServer&) = delete;

  bool ok() const { return listener_ >= 0; }
  // Bytes of uploads received so far (also of one still coming).
  uint64_t uploadedBytes() const { return uploaded_.load(); }
  // Bytes of files sent so far (also of one still going).
  uint64_t sentBytes() const { return sent_.load(); }
  // How the last connection ended: "" while none did, else "complete",
  // "reset", "closed" (the peer closed early) or another word.
  std::string lastEnd() {
    std::lock_guard<std::mutex> g(mu_);
    return lastEnd_;
  }

 private:
  void serve() {
    while (!stopping_) {
      const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      {
        std::lock_guard<std::mutex> g(mu_);
        connection_ = c;
      }
      const std::string end = answer(c);
      std::lock_guard<std::mutex> g(mu_);
      connection_ = -1;
      lastEnd_ = end;
      close(c);
    }
  }

  static bool sendAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // One request; how its connection ended.
  std::string answer(int fd) {
    std::string head;
    char buffer[65536];
    size_t headEnd = std::string::npos;
    while ((headEnd = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return n == 0 ? "closed" : "reset";
      head.append(buffer, static_cast<size_t>(n));
      if (head.size() > 16384) return "bad request";
    }
    std::string body = head.substr(headEnd + 4);
    head.resize(headEnd + 2);
    std::string lower;
    for (char ch : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (head.rfind("GET /file ", 0) == 0) {
      const int in = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat facts{};
      if (in < 0 || fstat(in, &facts) != 0) {
        if (in >= 0) close(in);
        sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return "no file";
      }
      bool sent = sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                  std::to_string(facts.st_size) + "\r\nConnection: close\r\n\r\n");
      off_t offset = 0;
      while (sent && offset < facts.st_size) {
        const ssize_t n = sendfile(fd, in, &offset, std::min<size_t>(size_t{1} << 20, facts.st_size - offset));
        if (n <= 0) sent = false;
        if (n > 0) sent_ += static_cast<uint64_t>(n);
      }
      const int error = errno;
      close(in);
      if (!sent) return error == ECONNRESET || error == EPIPE ? "reset" : "send failed";
      shutdown(fd, SHUT_WR);
      return "complete";
    }
    if (head.rfind("PUT /upload ", 0) == 0) {
      const size_t at = lower.find("\r\ncontent-length:");
      if (at == std::string::npos) return "no length";
      const uint64_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
      if (lower.find("\r\nexpect: 100-continue") != std::string::npos &&
          !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return "reset";
      }
      StreamSha256 digest;
      uint64_t received = std::min<uint64_t>(body.size(), length);
      digest.add(body.data(), received);
      uploaded_ += received;
      while (received < length) {
        const ssize_t n = recv(fd, buffer, std::min<uint64_t>(sizeof buffer, length - received), 0);
        if (n <= 0) return n == 0 ? "closed" : (errno == ECONNRESET ? "reset" : "receive failed");
        digest.add(buffer, static_cast<size_t>(n));
        received += static_cast<uint64_t>(n);
        uploaded_ += static_cast<uint64_t>(n);
      }
      const std::string answer = digest.hex() + " " + std::to_string(received);
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(answer.size()) +
                      "\r\nConnection: close\r\n\r\n" + answer);
      shutdown(fd, SHUT_WR);
      return "complete";
    }
    sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return "not found";
  }

  std::string file_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> uploaded_{0};
  std::atomic<uint64_t> sent_{0};
  std::mutex mu_;
  int connection_ = -1;
  std::string lastEnd_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Events of a connection's end: the session is told the tunnel connection
// ended (with its reason), and the binding refused a received frame.
constexpr const char* kEventConnectionEnded = "10406";
constexpr const char* kEventFrameRefused = "22038";

// The gateway's impairment of both directions of the uplink, with its seed.
constexpr const char* kLossyReorderingPlan = "dir=both,loss=2%,reorder=2%,seed=50";

class TransferE2eTest : public TunnelBedE2eTest {
 protected:
  void SetUp() override {
    TunnelBedE2eTest::SetUp();
    if (HasFatalFailure()) return;
    // A line per frame would be hundreds of megabytes here.
    gatewayLogsFrames_ = false;
  }

  // A command line run in dev: its exit status and output.
  int inDev(const std::string& commandLine, std::string* output) {
    return testing::runCommand("ip netns exec " + bed_.dev().name() + " bash -o pipefail -c '" + commandLine + "'",
                               output);
  }
  std::string corpUrl(const char* path) const {
    return std::string("http://") + testing::kBedCorpAddress + ":" + std::to_string(kTransferPort) + path;
  }

  // The seeded file of `bytes` (its seed in the test's trace); false when it
  // could not be written. Its SHA-256 is in expected_.
  bool makeFile(size_t bytes) {
    const uint64_t seed = std::random_device{}();
    ::testing::Test::RecordProperty("file_seed", std::to_string(seed));
    std::printf("file seed %llu\n", static_cast<unsigned long long>(seed));
    file_ = files_.file("transfer.bin");
    expected_ = writeSeededFile(file_, seed, bytes);
    bytes_ = bytes;
    return !expected_.empty();
  }

  // krv-testgw (with `gatewayOptions`) and the daemon, and alice connected.
  void connect(const std::vector<std::string>& gatewayOptions) {
    gateway_ = startGateway(gatewayOptions);
    ASSERT_TRUE(gateway_->running()) << gateway_->errors();
    desktop_ = startDesktopUser();
    daemon_ = startDaemon();
    ASSERT_TRUE(daemon_->waitForOutput("running")) << daemon_->output() << daemon_->errors();
    std::string trace;
    ASSERT_TRUE(connectAlice(&trace)) << trace;
  }

  // curl in dev fetches the file: byte-exact.
  void download(CorpTransferServer& server) {
    const auto started = std::chrono::steady_clock::now();
    std::string text;
    EXPECT_EQ(inDev(std::string("curl -sS -m ") + kTransferCurlBound + " " + corpUrl("/file") + " | sha256sum", &text),
              0)
        << text;
    EXPECT_EQ(text.substr(0, text.find(' ')), expected_) << "download: " << text;
    EXPECT_EQ(server.lastEnd(), "complete");
    std::printf("download of %zu bytes: %.1f s\n", bytes_, secondsSince(started));
  }
  // curl in dev sends the file: what corp received is byte-exact.
  void upload() {
    const auto started = std::chrono::steady_clock::now();
    std::string text;
    EXPECT_EQ(inDev(std::string("curl -sS -m ") + kTransferCurlBound + " -T " + file_ + " " + corpUrl("/upload"), &text),
              0)
        << text;
    EXPECT_EQ(text, expected_ + " " + std::to_string(bytes_)) << "upload";
    std::printf("upload of %zu bytes: %.1f s\n", bytes_, secondsSince(started));
  }

  // The gateway's impairment counters of one direction ("up", "down").
  nlohmann::json impairmentCounters(const char* direction) {
    const std::string answer = gatewayControl("stats");
    const nlohmann::json stats = nlohmann::json::parse(answer, nullptr, false);
    if (stats.is_discarded() || !stats.contains("impairment")) return nlohmann::json::object();
    return stats["impairment"][direction];
  }

  // The reasons of the connection-ended events in the event log's text, in order.
  static std::vector<int> endReasons(const std::string& events) {
    std::vector<int> reasons;
    for (const std::string& line : eventLines(events, kEventConnectionEnded)) {
      const size_t at = line.find(", reason ");
      if (at != std::string::npos) reasons.push_back(std::atoi(line.c_str() + at + 9));
    }
    return reasons;
  }

  void stopAll() {
    if (daemon_ && gateway_) stopAndCheckPrograms(*daemon_, *gateway_);
  }

  std::string file_;
  std::string expected_;
  size_t bytes_ = 0;
  std::unique_ptr<ChildProgram> gateway_;
  std::unique_ptr<ChildProgram> desktop_;
  std::unique_ptr<ChildProgram> daemon_;
};

// 200 MB each way, one direction per test (each within its time bound);
// and, while the gateway's seeded impairment loses and reorders datagrams of
// both directions of the uplink, 64 MB each way (the resends halve the rate:
// 200 MB would not fit a loaded two-core run), where the transport's resends
// and reordering keep the byte stream whole.
struct TransferCase {
  const char* name;
  bool download;
  bool lossy;
  size_t megabytes;
};

class BulkTransferE2eTest : public TransferE2eTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(BulkTransferE2eTest, TheFileArrivesByteExact) {
  const TransferCase& c = GetParam();
  SCOPED_TRACE(c.lossy ? std::string("gateway impairment ") + kLossyReorderingPlan : std::string("no impairment"));
  ASSERT_TRUE(makeFile(c.megabytes << 20));
  // With loss, a wide window keeps data moving while a lost frame waits for
  // its resend: the gateway pushes a window multiplier of 16 (1,024 frames
  // each way, the out-of-order queues and RPC TCP windows scaled alike).
  connect(c.lossy ? std::vector<std::string>{"--impair", kLossyReorderingPlan, "--window", "256",
                                             "--window-multiplier", "16"}
                  : std::vector<std::string>{});
  CorpTransferServer server(bed_, kTransferPort, file_);
  ASSERT_TRUE(server.ok());
  if (c.download) {
    download(server);
  } else {
    upload();
  }
  if (c.lossy) {
    // The impairment was at work both ways.
    for (const char* direction : {"up", "down"}) {
      const nlohmann::json counters = impairmentCounters(direction);
      EXPECT_GT(counters.value("lost", 0), 0) << direction << " " << counters.dump();
      EXPECT_GT(counters.value("reordered", 0), 0) << direction << " " << counters.dump();
    }
  }
  EXPECT_EQ(ipcConnectionState(), 3) << eventLogText();
  stopAll();
}

INSTANTIATE_TEST_SUITE_P(Transfers, BulkTransferE2eTest,
                         ::testing::Values(TransferCase{"Download", true, false, 200},
                                           TransferCase{"Upload", false, false, 200},
                                           TransferCase{"LossyDownload", true, true, 64},
                                           TransferCase{"LossyUpload", false, true, 64}),
                         [](const ::testing::TestParamInfo<TransferCase>& info) { return info.param.name; });

// Waits until `done` holds, at most `bound`.
template <typename Done>
bool waitUntil(Done done, std::chrono::seconds bound) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The gateway goes silent while curl uploads: the transport gives up on its
// unacknowledged frames and ends the connection with its timeout reason, and
// curl's connection is reset rather than left hanging. The silence may come
// while the upload waits for the gateway's RPC TCP window with every frame
// acknowledged (a busy gateway forwards into corp slowly): with nothing
// unacknowledged the transport has nothing to give up on, and a silent peer
// is only marked unreachable while the connection waits for it. A datagram sent through the tunnel
// once the gateway is silent leaves a frame it never acknowledges, whatever
// the window holds back.
TEST_F(TransferE2eTest, AGatewayGoingSilentMidTransferEndsByTheTransportTimeoutAndResetsTheApplication) {
  ASSERT_TRUE(makeFile(size_t{64} << 20));
  connect({});
  // The transport gives up on a frame after one minute without progress
  // (the least it can be set to) instead of the default day.
  ASSERT_EQ(gatewayControl("settings 0x100f=1"), "ok");
  CorpTransferServer server(bed_, kTransferPort, file_);
  ASSERT_TRUE(server.ok());

  std::string curlText;
  int curlStatus = -1;
  std::thread curl([&] {
    curlStatus = inDev(std::string("curl -sS -m ") + kTransferCurlBound + " -T " + file_ + " " + corpUrl("/upload"),
                       &curlText);
  });
  const bool midTransfer = waitUntil([&] { return server.uploadedBytes() >= (size_t{4} << 20); }, std::chrono::seconds(60));
  EXPECT_TRUE(midTransfer) << server.uploadedBytes();
  EXPECT_EQ(gatewayControl("silence on"), "ok");
  const auto silenced = std::chrono::steady_clock::now();
  bed_.runInDev([] {
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, testing::kBedCorpAddress, &to.sin_addr);
    EXPECT_EQ(::sendto(udp, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    ::close(udp);
  });
  curl.join();
  std::printf("curl ended %.1f s after the silence\n", secondsSince(silenced));
  // 55 and 56: curl's connection failed (reset); 28 would be curl's own bound.
  EXPECT_TRUE(curlStatus == 55 || curlStatus == 56) << curlStatus << " " << curlText;
  EXPECT_LT(server.uploadedBytes(), bytes_);

  // The provider stopped the tunnel for the transport's end: the session
  // is not ready (IPC 9 state 0), and the daemon still stops cleanly.
  std::string status;
  EXPECT_TRUE(waitForProvider("Stopped State", &status)) << status;
  EXPECT_EQ(ipcConnectionState(), 0);
  stopAll();
  // The whole event log once the daemon has ended: the connection ended
  // by the transport's timeout (after the identifier exchange's own end).
  const std::string events = eventLogText();
  const std::vector<int> reasons = endReasons(events);
  ASSERT_FALSE(reasons.empty()) << events;
  EXPECT_EQ(reasons.back(), 6) << "the transport's timeout\n" << events;
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), 6), 1) << events;
}

// The gateway tampers with one sealed frame while curl downloads: the
// record protection refuses it, the event log counts it, and the transport
// ends the connection (the frame was acknowledged already, so the stream
// would lack its bytes): curl's connection is reset, and what curl received
// is a true prefix of the file, no tampered byte in it. The session then
// reconnects, and a new connection brings the file whole.
TEST_F(TransferE2eTest, ATamperedFrameIsRefusedByTheRecordProtectionAndNoByteOfItIsDelivered) {
  ASSERT_TRUE(makeFile(size_t{32} << 20));
  connect({});
  CorpTransferServer server(bed_, kTransferPort, file_);
  ASSERT_TRUE(server.ok());

  const std::string received = files_.file("received.bin");
  std::string curlText;
  int curlStatus = -1;
  std::thread curl([&] {
    curlStatus = inDev(std::string("curl -sS -m ") + kTransferCurlBound + " -o " + received + " " + corpUrl("/file"),
                       &curlText);
  });
  const bool midTransfer = waitUntil([&] { return server.sentBytes() >= (size_t{4} << 20); }, std::chrono::seconds(60));
  EXPECT_TRUE(midTransfer) << server.sentBytes();
  EXPECT_EQ(gatewayControl("tamper 1"), "ok");
  curl.join();
  // 56: curl's connection was reset; 28 would be curl's own bound.
  EXPECT_EQ(curlStatus, 56) << curlText;

  // What curl wrote is the file's beginning.
  std::ifstream got(received, std::ios::binary);
  std::ifstream original(file_, std::ios::binary);
  std::vector<char> a(1 << 20), b(1 << 20);
  uint64_t compared = 0;
  bool same = true;
  while (same && got.read(a.data(), static_cast<std::streamsize>(a.size())).gcount() > 0) {
    const std::streamsize n = got.gcount();
    original.read(b.data(), n);
    same = original.gcount() == n && std::equal(a.begin(), a.begin() + n, b.begin());
    compared += static_cast<uint64_t>(n);
  }
  EXPECT_TRUE(same) << "a delivered byte differs within the first " << compared << " bytes";
  EXPECT_LT(compared, bytes_);

  const nlohmann::json stats = nlohmann::json::parse(gatewayControl("stats"), nullptr, false);
  EXPECT_EQ(stats.is_discarded() ? -1 : stats.value("tampered_out", -1), 1) << stats.dump();

  // The reason lets the session reconnect: back in state 3, a new
  // connection brings the file whole.
  ASSERT_TRUE(waitUntil([&] { return ipcConnectionState() == 3; }, std::chrono::seconds(60)));
  download(server);
  stopAll();

  // The whole event log once the daemon has ended: one frame refused, and
  // the connection ended for it (after the identifier exchange's own end).
  const std::string events = eventLogText();
  EXPECT_EQ(eventLines(events, kEventFrameRefused).size(), 1u) << events;
  const std::vector<int> reasons = endReasons(events);
  ASSERT_FALSE(reasons.empty()) << events;
  EXPECT_EQ(reasons.back(), 54) << "the binding refused a frame\n" << events;
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), 54), 1) << events;
}

}  // namespace transfer_e2e
}  // namespace krv::e2e
