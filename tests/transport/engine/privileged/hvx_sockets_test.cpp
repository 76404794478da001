// The engine's socket manager on real UDP sockets, in a network namespace of
// the test's own linked to a peer namespace by a veth pair: the engine binds
// 10.77.0.1 (a non-loopback address), plain UDP peers send from 10.77.0.2.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "transport/engine/hvx_engine.h"
#include "transport/engine/hvx_engine_events.h"
#include "transport/engine/hvx_settings.h"
#include "transport/engine/hvx_socket_manager.h"
#include "core/heap.h"
#include "sil/sock/bound_interface.h"
#include "sil/sock/socket.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/event_capture.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/sil_service_fixture.h"

namespace hvx_sockets_test {

using namespace krv::hvx;
using krv::testing::NetNamespace;

SilSockAddress ipv4(const char* text, uint16_t port) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  inet_pton(AF_INET, text, &a.m_address.ipv4.addr);
  a.m_address.ipv4.port = htons(port);
  return a;
}

class HvxSocketsTest : public krv::testing::SilServiceTest {
 protected:
  void SetUp() override {
    KRV_REQUIRE_PRIVILEGES();
    SilServiceTest::SetUp();
    engineSide_ = std::make_unique<NetNamespace>("hvxe");
    peerSide_ = std::make_unique<NetNamespace>("hvxp");
    ASSERT_TRUE(engineSide_->linkTo(*peerSide_, "hvxv0", "10.77.0.1/24", "hvxv1", "10.77.0.2/24"));
    engineSide_->runInside([&] { vethIndex_ = if_nametoindex("hvxv0"); });
    ASSERT_NE(vethIndex_, 0u);
    facts_.addLink("hvxv0", vethIndex_, krv::platform::kInterfaceUp | krv::platform::kInterfaceRunning);
    facts_.addIpv4("hvxv0", {10, 77, 0, 1}, 24);
    setLocalPort(0);
    hvxSetPortSettingsForTest(1040, 20);
  }
  void TearDown() override {
    if (engineSide_) {
      engineSide_->runInside([&] {
        if (manager_) hvxSocketManagerDestroy(manager_);
        manager_ = nullptr;
        if (serviceStarted_) silServiceStop();
      });
    }
    hvxSetDatagramSink(nullptr);
    peerSide_.reset();
    engineSide_.reset();
    SilServiceTest::TearDown();
  }
  // Starts the socket layer and a manager inside the engine's namespace.
  void startInside() {
    engineSide_->runInside([&] {
      ASSERT_EQ(silServiceStart(), kStatusSuccess);
      serviceStarted_ = true;
      manager_ = hvxSocketManagerCreate();
    });
    ASSERT_NE(manager_, nullptr);
  }
  static void setLocalPort(uint16_t port) { hvxDefaultsForUpdate()->localBindAddress.m_address.ipv4.port = htons(port); }
  void inside(const std::function<void()>& fn) { engineSide_->runInside(fn); }

  std::unique_ptr<NetNamespace> engineSide_;
  std::unique_ptr<NetNamespace> peerSide_;
  uint32_t vethIndex_ = 0;
  HvxSocketManager* manager_ = nullptr;
  bool serviceStarted_ = false;
};

TEST_F(HvxSocketsTest, BindRequestsShareOneSocketPerAddress) {
  startInside();
  inside([&] {
    const SilSockAddress any = ipv4("0.0.0.0", 0);
    EXPECT_EQ(manager_->requestBind(&any, kHvxSocketOpOpen), kStatusInvalidArg);
    EXPECT_EQ(manager_->socketCount(), 0u);
    const SilSockAddress a = ipv4("10.77.0.1", 1111);
    const SilSockAddress samePortless = ipv4("10.77.0.1", 2222);
    EXPECT_EQ(manager_->requestBind(&a, kHvxSocketOpOpen), kStatusPending);
    EXPECT_EQ(manager_->requestBind(&samePortless, kHvxSocketOpOpen), kStatusPending);
    EXPECT_EQ(manager_->socketCount(), 1u) << "addresses that differ only in the port share a socket";
    EXPECT_TRUE(manager_->pending());
    manager_->performPendingSocketOps();
    EXPECT_FALSE(manager_->pending());
    EXPECT_EQ(manager_->socketStateOf(&a), static_cast<int32_t>(kHvxSocketOpen));
    EXPECT_EQ(manager_->getSocketStatus(&a), kStatusSuccess);
    EXPECT_EQ(manager_->requestBind(&a, kHvxSocketOpOpen), kStatusSuccess) << "open already: nothing to do";
    const uint64_t id = manager_->findSocketIdByAddress(&samePortless);
    ASSERT_NE(id, 0u);
    SilSockAddress bound{};
    ASSERT_EQ(manager_->getBoundAddressById(id, &bound), kStatusSuccess);
    EXPECT_NE(bound.m_address.ipv4.port, 0) << "the system's port was learnt";
    EXPECT_TRUE(hvxAddressMapContains(&bound));
    EXPECT_EQ(manager_->findSocketIdByFamily(kSilFamilyIpv4), id);
    EXPECT_EQ(manager_->setDontFragment(id, 1), kStatusSuccess);
    EXPECT_EQ(manager_->setDontFragment(0, 1), kStatusInvalidArg);
    EXPECT_EQ(manager_->requestClose(&a, 0), kStatusPending);
    manager_->performPendingSocketOps();
    EXPECT_EQ(manager_->socketCount(), 0u);
    EXPECT_FALSE(hvxAddressMapContains(&bound));
  });
}

