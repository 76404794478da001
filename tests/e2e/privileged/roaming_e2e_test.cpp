// Roaming seen from the outside: alice's session is connected over uplink A,
// and an application in dev downloads 64 MiB from a server in corp through
// utun0. Halfway through, dev loses its uplink A address. The transport
// moves to uplink B, the gateway follows the new source, and the
// application's one TCP connection completes with every byte in place.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {
namespace {

constexpr uint16_t kDownloadPort = 8090;
constexpr uint64_t kDownloadBytes = 64ull << 20;
// The address goes away once the server has written this much.
constexpr uint64_t kMoveAfterBytes = 16ull << 20;

// The download's bytes: a 64-bit xorshift stream from the run's seed.
class SeededBytes {
 public:
  explicit SeededBytes(uint64_t seed) : state_(seed | 1) {}
  void fill(uint8_t* out, size_t length) {
    for (size_t i = 0; i < length; i += 8) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      std::memcpy(out + i, &state_, std::min<size_t>(8, length - i));
    }
  }

 private:
  uint64_t state_;
};


// The server in corp: one connection, the seeded bytes, then close. It
// counts the connections it takes, so a reconnect of the application shows.
class DownloadServer {
 public:
  DownloadServer(testing::TunnelTestBed& bed, uint64_t seed) : seed_(seed) {
    listener_ = listenInCorp(bed, kDownloadPort);
    if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~DownloadServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  bool listening() const { return listener_ >= 0; }
  uint64_t sent() const { return sent_; }
  int connections() const { return connections_; }
  bool finished() const { return finished_; }
  // The digest of what was sent (after finished()).
  std::string digest() const { return digest_; }

 private:
  void serve() {
    int connection = -1;
    StreamSha256 sha;
    SeededBytes bytes(seed_);
    std::vector<uint8_t> chunk(64 << 10);
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++connections_;
          if (connection < 0) {
            connection = c;
          } else {
            close(c);
          }
        }
      }
      if (connection < 0 || finished_) continue;
      // Writes until the download is complete, watching for more connections
      // between chunks.
      const uint64_t length = std::min<uint64_t>(chunk.size(), kDownloadBytes - sent_);
      bytes.fill(chunk.data(), length);
      sha.add(chunk.data(), length);
      size_t at = 0;
      while (at < length && !stop_) {
        pollfd w{connection, POLLOUT, 0};
        if (poll(&w, 1, 100) != 1) continue;
        const ssize_t n = send(connection, chunk.data() + at, length - at, MSG_NOSIGNAL);
        if (n <= 0) {
          stop_ = true;
          break;
        }
        at += static_cast<size_t>(n);
      }
      sent_ += at;
      if (sent_ == kDownloadBytes) {
        digest_ = sha.hex();
        shutdown(connection, SHUT_WR);
        finished_ = true;
      }
    }
    if (connection >= 0) close(connection);
  }

  uint64_t seed_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> finished_{false};
  std::string digest_;
};

// The application in dev: one TCP connection to the server, read to its end.
class DownloadClient {
 public:
  explicit DownloadClient(testing::TunnelTestBed& bed) {
    bed.runInDev([this] {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const timeval bound{30, 0};
      setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kDownloadPort);
      inet_pton(AF_INET, testing::kBedCorpAddress, &a.sin_addr);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        problem_ = std::string("connect: ") + std::strerror(errno);
        close(fd_);
        fd_ = -1;
      }
    });
    if (fd_ >= 0) thread_ = std::thread([this] { receive(); });
  }
  ~DownloadClient() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  // Waits for the connection's end.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  uint64_t received() const { return received_; }
  bool running() const { return !ended_; }
  std::string digest() const { return digest_; }
  std::string problem() const { return problem_; }

 private:
  void receive() {
    StreamSha256 sha;
    std::vector<uint8_t> chunk(64 << 10);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    for (;;) {
      if (std::chrono::steady_clock::now() > giveUp) {
        problem_ = "the download did not end in time";
        break;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 1000) != 1) continue;
      const ssize_t n = read(fd_, chunk.data(), chunk.size());
      if (n == 0) break;
      if (n < 0) {
        problem_ = std::string("read: ") + std::strerror(errno);
        break;
      }
      sha.add(chunk.data(), static_cast<size_t>(n));
      received_ += static_cast<uint64_t>(n);
    }
    digest_ = sha.hex();
    ended_ = true;
  }

  int fd_ = -1;
  std::atomic<bool> ended_{false};
  std::thread thread_;
  std::atomic<uint64_t> received_{0};
  std::string digest_;
  std::string problem_;
};

