// Real traffic through the local proxy. The test process works inside an
// "out" namespace, where kernel servers listen on 198.18.0.1 and fd00:18::1
// (on its loopback); it holds the TUN of the endpoint harness, moved into
// "dev", whose applications reach those addresses through the TUN. The
// user-space TCP endpoint ends their connections and the local proxy
// re-originates them from "out" through the socket layer. Checked: bulk
// transfers each way byte for byte (SHA-256), also under 1 % seeded loss;
// a refused connect and a reset reaching the application; a slow reader
// holding the relay at its bound without loss; a server that writes on
// accept while the local connect's completion is late; a stop with 50 open
// flows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "proxy/bridge/proxy_bridge.h"
#include "proxy/flow/flow_table.h"
#include "proxy/local/local_proxy.h"
#include "proxy/statistics/proxy_statistics.h"
#include "sil/service/sil_service.h"
#include "sil/sock/completion_context_impl.h"
#include "tests/proxy/local/privileged/local_proxy_harness.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/tun_endpoint_harness.h"

namespace local_relay_test {

using namespace krv::testing;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kSinkPort = 6001;
constexpr uint16_t kSourcePort = 6002;
constexpr uint16_t kResetPort = 6003;
constexpr uint16_t kHoldPort = 6004;
constexpr uint16_t kSlowSinkPort = 6005;  // a sink with a small receive buffer that reads slowly
constexpr uint16_t kClosedPort = 6009;
constexpr uint64_t k200MB = 200ull * 1000 * 1000;
constexpr uint64_t kSourceSeed = 0x5EED;

double mbitPerSecond(uint64_t bytes, Clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return s > 0 ? static_cast<double>(bytes) * 8 / s / 1e6 : 0;
}

// Kernel servers in "out", one listener thread per port.
class Servers {
 public:
  struct Sunk {
    uint64_t bytes = 0;
    std::string digest;
  };
  explicit Servers(uint64_t sourceBytes) : sourceBytes_(sourceBytes) {
    for (uint16_t port : {kSinkPort, kSourcePort, kResetPort, kHoldPort, kSlowSinkPort}) {
      for (const char* address : {"198.18.0.1", "fd00:18::1"}) listen(address, port);
    }
  }
  ~Servers() {
    stopping_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : held_) ::close(fd);
  }
  std::vector<Sunk> sunk() {
    std::lock_guard<std::mutex> g(mu_);
    return sunk_;
  }
  // Bytes every sink has read so far: grows while a transfer moves.
  uint64_t sinkProgress() const { return sinkProgress_.load(); }
  size_t heldCount() {
    std::lock_guard<std::mutex> g(mu_);
    return held_.size();
  }
  // The held connections that the far side has ended (read gives 0 or an error).
  size_t heldEnded() {
    std::lock_guard<std::mutex> g(mu_);
    size_t ended = 0;
    for (int fd : held_) {
      char b;
      const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) ++ended;
    }
    return ended;
  }
  bool ok() const { return ok_; }

 private:
  void listen(const char* address, uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    int family = AF_INET;
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      len = sizeof *v4;
    } else {
      family = AF_INET6;
      inet_pton(AF_INET6, address, &v6->sin6_addr);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      len = sizeof *v6;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (port == kSlowSinkPort) {
      const int small = 16 * 1024;  // inherited by the accepted connections
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
      ok_ = false;
      if (fd >= 0) ::close(fd);
      return;
    }
    threads_.emplace_back([this, fd, port] {
      std::vector<std::thread> workers;
      while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        workers.emplace_back([this, c, port] { serve(c, port); });
      }
      for (auto& w : workers) w.join();
      ::close(fd);
    });
  }
  void serve(int fd, uint16_t port) {
    switch (port) {
      case kSinkPort:
      case kSlowSinkPort: {
        const bool slow = port == kSlowSinkPort;
        StreamDigest d;
        std::vector<uint8_t> buffer(slow ? 4096 : 256 * 1024);
        uint64_t total = 0;
        for (;;) {
          if (slow) std::this_thread::sleep_for(std::chrono::microseconds(500));
          const ssize_t n = ::read(fd, buffer.data(), buffer.size());
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          d.update(buffer.data(), static_cast<size_t>(n));
          total += static_cast<uint64_t>(n);
          sinkProgress_ += static_cast<uint64_t>(n);
        }
        std::lock_guard<std::mutex> g(mu_);
        sunk_.push_back(Sunk{total, d.finish()});
        ::close(fd);
        return;
      }
      case kSourcePort: {
        std::vector<uint8_t> chunk(64 * 1024);
        for (uint64_t at = 0; at < sourceBytes_; at += chunk.size()) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), sourceBytes_ - at));
          tunTestStream(kSourceSeed, at, chunk.data(), n);
          if (!deviceWriteAll(fd, chunk.data(), n)) break;
        }
        ::shutdown(fd, SHUT_WR);
        char b;
        while (::read(fd, &b, 1) > 0) {
        }
        ::close(fd);
        return;
      }
      case kResetPort: {
        char b;
        (void)::read(fd, &b, 1);  // the application's first byte, then the reset
        linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(fd);
        return;
      }
      default: {
        std::lock_guard<std::mutex> g(mu_);
        held_.push_back(fd);
        return;
      }
    }
  }

  const uint64_t sourceBytes_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> sinkProgress_{0};
  bool ok_ = true;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<Sunk> sunk_;
  std::vector<int> held_;
};