// A connection whose window scaled has its socket's receive buffer raised
// past the system's limit on receive buffers (the engine runs privileged):
// the limit held about a thousand frames, a long path's window thousands.
// Never lowered.
TEST_F(HvxSocketsTest, TheReceiveBufferIsRaisedPastTheSystemLimitAndNeverLowered) {
  startInside();
  inside([&] {
    const SilSockAddress a = ipv4("10.77.0.1", 1111);
    ASSERT_EQ(manager_->requestBind(&a, kHvxSocketOpOpen), kStatusPending);
    manager_->performPendingSocketOps();
    const uint64_t id = manager_->findSocketIdByAddress(&a);
    ASSERT_NE(id, 0u);
    SILSock::CSocket* socket = manager_->findSocketById(id);
    ASSERT_NE(socket, nullptr);
    const auto receiveBuffer = [&] {
      uint32_t v = 0, returned = 0;
      SILSock::getSockOpt(socket, SILSock::kLevelSocket, SILSock::kOptionReceiveBuffer, &v, sizeof v, &returned,
                          nullptr);
      return v;
    };
    // The system doubles what it is given (its own bookkeeping).
    constexpr uint32_t kWanted = 48u << 20;  // past any default limit of the system
    EXPECT_EQ(manager_->raiseReceiveBuffer(id, kWanted), kStatusSuccess);
    const uint32_t raised = receiveBuffer();
    EXPECT_GE(raised, kWanted);
    EXPECT_EQ(manager_->raiseReceiveBuffer(id, 1u << 20), kStatusSuccess);
    EXPECT_EQ(receiveBuffer(), raised) << "never lowered";
    EXPECT_EQ(manager_->raiseReceiveBuffer(0, kWanted), kStatusInvalidArg);
    SILSock::release(socket);
  });
}

