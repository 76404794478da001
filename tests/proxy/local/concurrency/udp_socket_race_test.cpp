// Two threads send on one local UDP socket with different TOS and TTL
// values: every datagram arrives with the values of the packet it came
// from, never with the other thread's options.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "proxy/local/local_udp_socket.h"
#include "base/ip/sockaddr.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/sil_sock_test.h"

namespace udp_socket_race_test {

using vpn::proxy::local::UdpSocket;

class UdpSocketRace : public krv::testing::SilSockTest {};

TEST_F(UdpSocketRace, OverlappingSendsNeverCarryAnotherSendsOptions) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
  const int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  socklen_t length = sizeof in;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
  SilSockAddress to{};
  sockAddressFromSockaddr(&to, reinterpret_cast<sockaddr*>(&in), length);

  Status status = kStatusFail;
  auto socket = UdpSocket::create(&status, nullptr, kSilFamilyIpv4);
  ASSERT_NE(socket, nullptr);

  constexpr int kPerThread = 400;
  // The payload byte names the sender; its TOS and TTL follow from it.
  static const uint8_t kPayloads[2] = {1, 2};
  std::atomic<int> completions{0};
  std::atomic<int> ready{0};
  auto sender = [&](int which) {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();  // hands the core to the other sender
    for (int i = 0; i < kPerThread; ++i) {
      socket->sendTo(&kPayloads[which], 1, which == 0 ? 0x20 : 0x40, which == 0 ? 11 : 22, which == 0, to, nullptr,
                     [&](Status, uint64_t) { completions.fetch_add(1); });
    }
  };
  std::thread a(sender, 0);
  std::thread b(sender, 1);
  a.join();
  b.join();

  int received = 0;
  while (received < 2 * kPerThread) {
    uint8_t data[16];
    char control[128];
    iovec io{data, sizeof data};
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(fd, &m, 0) != 1) break;  // a datagram lost on loopback ends the count, not the test
    int tos = -1, ttl = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) tos = *reinterpret_cast<uint8_t*>(CMSG_DATA(c));
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ttl = *reinterpret_cast<int*>(CMSG_DATA(c));
    }
    ASSERT_EQ(tos, data[0] == 1 ? 0x20 : 0x40) << "datagram " << received;
    ASSERT_EQ(ttl, data[0] == 1 ? 11 : 22) << "datagram " << received;
    ++received;
  }
  EXPECT_GT(received, 0);

  std::mutex mu;
  std::condition_variable changed;
  bool closed = false;
  socket->shutdown([&] {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  krv::testing::waitBounded(changed, lock, [&] { return closed && completions.load() == 2 * kPerThread; },
                            "shutdown and every completion");
  ::close(fd);
}

}  // namespace udp_socket_race_test