class RoamingE2eTest : public TunnelBedE2eTest {
 protected:
  // One of krv-testgw's counters (UINT64_MAX when it cannot be read).
  uint64_t gatewayCounter(const char* name) {
    const Value stats = Value::parse(gatewayControl("stats"), nullptr, false);
    if (!stats.is_object() || !stats.contains(name) || !stats[name].is_number_unsigned()) return UINT64_MAX;
    return stats[name].get<uint64_t>();
  }
  // The uplink addresses of dev that the daemon's UDP sockets are bound to
  // (from `ss`), one per socket, space-separated.
  std::string transportSources() {
    std::string text;
    bed_.exec(testing::BedNamespace::kDev, "ss -Huanp | grep krv-extensiond | awk '{print $4}'", &text);
    std::istringstream lines(text);
    std::string out;
    for (std::string local; std::getline(lines, local);) {
      const std::string address = local.substr(0, local.find_first_of("%:"));
      if (address == testing::kBedDevAddressA || address == testing::kBedDevAddressB) {
        out += (out.empty() ? "" : " ") + address;
      }
    }
    return out;
  }
};

TEST_F(RoamingE2eTest, ADownloadSurvivesTheLossOfTheUplinkAddressOnOneTcpConnection) {
  const uint64_t seed = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
  SCOPED_TRACE("download seed " + std::to_string(seed));
  // The gateway announces its service address as the connection's address
  // list: a connection with a list follows the device's interfaces.
  std::unique_ptr<ChildProgram> gateway = startGateway(
      {"--push-server-address", std::string(testing::kBedServiceAddress) + ":5008"});
  ASSERT_TRUE(gateway->running()) << gateway->errors();
  std::unique_ptr<ChildProgram> desktop = startDesktopUser();
  std::unique_ptr<ChildProgram> daemon = startDaemon();
  ASSERT_TRUE(daemon->waitForOutput("running")) << daemon->output() << daemon->errors();
  std::string trace;
  ASSERT_TRUE(connectAlice(&trace)) << trace;
  ASSERT_EQ(transportSources(), testing::kBedDevAddressA);

  // Uplink B comes up as the second way to the gateway (a route of lower
  // preference), so that nothing moves until uplink A's address goes.
  ASSERT_EQ(bed_.exec(testing::BedNamespace::kDev,
                      std::string("ip link set upb up && ip route add ") + testing::kBedServiceAddress + "/32 via " +
                          testing::kBedGwAddressB + " dev upb metric 100"),
            0);

  DownloadServer server(bed_, seed);
  ASSERT_TRUE(server.listening());
  DownloadClient client(bed_);
  ASSERT_TRUE(client.problem().empty()) << client.problem();

  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.sent() < kMoveAfterBytes && !server.finished() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(server.sent(), kMoveAfterBytes) << eventLogText();
  ASSERT_FALSE(server.finished()) << "the download ended before the move";
  EXPECT_EQ(gatewayCounter("client_moves"), 0u);
  ASSERT_EQ(bed_.exec(testing::BedNamespace::kDev,
                      std::string("ip addr del ") + testing::kBedDevAddressA + "/24 dev upa"),
            0);
  const uint64_t sentAtMove = server.sent();
  const uint64_t receivedAtMove = client.received();
  const auto movedAt = std::chrono::steady_clock::now();
  // How long the application waited for data after the move (printed).
  while (client.received() < receivedAtMove + (256u << 10) && client.running() &&
         std::chrono::steady_clock::now() < movedAt + std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto resumedAt = std::chrono::steady_clock::now();

  client.finish();
  const auto endedAt = std::chrono::steady_clock::now();
  std::fprintf(stderr, "roaming: 256 KiB more arrived %lld ms after the move; the rest of the download took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(resumedAt - movedAt).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(endedAt - movedAt).count()));
  EXPECT_TRUE(client.problem().empty()) << client.problem() << "\n" << eventLogText();
  EXPECT_LT(sentAtMove, kDownloadBytes);
  EXPECT_TRUE(server.finished());
  EXPECT_EQ(client.received(), kDownloadBytes);
  EXPECT_EQ(client.digest(), server.digest());
  EXPECT_EQ(server.connections(), 1);

  // The transport left from uplink B's address (its socket on the removed
  // address closed), the gateway followed it, and the session stayed
  // connected.
  EXPECT_EQ(transportSources(), testing::kBedDevAddressB);
  EXPECT_GE(gatewayCounter("client_moves"), 1u);
  int state = -1;
  const auto stateBound = std::chrono::steady_clock::now() + testing::kTestWaitBound;
  while ((state = ipcConnectionState()) != 3 && std::chrono::steady_clock::now() < stateBound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(state, 3);

  stopAndCheckPrograms(*daemon, *gateway);
}

}  // namespace
}  // namespace krv::e2e
