// A real program's flow through a real tunnel interface: curl, run in a
// namespace of the test's own, connects to an address routed into "utun0";
// its SYN, read from the interface, is offered to the tunnel's filter flow
// source as the packet path does. The resolver finds curl's socket, rescans
// the processes' sockets on its own thread, and the application-flow table
// ends up with curl's process and executable path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "extension/filter/filter_data_provider.h"
#include "system_vpn/code_identity_resolver_impl.h"
#include "system_vpn/tunnel_filter_flow_source.h"
#include "policy/apps/app_flows.h"
#include "session/extension_state/vpn_extension_info.h"
#include "tests/fixtures/child_processes.h"
#include "tests/fixtures/config_test_env.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/fake_policy_engine.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/temp_dir.h"

namespace curl_flow_owner_test {

using namespace krv::netext;

class CurlFlowOwnerTest : public krv::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    VpnExtensionInfo::resetForTesting();
    addService("app flows", [] { return krv::policy::AppFlowModel::start(); },
               [] { krv::policy::AppFlowModel::stop(); });
  }
  void TearDown() override {
    VpnExtensionInfo::resetForTesting();
    EngineTest::TearDown();
  }
  krv::testing::ConfigTestEnv config;
  krv::testing::FakePolicyEngine policy;
};

// A TUN device "utun0" of the calling thread's namespace; -1 on failure.
int openTun() {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, "utun0", IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SilSockAddress ipv4Endpoint(const uint8_t* address, const uint8_t* port) {
  SilSockAddress a{};
  a.m_address.ipv4.addr_family = kSilFamilyIpv4;
  std::memcpy(a.m_address.ipv4.addr_b, address, 4);
  std::memcpy(&a.m_address.ipv4.port, port, 2);
  return a;
}

TEST_F(CurlFlowOwnerTest, CurlsFlowIsRecordedWithItsProcessAndPath) {
  KRV_REQUIRE_PRIVILEGES();
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  krv::testing::NetNamespace ns("cf");
  ASSERT_TRUE(ns.ok());
  krv::testing::TempDir dir;
  const std::string manifest = dir.file("install.manifest");
  std::ofstream(manifest) << "AppIdentifier=com.example.curl /usr/bin/curl\n";
  VpnExtensionInfo::setConnected(true);
  policy.setFlowVerdict(krv::testing::FakePolicyEngine::verdictOf(POLICY_RESULT_ALLOW));

  pid_t curl = -1;
  SocketTuple tuple;
  ns.runInside([&] {
    const int tun = openTun();
    ASSERT_GE(tun, 0) << "no TUN device";
    ASSERT_EQ(ns.exec("ip addr add 10.8.0.2/32 dev utun0 && ip link set utun0 up && "
                      "ip route add 192.0.2.0/24 dev utun0"),
              0);
    // The resolver's thread is made here, so its lookups see this namespace.
    auto resolver = std::make_shared<CodeIdentityResolverImpl>(manifest);
    auto provider = std::make_shared<krv::filter::FilterDataProvider>(resolver);
    TunnelFilterFlowSource source(provider, resolver);
    ASSERT_FALSE(source.start(false));

    krv::testing::OwnedChild owned(::fork());
    curl = owned.pid();
    if (curl == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/curl", "curl", "--connect-timeout", "20", "http://192.0.2.10/", nullptr);
      ::_exit(127);
    }
    ASSERT_GT(curl, 0);

    // The SYN as the packet path would see it.
    uint8_t packet[2048];
    ssize_t n = 0;
    for (;;) {
      pollfd p{tun, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "no packet from curl";
      n = ::read(tun, packet, sizeof packet);
      if (n >= 40 && (packet[0] >> 4) == 4 && packet[9] == 6) break;  // skip anything but IPv4 TCP
    }
    const size_t ihl = (packet[0] & 0x0F) * 4u;
    ASSERT_GE(static_cast<size_t>(n), ihl + 20);
    tuple.local = ipv4Endpoint(packet + 12, packet + ihl);
    tuple.remote = ipv4Endpoint(packet + 16, packet + ihl + 2);
    tuple.protocol = 6;
    EXPECT_TRUE(source.offerFirstPacket(tuple));

    // The owner is found by the resolver's rescan; the record follows.
    uint64_t owner = 0;
    for (int i = 0; i < 500; ++i) {
      uint64_t second = 0;
      krv::policy::AppFlowModel::instance()->findFlowProcess(tuple.remote, 6, &owner, &second);
      if (owner == static_cast<uint64_t>(curl)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(owner, static_cast<uint64_t>(curl));
    char16_t identifier[256] = {}, name[256] = {}, path[512] = {}, version[64] = {};
    uint32_t identifierSize = 256, nameSize = 256, pathSize = 512, versionSize = 64, high = 0, low = 0;
    EXPECT_EQ(krv::policy::appGetProcessInfo(static_cast<uint32_t>(curl), identifier, &identifierSize, name,
                                             &nameSize, path, &pathSize, version, &versionSize, &high, &low),
              kStatusSuccess);
    EXPECT_EQ(std::u16string(identifier), u"com.example.curl");
    EXPECT_EQ(std::u16string(path), u"/usr/bin/curl");

    owned.end(SIGKILL);
    source.stop(0);
    ::close(tun);
  });
}

}  // namespace curl_flow_owner_test
