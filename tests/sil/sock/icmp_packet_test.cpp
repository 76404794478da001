// The ICMP sockets' packet handling, without raw sockets: which packets may
// be sent, what of them goes out, and the IPv6 header built in front of a
// received ICMPv6 message. The send and receive hooks take the descriptor
// they work on, so they run here over UDP descriptors on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sil/sock/platform_datagram_sockets.h"
#include "tests/fixtures/packet_builder.h"

namespace {

using namespace SILSock;
using krv::testing::Bytes;
using krv::testing::get16;
using krv::testing::ip4;
using krv::testing::ip6;

Bytes echoV4(uint8_t type = 8, uint16_t fragment = 0) {
  krv::testing::V4Options o;
  o.fragment = fragment;
  return krv::testing::ipv4Packet(1, ip4("10.0.0.1"), ip4("10.0.0.2"),
                                  krv::testing::icmpMessage(type, 0, 0x00010002, Bytes(16, 0x5A)), o);
}

Bytes echoV6(uint8_t type = 128, const Bytes& extensions = {}, uint8_t first = 58) {
  Bytes p = krv::testing::ipv6Packet(first, ip6("fd00::1"), ip6("fd00::2"), extensions, 58,
                                     krv::testing::icmpMessage(type, 0, 0x00010002, Bytes(16, 0x5A)));
  p[0] = 0x6B;  // traffic class 0xB8
  p[1] = 0x80;
  p[7] = 3;  // hop limit
  return p;
}

Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

TEST(IcmpPackets, OnlyIpv4EchoRequestsThatAreNotFragmentsMayBeSent) {
  struct Case {
    const char* what;
    Bytes packet;
    int error;
  } cases[] = {
      {"echo request", echoV4(), 0},
      {"echo reply", echoV4(0), EPROTONOSUPPORT},
      {"time exceeded", echoV4(11), EPROTONOSUPPORT},
      {"TCP", krv::testing::ipv4Packet(6, ip4("10.0.0.1"), ip4("10.0.0.2"), krv::testing::tcpSegment(1, 2, 2)),
       EPROTONOSUPPORT},
      {"IPv6 echo request", echoV6(), EPROTONOSUPPORT},
      {"cut short", cut(echoV4(), 30), EPROTONOSUPPORT},
      {"not a packet", Bytes(40, 0xFF), EPROTONOSUPPORT},
      {"first fragment", echoV4(8, 0x2000), EINVAL},
      {"later fragment", echoV4(8, 0x0003), EPROTONOSUPPORT},  // no ICMP header to read
      {"don't-fragment set", echoV4(8, 0x4000), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(icmpv4CheckEchoRequest(c.packet.data(), c.packet.size()), c.error) << c.what;
  }
  EXPECT_EQ(icmpv4CheckEchoRequest(nullptr, 0), EPROTONOSUPPORT);
}

TEST(IcmpPackets, AnIcmpv6EchoRequestIsSentAsItsMessageWithItsHopLimitAndTrafficClass) {
  Icmpv6SendPlan plan;
  const Bytes packet = echoV6();
  ASSERT_EQ(icmpv6PlanSend(packet.data(), packet.size(), &plan), 0);
  EXPECT_EQ(plan.messageOffset, 40u);
  EXPECT_EQ(plan.messageLength, 8u + 16u);
  EXPECT_EQ(plan.hopLimit, 3);
  EXPECT_EQ(plan.trafficClass, 0xB8);

  // Behind an extension header only the message goes out.
  const Bytes extended = echoV6(128, krv::testing::extension8(58), 0);
  ASSERT_EQ(icmpv6PlanSend(extended.data(), extended.size(), &plan), 0);
  EXPECT_EQ(plan.messageOffset, 48u);
  EXPECT_EQ(plan.messageLength, 24u);

  // Bytes behind the packet are not part of it.
  Bytes trailing = echoV6();
  trailing.resize(trailing.size() + 10, 0xEE);
  ASSERT_EQ(icmpv6PlanSend(trailing.data(), trailing.size(), &plan), 0);
  EXPECT_EQ(plan.messageLength, 24u);

  struct Case {
    const char* what;
    Bytes packet;
    int error;
  } refused[] = {
      {"echo reply", echoV6(129), EPROTONOSUPPORT},
      {"IPv4 echo request", echoV4(), EPROTONOSUPPORT},
      {"not a packet", Bytes(60, 0x11), EPROTONOSUPPORT},
  };
  for (const Case& c : refused) EXPECT_EQ(icmpv6PlanSend(c.packet.data(), c.packet.size(), &plan), c.error) << c.what;

  // Headers that claim more than the buffer holds: refused, nothing is sent
  // from past the caller's bytes.
  Bytes claimsMore = echoV6();
  krv::testing::put16(claimsMore, 4, 24 + 100);
  EXPECT_EQ(icmpv6PlanSend(claimsMore.data(), claimsMore.size(), &plan), EINVAL);
  Bytes cut = echoV6();
  cut.resize(40 + 6);
  EXPECT_EQ(icmpv6PlanSend(cut.data(), cut.size(), &plan), EINVAL);
}

// --- hooks over UDP descriptors -----------------------------------------------------------------

struct UdpPair {
  explicit UdpPair(int family) {
    receiver = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sender = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 any{};
    any.sin6_family = static_cast<sa_family_t>(family);
    if (family == AF_INET6) {
      any.sin6_addr = in6addr_loopback;
    } else {
      reinterpret_cast<sockaddr_in*>(&any)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ::bind(receiver, reinterpret_cast<sockaddr*>(&any), length);
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length);
    const int flags = ::fcntl(receiver, F_GETFL);
    ::fcntl(receiver, F_SETFL, flags | O_NONBLOCK);
  }
  ~UdpPair() {
    ::close(receiver);
    ::close(sender);
  }
  // A message to the receiver over the segments.
  msghdr messageTo(iovec* segments, size_t count) {
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = length;
    message.msg_iov = segments;
    message.msg_iovlen = count;
    return message;
  }
  int receiver;
  int sender;
  sockaddr_in6 to{};
  socklen_t length;
};

template <class Socket>
Socket* hooks(uint16_t family) {
  return new Socket(family);  // never created: only its hooks are used (released at the end)
}

TEST(IcmpSocketHooks, TheIcmpv4SocketSendsThePacketAsTheCallerBuiltIt) {
  UdpPair udp(AF_INET);
  auto* icmp = hooks<COsxIcmpv4Socket>(kSilFamilyIpv4);
  Bytes packet = echoV4();
  iovec segment{packet.data(), packet.size()};
  msghdr message = udp.messageTo(&segment, 1);
  ASSERT_EQ(icmp->sendMessage(udp.sender, &message, MSG_NOSIGNAL), static_cast<ssize_t>(packet.size()));
  Bytes received(200);
  ASSERT_EQ(::recv(udp.receiver, received.data(), received.size(), 0), static_cast<ssize_t>(packet.size()));
  received.resize(packet.size());
  EXPECT_EQ(received, packet) << "no field swapped: the header stays in network order";
  EXPECT_EQ(get16(received, 2), packet.size());

  Bytes reply = echoV4(0);
  segment = {reply.data(), reply.size()};
  errno = 0;
  EXPECT_EQ(icmp->sendMessage(udp.sender, &message, MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EPROTONOSUPPORT);
  iovec two[2] = {{packet.data(), 10}, {packet.data() + 10, packet.size() - 10}};
  message.msg_iov = two;
  message.msg_iovlen = 2;
  errno = 0;
  EXPECT_EQ(icmp->sendMessage(udp.sender, &message, MSG_NOSIGNAL), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(silSockErrnoToResult(EINVAL), kStatusSilInvalidArg);
  EXPECT_EQ(silSockErrnoToResult(EPROTONOSUPPORT), kStatusSilProtocolNotSupported);
  icmp->release();
}

TEST(IcmpSocketHooks, TheIcmpv6SocketSendsTheMessageWithTheHeadersHopLimitAndTrafficClass) {
  UdpPair udp(AF_INET6);
  const int on = 1;
  ::setsockopt(udp.receiver, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on);
  ::setsockopt(udp.receiver, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
  auto* icmp = hooks<COsxIcmpv6Socket>(kSilFamilyIpv6);
  Bytes packet = echoV6();
  iovec segment{packet.data(), packet.size()};
  msghdr message = udp.messageTo(&segment, 1);
  ASSERT_EQ(icmp->sendMessage(udp.sender, &message, MSG_NOSIGNAL), 24);
  int value = 0;
  socklen_t length = sizeof value;
  ::getsockopt(udp.sender, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, &length);
  EXPECT_EQ(value, 3) << "set on the descriptor before the send";
  ::getsockopt(udp.sender, IPPROTO_IPV6, IPV6_TCLASS, &value, &length);
  EXPECT_EQ(value, 0xB8);

  Bytes received(200);
  iovec in{received.data(), received.size()};
  alignas(cmsghdr) uint8_t control[128];
  msghdr got{};
  got.msg_iov = &in;
  got.msg_iovlen = 1;
  got.msg_control = control;
  got.msg_controllen = sizeof control;
  ASSERT_EQ(::recvmsg(udp.receiver, &got, 0), 24);
  received.resize(24);
  EXPECT_EQ(received, Bytes(packet.begin() + 40, packet.end()));
  int hops = -1;
  int trafficClass = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&got); c; c = CMSG_NXTHDR(&got, c)) {
    if (c->cmsg_type == IPV6_HOPLIMIT) std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
    if (c->cmsg_type == IPV6_TCLASS) std::memcpy(&trafficClass, CMSG_DATA(c), sizeof trafficClass);
  }
  EXPECT_EQ(hops, 3);
  EXPECT_EQ(trafficClass, 0xB8);
  icmp->release();
}

class Icmpv6Receive : public ::testing::Test {
 protected:
  Icmpv6Receive() : udp(AF_INET6) {
    const int on = 1;
    for (int option : {IPV6_RECVPKTINFO, IPV6_RECVTCLASS, IPV6_RECVHOPLIMIT}) {
      ::setsockopt(udp.receiver, IPPROTO_IPV6, option, &on, sizeof on);
    }
    icmp = hooks<COsxIcmpv6Socket>(kSilFamilyIpv6);
  }
  ~Icmpv6Receive() override { icmp->release(); }

  void sendBytes(size_t n, int trafficClass = 0, int hopLimit = 17) {
    ::setsockopt(udp.sender, IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof trafficClass);
    ::setsockopt(udp.sender, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hopLimit, sizeof hopLimit);
    Bytes bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
    ::sendto(udp.sender, bytes.data(), n, 0, reinterpret_cast<sockaddr*>(&udp.to), udp.length);
  }
  ssize_t receive(Bytes* buffer, socklen_t nameRoom = sizeof(sockaddr_in6), int segments = 1) {
    iovec in[2] = {{buffer->data(), buffer->size()}, {nullptr, 0}};
    msghdr message{};
    message.msg_name = &name;
    message.msg_namelen = nameRoom;
    message.msg_iov = in;
    message.msg_iovlen = static_cast<size_t>(segments);
    return icmp->receiveMessage(udp.receiver, &message, 0);
  }

  UdpPair udp;
  COsxIcmpv6Socket* icmp;
  sockaddr_in6 name{};
};

TEST_F(Icmpv6Receive, AMessageArrivesBehindTheHeaderBuiltFromThePacketInformation) {
  sendBytes(16, 0x28, 17);
  Bytes buffer(1500, 0xAA);
  ASSERT_EQ(receive(&buffer), 56);
  EXPECT_EQ(buffer[0], 0x62) << "version 6, traffic class 0x28";
  EXPECT_EQ(buffer[1], 0x80);
  EXPECT_EQ(buffer[2], 0);
  EXPECT_EQ(buffer[3], 0);
  EXPECT_EQ(get16(buffer, 4), 16) << "payload length";
  EXPECT_EQ(buffer[6], 58);
  EXPECT_EQ(buffer[7], 17) << "the hop limit reported";
  const auto loop = ip6("::1");
  EXPECT_TRUE(std::equal(loop.begin(), loop.end(), buffer.begin() + 8)) << "source";
  EXPECT_TRUE(std::equal(loop.begin(), loop.end(), buffer.begin() + 24)) << "the local address";
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buffer[40 + i], i + 1);
}

// The control data of a receive goes on to a caller that offers room for
// all of it, the system's receive time among it; one that offers too little
// gets none and is told it was cut.
TEST_F(Icmpv6Receive, ControlDataGoesOnToACallerWithRoomForIt) {
  const int on = 1;
  ASSERT_EQ(::setsockopt(udp.receiver, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
  for (const socklen_t room : {socklen_t{CUnixDatagramSocket::kReceiveControlBytes}, socklen_t{16}}) {
    SCOPED_TRACE(room);
    sendBytes(8, 0, 17);
    Bytes buffer(1500);
    iovec in{buffer.data(), buffer.size()};
    alignas(cmsghdr) uint8_t control[CUnixDatagramSocket::kReceiveControlBytes];
    msghdr message{};
    message.msg_name = &name;
    message.msg_namelen = sizeof name;
    message.msg_iov = &in;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = room;
    ASSERT_EQ(icmp->receiveMessage(udp.receiver, &message, 0), 48);
    EXPECT_EQ(buffer[7], 17) << "the header is built as before";
    bool stamped = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      stamped |= c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS;
    }
    if (room == CUnixDatagramSocket::kReceiveControlBytes) {
      EXPECT_TRUE(stamped);
      EXPECT_EQ(message.msg_flags & MSG_CTRUNC, 0);
    } else {
      EXPECT_EQ(message.msg_controllen, 0u);
      EXPECT_NE(message.msg_flags & MSG_CTRUNC, 0);
    }
  }
}

TEST_F(Icmpv6Receive, WithoutPacketInformationTheDefaultsStand) {
  in6_addr source{};
  inet_pton(AF_INET6, "fe80::1", &source);
  msghdr none{};
  uint8_t header[40];
  std::memset(header, 0xCC, sizeof header);
  icmpv6BuildHeader(header, 16, source, none);
  EXPECT_EQ(header[0], 0x60);
  EXPECT_EQ(get16(Bytes(header, header + 40), 4), 16);
  EXPECT_EQ(header[6], 58);
  EXPECT_EQ(header[7], 64);
  EXPECT_EQ(header[8], 0xFE);
  EXPECT_EQ(header[9], 0x80);
  EXPECT_EQ(header[23], 1);
  for (int i = 24; i < 40; ++i) EXPECT_EQ(header[i], 0) << "no local address";
}

TEST_F(Icmpv6Receive, RefusedReceivesLeaveTheBufferAlone) {
  Bytes buffer(1500, 0xAA);
  errno = 0;
  EXPECT_EQ(receive(&buffer), -1) << "nothing waiting";
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  EXPECT_EQ(buffer, Bytes(1500, 0xAA));

  sendBytes(8);
  errno = 0;
  EXPECT_EQ(receive(&buffer, 0), -1);
  EXPECT_EQ(errno, EINVAL) << "no room for the sender";
  EXPECT_EQ(receive(&buffer, sizeof(sockaddr_in6), 2), -1);
  EXPECT_EQ(errno, EINVAL) << "two segments";
  Bytes small(40);
  EXPECT_EQ(receive(&small), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_EQ(buffer, Bytes(1500, 0xAA));
  EXPECT_EQ(receive(&buffer), 48) << "the message was left waiting";
}

TEST_F(Icmpv6Receive, EmptyAndTooShortMessages) {
  Bytes buffer(1500, 0xAA);
  sendBytes(0);
  EXPECT_EQ(receive(&buffer), 0) << "an empty message stays empty";
  sendBytes(3);
  errno = 0;
  EXPECT_EQ(receive(&buffer), -1) << "shorter than an ICMPv6 header: taken and dropped";
  EXPECT_EQ(errno, EBADMSG);
  sendBytes(4);
  EXPECT_EQ(receive(&buffer), 44);
}

}  // namespace
