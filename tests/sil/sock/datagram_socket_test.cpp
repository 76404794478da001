// The datagram socket over loopback UDP: creation and counting, addresses,
// sends and receives in both families, the receive callback and its
// deregistration, close with sends in flight, references, and a close after
// the layer's manager is gone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sil/sock/datagram_socket.h"
#include "sil/sock/layer_state.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/sil_datagram_test.h"
#include "tests/fixtures/sil_sock_test.h"

namespace {

using namespace SILSock;
using krv::testing::CompletionLog;
using krv::testing::DatagramInbox;
using krv::testing::Gate;
using krv::testing::loopback;
using krv::testing::ManagerPause;
using krv::testing::ScriptedDatagramSocket;

uint64_t socketCounter(CUnixDatagramSocket* socket, Counter DatagramSocketStats::*counter) {
  const uint64_t v = counterValue(socket->lockStats()->*counter);
  socket->unlockStats();
  return v;
}

uint64_t providerCounter(CUnixProvider* provider, Counter ProviderStats::*counter) {
  const uint64_t v = counterValue(provider->lockStats()->*counter);
  provider->unlockStats();
  return v;
}

uint64_t aggregate(CUnixProvider* provider, Counter DatagramSocketStats::*counter) {
  const uint64_t v = counterValue(provider->lockStats()->datagramSocketStats.*counter);
  provider->unlockStats();
  return v;
}

class SilDatagram : public krv::testing::SilSockTest {
 protected:
  CUnixDatagramSocket* open(uint16_t family, uint64_t userContext = 0) {
    CSocket* s = nullptr;
    EXPECT_EQ(SILSock::socket(provider(), family, kSocketTypeDatagram, 0, userContext, &s), kStatusSuccess);
    return static_cast<CUnixDatagramSocket*>(s);
  }
  // Binds to the loopback address of the socket's family; the bound address.
  SilSockAddress bindLoopback(CUnixDatagramSocket* s) {
    const SilSockAddress any = loopback(static_cast<uint16_t>(s->family()));
    EXPECT_EQ(s->bind(&any, nullptr), kStatusSuccess);
    SilSockAddress bound{};
    EXPECT_EQ(s->getLocalAddress(&bound, sizeof bound, nullptr), kStatusSuccess);
    return bound;
  }
  // Bound to loopback, with the inbox's callback registered.
  CUnixDatagramSocket* openReceiver(uint16_t family, DatagramInbox* inbox, SilSockAddress* address) {
    CUnixDatagramSocket* s = open(family, inbox->context());
    *address = bindLoopback(s);
    EXPECT_EQ(registerDatagramEventCallbacks(s, &DatagramInbox::callback), kStatusSuccess);
    return s;
  }
  CSGBuffer* buffer(std::vector<uint8_t>& bytes) {
    CSGBuffer* b = nullptr;
    EXPECT_EQ(provider()->createSGBuffer(bytes.data(), bytes.size(), &b), kStatusSuccess);
    return b;
  }
  void closeAndRelease(CSocket* s) {
    EXPECT_EQ(s->close(nullptr), kStatusSuccess);
    s->release();
  }
  // Waits until the socket's descriptor holds no datagram (the manager took them).
  static bool drained(CUnixDatagramSocket* s) {
    for (int i = 0; i < 2000; ++i) {
      int waiting = 0;
      if (::ioctl(s->descriptor(), FIONREAD, &waiting) == 0 && waiting == 0) {
        // FIONREAD is 0 for an empty datagram as well: peek to be sure.
        char byte;
        if (::recv(s->descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

class SilDatagramFamilies : public SilDatagram, public ::testing::WithParamInterface<uint16_t> {};

// --- creation ----------------------------------------------------------------------------------------

TEST_F(SilDatagram, SocketsOfBothFamiliesAreListedUntilTheyAreDestroyed) {
  CUnixDatagramSocket* v4 = open(kSilFamilyIpv4, 0x1234);
  CUnixDatagramSocket* v6 = open(kSilFamilyIpv6);
  ASSERT_NE(v4, nullptr);
  ASSERT_NE(v6, nullptr);
  EXPECT_TRUE(v4->isDatagramSocket());
  EXPECT_FALSE(v4->isConnectionSocket());
  EXPECT_EQ(v4->getContext(), 0x1234u);
  EXPECT_TRUE(v4->belongsToProvider(provider()));
  EXPECT_GE(v4->descriptor(), 0);
  EXPECT_EQ(providerCounter(provider(), &ProviderStats::numDatagramSocketsCreated), 2u);
  closeAndRelease(v4);
  closeAndRelease(v6);
  EXPECT_EQ(providerCounter(provider(), &ProviderStats::numDatagramSocketsDestroyed), 2u);
  EXPECT_EQ(aggregate(provider(), &DatagramSocketStats::numCloseSocketOpsCompleted), 2u);
}

TEST_F(SilDatagram, RefusedCreationsAreCountedAndLeaveNothingBehind) {
  struct Case {
    int32_t family;
    int32_t protocol;
    Status expected;
  } cases[] = {
      {kSilFamilyIpv4, 6, kStatusSilProtocolNotSupported},
      {30, 0, kStatusSilInvalidArg},
      {0, kProtocolUdp, kStatusSilInvalidArg},
  };
  for (const Case& c : cases) {
    CSocket* s = reinterpret_cast<CSocket*>(0x1);
    EXPECT_EQ(provider()->socket(c.family, kSocketTypeDatagram, c.protocol, 0, &s, 0), c.expected)
        << c.family << "/" << c.protocol;
    EXPECT_EQ(s, nullptr);
  }
  EXPECT_EQ(providerCounter(provider(), &ProviderStats::numDatagramSocketsFailedCreation), 3u);
  EXPECT_EQ(providerCounter(provider(), &ProviderStats::numDatagramSocketsCreated), 0u);
}

std::atomic<int32_t> g_hookDescriptor{-1};
std::atomic<uintptr_t> g_hookArgument{0};

Status refusingHook(int32_t descriptor, uintptr_t argument) {
  g_hookDescriptor = descriptor;
  g_hookArgument = argument;
  return kStatusSilAccessDenied;
}

TEST_F(SilDatagram, TheSocketCreatedHookSeesTheDescriptorAndCanRefuseIt) {
  const SocketCreatedHook hook = &refusingHook;
  ASSERT_EQ(provider()->ioctl(kProviderIoctlSetSocketCreatedHook, &hook, sizeof hook, nullptr, 0, nullptr),
            kStatusSuccess);
  CSocket* s = nullptr;
  EXPECT_EQ(provider()->socket(kSilFamilyIpv4, kSocketTypeDatagram, 0, 0, &s, 0x77), kStatusSilAccessDenied);
  EXPECT_EQ(s, nullptr);
  EXPECT_GE(g_hookDescriptor.load(), 0);
  EXPECT_EQ(g_hookArgument.load(), 0x77u);
}

// --- addresses --------------------------------------------------------------------------------------

TEST_F(SilDatagram, AddressesOfTheOtherFamilyAreRefused) {
  CUnixDatagramSocket* s = open(kSilFamilyIpv4);
  CompletionLog log(factory());
  const SilSockAddress v6 = loopback(kSilFamilyIpv6, 9);
  EXPECT_EQ(s->bind(&v6, log.context(1)), kStatusSilBadAddress);
  EXPECT_EQ(s->connect(&v6, nullptr, log.context(2)), kStatusSilWrongFamily);
  std::vector<uint8_t> bytes(4, 0);
  CSGBuffer* b = buffer(bytes);
  EXPECT_EQ(s->sendTo(b, nullptr, &v6, 0, nullptr, log.context(3)), kStatusSilWrongFamily);
  const SilSockAddress v4 = loopback(kSilFamilyIpv4, 9);
  int reserved = 0;
  EXPECT_EQ(s->connect(&v4, &reserved, log.context(4)), kStatusSilInvalidArg);
  EXPECT_EQ(s->bind(nullptr, log.context(5)), kStatusSilInvalidArg);
  ASSERT_TRUE(log.waitFor(5));
  EXPECT_EQ(log.of(1).status, kStatusSilBadAddress);
  EXPECT_EQ(log.of(2).status, kStatusSilWrongFamily);
  EXPECT_EQ(log.of(3).status, kStatusSilWrongFamily);
  EXPECT_EQ(log.of(4).status, kStatusSilInvalidArg);
  EXPECT_EQ(socketCounter(s, &DatagramSocketStats::numBindOpsFailed), 2u);
  EXPECT_EQ(socketCounter(s, &DatagramSocketStats::numSendToOpsFailed), 1u);
  release(b);
  closeAndRelease(s);
}

TEST_P(SilDatagramFamilies, TheLocalAddressIsWrittenInItsPortableForm) {
  const uint16_t family = GetParam();
  const uint32_t size = family == kSilFamilyIpv4 ? 8 : 28;
  CUnixDatagramSocket* s = open(family);
  const SilSockAddress bound = bindLoopback(s);
  EXPECT_NE(silNetPort(&bound), 0);
  CompletionLog log(factory());
  uint8_t small[4];
  EXPECT_EQ(s->getLocalAddress(small, sizeof small, log.context(1)), kStatusSilBufferTooSmall);
  uint8_t exact[28] = {};
  EXPECT_EQ(s->getLocalAddress(exact, size, log.context(2)), kStatusSuccess);
  ASSERT_TRUE(log.waitFor(2));
  EXPECT_EQ(log.of(1).bytes, size) << "the needed size";
  EXPECT_EQ(log.of(2).bytes, size);
  EXPECT_EQ(std::memcmp(exact, &bound, size), 0);
  // Counted: bind, and the two reads plus the one bind made.
  EXPECT_EQ(socketCounter(s, &DatagramSocketStats::numGetLocalAddressOpsStarted), 4u);
  EXPECT_EQ(socketCounter(s, &DatagramSocketStats::numGetLocalAddressOpsFailed), 1u);
  closeAndRelease(s);
}

TEST_P(SilDatagramFamilies, TheRemoteAddressIsTheConnectedPeer) {
  const uint16_t family = GetParam();
  CUnixDatagramSocket* a = open(family);
  CUnixDatagramSocket* b = open(family);
  const SilSockAddress peer = bindLoopback(b);
  SilSockAddress remote{};
  EXPECT_EQ(a->getRemoteAddress(&remote, sizeof remote, nullptr), kStatusSilNotConnected);
  EXPECT_EQ(a->connect(&peer, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(a->getRemoteAddress(&remote, sizeof remote, nullptr), kStatusSuccess);
  EXPECT_TRUE(sockAddressIpEqual(&remote, &peer));
  EXPECT_EQ(silNetPort(&remote), silNetPort(&peer));
  closeAndRelease(a);
  closeAndRelease(b);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, SilDatagramFamilies, ::testing::Values(kSilFamilyIpv4, kSilFamilyIpv6),
                         [](const auto& info) { return info.param == kSilFamilyIpv4 ? "IPv4" : "IPv6"; });

TEST_F(SilDatagram, TheDumpStartsWithTheBoundAddressAndLists40Counters) {
  CUnixDatagramSocket* s = open(kSilFamilyIpv4);
  const SilSockAddress bound = bindLoopback(s);
  std::vector<std::string> lines;
  s->dumpStats([](void* context, const char* text) { static_cast<std::vector<std::string>*>(context)->push_back(text); },
               &lines);
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines[0], "127.0.0.1:" + std::to_string(silNetPort(&bound)) + " <-> <unspecified>\r\n");
  EXPECT_EQ(lines[1], "datagramSocketStats->numCloseSocketOpsStarted = 0\r\n");
  EXPECT_EQ(lines[13], "datagramSocketStats->numBindOpsStarted = 1\r\n");
  EXPECT_EQ(lines[40], "datagramSocketStats->numReceiveFromEventCallbackBytes = 0\r\n");
  s->dumpStats(nullptr, nullptr);  // nothing, no crash
  closeAndRelease(s);
}

TEST_F(SilDatagram, SocketIoctlIsNotSupportedAndCounted) {
  CUnixDatagramSocket* s = open(kSilFamilyIpv4);
  CompletionLog log(factory());
  EXPECT_EQ(s->socketIoctl(1, nullptr, 0, nullptr, 0, nullptr, log.context(1)), kStatusSilNotSupported);
  EXPECT_EQ(log.of(1).status, kStatusSilNotSupported);
  EXPECT_EQ(socketCounter(s, &DatagramSocketStats::numSocketIoctlOpsStarted), 1u);
  EXPECT_EQ(socketCounter(s, &DatagramSocketStats::numSocketIoctlOpsCompleted), 1u);
  EXPECT_EQ(socketCounter(s, &DatagramSocketStats::numSocketIoctlOpsFailed), 1u);
  closeAndRelease(s);
}

// --- sending and receiving ---------------------------------------------------------------------------

TEST_P(SilDatagramFamilies, DatagramsCrossLoopbackToTheReceiveCallback) {
  const uint16_t family = GetParam();
  DatagramInbox inbox;
  CUnixDatagramSocket* sender = open(family);
  const SilSockAddress from = bindLoopback(sender);
  SilSockAddress to{};
  CUnixDatagramSocket* receiver = openReceiver(family, &inbox, &to);

  CompletionLog log(factory());
  std::vector<uint8_t> bytes{'h', 'e', 'l', 'l', 'o'};
  CSGBuffer* b = buffer(bytes);
  EXPECT_EQ(SILSock::sendTo(sender, b, nullptr, &to, 0, nullptr, log.context(1)), kStatusSilPending);
  ASSERT_TRUE(log.waitFor(1));
  EXPECT_EQ(log.of(1).status, kStatusSuccess);
  EXPECT_EQ(log.of(1).bytes, 5u);
  ASSERT_TRUE(inbox.waitFor(1));
  const auto got = inbox.datagrams();
  EXPECT_EQ(got[0].bytes, bytes);
  EXPECT_TRUE(sockAddressIpEqual(&got[0].source, &from));
  EXPECT_EQ(silNetPort(&got[0].source), silNetPort(&from));
  EXPECT_NE(got[0].thread, std::this_thread::get_id()) << "callbacks run on the manager thread";
  EXPECT_EQ(got[0].receivedNs, 0u) << "only the ICMP sockets ask the system for receive times";
  EXPECT_TRUE(inbox.allPlain());

  EXPECT_EQ(socketCounter(sender, &DatagramSocketStats::numSendToOpsCompleted), 1u);
  EXPECT_EQ(socketCounter(sender, &DatagramSocketStats::numSendToBytesTransferred), 5u);
  EXPECT_EQ(socketCounter(receiver, &DatagramSocketStats::numReceiveFromEventCallbacks), 1u);
  EXPECT_EQ(socketCounter(receiver, &DatagramSocketStats::numReceiveFromEventCallbackBytes), 5u);
  EXPECT_EQ(aggregate(provider(), &DatagramSocketStats::numReceiveFromEventCallbackBytes), 5u);
  release(b);
  closeAndRelease(sender);
  closeAndRelease(receiver);
}

TEST_P(SilDatagramFamilies, ASendWithoutContextWaitsAndAConnectedSocketSendsToItsPeer) {
  const uint16_t family = GetParam();
  DatagramInbox inbox;
  CUnixDatagramSocket* sender = open(family);
  SilSockAddress to{};
  CUnixDatagramSocket* receiver = openReceiver(family, &inbox, &to);
  std::vector<uint8_t> bytes(100, 7);
  CSGBuffer* b = buffer(bytes);
  EXPECT_EQ(SILSock::send(sender, b, nullptr, nullptr), kStatusSilNotConnected) << "no destination";
  EXPECT_EQ(sender->sendTo(b, nullptr, &to, 0, nullptr, nullptr), kStatusSuccess);
  ASSERT_EQ(sender->connect(&to, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(SILSock::send(sender, b, nullptr, nullptr), kStatusSuccess);
  ASSERT_TRUE(inbox.waitFor(2));
  EXPECT_EQ(socketCounter(sender, &DatagramSocketStats::numSendOpsFailed), 1u);
  EXPECT_EQ(socketCounter(sender, &DatagramSocketStats::numSendBytesTransferred), 100u);
  release(b);
  closeAndRelease(sender);
  closeAndRelease(receiver);
}

// The control data of a send reaches the system with its datagram: a
// segment size has one buffer leave as datagrams of that size (the last
// one shorter), each delivered on its own and in order.
TEST_P(SilDatagramFamilies, ASegmentSizeInTheControlDataCutsTheBufferIntoDatagrams) {
  const uint16_t family = GetParam();
  DatagramInbox inbox;
  CUnixDatagramSocket* sender = open(family);
  SilSockAddress to{};
  CUnixDatagramSocket* receiver = openReceiver(family, &inbox, &to);
  std::vector<uint8_t> bytes(3 * 1000 + 400);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 1000 + i * 3);
  CSGBuffer* b = buffer(bytes);
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  auto* header = reinterpret_cast<cmsghdr*>(control);
  header->cmsg_level = SOL_UDP;
  header->cmsg_type = UDP_SEGMENT;
  header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t segment = 1000;
  std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
  const Status sent = sender->sendTo(b, nullptr, &to, sizeof control, control, nullptr);
  if (sent != kStatusSuccess) {
    release(b);
    closeAndRelease(sender);
    closeAndRelease(receiver);
    GTEST_SKIP() << "the system takes no segment size here (" << std::hex << sent << ")";
  }
  ASSERT_TRUE(inbox.waitFor(4));
  const auto got = inbox.datagrams();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const size_t at = i * 1000;
    const size_t n = std::min<size_t>(1000, bytes.size() - at);
    EXPECT_EQ(got[i].bytes, std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + n)) << i;
  }
  EXPECT_EQ(socketCounter(sender, &DatagramSocketStats::numSendToBytesTransferred), bytes.size());

  // Control data past what a send keeps, or a length without data, is refused.
  std::vector<uint8_t> tooLong(CUnixSendDatagramContext::kControlMax + 8, 0);
  EXPECT_EQ(sender->sendTo(b, nullptr, &to, static_cast<uint32_t>(tooLong.size()), tooLong.data(), nullptr),
            kStatusSilInvalidArg);
  EXPECT_EQ(sender->sendTo(b, nullptr, &to, 8, nullptr, nullptr), kStatusSilInvalidArg);
  release(b);
  closeAndRelease(sender);
  closeAndRelease(receiver);
}

TEST_F(SilDatagram, OnlyTheProvidersGeneralBuffersCanBeSent) {
  CUnixDatagramSocket* s = open(kSilFamilyIpv4);
  CUnixProvider* other = nullptr;
  ASSERT_EQ(CUnixProvider::create(&other), kStatusSuccess);
  std::vector<uint8_t> bytes(8, 1);
  CSGBuffer* foreign = nullptr;
  ASSERT_EQ(other->createSGBuffer(bytes.data(), bytes.size(), &foreign), kStatusSuccess);
  CUnixSGRecvDGBufferFixed received;
  CSGBuffer* own = buffer(bytes);
  const SilSockAddress to = loopback(kSilFamilyIpv4, 9);
  int reserved = 0;
  CompletionLog log(factory());
  EXPECT_EQ(s->sendTo(&received, nullptr, &to, 0, nullptr, log.context(1)), kStatusSilInvalidArg);
  EXPECT_EQ(s->sendTo(foreign, nullptr, &to, 0, nullptr, log.context(2)), kStatusSilInvalidArg);
  EXPECT_EQ(s->sendTo(own, &reserved, &to, 0, nullptr, log.context(3)), kStatusSilInvalidArg);
  EXPECT_EQ(s->sendTo(own, nullptr, nullptr, 0, nullptr, log.context(4)), kStatusSilInvalidArg);
  EXPECT_EQ(s->send(nullptr, nullptr, log.context(5)), kStatusSilInvalidArg);
  ASSERT_TRUE(log.waitFor(5));
  for (const auto& e : log.entries()) EXPECT_EQ(e.status, kStatusSilInvalidArg) << e.id;
  EXPECT_EQ(socketCounter(s, &DatagramSocketStats::numSendToOpsFailed), 4u);
  EXPECT_EQ(socketCounter(s, &DatagramSocketStats::numSendOpsFailed), 1u);
  release(own);
  release(foreign);
  other->release();
  closeAndRelease(s);
}

TEST_F(SilDatagram, EmptyLargeAndTruncatedDatagramsAreDeliveredWithTheirLength) {
  DatagramInbox inbox;
  CUnixDatagramSocket* sender = open(kSilFamilyIpv4);
  SilSockAddress to{};
  CUnixDatagramSocket* receiver = openReceiver(kSilFamilyIpv4, &inbox, &to);
  auto sendBytes = [&](size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    CSGBuffer* b = buffer(bytes);
    EXPECT_EQ(sender->sendTo(b, nullptr, &to, 0, nullptr, nullptr), kStatusSuccess);
    release(b);
    return bytes;
  };
  sendBytes(0);
  const auto full = sendBytes(1500);
  const auto large = sendBytes(4000);
  const auto largest = sendBytes(65507);  // the largest UDP payload over IPv4
  ASSERT_TRUE(inbox.waitFor(4));
  // With a fixed receive size of 1500, a longer datagram is cut to it.
  const uint32_t fixedSize = 1500;
  ASSERT_EQ(receiver->setSockOpt(kLevelUdp, kOptionFixedReceiveSize, &fixedSize, sizeof fixedSize, nullptr), kStatusSuccess);
  const auto cut = sendBytes(1600);
  ASSERT_TRUE(inbox.waitFor(5));
  const auto got = inbox.datagrams();
  EXPECT_TRUE(got[0].bytes.empty());
  EXPECT_EQ(got[1].bytes, full);
  EXPECT_EQ(got[2].bytes, large);
  EXPECT_EQ(got[3].bytes, largest);
  EXPECT_EQ(got[4].bytes, std::vector<uint8_t>(cut.begin(), cut.begin() + 1500));
  closeAndRelease(sender);
  closeAndRelease(receiver);
}

// A run of same-sized datagrams sent in one segmented send: the system
// hands the receiving socket the run as one message, and the receive pass
// delivers each datagram on its own, as sent (cut to a fixed receive size
// when one is set).
TEST_F(SilDatagram, ARunTheSystemJoinedIsDeliveredDatagramByDatagram) {
  for (const uint32_t fixedSize : {0u, 1000u}) {
    SCOPED_TRACE(fixedSize ? "fixed receive size 1000" : "no fixed receive size");
    DatagramInbox inbox;
    SilSockAddress to{};
    CUnixDatagramSocket* receiver = openReceiver(kSilFamilyIpv4, &inbox, &to);
    int joined = 0;
    socklen_t joinedLength = sizeof joined;
    ASSERT_EQ(::getsockopt(receiver->descriptor(), SOL_UDP, UDP_GRO, &joined, &joinedLength), 0);
    ASSERT_EQ(joined, 1) << "the socket takes joined runs";
    if (fixedSize) {
      ASSERT_EQ(receiver->setSockOpt(kLevelUdp, kOptionFixedReceiveSize, &fixedSize, sizeof fixedSize, nullptr),
                kStatusSuccess);
    }
    // Five datagrams of 1200 bytes and a last one of 300, in one send.
    std::vector<uint8_t> run(5 * 1200 + 300);
    for (size_t i = 0; i < run.size(); ++i) run[i] = static_cast<uint8_t>(i * 13 + i / 1200);
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = to.m_address.ipv4.port;  // stored in network order
    inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    iovec vector{run.data(), run.size()};
    msghdr message{};
    message.msg_name = &target;
    message.msg_namelen = sizeof target;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment = 1200;
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    ASSERT_EQ(::sendmsg(sender, &message, 0), static_cast<ssize_t>(run.size()));
    ::close(sender);
    ASSERT_TRUE(inbox.waitFor(6));
    const auto got = inbox.datagrams();
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      const size_t length = i < 5 ? 1200 : 300;
      const size_t kept = fixedSize ? std::min<size_t>(length, fixedSize) : length;
      const std::vector<uint8_t> expected(run.begin() + static_cast<long>(i * 1200),
                                          run.begin() + static_cast<long>(i * 1200 + kept));
      EXPECT_EQ(got[i].bytes, expected) << "datagram " << i;
    }
    closeAndRelease(receiver);
  }
}

TEST_F(SilDatagram, ASendFailureCompletesThatSendAndTheQueueGoesOn) {
  struct Case {
    int error;
    Status expected;
  } cases[] = {{ENOBUFS, kStatusSilUnusable},
               {ENETDOWN, kStatusSilNetDown},
               {EDESTADDRREQ, kStatusSilNotConnected},
               {ENOTCONN, kStatusSilNotConnected},
               {EACCES, kStatusSilAccessDenied}};
  Status status = kStatusSuccess;
  ScriptedDatagramSocket* s = ScriptedDatagramSocket::create(provider(), kSilFamilyIpv4, 0, &status);
  ASSERT_NE(s, nullptr);
  DatagramInbox inbox;
  SilSockAddress to{};
  CUnixDatagramSocket* receiver = openReceiver(kSilFamilyIpv4, &inbox, &to);
  std::vector<uint8_t> bytes(3, 3);
  CSGBuffer* b = buffer(bytes);
  for (const Case& c : cases) {
    s->failSends(c.error, 1);
    EXPECT_EQ(s->sendTo(b, nullptr, &to, 0, nullptr, nullptr), c.expected) << c.error;
    EXPECT_EQ(s->sendTo(b, nullptr, &to, 0, nullptr, nullptr), kStatusSuccess) << "the next one goes out";
  }
  ASSERT_TRUE(inbox.waitFor(std::size(cases)));
  release(b);
  closeAndRelease(s);
  closeAndRelease(receiver);
}

// As the system reports write space after a send that would block: the
// socket's readiness callback with the writable bit, on the manager thread.
void reportWritable(ReadySocketManager* manager, CUnixDatagramSocket* socket) {
  struct Report {
    CUnixDatagramSocket* socket;
    ReadyRequest request;
    std::promise<void> done;
  } report{socket, {}, {}};
  std::future<void> done = report.done.get_future();
  ASSERT_EQ(silReadyManagerRunOnThread(
                manager, reinterpret_cast<MonitorEntry*>(socket),  // only checked for null
                [](ReadyRequest*, void* context) {
                  auto* r = static_cast<Report*>(context);
                  r->socket->onSocketEvents(r->socket->descriptor(), kReadyWritable);
                  r->done.set_value();
                },
                &report, &report.request),
            kStatusSilPending);
  if (done.wait_for(krv::testing::kTestWaitBound) != std::future_status::ready) {
    krv::testing::failStuckWait("a write-space report on the manager thread");
  }
}

// A scripted socket sending one one-byte datagram to a loopback receiver.
class SilDatagramOneByteSend : public SilDatagram {
 protected:
  void SetUp() override {
    SilDatagram::SetUp();
    Status status = kStatusSuccess;
    s = ScriptedDatagramSocket::create(provider(), kSilFamilyIpv4, 0, &status);
    ASSERT_NE(s, nullptr);
    receiver = openReceiver(kSilFamilyIpv4, &inbox, &to);
    b = buffer(bytes);
    log = std::make_unique<CompletionLog>(factory());
  }
  void TearDown() override {
    if (b) release(b);
    if (s) closeAndRelease(s);
    if (receiver) closeAndRelease(receiver);
    log.reset();
    SilDatagram::TearDown();
  }

  ScriptedDatagramSocket* s = nullptr;
  DatagramInbox inbox;
  SilSockAddress to{};
  CUnixDatagramSocket* receiver = nullptr;
  std::vector<uint8_t> bytes{7};
  CSGBuffer* b = nullptr;
  std::unique_ptr<CompletionLog> log;
};

// A send that would block goes back to the queue and leaves once the system
// reports write space: neither lost nor sent twice.
TEST_F(SilDatagramOneByteSend, ASendThatWouldBlockIsQueuedAgainAndSentOnWriteSpace) {
  s->failSends(EAGAIN, 1);
  EXPECT_EQ(s->sendTo(b, nullptr, &to, 0, nullptr, log->context(1)), kStatusSilPending);
  reportWritable(manager(), s);
  ASSERT_TRUE(log->waitFor(1));
  EXPECT_EQ(log->of(1).status, kStatusSuccess);
  EXPECT_EQ(log->of(1).bytes, 1u);
  ASSERT_TRUE(inbox.waitFor(1));
  EXPECT_TRUE(drained(receiver));
  EXPECT_EQ(inbox.count(), 1u);
  EXPECT_EQ(s->hopLimits().size(), 2u) << "the attempt that would block, the one that went out";
}

// The manager watches for write space only while a send waits for it: the
// watch starts when a send would block, and the kernel's report of the room
// it already has sends the datagram without any further event.
TEST_F(SilDatagramOneByteSend, ASendThatWouldBlockStartsTheWritableWatchAndLeavesOnItsOwn) {
  for (int round = 1; round <= 2; ++round) {
    s->failSends(EAGAIN, 1);
    EXPECT_EQ(s->sendTo(b, nullptr, &to, 0, nullptr, log->context(round)), kStatusSilPending);
    ASSERT_TRUE(log->waitFor(static_cast<size_t>(round))) << "round " << round;
    EXPECT_EQ(log->of(round).status, kStatusSuccess);
  }
  // Once the queue is empty, sends leave on the caller's thread again.
  EXPECT_EQ(s->sendTo(b, nullptr, &to, 0, nullptr, nullptr), kStatusSuccess);
  ASSERT_TRUE(inbox.waitFor(3));
}

TEST_F(SilDatagram, ASendThatFindsAnotherSenderLeavesItsDatagramToIt) {
  Status status = kStatusSuccess;
  ScriptedDatagramSocket* s = ScriptedDatagramSocket::create(provider(), kSilFamilyIpv4, 0, &status);
  DatagramInbox inbox;
  SilSockAddress to{};
  CUnixDatagramSocket* receiver = openReceiver(kSilFamilyIpv4, &inbox, &to);
  std::vector<std::vector<uint8_t>> bytes{{1}, {2}, {3}};
  std::vector<CSGBuffer*> buffers;
  for (auto& b : bytes) buffers.push_back(buffer(b));
  CompletionLog log(factory());
  Gate gate;
  s->holdSends(&gate, 1);
  std::thread first([&] { EXPECT_EQ(s->sendTo(buffers[0], nullptr, &to, 0, nullptr, log.context(1)), kStatusSilPending); });
  ASSERT_TRUE(gate.waitArrived(1));
  EXPECT_EQ(s->sendTo(buffers[1], nullptr, &to, 0, nullptr, log.context(2)), kStatusSilPending);
  EXPECT_EQ(s->sendTo(buffers[2], nullptr, &to, 0, nullptr, log.context(3)), kStatusSilPending);
  EXPECT_EQ(log.entries().size(), 0u);
  gate.open();
  first.join();
  ASSERT_TRUE(log.waitFor(3));
  ASSERT_TRUE(inbox.waitFor(3));
  const auto threads = s->sendThreads();
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[1], threads[0]);
  EXPECT_EQ(threads[2], threads[0]);
  const auto got = inbox.datagrams();
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].bytes, bytes[i]) << "queue order";
  for (CSGBuffer* b : buffers) release(b);
  closeAndRelease(s);
  closeAndRelease(receiver);
}

// --- the receive callback -----------------------------------------------------------------------------

TEST_F(SilDatagram, CallbackRegistrationRules) {
  CUnixDatagramSocket* s = open(kSilFamilyIpv4);
  CompletionLog log(factory());
  EXPECT_EQ(s->deregisterEventCallback(kDatagramEventReceive, log.context(1)), kStatusSuccess) << "none registered";
  EXPECT_EQ(s->registerEventCallbacks(nullptr), kStatusSilInvalidArg);
  EXPECT_EQ(s->registerEventCallbacks(&DatagramInbox::callback), kStatusSuccess);
  EXPECT_EQ(s->registerEventCallbacks(&DatagramInbox::callback), kStatusSilAlreadyRegistered);
  EXPECT_EQ(s->deregisterEventCallback(255, log.context(2)), kStatusSilInvalidArg);
  EXPECT_EQ(s->deregisterEventCallback(kDatagramEventReceive, nullptr), kStatusSuccess);
  EXPECT_EQ(s->registerEventCallbacks(&DatagramInbox::callback), kStatusSuccess) << "again after deregistering";
  EXPECT_EQ(registerDatagramEventCallbacks(nullptr, &DatagramInbox::callback), kStatusSilInvalidArg);
  ASSERT_TRUE(log.waitFor(2));
  EXPECT_EQ(log.of(1).status, kStatusSuccess);
  EXPECT_EQ(log.of(2).status, kStatusSilInvalidArg);
  EXPECT_EQ(socketCounter(s, &DatagramSocketStats::numRegisterEventCallbacksOpsStarted), 4u);
  EXPECT_EQ(socketCounter(s, &DatagramSocketStats::numRegisterEventCallbacksOpsFailed), 2u);
  EXPECT_EQ(socketCounter(s, &DatagramSocketStats::numDeregisterEventCallbackOpsFailed), 1u);
  closeAndRelease(s);
  EXPECT_EQ(providerCounter(provider(), &ProviderStats::numDatagramSocketsDestroyed), 1u)
      << "the callback reference was given up";
}

TEST_F(SilDatagram, ADeregistrationWaitsForTheRunningCallbackAndNoneStartsAfterIt) {
  DatagramInbox inbox;
  Gate gate;
  inbox.holdAt(&gate);
  CUnixDatagramSocket* sender = open(kSilFamilyIpv4);
  SilSockAddress to{};
  CUnixDatagramSocket* receiver = openReceiver(kSilFamilyIpv4, &inbox, &to);
  std::vector<uint8_t> bytes{9};
  CSGBuffer* b = buffer(bytes);
  ASSERT_EQ(sender->sendTo(b, nullptr, &to, 0, nullptr, nullptr), kStatusSuccess);
  ASSERT_TRUE(gate.waitArrived(1));  // the callback runs and waits

  CompletionLog log(factory());
  EXPECT_EQ(receiver->deregisterEventCallback(kDatagramEventReceive, log.context(1)), kStatusSilPending);
  EXPECT_EQ(receiver->registerEventCallbacks(&DatagramInbox::callback), kStatusSilAlreadyRegistered);
  EXPECT_EQ(receiver->deregisterEventCallback(kDatagramEventReceive, log.context(2)), kStatusSilAlreadyRegistered);
  ASSERT_TRUE(log.waitFor(1));
  EXPECT_EQ(log.of(2).status, kStatusSilAlreadyRegistered);
  EXPECT_EQ(log.timesCompleted(1), 0) << "still waiting for the callback";
  gate.open();
  ASSERT_TRUE(log.waitFor(2));
  EXPECT_EQ(log.of(1).status, kStatusSuccess);

  ASSERT_EQ(sender->sendTo(b, nullptr, &to, 0, nullptr, nullptr), kStatusSuccess);
  EXPECT_TRUE(drained(receiver)) << "the datagram is taken and dropped";
  EXPECT_EQ(inbox.count(), 1u);
  release(b);
  closeAndRelease(sender);
  closeAndRelease(receiver);
}

// --- close --------------------------------------------------------------------------------------------

TEST_F(SilDatagram, ACloseWithAContextCompletesOnlyWhenTheLastReferenceIsGone) {
  CUnixDatagramSocket* s = open(kSilFamilyIpv4);
  CompletionLog log(factory());
  EXPECT_EQ(SILSock::close(s, log.context(1)), kStatusSilPending);
  EXPECT_EQ(s->close(log.context(2)), kStatusSuccess) << "already closing";
  EXPECT_EQ(s->close(nullptr), kStatusSuccess);
  ASSERT_TRUE(log.waitFor(1));
  EXPECT_EQ(log.of(2).status, kStatusSuccess);
  krv::testing::pollUntil([&] { return s->descriptor() < 0; });
  EXPECT_EQ(s->descriptor(), -1) << "the manager closed the descriptor";
  EXPECT_EQ(log.timesCompleted(1), 0) << "the creator still holds it";
  s->release();
  ASSERT_TRUE(log.waitFor(2));
  EXPECT_EQ(log.of(1).status, kStatusSuccess);
  EXPECT_EQ(aggregate(provider(), &DatagramSocketStats::numCloseSocketOpsStarted), 3u);
  EXPECT_EQ(aggregate(provider(), &DatagramSocketStats::numCloseSocketOpsCompleted), 3u);
  EXPECT_EQ(aggregate(provider(), &DatagramSocketStats::numCloseSocketOpsFailed), 0u);
}

TEST_F(SilDatagram, ASynchronousCloseReturnsWithTheDescriptorClosedWhileTheCallerHoldsIt) {
  CUnixDatagramSocket* s = open(kSilFamilyIpv6);
  EXPECT_EQ(s->close(nullptr), kStatusSuccess);
  EXPECT_EQ(s->descriptor(), -1);
  EXPECT_EQ(s->setSockOpt(kLevelSocket, SILSOCK_SO_REUSEADDR, "\1", 1, nullptr), kStatusSilCancelled);
  EXPECT_EQ(providerCounter(provider(), &ProviderStats::numDatagramSocketsDestroyed), 0u);
  s->release();
  EXPECT_EQ(providerCounter(provider(), &ProviderStats::numDatagramSocketsDestroyed), 1u);
}

TEST_F(SilDatagram, ACloseContextOfAnotherProviderIsRefused) {
  CUnixDatagramSocket* s = open(kSilFamilyIpv4);
  CUnixProvider* other = nullptr;
  ASSERT_EQ(CUnixProvider::create(&other), kStatusSuccess);
  CCompletionContextFactory* otherFactory = nullptr;
  ASSERT_EQ(other->getCompletionContextFactory(&otherFactory), kStatusSuccess);
  {
    CompletionLog log(otherFactory);
    EXPECT_EQ(s->close(log.context(1)), kStatusSilInvalidArg);
    EXPECT_EQ(log.of(1).status, kStatusSilInvalidArg);
    EXPECT_EQ(socketCounter(s, &DatagramSocketStats::numCloseSocketOpsFailed), 1u);
  }
  otherFactory->release();
  other->release();
  closeAndRelease(s);
}

TEST_F(SilDatagram, QueuedSendsFailInOrderWhenTheSocketClosesAndTheSendInFlightFinishes) {
  Status status = kStatusSuccess;
  ScriptedDatagramSocket* s = ScriptedDatagramSocket::create(provider(), kSilFamilyIpv4, 0, &status);
  DatagramInbox inbox;
  SilSockAddress to{};
  CUnixDatagramSocket* receiver = openReceiver(kSilFamilyIpv4, &inbox, &to);
  std::vector<uint8_t> bytes(10, 5);
  CSGBuffer* b = buffer(bytes);
  CompletionLog log(factory());
  Gate gate;
  s->holdSends(&gate, 1);
  std::thread inFlight([&] { s->sendTo(b, nullptr, &to, 0, nullptr, log.context(1)); });
  ASSERT_TRUE(gate.waitArrived(1));
  EXPECT_EQ(s->sendTo(b, nullptr, &to, 0, nullptr, log.context(2)), kStatusSilPending);
  EXPECT_EQ(s->sendTo(b, nullptr, &to, 0, nullptr, log.context(3)), kStatusSilPending);

  EXPECT_EQ(s->close(log.context(100)), kStatusSilPending);
  ASSERT_TRUE(log.waitFor(2));
  EXPECT_EQ(s->sendTo(b, nullptr, &to, 0, nullptr, log.context(4)), kStatusSilCancelled);
  EXPECT_EQ(s->setSockOpt(kLevelIpv4, kOptionTimeToLive, "\5", 1, nullptr), kStatusSilCancelled);
  const uint32_t size = 1000;
  EXPECT_EQ(s->setSockOpt(kLevelUdp, kOptionFixedReceiveSize, &size, sizeof size, nullptr), kStatusSuccess) << "kept by the socket";
  auto entries = log.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, 2);
  EXPECT_EQ(entries[1].id, 3);
  EXPECT_EQ(entries[0].status, kStatusSilCancelled);
  EXPECT_EQ(entries[1].status, kStatusSilCancelled);
  EXPECT_EQ(entries[2].id, 4);
  EXPECT_EQ(entries[2].status, kStatusSilCancelled);

  gate.open();
  inFlight.join();
  ASSERT_TRUE(log.waitFor(4));
  EXPECT_EQ(log.of(1).status, kStatusSuccess);
  EXPECT_EQ(log.of(1).bytes, 10u);
  EXPECT_EQ(log.timesCompleted(100), 0);
  s->release();
  ASSERT_TRUE(log.waitFor(5));
  EXPECT_EQ(log.of(100).status, kStatusSuccess);
  EXPECT_TRUE(inbox.waitFor(1));
  release(b);
  closeAndRelease(receiver);
}

TEST_F(SilDatagram, ReleasingAnOpenSocketWithCallbackAndProtectionLeavesNothingBehind) {
  CUnixDatagramSocket* s = open(kSilFamilyIpv4);
  bindLoopback(s);
  ASSERT_EQ(s->registerEventCallbacks(&DatagramInbox::callback), kStatusSuccess);
  ASSERT_EQ(s->setSockOpt(kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, "\1", 1, nullptr), kStatusSuccess);
  uint8_t protectedFlag = 0;
  EXPECT_EQ(s->getSockOpt(kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, &protectedFlag, 1, nullptr, nullptr),
            kStatusSuccess);
  EXPECT_EQ(protectedFlag, 1);
  s->release();
  EXPECT_EQ(providerCounter(provider(), &ProviderStats::numDatagramSocketsDestroyed), 1u);
  EXPECT_EQ(aggregate(provider(), &DatagramSocketStats::numCloseSocketOpsCompleted), 0u)
      << "the implicit close is not a counted close";
}

// A pending socket error (here a port-unreachable answer to a connected
// socket) and datagrams that arrived behind it: the read that reports the
// error does not stop the receive, the datagrams are delivered.
TEST_F(SilDatagram, DatagramsBehindAReportedSocketErrorAreStillDelivered) {
  DatagramInbox inbox;
  SilSockAddress local{};
  CUnixDatagramSocket* s = openReceiver(kSilFamilyIpv4, &inbox, &local);
  // A port nobody listens on, then a peer there.
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t atLength = sizeof at;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&at), &atLength);
  ::close(probe);
  SilSockAddress peer = loopback(kSilFamilyIpv4, ntohs(at.sin_port));
  ASSERT_EQ(s->connect(&peer, nullptr, nullptr), kStatusSuccess);
  std::vector<uint8_t> bytes{1};
  CSGBuffer* b = buffer(bytes);
  {
    ManagerPause pause(manager());
    ASSERT_EQ(s->send(b, nullptr, nullptr), kStatusSuccess);
    pollfd p{s->descriptor(), 0, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    ASSERT_TRUE(p.revents & POLLERR) << "the refusal is pending on the socket";
    const int peerSocket = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(::bind(peerSocket, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(silNetPort(&local));
    for (char c : {'a', 'b'}) {
      ASSERT_EQ(::sendto(peerSocket, &c, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    }
    int waiting = 0;
    for (int i = 0; i < 1000 && waiting == 0; ++i) ::ioctl(s->descriptor(), FIONREAD, &waiting);
    ::close(peerSocket);
  }
  ASSERT_TRUE(inbox.waitFor(2));
  release(b);
  closeAndRelease(s);
}

// A datagram that the socket's receive hook takes and drops (as the ICMPv6
// socket drops one too short or from a bad source) is progress: with
// edge-triggered readiness the datagrams queued behind it would otherwise
// wait for the next arrival.
TEST_F(SilDatagram, DatagramsBehindADroppedOneAreStillDelivered) {
  Status status = kStatusSuccess;
  DatagramInbox inbox;
  ScriptedDatagramSocket* s = ScriptedDatagramSocket::create(provider(), kSilFamilyIpv4, inbox.context(), &status);
  ASSERT_NE(s, nullptr);
  const SilSockAddress local = bindLoopback(s);
  ASSERT_EQ(registerDatagramEventCallbacks(s, &DatagramInbox::callback), kStatusSuccess);
  s->dropReceives(1);
  {
    // Both wait on the descriptor before the manager looks: one edge.
    ManagerPause pause(manager());
    const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(silNetPort(&local));
    for (char c : {'a', 'b'}) {
      ASSERT_EQ(::sendto(peer, &c, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    }
    ::close(peer);
  }
  ASSERT_TRUE(inbox.waitFor(1)) << "the datagram behind the dropped one waits for another arrival";
  EXPECT_EQ(inbox.datagrams()[0].bytes, std::vector<uint8_t>{'b'});
  closeAndRelease(s);
}

// --- without the manager ---------------------------------------------------------------------------------

// The layer is taken down while a socket is open, with a send in flight and
// two queued behind it: the close still fails the queued sends, closes the
// descriptor and completes.
class SilDatagramWithoutManager : public krv::testing::EngineTest {};

TEST_F(SilDatagramWithoutManager, ACloseAfterTheManagerIsGoneCompletesEverything) {
  CTOSSTaskOffload offload;
  ASSERT_EQ(registerTaskOffload(&offload), kStatusSuccess);
  ReadySocketManager* manager = silReadyManagerCreate();
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(publishReadyManager(manager));
  CUnixProvider* provider = nullptr;
  ASSERT_EQ(CUnixProvider::create(&provider), kStatusSuccess);
  CCompletionContextFactory* factory = nullptr;
  ASSERT_EQ(provider->getCompletionContextFactory(&factory), kStatusSuccess);

  Status status = kStatusSuccess;
  ScriptedDatagramSocket* s = ScriptedDatagramSocket::create(provider, kSilFamilyIpv4, 0, &status);
  ASSERT_NE(s, nullptr);
  CSocket* plain = nullptr;
  ASSERT_EQ(provider->socket(kSilFamilyIpv6, kSocketTypeDatagram, 0, 0, &plain, 0), kStatusSuccess);
  std::vector<uint8_t> bytes(4, 4);
  CSGBuffer* b = nullptr;
  ASSERT_EQ(provider->createSGBuffer(bytes.data(), bytes.size(), &b), kStatusSuccess);
  const SilSockAddress to = loopback(kSilFamilyIpv4, 9);
  {
    CompletionLog log(factory);
    Gate gate;
    s->holdSends(&gate, 1);
    std::thread inFlight([&] { s->sendTo(b, nullptr, &to, 0, nullptr, log.context(1)); });
    ASSERT_TRUE(gate.waitArrived(1));
    s->sendTo(b, nullptr, &to, 0, nullptr, log.context(2));
    s->sendTo(b, nullptr, &to, 0, nullptr, log.context(3));

    ASSERT_EQ(withdrawReadyManager(), manager);
    silReadyManagerDestroy(manager);

    EXPECT_EQ(s->close(log.context(100)), kStatusSilPending);
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(log.of(2).status, kStatusSilCancelled);
    EXPECT_EQ(log.of(3).status, kStatusSilCancelled);
    gate.open();
    inFlight.join();
    ASSERT_TRUE(log.waitFor(3));
    EXPECT_EQ(log.of(1).status, kStatusSuccess);
    EXPECT_EQ(s->descriptor(), -1);
    s->release();
    ASSERT_TRUE(log.waitFor(4));
    EXPECT_EQ(log.of(100).status, kStatusSuccess);
  }
  // A synchronous close returns as well.
  EXPECT_EQ(plain->close(nullptr), kStatusSuccess);
  EXPECT_EQ(static_cast<CUnixDatagramSocket*>(plain)->descriptor(), -1);
  plain->release();
  // No socket is made without a manager.
  s = ScriptedDatagramSocket::create(provider, kSilFamilyIpv4, 0, &status);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(status, kStatusSilUnusable);

  release(b);
  factory->release();
  EXPECT_EQ(provider->shutdown(nullptr), kStatusSuccess);
  provider->release();
  EXPECT_TRUE(providerListWaitEmpty(1000));
  registerTaskOffload(nullptr);
}

}  // namespace
