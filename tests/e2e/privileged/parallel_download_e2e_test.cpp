// Several downloads at once through the application path: curl in dev runs
// four transfers side by side from a web server in corp, each through its
// own proxied TCP connection (utun0, the daemon's user-space TCP, RPC TCP,
// the tunnel, and the gateway's re-originated connection into corp). Every
// download must arrive whole (SHA-256), none may be reset, and the server
// must see each of its connections complete.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {
namespace parallel_download_e2e {

constexpr uint16_t kParallelPort = 8093;
constexpr int kParallelDownloads = 4;
constexpr size_t kParallelFileBytes = size_t{32} << 20;
constexpr const char* kParallelCurlBound = "500";  // seconds each curl may take: a watchdog below the case bound


// A web server in corp sending one file for "GET /file", each connection
// served on its own thread so that downloads run side by side. Records how
// each connection ended ("complete", "reset", ...).
class ParallelFileServer {
 public:
  ParallelFileServer(testing::TunnelTestBed& bed, uint16_t port, std::string file) : file_(std::move(file)) {
    listener_ = listenInCorp(bed, port);
    if (listener_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ParallelFileServer() {
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : servers_) t.join();
    if (listener_ >= 0) close(listener_);
  }
  ParallelFileServer(const ParallelFileServer&) = delete;
  ParallelFileServer& operator=(const ParallelFileServer&) = delete;

  bool ok() const { return listener_ >= 0; }
  std::vector<std::string> ends() {
    std::lock_guard<std::mutex> g(mu_);
    return ends_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard<std::mutex> g(mu_);
      open_.push_back(c);
      servers_.emplace_back([this, c] {
        const std::string end = serveOne(c);
        std::lock_guard<std::mutex> g2(mu_);
        ends_.push_back(end);
        open_.erase(std::find(open_.begin(), open_.end(), c));
        close(c);
      });
    }
  }

