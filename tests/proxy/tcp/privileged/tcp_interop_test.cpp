// Kernel TCP in the "dev" namespace against the user-space TCP endpoint
// through a real TUN device: bulk transfers each way checked by SHA-256, the
// same under seeded loss, reordering and duplication, IPv6, a 1-byte
// ping-pong, and the orders of closing and resetting. Every flow must leave
// the flow table, and nothing may leak. Throughput is printed.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "proxy/tcp/tcp_flow.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/tun_endpoint_harness.h"

namespace tcpinterop {
namespace {

using namespace krv::testing;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kSinkPort = 5001;
constexpr uint16_t kSourcePort = 5002;
constexpr uint16_t kEchoPort = 5003;
constexpr uint64_t k200MB = 200ull * 1000 * 1000;

double mbitPerSecond(uint64_t bytes, Clock::duration d) {
  const double s = std::chrono::duration<double>(d).count();
  return s > 0 ? static_cast<double>(bytes) * 8 / s / 1e6 : 0;
}

class TcpInteropTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    KRV_REQUIRE_PRIVILEGES();
  }
  void TearDown() override {
    if (harness_) {
      if (HasFailure()) {
        std::printf("impairment seed %llu; last packets in %s\n", static_cast<unsigned long long>(harness_->seed()),
                    harness_->writePcap(::testing::UnitTest::GetInstance()->current_test_info()->name()).c_str());
      }
      harness_.reset();
    }
    EngineTest::TearDown();
  }
  TunEndpointHarness& start(const TunHarnessOptions& options = {}) {
    harness_ = std::make_unique<TunEndpointHarness>(options);
    EXPECT_EQ(harness_->problem(), "");
    TunEndpointHarness::Service sink;
    sink.role = TcpTestOwner::Role::Sink;
    harness_->serve(kSinkPort, sink);
    TunEndpointHarness::Service echo;
    echo.role = TcpTestOwner::Role::Echo;
    harness_->serve(kEchoPort, echo);
    return *harness_;
  }
  void serveSource(uint64_t bytes, uint64_t seed) {
    TunEndpointHarness::Service source;
    source.role = TcpTestOwner::Role::Source;
    source.sourceBytes = bytes;
    source.sourceSeed = seed;
    harness_->serve(kSourcePort, source);
  }

  // The device sends `bytes` of stream `seed` to the sink, closes its side
  // and waits for the endpoint's FIN. Returns the time it took.
  Clock::duration upload(const std::string& remote, uint64_t bytes, uint64_t seed) {
    Clock::duration took{};
    harness_->runInDevice([&] {
      const int fd = deviceConnect(remote, kSinkPort);
      ASSERT_GE(fd, 0) << "connect to the sink";
      const auto start = Clock::now();
      std::vector<uint8_t> chunk(64 * 1024);
      for (uint64_t at = 0; at < bytes; at += chunk.size()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - at));
        tunTestStream(seed, at, chunk.data(), n);
        ASSERT_TRUE(deviceWriteAll(fd, chunk.data(), n)) << "at " << at;
      }
      shutdown(fd, SHUT_WR);
      uint8_t b;
      EXPECT_EQ(read(fd, &b, 1), 0) << "the endpoint closes its side after ours";
      took = Clock::now() - start;
      close(fd);
    });
    return took;
  }

  // The device reads the source's stream to its end; its digest and size.
  Clock::duration download(const std::string& remote, std::string* digest, uint64_t* size) {
    Clock::duration took{};
    harness_->runInDevice([&] {
      const int fd = deviceConnect(remote, kSourcePort);
      ASSERT_GE(fd, 0) << "connect to the source";
      const auto start = Clock::now();
      StreamDigest d;
      std::vector<uint8_t> buffer(256 * 1024);
      uint64_t total = 0;
      for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GE(n, 0) << "read failed with errno " << errno;
        if (n == 0) break;
        d.update(buffer.data(), static_cast<size_t>(n));
        total += static_cast<uint64_t>(n);
      }
      took = Clock::now() - start;
      close(fd);
      *digest = d.finish();
      *size = total;
    });
    return took;
  }

  void bulkBothWays(const std::string& remote, uint64_t bytes, const char* label) {
    const uint64_t upSeed = 11, downSeed = 12;
    serveSource(bytes, downSeed);
    const Clock::duration up = upload(remote, bytes, upSeed);
    std::string digest;
    uint64_t size = 0;
    const Clock::duration down = download(remote, &digest, &size);
    ASSERT_TRUE(harness_->waitClosed(2, krv::testing::kTestWaitBound)) << "both connections closed";
    auto conns = harness_->connections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_EQ(conns[0]->owner->receivedBytes(), bytes);
    EXPECT_EQ(conns[0]->digest->finish(), streamDigest(upSeed, bytes)) << "device to endpoint";
    EXPECT_EQ(size, bytes);
    EXPECT_EQ(digest, streamDigest(downSeed, bytes)) << "endpoint to device";
    std::printf("%s: device->endpoint %.0f Mbit/s, endpoint->device %.0f Mbit/s (%llu+%llu packets)\n", label,
                mbitPerSecond(bytes, up), mbitPerSecond(bytes, down),
                static_cast<unsigned long long>(harness_->packetsToEndpoint()),
                static_cast<unsigned long long>(harness_->packetsToDevice()));
    expectTableEmpty();
  }

  void expectTableEmpty() {
    const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
    while (harness_->flowCount() != 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(harness_->flowCount(), 0u) << "every flow left the table";
  }

  std::unique_ptr<TunEndpointHarness> harness_;
};

