// Options of the datagram socket: the per-datagram values captured by each
// send and applied only when they change, the options read or written on
// the descriptor at once, the length and level rules, protection from the
// tunnel and the fixed receive size.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sil/sock/datagram_socket.h"
#include "tests/fixtures/sil_datagram_test.h"
#include "tests/fixtures/sil_sock_test.h"

namespace datagram_options_test {

using namespace SILSock;
using krv::testing::CompletionLog;
using krv::testing::DatagramInbox;
using krv::testing::Gate;
using krv::testing::loopback;
using krv::testing::ScriptedDatagramSocket;

int systemOption(int32_t descriptor, int level, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(descriptor, level, option, &value, &length);
  return value;
}

class SilDatagramOptions : public krv::testing::SilSockTest {
 protected:
  CUnixDatagramSocket* open(uint16_t family) {
    CSocket* s = nullptr;
    EXPECT_EQ(provider()->socket(family, kSocketTypeDatagram, 0, 0, &s, 0), kStatusSuccess);
    return static_cast<CUnixDatagramSocket*>(s);
  }
  ScriptedDatagramSocket* scripted(uint16_t family) {
    Status status = kStatusSuccess;
    ScriptedDatagramSocket* s = ScriptedDatagramSocket::create(provider(), family, 0, &status);
    EXPECT_EQ(status, kStatusSuccess);
    return s;
  }
  void closeAndRelease(CSocket* s) {
    EXPECT_EQ(s->close(nullptr), kStatusSuccess);
    s->release();
  }
  uint8_t readByte(CSocket* s, int32_t level, int32_t option) {
    uint8_t value = 0xEE;
    uint32_t length = 0;
    EXPECT_EQ(s->getSockOpt(level, option, &value, 1, &length, nullptr), kStatusSuccess) << level << "/" << option;
    EXPECT_EQ(length, 1u);
    return value;
  }
  // A sink for datagrams so that sends go somewhere.
  SilSockAddress sink(uint16_t family) {
    sink_ = open(family);
    const SilSockAddress any = loopback(family);
    EXPECT_EQ(sink_->bind(&any, nullptr), kStatusSuccess);
    SilSockAddress bound{};
    sink_->getLocalAddress(&bound, sizeof bound, nullptr);
    return bound;
  }
  void TearDown() override {
    if (sink_) closeAndRelease(sink_);
    krv::testing::SilSockTest::TearDown();
  }

