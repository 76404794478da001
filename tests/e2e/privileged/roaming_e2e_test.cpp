// Roaming seen from the outside: alice's session is connected over uplink A,
// and an application in dev downloads 64 MiB from a server in corp through
// utun0. A quarter of the way through, dev loses its uplink A address, or
// uplink A's link goes down or loses its carrier. The transport moves to
// uplink B, the gateway follows the new source, and the application's one
// TCP connection completes with every byte in place.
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
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/nginx_server.h"

namespace krv::e2e {
namespace {

constexpr uint16_t kDownloadPort = 8090;
constexpr uint64_t kDownloadBytes = 64ull << 20;
// The link tests' download, and when their link goes down: enough traffic
// on both sides of the change.
constexpr uint64_t kLinkDownloadBytes = 24ull << 20;
constexpr uint64_t kLinkDownAfterBytes = 8ull << 20;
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
  DownloadServer(testing::TunnelTestBed& bed, uint64_t seed, uint64_t total = kDownloadBytes)
      : seed_(seed), total_(total) {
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
      const uint64_t length = std::min<uint64_t>(chunk.size(), total_ - sent_);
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
      if (sent_ == total_) {
        digest_ = sha.hex();
        shutdown(connection, SHUT_WR);
        finished_ = true;
      }
    }
    if (connection >= 0) close(connection);
  }

  uint64_t seed_;
  uint64_t total_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::atomic<int> connections_{0};
  std::atomic<bool> finished_{false};
  std::string digest_;
};