TEST_F(TcpInteropTest, Bulk200MBEachWayOverIpv4) {
  start();
  bulkBothWays("198.18.0.1", k200MB, "IPv4 200 MB");
}

TEST_F(TcpInteropTest, Bulk200MBEachWayWithLossReorderingAndDuplicates) {
  TunHarnessOptions options;
  options.seed = 0x1234;
  for (ImpairmentProfile* p : {&options.toEndpoint, &options.toDevice}) {
    p->lossPpm = 10000;       // 1 %
    p->reorderPpm = 10000;    // 1 %, behind the next 1-3
    p->duplicatePpm = 2000;
  }
  start(options);
  bulkBothWays("198.18.0.1", k200MB, "IPv4 200 MB, 1 % loss");
  const ImpairmentCounters up = harness_->impairment().counters(ImpairmentModel::Up);
  const ImpairmentCounters down = harness_->impairment().counters(ImpairmentModel::Down);
  std::printf("impaired: %llu/%llu lost, %llu/%llu reordered\n", static_cast<unsigned long long>(up.lost),
              static_cast<unsigned long long>(down.lost), static_cast<unsigned long long>(up.reordered),
              static_cast<unsigned long long>(down.reordered));
  EXPECT_GT(up.lost, 0u);
  EXPECT_GT(down.lost, 0u);
}

TEST_F(TcpInteropTest, Bulk20MBOverIpv6) {
  start();
  bulkBothWays("fd00:18::1", 20ull * 1000 * 1000, "IPv6 20 MB");
}