TEST_F(HvxSocketsTest, ReceivedDatagramsReachTheSink) {
  static std::mutex mu;
  static std::condition_variable cv;
  static std::string received;
  received.clear();
  hvxSetDatagramSink([](uint64_t, const SilSockAddress*, SILSock::CSGBuffer* datagram, uint32_t length) {
    std::string bytes(length, '\0');
    uint64_t copied = length;
    if (SILSock::sgBufferCopy(datagram, bytes.data(), &copied) != kStatusSuccess) return;
    bytes.resize(copied);
    std::lock_guard<std::mutex> g(mu);
    received = std::move(bytes);
    cv.notify_all();
  });
  startInside();
  SilSockAddress bound{};
  inside([&] {
    const SilSockAddress a = ipv4("10.77.0.1", 0);
    manager_->requestBind(&a, kHvxSocketOpOpen);
    manager_->performPendingSocketOps();
    ASSERT_EQ(manager_->getBoundAddressById(manager_->findSocketIdByAddress(&a), &bound), kStatusSuccess);
  });
  peerSide_->runInside([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = bound.m_address.ipv4.port;
    inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
    EXPECT_EQ(sendto(fd, "frame", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    close(fd);
  });
  std::unique_lock<std::mutex> lock(mu);
  krv::testing::waitBounded(cv, lock, [] { return !received.empty(); }, "a datagram from the peer");
  EXPECT_EQ(received, "frame");
}

TEST_F(HvxSocketsTest, SocketErrorsInTheFirstTwoSecondsAreIgnored) {
  auto& clock = useVirtualClock();
  startInside();
  inside([&] {
    const SilSockAddress a = ipv4("10.77.0.1", 0);
    manager_->requestBind(&a, kHvxSocketOpOpen);
    manager_->performPendingSocketOps();
    const uint64_t id = manager_->findSocketIdByAddress(&a);
    ASSERT_NE(id, 0u);
    clock.advanceMs(1500);
    EXPECT_EQ(manager_->setSocketError(id, kStatusSilNetUnreachable, 0), kStatusSuccess);
    EXPECT_EQ(manager_->socketStateOf(&a), static_cast<int32_t>(kHvxSocketOpen));
    clock.advanceMs(1000);
    EXPECT_EQ(manager_->setSocketError(id, kStatusSilNetUnreachable, 0), kStatusPending);
    EXPECT_EQ(manager_->socketStateOf(&a), static_cast<int32_t>(kHvxSocketError));
    EXPECT_EQ(manager_->getSocketStatus(&a), kStatusSilNetUnreachable);
    manager_->performPendingSocketOps();
    EXPECT_EQ(manager_->socketStateOf(&a), static_cast<int32_t>(kHvxSocketOpen)) << "reopened";
    EXPECT_EQ(manager_->findSocketIdByAddress(&a), id) << "the same record";
    EXPECT_EQ(manager_->setSocketError(id + 1000, 0, 0), kStatusNotFound);
  });
}

TEST_F(HvxSocketsTest, ALowPortIsReopenedAtMostMaxPortOpenRetriesTimes) {
  krv::testing::EventCapture events;
  hvxSetPortSettingsForTest(65535, 3);  // every system-chosen port is "low"
  startInside();
  inside([&] {
    const SilSockAddress a = ipv4("10.77.0.1", 0);
    manager_->requestBind(&a, kHvxSocketOpOpen);
    manager_->performPendingSocketOps();
    EXPECT_EQ(manager_->socketStateOf(&a), static_cast<int32_t>(kHvxSocketOpen)) << "kept, with a warning";
  });
  EXPECT_EQ(events.count(EV_HVX_SOCKET_MANAGER_CLIENT_INITIAL_REOPEN), 3u);
  EXPECT_EQ(events.count(EV_HVX_SOCKET_MANAGER_CLIENT_INITIAL_REOPEN_ERROR), 1u);
}

TEST_F(HvxSocketsTest, AClientLocalPortThatCannotBeBoundLeavesError) {
  startInside();
  inside([&] {
    const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.1", &at.sin_addr);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    getsockname(blocker, reinterpret_cast<sockaddr*>(&at), &length);
    setLocalPort(ntohs(at.sin_port));
    const SilSockAddress a = ipv4("10.77.0.1", 0);
    EXPECT_EQ(manager_->requestBind(&a, kHvxSocketOpOpen), kStatusPending);
    manager_->performPendingSocketOps();
    EXPECT_EQ(manager_->socketStateOf(&a), static_cast<int32_t>(kHvxSocketError));
    EXPECT_EQ(manager_->getSocketStatus(&a), kStatusHvxSocketOpening);
    EXPECT_TRUE(manager_->pending()) << "the next pass frees it";
    manager_->performPendingSocketOps();
    EXPECT_EQ(manager_->socketCount(), 0u);
    close(blocker);
    // With the port free, every socket binds to it.
    EXPECT_EQ(manager_->requestBind(&a, kHvxSocketOpOpen), kStatusPending);
    manager_->performPendingSocketOps();
    SilSockAddress bound{};
    ASSERT_EQ(manager_->getBoundAddressById(manager_->findSocketIdByAddress(&a), &bound), kStatusSuccess);
    EXPECT_EQ(bound.m_address.ipv4.port, at.sin_port);
  });
  setLocalPort(0);
}

TEST_F(HvxSocketsTest, ProtectBindsTheDescriptorToTheAddressesInterface) {
  startInside();
  inside([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, "10.77.0.1", &at.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(hvxSocketProtect(fd), kStatusSuccess);
    uint32_t index = 0;
    ASSERT_EQ(SILSock::silSockBoundInterface(fd, &index), kStatusSuccess);
    EXPECT_EQ(index, vethIndex_);
    close(fd);
    const int unbound = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(hvxSocketProtect(unbound), kStatusFail) << "an unspecified local address, no engine sockets";
    close(unbound);
  });
}

// A socket protected before it has an address of its own (the local proxy's
// stream sockets ask before they connect, bound to the wildcard or not at
// all) is bound to the interface the engine's own socket leaves through;
// with no engine socket open there is nothing to take, and it fails.
TEST_F(HvxSocketsTest, ProtectBindsASocketWithoutAnAddressToTheEnginesInterface) {
  startInside();
  inside([&] {
    const auto wildcardBound = [](int type) {
      const int fd = socket(AF_INET, type, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
      return fd;
    };
    const struct {
      const char* name;
      std::function<int()> make;
    } cases[] = {
        {"unbound stream", [] { return socket(AF_INET, SOCK_STREAM, 0); }},
        {"stream bound to the wildcard", [&] { return wildcardBound(SOCK_STREAM); }},
        {"unbound datagram", [] { return socket(AF_INET, SOCK_DGRAM, 0); }},
        {"unbound IPv6 stream (the IPv4 socket's interface)", [] { return socket(AF_INET6, SOCK_STREAM, 0); }},
    };
    for (const auto& c : cases) {
      const int fd = c.make();
      ASSERT_GE(fd, 0) << c.name;
      EXPECT_EQ(hvxSocketProtectWith(fd, manager_), kStatusFail) << c.name << ": no engine socket yet";
      close(fd);
    }
    const SilSockAddress own = ipv4("10.77.0.1", 0);
    ASSERT_EQ(manager_->requestBind(&own, kHvxSocketOpOpen), kStatusPending);
    manager_->performPendingSocketOps();
    ASSERT_EQ(manager_->socketStateOf(&own), static_cast<int32_t>(kHvxSocketOpen));
    for (const auto& c : cases) {
      const int fd = c.make();
      ASSERT_GE(fd, 0) << c.name;
      EXPECT_EQ(hvxSocketProtectWith(fd, manager_), kStatusSuccess) << c.name;
      uint32_t index = 0;
      ASSERT_EQ(SILSock::silSockBoundInterface(fd, &index), kStatusSuccess) << c.name;
      EXPECT_EQ(index, vethIndex_) << c.name;
      close(fd);
    }
  });
}

// The protect function as the engine installs it, recording what each call
// was given and gave.
std::mutex g_protectCallsMutex;
std::vector<std::pair<int32_t, Status>> g_protectCalls;

Status recordingProtect(int32_t descriptor) {
  const Status s = hvxSocketProtect(descriptor);
  std::lock_guard<std::mutex> g(g_protectCallsMutex);
  g_protectCalls.emplace_back(descriptor, s);
  return s;
}

// A socket registered for protection while the engine has no socket of its
// own cannot be protected then (nothing lends an interface); when the
// engine's first socket opens, the registrations are applied again and it is
// bound to that socket's interface, without waiting for a network change.
TEST_F(HvxSocketsTest, ASocketRegisteredBeforeTheFirstEngineSocketIsProtectedWhenItOpens) {
  startInside();
  inside([&] {
    {
      std::lock_guard<std::mutex> g(g_protectCallsMutex);
      g_protectCalls.clear();
    }
    SILSock::CProvider* provider = nullptr;
    ASSERT_EQ(SILSock::getDefaultProvider(&provider), kStatusSuccess);
    hvxSocketProtectionAttach(manager_, provider);
    SILSock::ProtectFunction protect = recordingProtect;
    ASSERT_EQ(SILSock::providerIoctl(provider, SILSock::kProviderIoctlSetProtectFunction, &protect, sizeof protect,
                                     nullptr, 0, nullptr),
              kStatusSuccess);
    SILSock::CSocket* early = nullptr;
    ASSERT_EQ(SILSock::socket(provider, kSilFamilyIpv4, SILSock::kSocketTypeDatagram, 0, 0, &early), kStatusSuccess);
    const uint8_t on = 1;
    ASSERT_EQ(SILSock::setSockOpt(early, SILSock::kLevelSocket, SILSOCK_SO_PROTECT_FROM_VPN, &on, sizeof on, nullptr),
              kStatusSuccess);
    int32_t descriptor = -1;
    {
      std::lock_guard<std::mutex> g(g_protectCallsMutex);
      ASSERT_EQ(g_protectCalls.size(), 1u);
      descriptor = g_protectCalls[0].first;
      EXPECT_EQ(g_protectCalls[0].second, kStatusFail) << "no engine socket lends an interface yet";
    }
    uint32_t index = 0;
    EXPECT_FALSE(SILSock::silSockBoundInterface(descriptor, &index) == kStatusSuccess && index == vethIndex_);

    const SilSockAddress own = ipv4("10.77.0.1", 0);
    ASSERT_EQ(manager_->requestBind(&own, kHvxSocketOpOpen), kStatusPending);
    manager_->performPendingSocketOps();
    ASSERT_EQ(manager_->socketStateOf(&own), static_cast<int32_t>(kHvxSocketOpen));
    {
      std::lock_guard<std::mutex> g(g_protectCallsMutex);
      size_t applied = 0;
      for (const auto& [fd, status] : g_protectCalls) {
        if (fd == descriptor) ++applied;
      }
      EXPECT_EQ(applied, 2u) << "applied again once the engine's socket opened";
      EXPECT_EQ(g_protectCalls.back().second, kStatusSuccess);
    }
    index = 0;
    ASSERT_EQ(SILSock::silSockBoundInterface(descriptor, &index), kStatusSuccess);
    EXPECT_EQ(index, vethIndex_);

    SILSock::close(early, nullptr);
    SILSock::release(early);
    hvxSocketProtectionAttach(nullptr, nullptr);
    SILSock::release(provider);
  });
}

}  // namespace hvx_sockets_test