  CUnixDatagramSocket* sink_ = nullptr;
};

TEST_F(SilDatagramOptions, NewSocketsReadTheDescriptorsDefaults) {
  CUnixDatagramSocket* v4 = open(kSilFamilyIpv4);
  CUnixDatagramSocket* v6 = open(kSilFamilyIpv6);
  EXPECT_EQ(readByte(v4, kLevelIpv4, kOptionTimeToLive), systemOption(v4->descriptor(), IPPROTO_IP, IP_TTL));
  EXPECT_EQ(readByte(v4, kLevelIpv4, kOptionTypeOfService), 0);
  EXPECT_EQ(readByte(v4, kLevelIpv4, kOptionMulticastHops), 1);
  EXPECT_EQ(readByte(v4, kLevelIpv4, kOptionDontFragment), 0) << "the route decides: not strictly on";
  EXPECT_EQ(readByte(v6, kLevelIpv6, kOptionTimeToLive), systemOption(v6->descriptor(), IPPROTO_IPV6, IPV6_UNICAST_HOPS));
  EXPECT_EQ(readByte(v6, kLevelIpv6, kOptionTypeOfService), 0);
  EXPECT_EQ(readByte(v6, kLevelIpv6, kOptionDontFragment), 0);
  closeAndRelease(v4);
  closeAndRelease(v6);
}

// A value set between two sends reaches only the datagrams queued after it.
TEST_F(SilDatagramOptions, EachSendGoesOutWithTheValuesOfWhenItWasQueued) {
  for (uint16_t family : {kSilFamilyIpv4, kSilFamilyIpv6}) {
    const int32_t level = family == kSilFamilyIpv4 ? kLevelIpv4 : kLevelIpv6;
    const SilSockAddress to = sink(family);
    ScriptedDatagramSocket* s = scripted(family);
    const int initial = readByte(s, level, kOptionTimeToLive);
    std::vector<uint8_t> bytes(4, 1);
    CSGBuffer* b = nullptr;
    ASSERT_EQ(provider()->createSGBuffer(bytes.data(), bytes.size(), &b), kStatusSuccess);
    CompletionLog log(factory());
    Gate gate;
    s->holdSends(&gate, 1);
    std::thread first([&] { s->sendTo(b, nullptr, &to, 0, nullptr, log.context(1)); });
    ASSERT_TRUE(gate.waitArrived(1));
    EXPECT_EQ(s->sendTo(b, nullptr, &to, 0, nullptr, log.context(2)), kStatusSilPending);  // queued before
    ASSERT_EQ(s->setSockOpt(level, kOptionTimeToLive, "\5", 1, nullptr), kStatusSuccess);
    EXPECT_EQ(readByte(s, level, kOptionTimeToLive), 5) << "read back from the socket";
    EXPECT_EQ(s->sendTo(b, nullptr, &to, 0, nullptr, log.context(3)), kStatusSilPending);
    ASSERT_EQ(s->setSockOpt(level, kOptionTimeToLive, "\7", 1, nullptr), kStatusSuccess);
    EXPECT_EQ(s->sendTo(b, nullptr, &to, 0, nullptr, log.context(4)), kStatusSilPending);
    gate.open();
    first.join();
    ASSERT_TRUE(log.waitFor(4));
    EXPECT_EQ(s->hopLimits(), (std::vector<int>{initial, initial, 5, 7}));
    release(b);
    closeAndRelease(s);
    closeAndRelease(sink_);
    sink_ = nullptr;
  }
}

// The descriptor is changed only when a captured value differs from the one
// it last got: a value set twice costs one system call, at the first send.
TEST_F(SilDatagramOptions, AnUnchangedValueIsNotAppliedAgain) {
  const SilSockAddress to = sink(kSilFamilyIpv4);
  ScriptedDatagramSocket* s = scripted(kSilFamilyIpv4);
  std::vector<uint8_t> bytes(4, 1);
  CSGBuffer* b = nullptr;
  ASSERT_EQ(provider()->createSGBuffer(bytes.data(), bytes.size(), &b), kStatusSuccess);
  ASSERT_EQ(s->setSockOpt(kLevelIpv4, kOptionTimeToLive, "\x21", 1, nullptr), kStatusSuccess);
  ASSERT_EQ(s->setSockOpt(kLevelIpv4, kOptionTimeToLive, "\x21", 1, nullptr), kStatusSuccess);
  EXPECT_EQ(systemOption(s->descriptor(), IPPROTO_IP, IP_TTL), 64) << "nothing applied before a send";
  EXPECT_EQ(s->sendTo(b, nullptr, &to, 0, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(systemOption(s->descriptor(), IPPROTO_IP, IP_TTL), 0x21);
  // Changed behind the socket's back: the next send does not set it again,
  // since the socket's value did not change.
  const int other = 99;
  ::setsockopt(s->descriptor(), IPPROTO_IP, IP_TTL, &other, sizeof other);
  EXPECT_EQ(s->sendTo(b, nullptr, &to, 0, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(s->hopLimits(), (std::vector<int>{0x21, 99}));
  release(b);
  closeAndRelease(s);
}

TEST_F(SilDatagramOptions, DontFragmentIsStrictPathMtuDiscovery) {
  const SilSockAddress to = sink(kSilFamilyIpv6);
  CUnixDatagramSocket* v6 = open(kSilFamilyIpv6);
  CUnixDatagramSocket* v4 = open(kSilFamilyIpv4);
  std::vector<uint8_t> bytes(4, 1);
  CSGBuffer* b = nullptr;
  ASSERT_EQ(provider()->createSGBuffer(bytes.data(), bytes.size(), &b), kStatusSuccess);
  ASSERT_EQ(v6->setSockOpt(kLevelIpv6, kOptionDontFragment, "\1", 1, nullptr), kStatusSuccess);
  EXPECT_EQ(readByte(v6, kLevelIpv6, kOptionDontFragment), 1);
  EXPECT_EQ(v6->sendTo(b, nullptr, &to, 0, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(systemOption(v6->descriptor(), IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_DO);
  ASSERT_EQ(v6->setSockOpt(kLevelIpv6, kOptionDontFragment, "\0", 1, nullptr), kStatusSuccess);
  EXPECT_EQ(v6->sendTo(b, nullptr, &to, 0, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(systemOption(v6->descriptor(), IPPROTO_IPV6, IPV6_MTU_DISCOVER), IPV6_PMTUDISC_DONT);
  EXPECT_EQ(readByte(v6, kLevelIpv6, kOptionDontFragment), 0);
  ASSERT_EQ(v4->setSockOpt(kLevelIpv4, kOptionDontFragment, "\1", 1, nullptr), kStatusSuccess);
  const SilSockAddress far4 = loopback(kSilFamilyIpv4, 9);
  EXPECT_EQ(v4->sendTo(b, nullptr, &far4, 0, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(systemOption(v4->descriptor(), IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
  release(b);
  closeAndRelease(v6);
  closeAndRelease(v4);
}

TEST_F(SilDatagramOptions, DescriptorOptionsAreReadAndWrittenAtOnce) {
  CUnixDatagramSocket* s = open(kSilFamilyIpv4);
  const int fd = s->descriptor();
  const uint32_t receiveBuffer = 300000;
  ASSERT_EQ(s->setSockOpt(kLevelSocket, kOptionReceiveBuffer, &receiveBuffer, 4, nullptr), kStatusSuccess);
  uint32_t read = 0;
  uint32_t length = 0;
  ASSERT_EQ(s->getSockOpt(kLevelSocket, kOptionReceiveBuffer, &read, 4, &length, nullptr), kStatusSuccess);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(read, static_cast<uint32_t>(systemOption(fd, SOL_SOCKET, SO_RCVBUF)));
  EXPECT_GE(read, receiveBuffer);

  ASSERT_EQ(s->setSockOpt(kLevelSocket, SILSOCK_SO_REUSEADDR, "\7", 1, nullptr), kStatusSuccess);
  EXPECT_EQ(systemOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_EQ(readByte(s, kLevelSocket, SILSOCK_SO_REUSEADDR), 1);
  EXPECT_EQ(readByte(s, kLevelSocket, kOptionExclusiveUse), 0);
  ASSERT_EQ(s->setSockOpt(kLevelSocket, kOptionExclusiveUse, "\1", 1, nullptr), kStatusSuccess);
  EXPECT_EQ(systemOption(fd, SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_EQ(readByte(s, kLevelSocket, kOptionExclusiveUse), 1);

  ASSERT_EQ(s->setSockOpt(kLevelSocket, kOptionBroadcast, "\1", 1, nullptr), kStatusSuccess);
  EXPECT_EQ(systemOption(fd, SOL_SOCKET, SO_BROADCAST), 1);
  const uint32_t noInterface = 0;
  EXPECT_EQ(s->setSockOpt(kLevelIpv4, kOptionBoundInterface, &noInterface, 4, nullptr), kStatusSuccess);
  closeAndRelease(s);
}

TEST_F(SilDatagramOptions, LengthLevelAndKindRules) {
  CUnixDatagramSocket* s = open(kSilFamilyIpv4);
  CompletionLog log(factory());
  struct Case {
    const char* what;
    bool set;
    int32_t level;
    int32_t option;
    uint32_t length;
    Status status;
    uint32_t resultLength;
  } cases[] = {
      {"receive buffer read into 2 bytes", false, kLevelSocket, kOptionReceiveBuffer, 2, kStatusSilBufferTooSmall, 4},
      {"receive buffer set from 2 bytes", true, kLevelSocket, kOptionReceiveBuffer, 2, kStatusSilMessageTooLong, 0},
      {"protection read into nothing", false, kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, 0,
       kStatusSilBufferTooSmall, 1},
      {"fixed receive size from 2 bytes", true, kLevelUdp, kOptionFixedReceiveSize, 2, kStatusSilMessageTooLong, 0},
      {"fixed receive size", true, kLevelUdp, kOptionFixedReceiveSize, 4, kStatusSuccess, 4},
      {"fixed receive size is not read", false, kLevelUdp, kOptionFixedReceiveSize, 4, kStatusSilInvalidArg, 0},
      {"bound interface is set only", false, kLevelIpv4, kOptionBoundInterface, 4, kStatusSilInvalidArg, 0},
      {"broadcast is set only", false, kLevelSocket, kOptionBroadcast, 1, kStatusSilInvalidArg, 0},
      {"unknown option", true, kLevelIpv4, 99, 4, kStatusSilInvalidArg, 0},
      {"unknown level", false, kLevelTcp, 1, 4, kStatusSilInvalidArg, 0},
      {"protection off", true, kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, 1, kStatusSilInvalidArg, 0},
      // An IPv6 option on an IPv4 descriptor: the system's refusal comes back.
      {"read refused by the descriptor (EOPNOTSUPP)", false, kLevelIpv6, kOptionTimeToLive, 1, kStatusSilFailure, 0},
      {"write refused by the descriptor (ENOPROTOOPT)", true, kLevelIpv6, kOptionTimeToLive, 1, kStatusSilProtocolNotSupported, 0},
  };
  int id = 0;
  for (const Case& c : cases) {
    uint8_t value[4] = {0xDC, 0x05, 0, 0};  // 1500 as u32; the protection byte is 0 in "protection off"
    if (c.option == SILSOCK_SO_PROTECT_FROM_VPN) value[0] = 0;
    uint32_t length = 77;
    const Status s1 = c.set ? s->setSockOpt(c.level, c.option, value, c.length, log.context(++id))
                            : s->getSockOpt(c.level, c.option, value, c.length, &length, log.context(++id));
    EXPECT_EQ(s1, c.status) << c.what;
    EXPECT_EQ(log.of(id).status, c.status) << c.what;
    EXPECT_EQ(log.of(id).bytes, c.resultLength) << c.what;
    if (!c.set) {
      EXPECT_EQ(length, c.resultLength) << c.what;
    }
  }
  uint8_t dummy = 0;
  EXPECT_EQ(s->setSockOpt(kLevelSocket, SILSOCK_SO_REUSEADDR, nullptr, 1, nullptr), kStatusSilInvalidArg);
  EXPECT_EQ(s->getSockOpt(kLevelSocket, SILSOCK_SO_REUSEADDR, nullptr, 1, nullptr, nullptr), kStatusSilInvalidArg);
  EXPECT_EQ(s->getSockOpt(kLevelSocket, SILSOCK_SO_REUSEADDR, &dummy, 1, nullptr, nullptr), kStatusSuccess);
  uint32_t started = counterValue(s->lockStats()->numSetSockOptOpsStarted);
  s->unlockStats();
  EXPECT_EQ(started, 7u);
  closeAndRelease(s);
}

std::atomic<int32_t> g_protected{-1};
std::atomic<int> g_protectCalls{0};

Status recordingProtect(int32_t descriptor) {
  g_protected = descriptor;
  g_protectCalls.fetch_add(1);
  return kStatusSuccess;
}

TEST_F(SilDatagramOptions, ProtectionRegistersOnceAndAppliesTheProtectFunction) {
  g_protectCalls = 0;
  CUnixDatagramSocket* s = open(kSilFamilyIpv4);
  EXPECT_EQ(readByte(s, kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN), 0);
  CompletionLog log(factory());
  ASSERT_EQ(s->setSockOpt(kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, "\1", 1, log.context(1)), kStatusSuccess);
  EXPECT_EQ(log.of(1).bytes, 1u);
  EXPECT_EQ(readByte(s, kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN), 1);
  // A second request keeps the one registration.
  ASSERT_EQ(s->setSockOpt(kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, "\1", 1, nullptr), kStatusSuccess);
  const ProtectFunction protect = &recordingProtect;
  ASSERT_EQ(provider()->ioctl(kProviderIoctlSetProtectFunction, &protect, sizeof protect, nullptr, 0, nullptr),
            kStatusSuccess);
  EXPECT_EQ(g_protectCalls.load(), 1) << "one registration, applied once";
  EXPECT_EQ(g_protected.load(), s->descriptor());
  provider()->onNetworkChanged();
  EXPECT_EQ(g_protectCalls.load(), 2);
  closeAndRelease(s);
  provider()->onNetworkChanged();
  EXPECT_EQ(g_protectCalls.load(), 2) << "the close removed the registration";
}

TEST_F(SilDatagramOptions, AProtectedSocketIsClosedOnce) {
  CUnixDatagramSocket* s = open(kSilFamilyIpv6);
  ASSERT_EQ(s->setSockOpt(kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, "\1", 1, nullptr), kStatusSuccess);
  CompletionLog log(factory());
  EXPECT_EQ(s->close(log.context(1)), kStatusSilPending);
  EXPECT_EQ(s->setSockOpt(kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, "\1", 1, nullptr), kStatusSilCancelled);
  uint8_t value = 0;
  EXPECT_EQ(s->getSockOpt(kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, &value, 1, nullptr, nullptr),
            kStatusSilCancelled);
  s->release();
  ASSERT_TRUE(log.waitFor(1));
  EXPECT_EQ(log.of(1).status, kStatusSuccess);
}

}  // namespace datagram_options_test