TEST_F(TcpInteropTest, TenThousandOneBytePingPongsWithoutStalls) {
  start();
  std::vector<double> rounds;
  // When the device sent each byte, and when it closed: the endpoint's echo
  // of a byte is acknowledged with the next byte (or the close).
  std::vector<Clock::time_point> sent;
  uint32_t deviceResent = 0;
  harness_->runInDevice([&] {
    const int fd = deviceConnect("198.18.0.1", kEchoPort);
    ASSERT_GE(fd, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (int i = 0; i < 10000; ++i) {
      const uint8_t out = static_cast<uint8_t>(i);
      uint8_t in = 0;
      const auto t0 = Clock::now();
      sent.push_back(t0);
      ASSERT_TRUE(deviceWriteAll(fd, &out, 1));
      ASSERT_EQ(read(fd, &in, 1), 1) << "round " << i;
      ASSERT_EQ(in, out);
      rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
    deviceResent = info.tcpi_total_retrans;
    close(fd);
    sent.push_back(Clock::now());
  });
  ASSERT_EQ(rounds.size(), 10000u);
  std::sort(rounds.begin(), rounds.end());
  std::printf("ping-pong: p50 %.0f us, p99 %.0f us, max %.0f us\n", rounds[5000], rounds[9900], rounds.back());
  EXPECT_LT(rounds.back(), 1000000.0) << "no round stalled";
  ASSERT_TRUE(harness_->waitClosed(1, krv::testing::kTestWaitBound));
  auto flow = std::static_pointer_cast<vpn::proxy::TcpFlow>(harness_->connections().at(0)->owner->socket());
  ASSERT_TRUE(flow);
  // The endpoint sends an echo again only when no acknowledgement came
  // within its retransmission timeout: on an idle machine never. On a busy
  // one the device's thread may be off its core for longer than that between
  // two bytes; each such gap may cost one resend, and nothing else may.
  const auto timeout = std::chrono::milliseconds(vpn::proxy::TcpEndpointLimits::kBaseRetransmitMs -
                                                 vpn::proxy::TcpEndpointLimits::kTimerSlackMs);
  uint64_t longGaps = 0;
  for (size_t i = 1; i < sent.size(); ++i) longGaps += sent[i] - sent[i - 1] >= timeout;
  EXPECT_LE(flow->counters().segmentsRetransmitted, longGaps)
      << "the endpoint sent again without a gap in the device's bytes as long as its timeout";
  // Each byte went in a segment of its own. On a busy machine the endpoint
  // may answer a round after the device's shortest retransmission timeout
  // (about 200 ms), and the device sends that byte again; what it sends again
  // must then reach the endpoint twice: no segment was lost on the way.
  EXPECT_EQ(flow->counters().dataSegmentsReceived, 10000u + deviceResent)
      << deviceResent << " segments sent again by the device";
  expectTableEmpty();
}

TEST_F(TcpInteropTest, CloseAndResetOrdersReachTheOwner) {
  start();
  TunEndpointHarness::Service quiet;
  quiet.role = TcpTestOwner::Role::Record;
  quiet.autoClose = false;
  harness_->serve(6000, quiet);
  auto connection = [&](size_t index) { return harness_->connections().at(index); };
  auto waitFor = [&](size_t index, const char* event) {
    return connection(index)->owner->waitFor([&] { return connection(index)->owner->hasEvent(event); },
                                             krv::testing::kTestWaitBound);
  };
  // Waits (within the test wait bound) until the owner holds `n` connections.
  auto accepted = [&](size_t n) {
    const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
    while (harness_->connections().size() < n && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  // 1. The device closes first: the owner hears the FIN.
  int fd = -1;
  harness_->runInDevice([&] { fd = deviceConnect("198.18.0.1", 6000); });
  ASSERT_GE(fd, 0);
  accepted(1);
  shutdown(fd, SHUT_WR);
  ASSERT_TRUE(waitFor(0, "peerFin")) << connection(0)->owner->eventText();
  auto s = connection(0)->owner->socket();
  s->disconnect(s, false);
  uint8_t b;
  EXPECT_EQ(read(fd, &b, 1), 0) << "the owner's FIN reaches the device";
  ASSERT_TRUE(waitFor(0, "disconnectComplete 00000000"));
  s->close(s);
  close(fd);

  // 2. The device resets: the owner hears an abortive disconnect.
  harness_->runInDevice([&] { fd = deviceConnect("198.18.0.1", 6000); });
  ASSERT_GE(fd, 0);
  accepted(2);
  const linger abortive{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(fd);
  ASSERT_TRUE(waitFor(1, "peerReset")) << connection(1)->owner->eventText();
  s = connection(1)->owner->socket();
  s->close(s);

  // 3. The owner closes first: the device reads the end, then closes too.
  harness_->runInDevice([&] { fd = deviceConnect("198.18.0.1", 6000); });
  ASSERT_GE(fd, 0);
  accepted(3);
  s = connection(2)->owner->socket();
  s->disconnect(s, false);
  EXPECT_EQ(read(fd, &b, 1), 0);
  close(fd);
  ASSERT_TRUE(waitFor(2, "peerFin")) << connection(2)->owner->eventText();
  s->close(s);

  // 4. The owner aborts: the device's read fails with a reset.
  harness_->runInDevice([&] { fd = deviceConnect("198.18.0.1", 6000); });
  ASSERT_GE(fd, 0);
  accepted(4);
  s = connection(3)->owner->socket();
  s->disconnect(s, true);
  EXPECT_EQ(read(fd, &b, 1), -1);
  EXPECT_EQ(errno, ECONNRESET);
  close(fd);
  s->close(s);

  ASSERT_TRUE(harness_->waitClosed(4, krv::testing::kTestWaitBound));
  expectTableEmpty();
}

}  // namespace
}  // namespace tcpinterop

int runTcpEndpointE2e(int argc, char** argv);

namespace tcpinterop {
namespace {

TEST(TcpEndpointE2e, SmokeRunOfTheBenchmark) {
  KRV_REQUIRE_PRIVILEGES();
  char name[] = "e2e";
  char smoke[] = "--smoke";
  char* argv[] = {name, smoke};
  EXPECT_EQ(runTcpEndpointE2e(2, argv), 0);
}

}  // namespace
}  // namespace tcpinterop