// A connect from "dev": the descriptor, or -1 with the connect's errno.
int connectFromDevice(const std::string& address, uint16_t port, int* error) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  int family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else {
    family = AF_INET6;
    inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval bound{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    *error = errno;
    ::close(fd);
    return -1;
  }
  *error = 0;
  return fd;
}

// The socket layer's local TCP sockets, whose connect completion runs 20 ms
// late: a server that writes at once is heard before the relay learns that
// its connect completed.
class LateConnectSocket final : public vpn::proxy::local::TcpSocket {
 public:
  explicit LateConnectSocket(std::shared_ptr<vpn::proxy::local::TcpSocket> inner) : inner_(std::move(inner)) {}
  void connect(const SilSockAddress& destination, ConnectCompletion completion, ReceiveCallback onReceive,
               DisconnectCallback onDisconnect) override {
    inner_->connect(
        destination,
        [completion = std::move(completion)](Status status) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          completion(status);
        },
        std::move(onReceive), std::move(onDisconnect));
  }
  void send(const void* data, uint32_t length, SendCompletion completion) override {
    inner_->send(data, length, std::move(completion));
  }
  void restartReceiveSignalling(StatusCompletion completion) override {
    inner_->restartReceiveSignalling(std::move(completion));
  }
  void disconnect(uint32_t graceful, StatusCompletion completion) override {
    inner_->disconnect(graceful, std::move(completion));
  }
  void shutdown(ShutdownCompletion completion) override { inner_->shutdown(std::move(completion)); }
  SilSockAddress getLocalAddress() override { return inner_->getLocalAddress(); }
  uint32_t getMss() override { return inner_->getMss(); }
  Status setReceiveMss(uint32_t value) override { return inner_->setReceiveMss(value); }

 private:
  const std::shared_ptr<vpn::proxy::local::TcpSocket> inner_;
};

std::shared_ptr<vpn::proxy::local::TcpSocket> lateConnectSockets(Status* status,
                                                                 const std::shared_ptr<vpn::proxy::local::LocalProxy>& proxy,
                                                                 uint16_t family, const SILSock::DebugLoggerRef& logger) {
  auto inner = vpn::proxy::local::createLocalTcpSocket(status, proxy, family, logger);
  if (!inner) return nullptr;
  return std::make_shared<LateConnectSocket>(std::move(inner));
}

class LocalRelayTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    KRV_REQUIRE_PRIVILEGES();
    out_ = std::make_unique<NetNamespace>("out");
    ASSERT_TRUE(out_->ok());
    // The servers' addresses sit on the namespace's loopback (this kernel
    // has no dummy interfaces).
    ASSERT_EQ(out_->exec("ip addr add 198.18.0.1/32 dev lo && ip -6 addr add fd00:18::1/128 dev lo nodad"), 0);
  }
  void TearDown() override {
    out_.reset();
    EngineTest::TearDown();
  }

  // Runs `body` with the harness, the socket layer and the local proxy up,
  // everything inside "out"; then stops the proxy, checks that every flow
  // left the table and takes everything down again.
  void run(const TunHarnessOptions& options, uint64_t sourceBytes,
           const std::function<void(TunEndpointHarness&, Servers&)>& body,
           vpn::proxy::local::TcpSocketFactory sockets = &vpn::proxy::local::createLocalTcpSocket) {
    out_->runInside([&] {
      Servers servers(sourceBytes);
      ASSERT_TRUE(servers.ok());
      TunHarnessOptions o = options;
      o.passThrough = true;
      auto harness = std::make_unique<TunEndpointHarness>(o);
      ASSERT_EQ(harness->problem(), "");
      SILSock::CTaskOffloadRegistrar<SILSock::CTOSSTaskOffload> offload;
      ASSERT_NO_FATAL_FAILURE(local_proxy_harness::startLocalProxy(*harness, nullptr, sockets));
      body(*harness, servers);
      if (!HasFailure()) {
        // Every flow leaves the table once both sides have closed.
        const auto deadline = Clock::now() + krv::testing::kTestWaitBound;
        while (harness->flowCount() != 0 && Clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(harness->flowCount(), 0u);
      }
      local_proxy_harness::stopLocalProxy(harness);
    });
  }

  // The device sends `bytes` of stream `seed` to the sink and closes.
  Clock::duration upload(TunEndpointHarness& h, const Servers& servers, const std::string& remote, uint64_t bytes,
                         uint64_t seed, uint16_t port = kSinkPort) {
    Clock::duration took{};
    h.runInDevice([&] {
      int error = 0;
      const int fd = connectFromDevice(remote, port, &error);
      ASSERT_GE(fd, 0) << "connect to the sink: errno " << error;
      const auto start = Clock::now();
      std::vector<uint8_t> chunk(64 * 1024);
      for (uint64_t at = 0; at < bytes; at += chunk.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - at));
        tunTestStream(seed, at, chunk.data(), n);
        ASSERT_TRUE(deviceWriteAll(fd, chunk.data(), n)) << "at " << at;
      }
      ::shutdown(fd, SHUT_WR);
      // The destination closes once it has read everything the relay and
      // the sockets on either side still hold, at its own pace: the wait
      // goes on while the sink reads, and ends once nothing moved for the
      // wait bound (each read waits up to the socket's 10 s).
      uint8_t b;
      ssize_t r = 0;
      uint64_t seen = servers.sinkProgress();
      auto moved = Clock::now();
      while ((r = ::read(fd, &b, 1)) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (const uint64_t now = servers.sinkProgress(); now != seen) {
          seen = now;
          moved = Clock::now();
        } else if (Clock::now() - moved > krv::testing::kTestWaitBound) {
          break;
        }
      }
      EXPECT_EQ(r, 0) << "the destination's close reaches the application (errno " << errno << ")";
      took = Clock::now() - start;
      ::close(fd);
    });
    return took;
  }

  // The device reads the source's stream to its end.
  Clock::duration download(TunEndpointHarness& h, const std::string& remote, std::string* digest, uint64_t* size,
                           int readDelayUs = 0) {
    Clock::duration took{};
    h.runInDevice([&] {
      int error = 0;
      const int fd = connectFromDevice(remote, kSourcePort, &error);
      ASSERT_GE(fd, 0) << "connect to the source: errno " << error;
      const auto start = Clock::now();
      StreamDigest d;
      std::vector<uint8_t> buffer(readDelayUs ? 4096 : 256 * 1024);
      uint64_t total = 0;
      for (;;) {
        if (readDelayUs) std::this_thread::sleep_for(std::chrono::microseconds(readDelayUs));
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GE(n, 0) << "read failed with errno " << errno;
        if (n == 0) break;
        d.update(buffer.data(), static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
      }
      took = Clock::now() - start;
      ::close(fd);
      *digest = d.finish();
      *size = total;
    });
    return took;
  }

  void bulkBothWays(const TunHarnessOptions& options, const std::string& remote, uint64_t upBytes,
                    uint64_t downBytes, const char* what) {
    run(options, downBytes, [&](TunEndpointHarness& h, Servers& servers) {
      const auto up = upload(h, servers, remote, upBytes, 7);
      std::string digest;
      uint64_t size = 0;
      const auto down = download(h, remote, &digest, &size);
      const auto sunk = servers.sunk();
      ASSERT_EQ(sunk.size(), 1u);
      EXPECT_EQ(sunk[0].bytes, upBytes);
      EXPECT_EQ(sunk[0].digest, streamDigest(7, upBytes));
      EXPECT_EQ(size, downBytes);
      EXPECT_EQ(digest, streamDigest(kSourceSeed, downBytes));
      std::printf("%s: up %.0f Mbit/s, down %.0f Mbit/s\n", what, mbitPerSecond(upBytes, up),
                  mbitPerSecond(downBytes, down));
    });
  }

  std::unique_ptr<NetNamespace> out_;
};

TEST_F(LocalRelayTest, Bulk200MBEachWayByteExact) {
  bulkBothWays({}, "198.18.0.1", k200MB, k200MB, "IPv4 200 MB");
}

// Towards the device the user-space endpoint recovers losses at about
// 10 Mbit/s (a window per retransmission time-out), so that direction moves
// 20 MB under loss to keep the run within the suite's time.
TEST_F(LocalRelayTest, BulkUnderOnePercentSeededLoss) {
  TunHarnessOptions options;
  options.seed = 46;
  options.toEndpoint.lossPpm = 10000;
  options.toDevice.lossPpm = 10000;
  bulkBothWays(options, "198.18.0.1", k200MB, 20ull * 1000 * 1000, "IPv4 200 MB up, 20 MB down, 1 % loss");
}

