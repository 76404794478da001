// The local UDP socket over the socket layer, against plain kernel sockets
// on loopback: the options copied from the application's packet (set only
// when a value changes, with separate unicast and multicast caches, never
// the per-datagram don't-fragment bit on IPv6), what reaches the receiver,
// the receive callback, the single shutdown and the operations refused
// after it, and how a failed send is counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "proxy/local/local_udp_socket.h"
#include "proxy/statistics/proxy_statistics.h"
#include "base/ip/sockaddr.h"
#include "sil/sock/socket.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/sil_sock_test.h"

namespace local_udp_socket_test {

using namespace vpn::proxy;
using local::UdpSocket;

// A plain UDP socket on loopback that reports the TOS or traffic class and
// the TTL or hop limit of what it receives.
class Receiver {
 public:
  explicit Receiver(int family = AF_INET) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (family == AF_INET) {
      ::setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
      ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in);
    } else {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
      sockaddr_in6 in6{};
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&in6), sizeof in6);
    }
    socklen_t length = sizeof address_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Receiver() { ::close(fd_); }
  SilSockAddress address() const {
    SilSockAddress out{};
    sockAddressFromSockaddr(&out, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    return out;
  }
  struct Datagram {
    std::string bytes;
    int tos = -1;
    int ttl = -1;
    sockaddr_in6 from{};
  };
  // One datagram (empty bytes and -1 values after 10 s without one).
  Datagram receive() {
    Datagram d;
    char data[2048];
    char control[256];
    iovec io{data, sizeof data};
    msghdr m{};
    m.msg_name = &d.from;
    m.msg_namelen = sizeof d.from;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &m, 0);
    if (n < 0) return d;
    d.bytes.assign(data, static_cast<size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS)) d.tos = *reinterpret_cast<uint8_t*>(CMSG_DATA(c));
      if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)) d.ttl = *reinterpret_cast<int*>(CMSG_DATA(c));
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) d.tos = *reinterpret_cast<int*>(CMSG_DATA(c));
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) d.ttl = *reinterpret_cast<int*>(CMSG_DATA(c));
    }
    return d;
  }
  void sendTo(const SilSockAddress& to, const std::string& bytes) {
    const SilBsdSockaddr address = silNetToBsdSockaddr(to);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, &address.sa, address.length);
  }

 private:
  int fd_ = -1;
  sockaddr_in6 address_{};
};

SilSockAddress ipv4(const char* text, uint16_t port = 9) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  a.m_address.ipv4.port = htons(port);
  inet_pton(AF_INET, text, &a.m_address.ipv4.addr);
  return a;
}

SilSockAddress ipv6(const char* text, uint16_t port = 9) {
  SilSockAddress a{};
  a.m_address.ipv6.addr_family = kSilFamilyIpv6;
  a.m_address.ipv6.port = htons(port);
  inet_pton(AF_INET6, text, a.m_address.ipv6.addr);
  return a;
}

struct OptionSet {
  Status status;
  std::string name;
  uint64_t value;
};

