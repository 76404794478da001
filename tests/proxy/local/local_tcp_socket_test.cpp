// The local TCP socket over the socket layer, against plain kernel sockets
// on loopback: connect, both directions (with a partial take and the
// restart of receive signalling), the destination's close and reset, the
// single shutdown and the operations refused after it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "proxy/local/local_tcp_socket.h"
#include "proxy/statistics/proxy_statistics.h"
#include "base/ip/sockaddr.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/sil_sock_test.h"

namespace local_tcp_socket_test {

using namespace vpn::proxy;
using local::TcpSocket;

// A listener on 127.0.0.1 with an ephemeral port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in);
    ::listen(fd_, 4);
    socklen_t length = sizeof address_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  SilSockAddress address() const {
    SilSockAddress out{};
    sockAddressFromSockaddr(&out, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    return out;
  }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
};

// What the socket reported, for the test thread to wait on.
struct Reports {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Status> connects;
  std::vector<std::pair<Status, uint32_t>> sends;
  std::vector<Status> restarts;
  std::vector<Status> disconnectsDone;
  std::vector<uint32_t> disconnects;
  std::string received;
  size_t takeAtMost = SIZE_MAX;  // bytes the next receive takes
  int shutdowns = 0;

  template <class Done>
  void wait(Done done, const char* what) {
    std::unique_lock<std::mutex> lock(mu);
    krv::testing::waitBounded(changed, lock, done, what);
  }
  template <class Change>
  void record(Change change) {
    std::lock_guard<std::mutex> lock(mu);
    change();
    changed.notify_all();
  }
};

class LocalTcpSocketTest : public krv::testing::SilSockTest {
 protected:
  std::shared_ptr<TcpSocket> make(uint16_t family = kSilFamilyIpv4, Status* status = nullptr) {
    Status s = kStatusFail;
    auto socket = local::createLocalTcpSocket(&s, nullptr, family, nullptr);
    if (status) *status = s;
    return socket;
  }
  void connect(TcpSocket& socket, const SilSockAddress& to) {
    socket.connect(
        to, [this](Status s) { reports.record([&] { reports.connects.push_back(s); }); },
        [this](const uint8_t* data, uint32_t length, uint32_t* consumed) {
          std::lock_guard<std::mutex> lock(reports.mu);
          const size_t take = std::min<size_t>(length, reports.takeAtMost);
          reports.received.append(reinterpret_cast<const char*>(data), take);
          reports.takeAtMost = SIZE_MAX;
          *consumed = static_cast<uint32_t>(take);
          reports.changed.notify_all();
          return take == length;
        },
        [this](uint32_t type) { reports.record([&] { reports.disconnects.push_back(type); }); });
  }
  void shutdown(TcpSocket& socket) {
    socket.shutdown([this] { reports.record([&] { ++reports.shutdowns; }); });
    reports.wait([&] { return reports.shutdowns == 1; }, "shutdown");
  }
  Reports reports;
};

TEST_F(LocalTcpSocketTest, AnUnsupportedFamilyIsRefusedAndCountsNothing) {
  auto& s = proxyStatistics().localProxy;
  const uint64_t created = s.s_proxy4.s_tcp.s_created.load() + s.s_proxy6.s_tcp.s_created.load();
  const uint64_t failures = s.s_proxy4.s_tcp.s_createFailed.load() + s.s_proxy6.s_tcp.s_createFailed.load();
  for (uint16_t family : {uint16_t{30}, uint16_t{0}}) {
    Status status = kStatusSuccess;
    EXPECT_EQ(make(family, &status), nullptr);
    EXPECT_EQ(status, kStatusNotConfigured);
  }
  EXPECT_EQ(s.s_proxy4.s_tcp.s_created.load() + s.s_proxy6.s_tcp.s_created.load(), created);
  EXPECT_EQ(s.s_proxy4.s_tcp.s_createFailed.load() + s.s_proxy6.s_tcp.s_createFailed.load(), failures);
}

TEST_F(LocalTcpSocketTest, RelaysBothWaysAndReportsTheDestinationsOrderlyClose) {
  Listener listener;
  const uint64_t created = proxyStatistics().localProxy.s_proxy4.s_tcp.s_created.load();
  auto socket = make();
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(proxyStatistics().localProxy.s_proxy4.s_tcp.s_created.load() - created, 1u);
  const SilSockAddress bound = socket->getLocalAddress();
  EXPECT_EQ(silFamily(bound), kSilFamilyIpv4);
  EXPECT_NE(bound.m_address.ipv4.port, 0);  // bound to an ephemeral port before the connect
  EXPECT_EQ(socket->setReceiveMss(8 * 1460), kStatusSuccess);
  connect(*socket, listener.address());
  const int peer = listener.accept();
  ASSERT_GE(peer, 0);
  reports.wait([&] { return reports.connects.size() == 1; }, "connect");
  EXPECT_EQ(reports.connects[0], kStatusSuccess);
  EXPECT_GT(socket->getMss(), 0u);

  static const char kHello[] = "hello, destination";
  socket->send(kHello, sizeof kHello - 1,
               [this](Status s, uint32_t n) { reports.record([&] { reports.sends.emplace_back(s, n); }); });
  reports.wait([&] { return reports.sends.size() == 1; }, "send");
  EXPECT_EQ(reports.sends[0], std::make_pair(kStatusSuccess, uint32_t(sizeof kHello - 1)));
  char got[64] = {};
  EXPECT_EQ(::recv(peer, got, sizeof got, 0), ssize_t(sizeof kHello - 1));

  // The owner takes 4 bytes of the first signal: nothing more arrives until
  // the signalling is restarted, then the rest comes in order.
  reports.takeAtMost = 4;
  const std::string answer(3000, 'x');
  ASSERT_EQ(::send(peer, answer.data(), answer.size(), 0), ssize_t(answer.size()));
  reports.wait([&] { return reports.received.size() >= 4; }, "first bytes");
  EXPECT_EQ(reports.received.size(), 4u);
  socket->restartReceiveSignalling([this](Status s) { reports.record([&] { reports.restarts.push_back(s); }); });
  reports.wait([&] { return reports.received.size() == answer.size(); }, "the rest");
  EXPECT_EQ(reports.received, answer);

  ::shutdown(peer, SHUT_WR);
  reports.wait([&] { return !reports.disconnects.empty(); }, "orderly close");
  EXPECT_EQ(reports.disconnects[0], local::DisconnectOrderly);
  socket->disconnect(1, [this](Status s) { reports.record([&] { reports.disconnectsDone.push_back(s); }); });
  reports.wait([&] { return !reports.disconnectsDone.empty(); }, "disconnect");
  EXPECT_EQ(reports.disconnectsDone[0], kStatusSuccess);
  EXPECT_EQ(::recv(peer, got, sizeof got, 0), 0);
  shutdown(*socket);
  ::close(peer);
}

TEST_F(LocalTcpSocketTest, AResetByTheDestinationIsReportedAsAReset) {
  Listener listener;
  auto socket = make();
  connect(*socket, listener.address());
  const int peer = listener.accept();
  reports.wait([&] { return reports.connects.size() == 1; }, "connect");
  linger abortive{1, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(peer);
  reports.wait([&] { return !reports.disconnects.empty(); }, "reset");
  EXPECT_EQ(reports.disconnects[0], local::DisconnectReset);
  shutdown(*socket);
}

TEST_F(LocalTcpSocketTest, AClosedPortRefusesTheConnect) {
  Listener listener;
  const SilSockAddress closed = listener.address();
  listener.close();
  auto socket = make();
  connect(*socket, closed);
  reports.wait([&] { return reports.connects.size() == 1; }, "connect");
  EXPECT_EQ(reports.connects[0], kStatusSilConnectionRefused);
  shutdown(*socket);
}

TEST_F(LocalTcpSocketTest, AfterShutdownEveryOperationFailsAtOnceAndASecondShutdownIsNeverCalledBack) {
  auto socket = make(kSilFamilyIpv6);
  ASSERT_NE(socket, nullptr);
  shutdown(*socket);
  bool second = false;
  socket->shutdown([&] { second = true; });
  EXPECT_FALSE(second);
  Status connected = kStatusSuccess, restarted = kStatusSuccess, disconnected = kStatusSuccess;
  std::pair<Status, uint32_t> sent{kStatusSuccess, 99};
  socket->connect(SilSockAddress{}, [&](Status s) { connected = s; }, nullptr, nullptr);
  socket->send("x", 1, [&](Status s, uint32_t n) { sent = {s, n}; });
  socket->restartReceiveSignalling([&](Status s) { restarted = s; });
  socket->disconnect(1, [&](Status s) { disconnected = s; });
  EXPECT_EQ(connected, kStatusInvalidState);
  EXPECT_EQ(sent, std::make_pair(kStatusInvalidState, 0u));
  EXPECT_EQ(restarted, kStatusInvalidState);
  EXPECT_EQ(disconnected, kStatusCancelled);
  // Without a socket the MSS falls back to the family's default.
  EXPECT_EQ(socket->getMss(), 1440u);
  EXPECT_EQ(silFamily(socket->getLocalAddress()), 0);
}

}  // namespace local_tcp_socket_test
