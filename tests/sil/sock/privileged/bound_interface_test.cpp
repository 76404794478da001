// Binding descriptors to an interface, the way protection from the tunnel
// keeps a socket's traffic on one interface: by index, through the name,
// and through the provider's protect function. Runs in its own network
// namespaces: a socket bound to the veth interface takes datagrams that
// arrive there and no longer those that arrive on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "sil/sock/bound_interface.h"
#include "sil/sock/provider_impl.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/sil_sock_fakes.h"
#include "tests/fixtures/sil_sock_test.h"

namespace {

using namespace SILSock;

constexpr uint16_t kPort = 40123;

int udpSocket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  return fd;
}

void sendTo(const char* address, uint16_t port) {
  const int fd = udpSocket(0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  ::sendto(fd, "x", 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

// Whether a datagram arrives within a short wait.
bool receives(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 150) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) == 1;
}

std::atomic<uint32_t> g_protectIndex{0};
Status bindingProtect(int32_t descriptor) { return silSockBindToInterface(descriptor, g_protectIndex.load()); }

class SilSockBoundInterface : public krv::testing::SilSockTest {};

TEST_F(SilSockBoundInterface, ABoundSocketOnlyHearsItsInterface) {
  KRV_REQUIRE_PRIVILEGES();
  krv::testing::NetNamespace local("bind");
  krv::testing::NetNamespace peer("peer");
  ASSERT_TRUE(local.ok() && peer.ok());
  ASSERT_TRUE(local.linkTo(peer, "veth0", "10.91.0.1/24", "veth1", "10.91.0.2/24"));

  local.runInside([&] {
    const uint32_t veth = if_nametoindex("veth0");
    ASSERT_NE(veth, 0u);
    for (const bool byName : {false, true}) {
      SCOPED_TRACE(byName ? "SO_BINDTODEVICE" : "SO_BINDTOIFINDEX");
      const int fd = udpSocket(kPort);
      ASSERT_EQ(byName ? silSockBindToDevice(fd, veth) : silSockBindToInterface(fd, veth), kStatusSuccess);
      uint32_t bound = 0;
      ASSERT_EQ(silSockBoundInterface(fd, &bound), kStatusSuccess);
      EXPECT_EQ(bound, veth);
      sendTo("127.0.0.1", kPort);
      EXPECT_FALSE(receives(fd)) << "loopback traffic reached a socket bound to veth0";
      peer.runInside([] { sendTo("10.91.0.1", kPort); });
      EXPECT_TRUE(receives(fd));

      // Index 0 takes the binding away again.
      ASSERT_EQ(byName ? silSockBindToDevice(fd, 0) : silSockBindToInterface(fd, 0), kStatusSuccess);
      silSockBoundInterface(fd, &bound);
      EXPECT_EQ(bound, 0u);
      sendTo("127.0.0.1", kPort);
      EXPECT_TRUE(receives(fd));
      ::close(fd);
    }
    const int fd = udpSocket(0);
    EXPECT_EQ(silSockBindToDevice(fd, 999999), kStatusSilNoDevice);
    EXPECT_EQ(silSockBindToInterface(fd, 999999), kStatusSilNoDevice);
    ::close(fd);
  });
}

TEST_F(SilSockBoundInterface, TheProvidersProtectFunctionBindsRegisteredSockets) {
  KRV_REQUIRE_PRIVILEGES();
  krv::testing::NetNamespace local("prot");
  krv::testing::NetNamespace peer("ppeer");
  ASSERT_TRUE(local.ok() && peer.ok());
  ASSERT_TRUE(local.linkTo(peer, "veth0", "10.92.0.1/24", "veth1", "10.92.0.2/24"));

  local.runInside([&] {
    g_protectIndex.store(if_nametoindex("veth0"));
    const int fd = udpSocket(kPort);
    auto* socket = new krv::testing::FakeDatagramSocket(provider(), fd);
    ASSERT_EQ(provider()->addProtectionRegistration(socket), kStatusSuccess);
    uint32_t bound = 1;
    silSockBoundInterface(fd, &bound);
    EXPECT_EQ(bound, 0u) << "no protect function yet";

    const ProtectFunction function = &bindingProtect;
    uint32_t returned = 0;
    ASSERT_EQ(provider()->ioctl(kProviderIoctlSetProtectFunction, &function, sizeof function, nullptr, 0, &returned),
              kStatusSuccess);
    silSockBoundInterface(fd, &bound);
    EXPECT_EQ(bound, g_protectIndex.load());
    sendTo("127.0.0.1", kPort);
    EXPECT_FALSE(receives(fd));
    peer.runInside([] { sendTo("10.92.0.1", kPort); });
    EXPECT_TRUE(receives(fd));

    EXPECT_EQ(provider()->removeProtectionRegistration(socket), kStatusSuccess);
    socket->release();
    ::close(fd);
  });
}

}  // namespace