class LocalUdpSocketTest : public krv::testing::SilSockTest {
 protected:
  std::shared_ptr<UdpSocket> make(uint16_t family = kSilFamilyIpv4) {
    Status s = kStatusFail;
    auto socket = UdpSocket::create(&s, nullptr, family);
    EXPECT_EQ(s, kStatusSuccess);
    return socket;
  }
  // Sends one datagram and waits for its completion; returns the options
  // set for it.
  std::vector<OptionSet> send(UdpSocket& socket, const std::string& bytes, uint8_t tos, uint8_t ttl, bool df,
                              const SilSockAddress& to, Status* status = nullptr) {
    std::vector<OptionSet> sets;
    bool done = false;
    Status result = kStatusFail;
    socket.sendTo(
        bytes.data(), bytes.size(), tos, ttl, df, to,
        [&](Status s, const char* name, uint64_t value) { sets.push_back({s, name, value}); },
        [&](Status s, uint64_t) {
          std::lock_guard<std::mutex> lock(mu);
          result = s;
          done = true;
          changed.notify_all();
        });
    std::unique_lock<std::mutex> lock(mu);
    krv::testing::waitBounded(changed, lock, [&] { return done; }, "send completion");
    if (status) *status = result;
    return sets;
  }
  void shutdown(UdpSocket& socket) {
    bool closed = false;
    socket.shutdown([&] {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
      changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    krv::testing::waitBounded(changed, lock, [&] { return closed; }, "shutdown");
  }
  static std::vector<std::string> names(const std::vector<OptionSet>& sets) {
    std::vector<std::string> out;
    for (const auto& s : sets) out.push_back(s.name);
    return out;
  }

  std::mutex mu;
  std::condition_variable changed;
};

TEST(LocalUdpSocketMulticast, TellsMulticastFromUnicastDestinations) {
  const struct {
    SilSockAddress address;
    bool multicast;
  } cases[] = {
      {ipv4("224.0.0.251"), true}, {ipv4("239.255.255.250"), true}, {ipv4("192.0.2.1"), false},
      {ipv4("240.0.0.1"), false},  {ipv4("223.255.255.255"), false}, {ipv6("ff02::fb"), true},
      {ipv6("fe80::1"), false},    {ipv6("::1"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(local::udpIsMulticastDestination(c.address), c.multicast);
  EXPECT_FALSE(local::udpIsMulticastDestination(SilSockAddress{}));
}

TEST_F(LocalUdpSocketTest, TheFirstDatagramSetsEveryOptionEvenAtZeroAndAnIdenticalOneSetsNone) {
  Receiver receiver;
  auto socket = make();
  ASSERT_NE(socket, nullptr);
  const SilSockAddress bound = socket->localAddress();
  EXPECT_EQ(silFamily(bound), kSilFamilyIpv4);
  EXPECT_NE(bound.m_address.ipv4.port, 0);

  auto sets = send(*socket, "one", 0, 64, false, receiver.address());
  EXPECT_EQ(names(sets), (std::vector<std::string>{"TOS", "unicast TTL", "don't fragment bit"}));
  for (const auto& s : sets) EXPECT_EQ(s.status, kStatusSuccess) << s.name;
  Receiver::Datagram d = receiver.receive();
  EXPECT_EQ(d.bytes, "one");
  EXPECT_EQ(d.tos, 0);
  EXPECT_EQ(d.ttl, 64);

  EXPECT_TRUE(send(*socket, "two", 0, 64, false, receiver.address()).empty());
  EXPECT_EQ(receiver.receive().bytes, "two");

  // Only what changed is set, and the datagram carries the new values.
  sets = send(*socket, "three", 0x10, 7, false, receiver.address());
  EXPECT_EQ(names(sets), (std::vector<std::string>{"TOS", "unicast TTL"}));
  EXPECT_EQ(sets[0].value, 0x10u);
  EXPECT_EQ(sets[1].value, 7u);
  d = receiver.receive();
  EXPECT_EQ(d.tos, 0x10);
  EXPECT_EQ(d.ttl, 7);
  sets = send(*socket, "four", 0x10, 7, true, receiver.address());
  EXPECT_EQ(names(sets), (std::vector<std::string>{"don't fragment bit"}));
  EXPECT_EQ(sets[0].value, 1u);
  receiver.receive();
  shutdown(*socket);
}

TEST_F(LocalUdpSocketTest, MulticastAndUnicastDestinationsKeepTheirOwnTtl) {
  Receiver receiver;
  auto socket = make();
  ASSERT_NE(socket, nullptr);
  const SilSockAddress unicast = receiver.address();
  const SilSockAddress multicast = ipv4("224.0.0.251", 5353);
  EXPECT_EQ(names(send(*socket, "u", 0, 5, false, unicast)),
            (std::vector<std::string>{"TOS", "unicast TTL", "don't fragment bit"}));
  // The multicast send may fail without a multicast route; its options are set first.
  EXPECT_EQ(names(send(*socket, "m", 0, 5, false, multicast)), (std::vector<std::string>{"multicast TTL"}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(send(*socket, "u", 0, 5, false, unicast).empty());
    EXPECT_TRUE(send(*socket, "m", 0, 5, false, multicast).empty());
  }
  shutdown(*socket);
}

TEST_F(LocalUdpSocketTest, AnIpv6SocketSetsTrafficClassAndHopsButNeverTheDontFragmentBit) {
  Receiver receiver(AF_INET6);
  auto socket = make(kSilFamilyIpv6);
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(silFamily(socket->localAddress()), kSilFamilyIpv6);
  auto sets = send(*socket, "six", 0x20, 9, true, receiver.address());
  EXPECT_EQ(names(sets), (std::vector<std::string>{"traffic class", "unicast hops"}));
  Receiver::Datagram d = receiver.receive();
  EXPECT_EQ(d.bytes, "six");
  EXPECT_EQ(d.tos, 0x20);
  EXPECT_EQ(d.ttl, 9);
  EXPECT_TRUE(send(*socket, "six", 0x20, 9, false, receiver.address()).empty());
  receiver.receive();
  EXPECT_EQ(names(send(*socket, "m", 0x20, 9, false, ipv6("ff02::fb", 5353))),
            (std::vector<std::string>{"multicast hops"}));
  shutdown(*socket);
}

TEST_F(LocalUdpSocketTest, ReceivesThroughTheFirstCallbackOnly) {
  Receiver peer;
  auto socket = make();
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->startReceive(nullptr), kStatusInvalidArg);
  std::vector<std::string> first, second;
  SilSockAddress from{};
  auto collect = [&](std::vector<std::string>* into) {
    return [&, into](SILSock::CSGBuffer* datagram, Status status, const SilSockAddress& sender) {
      char bytes[64];
      uint64_t length = sizeof bytes;
      if (status != kStatusSuccess || failed(datagram->copy(bytes, &length))) return;
      std::lock_guard<std::mutex> lock(mu);
      into->emplace_back(bytes, length);
      from = sender;
      changed.notify_all();
    };
  };
  EXPECT_EQ(socket->startReceive(collect(&first)), kStatusSuccess);
  EXPECT_EQ(socket->startReceive(collect(&second)), kStatusWrongState);
  SilSockAddress to = ipv4("127.0.0.1");
  to.m_address.ipv4.port = socket->localAddress().m_address.ipv4.port;
  peer.sendTo(to, "hello");
  {
    std::unique_lock<std::mutex> lock(mu);
    krv::testing::waitBounded(changed, lock, [&] { return !first.empty(); }, "datagram");
  }
  EXPECT_EQ(first, std::vector<std::string>{"hello"});
  EXPECT_TRUE(second.empty());
  const SilSockAddress expected = peer.address();
  EXPECT_EQ(std::memcmp(&from, &expected, sizeof from), 0);  // IPv4: family, port, address, rest zero
  shutdown(*socket);
}

TEST_F(LocalUdpSocketTest, AfterShutdownSendsCompleteAtOnceAndOnlyTheFirstShutdownIsCalledBack) {
  auto socket = make();
  ASSERT_NE(socket, nullptr);
  int secondCalls = 0;
  shutdown(*socket);
  socket->shutdown([&] { ++secondCalls; });
  Status status = kStatusSuccess;
  bool completed = false;
  socket->sendTo("x", 1, 0, 64, false, ipv4("127.0.0.1"), nullptr, [&](Status s, uint64_t bytes) {
    status = s;
    completed = true;
    EXPECT_EQ(bytes, 0u);
  });
  EXPECT_TRUE(completed);  // before sendTo returned
  EXPECT_EQ(status, kStatusInvalidState);
  EXPECT_EQ(socket->startReceive([](SILSock::CSGBuffer*, Status, const SilSockAddress&) {}), kStatusInvalidState);
  EXPECT_EQ(silFamily(socket->localAddress()), kSilFamilyNone);
  EXPECT_EQ(secondCalls, 0);
}

TEST_F(LocalUdpSocketTest, ASendThatFailsIsCountedAsSentNotAsASendError) {
  Receiver receiver;
  auto socket = make();
  ASSERT_NE(socket, nullptr);
  auto& dgram = proxyStatistics().localProxy.s_dgram;
  const uint64_t sent = dgram.s_packetsSent.load();
  const uint64_t errors = dgram.s_sendErrors.load();
  const std::string tooLarge(70000, 'x');  // more than a UDP datagram can carry
  Status status = kStatusSuccess;
  send(*socket, tooLarge, 0, 64, false, receiver.address(), &status);
  EXPECT_TRUE(failed(status));
  EXPECT_EQ(dgram.s_packetsSent.load() - sent, 1u);
  EXPECT_EQ(dgram.s_sendErrors.load(), errors);
  send(*socket, "fine", 0, 64, false, receiver.address(), &status);
  EXPECT_EQ(status, kStatusSuccess);
  EXPECT_EQ(receiver.receive().bytes, "fine");
  shutdown(*socket);
}

TEST_F(LocalUdpSocketTest, AnUnsupportedFamilyIsRefused) {
  Status status = kStatusSuccess;
  EXPECT_EQ(UdpSocket::create(&status, nullptr, 30), nullptr);
  EXPECT_EQ(status, kStatusNotConfigured);
}

}  // namespace local_udp_socket_test