  static bool sendText(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::string serveOne(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return n == 0 ? "closed" : "reset";
      head.append(buffer, static_cast<size_t>(n));
      if (head.size() > 16384) return "bad request";
    }
    if (head.rfind("GET /file ", 0) != 0) {
      sendText(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return "not found";
    }
    const int in = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat facts{};
    if (in < 0 || fstat(in, &facts) != 0) {
      if (in >= 0) close(in);
      return "no file";
    }
    bool sent = sendText(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                 std::to_string(facts.st_size) + "\r\nConnection: close\r\n\r\n");
    off_t offset = 0;
    while (sent && offset < facts.st_size) {
      const ssize_t n = sendfile(fd, in, &offset, std::min<size_t>(size_t{1} << 20, facts.st_size - offset));
      if (n <= 0) sent = false;
    }
    const int error = errno;
    close(in);
    if (!sent) return error == ECONNRESET || error == EPIPE ? "reset" : "send failed";
    shutdown(fd, SHUT_WR);
    return "complete";
  }

  std::string file_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> servers_;
  std::vector<int> open_;
  std::vector<std::string> ends_;
};

class ParallelDownloadE2eTest : public TunnelBedE2eTest {
 protected:
  void SetUp() override {
    TunnelBedE2eTest::SetUp();
    if (HasFatalFailure()) return;
    gatewayLogsFrames_ = false;  // a line per frame would be hundreds of megabytes
  }
  // curl in dev downloads the file kParallelDownloads times at once, each
  // through SHA-256: each curl's exit status and output (the digest), and
  // how long they took together (seconds).
  double downloadAtOnce(const std::string& url, std::vector<int>* statuses, std::vector<std::string>* texts) {
    statuses->assign(kParallelDownloads, -1);
    texts->assign(kParallelDownloads, "");
    std::vector<std::thread> curls;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kParallelDownloads; ++i) {
      curls.emplace_back([&, i] {
        (*statuses)[i] = testing::runCommand("ip netns exec " + bed_.dev().name() +
                                                 " bash -o pipefail -c 'curl -sS -m " + kParallelCurlBound + " " + url +
                                                 " | sha256sum' 2>&1",
                                             &(*texts)[i]);
      });
    }
    for (std::thread& t : curls) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
};

// Four downloads at once, each its own connection through the proxy: every
// one arrives byte-exact, none is reset, and the session stays up.
TEST_F(ParallelDownloadE2eTest, FourDownloadsAtOnceArriveByteExact) {
  const uint64_t seed = std::random_device{}();
  ::testing::Test::RecordProperty("file_seed", std::to_string(seed));
  std::printf("file seed %llu\n", static_cast<unsigned long long>(seed));
  const std::string file = files_.file("parallel.bin");
  const std::string expected = writeSeededFile(file, seed, kParallelFileBytes);
  ASSERT_FALSE(expected.empty());

  ConnectedPrograms p;
  ASSERT_NO_FATAL_FAILURE(startConnected(&p));
  ParallelFileServer server(bed_, kParallelPort, file);
  ASSERT_TRUE(server.ok());

  const std::string url =
      std::string("http://") + testing::kBedCorpAddress + ":" + std::to_string(kParallelPort) + "/file";
  std::vector<std::string> texts;
  std::vector<int> statuses;
  const double seconds = downloadAtOnce(url, &statuses, &texts);
  std::printf("%d downloads of %zu bytes: %.1f s, %.0f KB/s together\n", kParallelDownloads, kParallelFileBytes,
              seconds, kParallelDownloads * (kParallelFileBytes / 1024.0) / seconds);

  for (int i = 0; i < kParallelDownloads; ++i) {
    SCOPED_TRACE("download " + std::to_string(i));
    EXPECT_EQ(statuses[i], 0) << texts[i];
    EXPECT_EQ(texts[i].substr(0, texts[i].find(' ')), expected) << texts[i];
  }
  const std::vector<std::string> ends = server.ends();
  EXPECT_EQ(ends, std::vector<std::string>(kParallelDownloads, "complete"));
  EXPECT_EQ(ipcConnectionState(), 3) << eventLogText();
  stopAndCheckPrograms(*p.daemon, *p.gateway);
}

// The same four downloads over a long lossy path (the gateway's seeded
// impairment: 25 ms each way, 2 % of the datagrams lost each way) with the
// windows an operator sizes for it (a window multiplier of 16; RPC TCP
// windows of 16 MiB, acknowledged by the eighth): every one completes
// byte-exact and none is reset.
TEST_F(ParallelDownloadE2eTest, FourDownloadsOverALongLossyPathAreNeverReset) {
  const uint64_t seed = std::random_device{}();
  std::printf("file seed %llu\n", static_cast<unsigned long long>(seed));
  const std::string file = files_.file("parallel.bin");
  const std::string expected = writeSeededFile(file, seed, kParallelFileBytes);
  ASSERT_FALSE(expected.empty());

  ConnectedPrograms p;
  ASSERT_NO_FATAL_FAILURE(startConnected(
      &p, {"--impair", "dir=both,loss=2%,delay=25ms,seed=" + std::to_string(seed % 1000), "--window", "1024",
           "--window-multiplier", "16", "--push-setting", "1315=16777216", "--rpc-tcp-window", "16777216",
           "--push-setting", "1316=2097152", "--rpc-tcp-ack-threshold", "2097152"}));
  ParallelFileServer server(bed_, kParallelPort, file);
  ASSERT_TRUE(server.ok());
  const std::string url =
      std::string("http://") + testing::kBedCorpAddress + ":" + std::to_string(kParallelPort) + "/file";
  std::vector<std::string> texts;
  std::vector<int> statuses;
  const double seconds = downloadAtOnce(url, &statuses, &texts);
  std::printf("%d downloads of %zu bytes over the lossy path: %.1f s\n", kParallelDownloads, kParallelFileBytes,
              seconds);
  for (int i = 0; i < kParallelDownloads; ++i) {
    SCOPED_TRACE("download " + std::to_string(i));
    EXPECT_EQ(statuses[i], 0) << texts[i];
    EXPECT_EQ(texts[i].find("reset"), std::string::npos) << texts[i];
    EXPECT_EQ(texts[i].substr(0, texts[i].find(' ')), expected) << texts[i];
  }
  EXPECT_EQ(server.ends(), std::vector<std::string>(kParallelDownloads, "complete"));
  EXPECT_EQ(ipcConnectionState(), 3);
  stopAndCheckPrograms(*p.daemon, *p.gateway);
  if (HasFailure()) std::cerr << eventLogText().substr(0, 4 << 20);
}

}  // namespace parallel_download_e2e
}  // namespace krv::e2e
