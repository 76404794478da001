// The NAT64 queries' sockets over the socket layer, against a plain kernel
// socket on the IPv6 loopback: a query goes out from the bound address and
// the answer comes back to the delivery with the query's key and its source.
#include "session/nat64/nat64_sil_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/ip/address_text.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/sil_sock_test.h"

namespace nat64_sil_transport_test {

class Nat64SilTransportTest : public krv::testing::SilSockTest {};

TEST_F(Nat64SilTransportTest, AQueryGoesOutAndItsAnswerComesBackWithTheKey) {
  const int server = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t n = sizeof at;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&at), &n);
  timeval tv{10, 0};
  ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> delivered;
  SilSockAddress from{};
  {
    Nat64SilTransport transport([&](uint64_t key, const SilSockAddress& source, const uint8_t* bytes, size_t length) {
      std::lock_guard<std::mutex> g(mu);
      delivered.emplace_back(key, std::vector<uint8_t>(bytes, bytes + length));
      from = source;
      cv.notify_all();
    });
    SilSockAddress local{};
    ASSERT_EQ(silSockAddressParseText("::1", 3, &local, 0), kStatusSuccess);
    SilSockAddress bound{};
    ASSERT_EQ(transport.open(local, 42, &bound), kStatusSuccess);
    EXPECT_NE(bound.m_address.ipv6.port, 0) << "the bound address carries its port";
    SilSockAddress to = local;
    to.m_address.ipv6.port = at.sin6_port;
    const std::vector<uint8_t> query = nat64BuildQuery(0x1234);
    ASSERT_EQ(transport.send(42, to, query.data(), query.size()), kStatusSuccess);

    uint8_t got[512];
    sockaddr_in6 peer{};
    socklen_t peerLength = sizeof peer;
    const ssize_t r = ::recvfrom(server, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    ASSERT_EQ(r, static_cast<ssize_t>(query.size()));
    EXPECT_EQ(std::vector<uint8_t>(got, got + r), query);
    EXPECT_EQ(peer.sin6_port, bound.m_address.ipv6.port);
    const uint8_t answer[3] = {1, 2, 3};
    ASSERT_EQ(::sendto(server, answer, 3, 0, reinterpret_cast<sockaddr*>(&peer), peerLength), 3);
    {
      std::unique_lock<std::mutex> g(mu);
      ASSERT_TRUE(cv.wait_for(g, krv::testing::kTestWaitBound, [&] { return !delivered.empty(); }));
      EXPECT_EQ(delivered[0].first, 42u);
      EXPECT_EQ(delivered[0].second, (std::vector<uint8_t>{1, 2, 3}));
      EXPECT_EQ(from.m_address.ipv6.port, at.sin6_port);
    }
    transport.close(42);
    EXPECT_EQ(transport.send(42, to, query.data(), query.size()), kStatusNotFound);
  }
  ::close(server);
}

}  // namespace nat64_sil_transport_test