TEST_F(LocalRelayTest, BulkOverIpv6) {
  bulkBothWays({}, "fd00:18::1", 20ull * 1000 * 1000, 20ull * 1000 * 1000, "IPv6 20 MB");
}

TEST_F(LocalRelayTest, ARefusedConnectAndAResetReachTheApplication) {
  run({}, 0, [&](TunEndpointHarness& h, Servers&) {
    h.runInDevice([&] {
      int error = 0;
      EXPECT_EQ(connectFromDevice("198.18.0.1", kClosedPort, &error), -1);
      EXPECT_EQ(error, ECONNREFUSED);
      const int fd = connectFromDevice("198.18.0.1", kResetPort, &error);
      ASSERT_GE(fd, 0) << "errno " << error;
      char b = 'x';
      ASSERT_EQ(::write(fd, &b, 1), 1);
      EXPECT_EQ(::read(fd, &b, 1), -1);
      EXPECT_EQ(errno, ECONNRESET);
      ::close(fd);
    });
  });
}

// Whether a direction pauses at the relay's bound depends on how much the
// kernel buffers on either side, which varies with the machine's load: the
// pause and resume at the bounds are checked on fakes in the relay's unit
// tests; here the bytes must arrive whole either way.
TEST_F(LocalRelayTest, SlowReadersOnEitherSideHoldTheRelayAtItsBoundWithoutLoss) {
  constexpr uint64_t kBytes = 8ull * 1000 * 1000;
  run({}, kBytes, [&](TunEndpointHarness& h, Servers& servers) {
    // A slow reader in "dev": the destination's data waits in the relay.
    std::string digest;
    uint64_t size = 0;
    download(h, "198.18.0.1", &digest, &size, 200);
    EXPECT_EQ(size, kBytes);
    EXPECT_EQ(digest, streamDigest(kSourceSeed, kBytes));
    // A slow reader in "out": the application's data waits in the relay.
    upload(h, servers, "198.18.0.1", kBytes, 9, kSlowSinkPort);
    const auto sunk = servers.sunk();
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ(sunk[0].bytes, kBytes);
    EXPECT_EQ(sunk[0].digest, streamDigest(9, kBytes));
  });
}

// The source writes as soon as it accepts; the relay's connect completion
// comes 20 ms later. The first bytes wait for the application's accept:
// no reset, nothing lost.
TEST_F(LocalRelayTest, AServerThatWritesOnAcceptBeforeTheConnectCompletionIsRelayedWhole) {
  constexpr uint64_t kBytes = 2ull * 1000 * 1000;
  run(
      {}, kBytes,
      [&](TunEndpointHarness& h, Servers&) {
        for (int i = 0; i < 3; ++i) {
          std::string digest;
          uint64_t size = 0;
          download(h, "198.18.0.1", &digest, &size);
          EXPECT_EQ(size, kBytes) << "download " << i;
          EXPECT_EQ(digest, streamDigest(kSourceSeed, kBytes)) << "download " << i;
        }
      },
      &lateConnectSockets);
}

TEST_F(LocalRelayTest, StoppingWithFiftyOpenFlowsClosesEverySocket) {
  run({}, 0, [&](TunEndpointHarness& h, Servers& servers) {
    std::vector<int> fds;
    h.runInDevice([&] {
      for (int i = 0; i < 50; ++i) {
        int error = 0;
        const int fd = connectFromDevice("198.18.0.1", kHoldPort, &error);
        ASSERT_GE(fd, 0) << "connection " << i << ": errno " << error;
        fds.push_back(fd);
      }
    });
    const auto deadline = Clock::now() + krv::testing::kTestWaitBound;
    while (servers.heldCount() < 50 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(servers.heldCount(), 50u);
    EXPECT_EQ(h.flowCount(), 50u);

    vpn::proxy::local::localProxyStop();
    EXPECT_EQ(vpn::proxy::local::localProxyWaitStopped(), kStatusSuccess);
    while (servers.heldEnded() < 50 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(servers.heldEnded(), 50u) << "every local socket is closed";
    h.runInDevice([&] {
      for (int fd : fds) {
        char b;
        EXPECT_LE(::read(fd, &b, 1), 0) << "every VPN socket is closed";
        ::close(fd);
      }
    });
    EXPECT_EQ(h.flowCount(), 0u);
    // Started again for the common teardown.
    EXPECT_EQ(vpn::proxy::local::localProxyStart(), kStatusSuccess);
  });
}

}  // namespace local_relay_test