// The application in dev: one TCP connection to the server, read to its end.
// It gives up once no byte has come for `stall` (by default the suite's wait
// bound): a download that keeps moving, however slowly a busy machine lets
// it, is bounded by the case's own limit only.
class DownloadClient {
 public:
  explicit DownloadClient(testing::TunnelTestBed& bed, std::chrono::seconds stall = testing::kTestWaitBound)
      : stall_(stall) {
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
    auto giveUp = std::chrono::steady_clock::now() + stall_;
    for (;;) {
      if (std::chrono::steady_clock::now() > giveUp) {
        problem_ = "the download stopped: no byte for " + std::to_string(stall_.count()) + " s";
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
      giveUp = std::chrono::steady_clock::now() + stall_;
    }
    digest_ = sha.hex();
    ended_ = true;
  }

  std::chrono::seconds stall_;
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
  void downloadAcrossTheLossOfUplinkA(testing::BedNamespace where);
  enum class LaptopLoss { kLocalLink, kCarrier, kSilentPath };
  void laptopDownloadAcross(LaptopLoss loss, bool bringBack);
  // The position of the first line from `from` on that says the connection's
  // source moved to `address`; SIZE_MAX when none does.
  static size_t moveTo(const std::vector<std::string>& lines, size_t from, const char* address) {
    const std::string moved = std::string("-> ") + address + ":";
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].find("\t22420\t") != std::string::npos && lines[i].find(moved) != std::string::npos) return i;
    }
    return SIZE_MAX;
  }
  // Waits (the wait bound at most) until the event log says the connection
  // moved to `address` after line `from`.
  bool waitForMoveTo(size_t from, const char* address) {
    return waitUntil([&] { return moveTo(logLines(eventLogText()), from, address) != SIZE_MAX; },
                     std::chrono::duration_cast<std::chrono::seconds>(testing::kTestWaitBound));
  }
  struct Programs {
    std::unique_ptr<ChildProgram> gateway, desktop, daemon;
  };
  // The gateway, the desktop user and the daemon, running. The gateway
  // announces its service address as the connection's address list: a
  // connection with a list follows the device's interfaces.
  void startPrograms(Programs* p) {
    p->gateway = startGateway({"--push-server-address", std::string(testing::kBedServiceAddress) + ":5008"});
    ASSERT_TRUE(p->gateway->running()) << p->gateway->errors();
    p->desktop = startDesktopUser();
    p->daemon = startDaemon();
    ASSERT_TRUE(p->daemon->waitForOutput("running")) << p->daemon->output() << p->daemon->errors();
  }
  // Waits until count() reaches `target` or ended() holds, while the count
  // moves: it gives up once the count stood still for the wait bound, so a
  // slow transfer on a busy machine is waited for and a stalled one is not.
  static void whileMoving(const std::function<uint64_t()>& count, uint64_t target,
                          const std::function<bool()>& ended) {
    uint64_t last = count();
    auto giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
    while (std::chrono::steady_clock::now() < giveUp) {
      const uint64_t now = count();
      if (now >= target || ended()) return;
      if (now != last) {
        last = now;
        giveUp = std::chrono::steady_clock::now() + testing::kTestWaitBound;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Waits until the server has written `bytes` (see whileMoving); false
  // (with a failure) when it did not, or finished first.
  bool serverReached(const DownloadServer& server, uint64_t bytes) {
    whileMoving([&] { return server.sent(); }, bytes, [&] { return server.finished(); });
    EXPECT_GE(server.sent(), bytes) << eventLogText();
    EXPECT_FALSE(server.finished()) << "the download ended before the change";
    return server.sent() >= bytes && !server.finished();
  }
  // How long (ms) from `since` until 256 KiB more than `received` arrived
  // (120 s at most): how long the application waited after a change.
  static long long msUntilMoreArrived(const DownloadClient& client, uint64_t received,
                                      std::chrono::steady_clock::time_point since) {
    while (client.received() < received + (256u << 10) && client.running() &&
           std::chrono::steady_clock::now() < since + std::chrono::seconds(120)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
  }
  // The application's connection state once it is 3, or after the wait bound.
  int settledConnectionState() {
    int state = -1;
    const auto bound = std::chrono::steady_clock::now() + testing::kTestWaitBound;
    while ((state = ipcConnectionState()) != 3 && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return state;
  }
  static std::vector<std::string> logLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(RoamingE2eTest, ADownloadSurvivesTheLossOfTheUplinkAddressOnOneTcpConnection) {
  const uint64_t seed = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
  SCOPED_TRACE("download seed " + std::to_string(seed));
  Programs programs;
  ASSERT_NO_FATAL_FAILURE(startPrograms(&programs));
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

  ASSERT_TRUE(serverReached(server, kMoveAfterBytes));
  EXPECT_EQ(gatewayCounter("client_moves"), 0u);
  ASSERT_EQ(bed_.exec(testing::BedNamespace::kDev,
                      std::string("ip addr del ") + testing::kBedDevAddressA + "/24 dev upa"),
            0);
  const uint64_t sentAtMove = server.sent();
  const auto movedAt = std::chrono::steady_clock::now();
  // How long the application waited for data after the move (printed).
  const long long resumedMs = msUntilMoreArrived(client, client.received(), movedAt);
  client.finish();
  const auto endedAt = std::chrono::steady_clock::now();
  std::fprintf(stderr, "roaming: 256 KiB more arrived %lld ms after the move; the rest of the download took %lld ms\n",
              resumedMs,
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
  EXPECT_EQ(settledConnectionState(), 3);

  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

// Roaming as a laptop's user meets it: two uplinks, each with a default
// route (uplink A preferred, metric 100; uplink B, metric 200), the gateway
// reachable over either. The uplinks carry IPv4 only, so that the kernel says
// nothing of the change but the link's own message (it drops A's IPv4 routes
// silently). The tunnel runs over uplink A and an application downloads
// through it; then uplink A's link goes down, in dev (as when the cable is
// pulled) or at the gateway's end of the veth (dev's end loses its carrier).
// The session moves to uplink B as a roam, and the application's one TCP
// connection completes with every byte in place.
//
// How soon: the gateway sets the connection's unreachable time to 10 s, so
// 10 s without an answer would show as the transport's own silence events
// (a route test or gateway search started by the heartbeat, or the
// unreachable timeout of an unanswered frame). The move to uplink B, and a
// connected state if the session had stopped counting as connected, must
// come before any of them.
void RoamingE2eTest::downloadAcrossTheLossOfUplinkA(testing::BedNamespace where) {
  const uint64_t seed = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
  SCOPED_TRACE("download seed " + std::to_string(seed));
  Programs programs;
  ASSERT_NO_FATAL_FAILURE(startPrograms(&programs));
  // Both uplinks up, each with a default route; no host route to the gateway.
  ASSERT_EQ(bed_.exec(testing::BedNamespace::kDev,
                      std::string("sysctl -qw net.ipv6.conf.upa.disable_ipv6=1 net.ipv6.conf.upb.disable_ipv6=1 && "
                                  "ip link set upb up && ip route del ") +
                          testing::kBedServiceAddress + "/32 && ip route add default via " + testing::kBedGwAddressA +
                          " dev upa metric 100 && ip route add default via " + testing::kBedGwAddressB +
                          " dev upb metric 200"),
            0);
  std::string trace;
  ASSERT_TRUE(connectAlice(&trace)) << trace;
  ASSERT_EQ(transportSources(), testing::kBedDevAddressA);
  ASSERT_EQ(gatewayControl("settings 0x1012=10000"), "ok");

  DownloadServer server(bed_, seed, kLinkDownloadBytes);
  ASSERT_TRUE(server.listening());
  DownloadClient client(bed_);
  ASSERT_TRUE(client.problem().empty()) << client.problem();
  ASSERT_TRUE(serverReached(server, kLinkDownAfterBytes));
  const size_t linesBefore = logLines(eventLogText()).size();
  ASSERT_EQ(bed_.exec(where, "ip link set upa down"), 0);
  // How long the application waited for data after the link went down (printed).
  std::fprintf(stderr, "link down: 256 KiB more arrived %lld ms after it\n",
               msUntilMoreArrived(client, client.received(), std::chrono::steady_clock::now()));
  client.finish();
  const std::string events = eventLogText();
  EXPECT_TRUE(client.problem().empty()) << client.problem() << "\n" << events;
  EXPECT_TRUE(server.finished());
  EXPECT_EQ(client.received(), kLinkDownloadBytes);
  EXPECT_EQ(client.digest(), server.digest());
  EXPECT_EQ(server.connections(), 1);

  // The order of what the event log recorded after the link went down.
  const std::vector<std::string> lines = logLines(events);
  const std::string movedToB = std::string("-> ") + testing::kBedDevAddressB + ":";
  size_t moved = SIZE_MAX;
  size_t silence = SIZE_MAX;
  std::string lastState;
  for (size_t i = linesBefore; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (moved == SIZE_MAX && line.find("\t22420\t") != std::string::npos && line.find(movedToB) != std::string::npos) {
      moved = i;
    }
    const bool silent = (line.find("\t22659\t") != std::string::npos &&
                         (line.find("Route Test started") != std::string::npos ||
                          line.find("Gateway started") != std::string::npos)) ||
                        line.find("Unreachable timeout") != std::string::npos;
    if (silent && silence == SIZE_MAX) silence = i;
    if (silence == SIZE_MAX && line.find("\t10910\t") != std::string::npos) lastState = line.substr(line.rfind('\t') + 1);
  }
  ASSERT_NE(moved, SIZE_MAX) << "the connection never moved to uplink B's address\n" << events;
  EXPECT_LT(moved, silence) << "the move waited for the transport's silence (line " << silence - linesBefore
                            << " after the link went down)\n" << events;
  if (!lastState.empty()) {
    EXPECT_EQ(lastState, "The connection state is now connected") << events;
  }
  EXPECT_NE((" " + transportSources() + " ").find(std::string(" ") + testing::kBedDevAddressB + " "), std::string::npos);
  EXPECT_EQ(settledConnectionState(), 3);
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

TEST_F(RoamingE2eTest, ADownloadSurvivesTheActiveUplinksLinkGoingDownWithTwoDefaultRoutes) {
  downloadAcrossTheLossOfUplinkA(testing::BedNamespace::kDev);
}

TEST_F(RoamingE2eTest, ADownloadSurvivesTheActiveUplinkLosingItsCarrierWithTwoDefaultRoutes) {
  downloadAcrossTheLossOfUplinkA(testing::BedNamespace::kGw);
}

// Roaming on a machine set up the way laptops and branch routers are (the
// bed's laptop layout): two uplinks, each with a default route by metric
// (uplink A 100, uplink B 200), no host route to the gateway, whose service
// address sits on a loopback of gw; IPv6 on; the gateway's default timers.
// The tunnel runs over uplink A and an application downloads 64 MiB through
// it on one TCP connection; a quarter of the way through uplink A fails:
//   - its link goes down in dev (a cable pulled): the interfaces tell, and
//     the session moves to uplink B before any timer of the transport's
//     silence runs out;
//   - its far end goes down (dev's end loses its carrier, its routes stay,
//     marked linkdown), or the path silently drops everything with no change
//     of link or route: nothing tells but the silence, and the gateway
//     search after the gateway timeout (30 s) finds uplink B;
// and with `bringBack` uplink A returns once the session runs over uplink B:
// the session goes back to the better uplink. The download completes with
// every byte in place on its one connection. The time the application
// waited is printed.
void RoamingE2eTest::laptopDownloadAcross(LaptopLoss loss, bool bringBack) {
  const uint64_t seed = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
  SCOPED_TRACE("download seed " + std::to_string(seed));
  ASSERT_TRUE(bed_.useLaptopUplinks()) << bed_.problem();
  // The gateway as it comes (no server address list pushed, its default
  // timers).
  Programs programs;
  programs.gateway = startGateway();
  ASSERT_TRUE(programs.gateway->running()) << programs.gateway->errors();
  programs.desktop = startDesktopUser();
  programs.daemon = startDaemon();
  ASSERT_TRUE(programs.daemon->waitForOutput("running")) << programs.daemon->output() << programs.daemon->errors();
  std::string trace;
  ASSERT_TRUE(connectAlice(&trace)) << trace;
  ASSERT_EQ(transportSources(), testing::kBedDevAddressA);

  DownloadServer server(bed_, seed);
  ASSERT_TRUE(server.listening());
  DownloadClient client(bed_, std::chrono::seconds(400));
  ASSERT_TRUE(client.problem().empty()) << client.problem();
  ASSERT_TRUE(serverReached(server, kMoveAfterBytes));
  const size_t linesBefore = logLines(eventLogText()).size();
  const char* names[] = {"local link loss", "far-end carrier loss", "silent path"};
  const char* name = names[static_cast<int>(loss)];
  switch (loss) {
    case LaptopLoss::kLocalLink:
      ASSERT_EQ(bed_.exec(testing::BedNamespace::kDev, "ip link set upa down"), 0);
      break;
    case LaptopLoss::kCarrier:
      ASSERT_EQ(bed_.exec(testing::BedNamespace::kGw, "ip link set upa down"), 0);
      break;
    case LaptopLoss::kSilentPath:
      ASSERT_TRUE(bed_.setUplinkSilent(testing::Uplink::kA, true)) << bed_.problem();
      break;
  }
  const auto lostAt = std::chrono::steady_clock::now();
  const long long resumedMs = msUntilMoreArrived(client, client.received(), lostAt);
  std::fprintf(stderr, "laptop, %s: 256 KiB more arrived %lld ms after it\n", name, resumedMs);

  size_t backAt = 0;
  if (bringBack && !HasFailure()) {
    EXPECT_TRUE(waitForMoveTo(linesBefore, testing::kBedDevAddressB)) << eventLogText();
    backAt = logLines(eventLogText()).size();
    if (loss == LaptopLoss::kSilentPath) {
      ASSERT_TRUE(bed_.setUplinkSilent(testing::Uplink::kA, false)) << bed_.problem();
    }
    ASSERT_TRUE(bed_.restoreLaptopUplink(testing::Uplink::kA)) << bed_.problem();
    const auto restoredAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitForMoveTo(backAt, testing::kBedDevAddressA)) << "the session did not return to uplink A\n"
                                                                 << eventLogText();
    std::fprintf(stderr, "laptop, %s: back on uplink A %lld ms after it returned\n", name,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - restoredAt)
                                            .count()));
  }
  client.finish();
  const std::string events = eventLogText();
  EXPECT_TRUE(client.problem().empty()) << client.problem() << "\n" << events;
  EXPECT_TRUE(server.finished());
  EXPECT_EQ(client.received(), kDownloadBytes);
  EXPECT_EQ(client.digest(), server.digest());
  EXPECT_EQ(server.connections(), 1);

  // What moved the session, in the order the event log recorded it after
  // uplink A failed.
  const std::vector<std::string> lines = logLines(events);
  const size_t moved = moveTo(lines, linesBefore, testing::kBedDevAddressB);
  ASSERT_NE(moved, SIZE_MAX) << "the connection never moved to uplink B's address\n" << events;
  size_t silence = SIZE_MAX;
  size_t failover = SIZE_MAX;
  for (size_t i = linesBefore; i < moved; ++i) {
    const std::string& line = lines[i];
    if (silence == SIZE_MAX && (line.find("Unreachable timeout") != std::string::npos ||
                                (line.find("\t22659\t") != std::string::npos &&
                                 (line.find("Route Test started") != std::string::npos ||
                                  line.find("Gateway started") != std::string::npos)))) {
      silence = i;
    }
    if (failover == SIZE_MAX && line.find("Failover started") != std::string::npos) failover = i;
  }
  if (loss == LaptopLoss::kLocalLink) {
    // The link's own message moves it: before any silence of the transport.
    EXPECT_EQ(silence, SIZE_MAX) << "the move waited for the transport's silence\n" << events;
  } else {
    // The silence moves it, through the search for another uplink, not a
    // failover to another server (there is none).
    EXPECT_EQ(failover, SIZE_MAX) << events;
  }
  // The daemon's host route to the gateway follows the uplink in use: through
  // its router, and none through the other uplink.
  const char* uplink = bringBack ? "upa" : "upb";
  const std::string router = bringBack ? testing::kBedGwAddressA : testing::kBedGwAddressB;
  std::string hostRoutes;
  EXPECT_TRUE(waitUntil(
      [&] {
        hostRoutes.clear();
        bed_.exec(testing::BedNamespace::kDev, std::string("ip route show ") + testing::kBedServiceAddress, &hostRoutes);
        return hostRoutes == std::string(testing::kBedServiceAddress) + " via " + router + " dev " + uplink + " proto 77 \n";
      },
      std::chrono::duration_cast<std::chrono::seconds>(testing::kTestWaitBound)))
      << hostRoutes;
  if (bringBack) {
    EXPECT_NE(moveTo(lines, backAt, testing::kBedDevAddressA), SIZE_MAX) << events;
    EXPECT_NE((" " + transportSources() + " ").find(std::string(" ") + testing::kBedDevAddressA + " "),
              std::string::npos);
  } else {
    EXPECT_NE((" " + transportSources() + " ").find(std::string(" ") + testing::kBedDevAddressB + " "),
              std::string::npos);
  }
  EXPECT_EQ(settledConnectionState(), 3);
  if (loss == LaptopLoss::kSilentPath && !bringBack) bed_.setUplinkSilent(testing::Uplink::kA, false);
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

TEST_F(RoamingE2eTest, OnALaptopADownloadSurvivesTheBetterUplinksLinkGoingDown) {
  laptopDownloadAcross(LaptopLoss::kLocalLink, false);
}

TEST_F(RoamingE2eTest, OnALaptopADownloadSurvivesTheBetterUplinkLosingItsCarrier) {
  laptopDownloadAcross(LaptopLoss::kCarrier, false);
}

TEST_F(RoamingE2eTest, OnALaptopADownloadSurvivesAPathThatSilentlyDropsEverything) {
  laptopDownloadAcross(LaptopLoss::kSilentPath, false);
}

TEST_F(RoamingE2eTest, OnALaptopTheSessionReturnsToTheBetterUplinkWhenItComesBack) {
  laptopDownloadAcross(LaptopLoss::kLocalLink, true);
}

// The active uplink going silent as a web download meets it, on the
// layout of the link cases above (two default routes by metric, the
// gateway's address list, its unreachable time 10 s): everything from
// uplink A is dropped at the gateway, no link or route changes. nginx in corp serves the 64
// MiB file and curl in dev fetches it. A web server gives up on a client that
// takes no data for a while (nginx: send_timeout, 60 s by default), so the
// silent path must cost the download a pause within that, not its end: it
// comes whole, on its one connection, and nginx logs no time-out.
TEST_F(RoamingE2eTest, AWebDownloadSurvivesTheActiveUplinkGoingSilentWithTwoDefaultRoutes) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  ASSERT_EQ(access(testing::kNginxPath, X_OK), 0) << "nginx is not installed";
  const uint64_t seed = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
  SCOPED_TRACE("download seed " + std::to_string(seed));
  testing::NginxServer web;
  const std::string digest = writeSeededFile(web.pages() + "/big.bin", seed, kDownloadBytes);
  ASSERT_FALSE(digest.empty());
  std::string problem;
  ASSERT_TRUE(web.start({{testing::kBedCorpAddress, kDownloadPort}}, bed_.corp().name(), &problem)) << problem;
  Programs programs;
  ASSERT_NO_FATAL_FAILURE(startPrograms(&programs));
  ASSERT_EQ(bed_.exec(testing::BedNamespace::kDev,
                      std::string("sysctl -qw net.ipv6.conf.upa.disable_ipv6=1 net.ipv6.conf.upb.disable_ipv6=1 && "
                                  "ip link set upb up && ip route del ") +
                          testing::kBedServiceAddress + "/32 && ip route add default via " + testing::kBedGwAddressA +
                          " dev upa metric 100 && ip route add default via " + testing::kBedGwAddressB +
                          " dev upb metric 200"),
            0);
  std::string trace;
  ASSERT_TRUE(connectAlice(&trace)) << trace;
  ASSERT_EQ(transportSources(), testing::kBedDevAddressA);
  ASSERT_EQ(gatewayControl("settings 0x1012=10000"), "ok");

  const std::string fetched = files_.file("big.bin");
  ChildProgram curl(bed_.dev().name(),
                    {"/usr/bin/curl", "-sS", "-m", "400", "-w", "%{size_download}", "-o", fetched,
                     std::string("http://") + testing::kBedCorpAddress + ":" + std::to_string(kDownloadPort) + "/big.bin"},
                    {}, files_.file("curl"));
  const auto fetchedBytes = [&] {
    std::error_code ignored;
    const uintmax_t n = std::filesystem::file_size(fetched, ignored);
    return ignored ? uintmax_t{0} : n;
  };
  whileMoving([&] { return static_cast<uint64_t>(fetchedBytes()); }, kMoveAfterBytes, [&] { return !curl.running(); });
  ASSERT_TRUE(fetchedBytes() >= kMoveAfterBytes || !curl.running());
  ASSERT_TRUE(curl.running()) << "the download ended before the change: " << curl.errors();
  const size_t linesBefore = logLines(eventLogText()).size();
  // Dropped as it arrives at the gateway's end: what the gateway still sends
  // over uplink A reaches dev, nothing of dev's reaches the gateway.
  const std::string silence = "nft add table netdev krv_gw_silent && nft add chain netdev krv_gw_silent in "
                              "'{ type filter hook ingress device \"upa\" priority -500; policy drop; }'";
  ASSERT_EQ(bed_.exec(testing::BedNamespace::kGw, silence), 0);
  const auto lostAt = std::chrono::steady_clock::now();
  const uintmax_t atLoss = fetchedBytes();
  ASSERT_TRUE(waitUntil([&] { return fetchedBytes() >= atLoss + (256u << 10) || !curl.running(); },
                        std::chrono::seconds(300)));
  std::fprintf(stderr, "laptop, web download, silent path: 256 KiB more arrived %lld ms after it\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - lostAt)
                                          .count()));
  ASSERT_TRUE(waitUntil([&] { return !curl.running(); }, std::chrono::seconds(400)));
  const std::string events = eventLogText();
  EXPECT_EQ(curl.errors(), "") << events;
  EXPECT_EQ(curl.output(), std::to_string(kDownloadBytes));
  std::string sha;
  testing::runCommand("sha256sum '" + fetched + "' | cut -d' ' -f1", &sha);
  EXPECT_EQ(sha, digest + "\n");
  EXPECT_EQ(readWholeFile(web.errorLog()).find("timed out"), std::string::npos) << readWholeFile(web.errorLog());
  EXPECT_NE(moveTo(logLines(events), linesBefore, testing::kBedDevAddressB), SIZE_MAX) << events;
  EXPECT_EQ(settledConnectionState(), 3);
  bed_.exec(testing::BedNamespace::kGw, "nft delete table netdev krv_gw_silent");
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
}

}  // namespace
}  // namespace krv::e2e
