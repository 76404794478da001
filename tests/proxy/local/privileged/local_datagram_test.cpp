// Real datagrams through the local proxy. The test process works inside an
// "out" namespace, where UDP echo servers listen on 198.18.0.1 and
// 198.18.0.2 (on its loopback); the endpoint harness's TUN sits in "dev",
// whose applications reach those addresses through it. The local proxy's
// UDP part re-sends their datagrams from "out" and its ICMP part their
// echo requests; a router namespace "r1" between "out" and a far host
// answers a request with TTL 1 with time exceeded. Checked: UDP echo
// through two hosts on one shared socket, 100,000 datagrams under 1 %
// seeded loss each way arriving intact, ECONNREFUSED on a connected socket
// from a closed port, ping over IPv4 and IPv6, time exceeded quoting the
// application's own request, and a DNS query answered by the DNS proxy's
// local resolution against dnsmasq in "out".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch_impl.h"
#include "sil/dnssd/cares_dns_service.h"
#include "platform/netif/resolver_config.h"
#include "proxy/bridge/proxy_bridge.h"
#include "proxy/local/local_proxy.h"
#include "proxy/local/udp_local_proxy.h"
#include "sil/dns/dns_query.h"
#include "sil/service/sil_service.h"
#include "sil/sock/completion_context_impl.h"
#include "tests/proxy/local/privileged/local_proxy_harness.h"
#include "tests/fixtures/background_process.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/engine_test.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/tun_endpoint_harness.h"

namespace local_datagram_test {

using namespace krv::testing;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kEchoPort = 7000;
constexpr uint16_t kClosedPort = 7999;

sockaddr_storage socketAddress(const char* address, uint16_t port, socklen_t* length) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    *length = sizeof *v4;
  } else {
    inet_pton(AF_INET6, address, &v6->sin6_addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    *length = sizeof *v6;
  }
  return ss;
}

// UDP echo servers in "out"; each remembers the source ports it saw.
class EchoServers {
 public:
  explicit EchoServers(std::initializer_list<const char*> addresses) {
    for (const char* address : addresses) {
      socklen_t length = 0;
      sockaddr_storage ss = socketAddress(address, kEchoPort, &length);
      const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int big = 4 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), length) != 0) {
        ok_ = false;
        if (fd >= 0) ::close(fd);
        continue;
      }
      threads_.emplace_back([this, fd] {
        std::vector<uint8_t> buffer(65536);
        while (!stopping_) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 50) != 1) continue;
          sockaddr_storage from{};
          socklen_t fromLength = sizeof from;
          const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
          if (n < 0) continue;
          lastPort_.store(ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port));
          ::sendto(fd, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
        ::close(fd);
      });
    }
  }
  ~EchoServers() {
    stopping_ = true;
    for (auto& t : threads_) t.join();
  }
  bool ok() const { return ok_; }
  uint16_t lastPort() const { return lastPort_.load(); }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<uint16_t> lastPort_{0};
  bool ok_ = true;
  std::vector<std::thread> threads_;
};

// A UDP socket in "dev" with a receive time-out (by default the test wait bound).
int deviceUdpSocket(int family, int timeoutMs = krv::testing::kTestWaitBoundMs) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

uint16_t icmpSum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

class LocalDatagramTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    KRV_REQUIRE_PRIVILEGES();
    out_ = std::make_unique<NetNamespace>("out");
    ASSERT_TRUE(out_->ok());
    ASSERT_EQ(out_->exec("ip addr add 198.18.0.1/32 dev lo && ip addr add 198.18.0.2/32 dev lo && "
                         "ip -6 addr add fd00:18::1/128 dev lo nodad"),
              0);
  }
  void TearDown() override {
    far_.reset();
    r1_.reset();
    out_.reset();
    EngineTest::TearDown();
  }

  // "out" -- r1 -- far: the far host 10.9.1.2 lies one router away.
  void addRouter() {
    r1_ = std::make_unique<NetNamespace>("r1");
    far_ = std::make_unique<NetNamespace>("far");
    ASSERT_TRUE(r1_->ok() && far_->ok());
    ASSERT_TRUE(out_->linkTo(*r1_, "o1", "10.9.0.1/24", "r0", "10.9.0.2/24"));
    ASSERT_TRUE(r1_->linkTo(*far_, "r2", "10.9.1.1/24", "f0", "10.9.1.2/24"));
    ASSERT_EQ(r1_->exec("sysctl -qw net.ipv4.ip_forward=1"), 0);
    ASSERT_EQ(out_->exec("ip route add 10.9.1.0/24 via 10.9.0.2"), 0);
    ASSERT_EQ(far_->exec("ip route add default via 10.9.1.1"), 0);
  }

  // Runs `body` with the harness, the socket layer and the local proxy (its
  // UDP part with its ICMP error listeners, and its ICMP part) up inside "out".
  void run(const TunHarnessOptions& options, const std::function<void(TunEndpointHarness&)>& body) {
    out_->runInside([&] {
      EchoServers servers({"198.18.0.1", "198.18.0.2", "fd00:18::1"});
      ASSERT_TRUE(servers.ok());
      servers_ = &servers;
      TunHarnessOptions o = options;
      o.passThrough = true;
      o.carryDatagrams = true;
      auto harness = std::make_unique<TunEndpointHarness>(o);
      ASSERT_EQ(harness->problem(), "");
      SILSock::CTaskOffloadRegistrar<SILSock::CTOSSTaskOffload> offload;
      const vpn::proxy::local::UdpLocalProxyOptions udp;
      ASSERT_NO_FATAL_FAILURE(local_proxy_harness::startLocalProxy(*harness, &udp));
      body(*harness);
      local_proxy_harness::stopLocalProxy(harness);
      servers_ = nullptr;
    });
  }

  std::unique_ptr<NetNamespace> out_;
  std::unique_ptr<NetNamespace> r1_;
  std::unique_ptr<NetNamespace> far_;
  EchoServers* servers_ = nullptr;
};

TEST_F(LocalDatagramTest, UdpEchoThroughTwoHostsSharesOneLocalSocket) {
  run({}, [&](TunEndpointHarness& h) {
    h.runInDevice([&] {
      const int fd = deviceUdpSocket(AF_INET);
      uint16_t ports[2] = {};
      int i = 0;
      for (const char* host : {"198.18.0.1", "198.18.0.2"}) {
        socklen_t length = 0;
        sockaddr_storage to = socketAddress(host, kEchoPort, &length);
        const std::string message = std::string("hello ") + host;
        ASSERT_EQ(::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), length),
                  static_cast<ssize_t>(message.size()));
        char buffer[128];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        ASSERT_EQ(n, static_cast<ssize_t>(message.size())) << host << ": errno " << errno;
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), message);
        char text[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), host);
        EXPECT_EQ(ntohs(from.sin_port), kEchoPort);
        ports[i++] = servers_->lastPort();
      }
      EXPECT_EQ(ports[0], ports[1]) << "one local socket for the device endpoint";
      // IPv6 as well.
      const int fd6 = deviceUdpSocket(AF_INET6);
      socklen_t length = 0;
      sockaddr_storage to = socketAddress("fd00:18::1", kEchoPort, &length);
      ASSERT_EQ(::sendto(fd6, "six", 3, 0, reinterpret_cast<sockaddr*>(&to), length), 3);
      char buffer[16];
      EXPECT_EQ(::recv(fd6, buffer, sizeof buffer, 0), 3) << "errno " << errno;
      ::close(fd6);
      ::close(fd);
    });
  });
}

TEST_F(LocalDatagramTest, HundredThousandDatagramsUnderOnePercentLossArriveIntact) {
  TunHarnessOptions options;
  options.seed = 47;
  options.toEndpoint.lossPpm = 10000;
  options.toDevice.lossPpm = 10000;
  constexpr uint32_t kCount = 100000;
  constexpr size_t kSize = 200;
  run(options, [&](TunEndpointHarness& h) {
    h.runInDevice([&] {
      const int fd = deviceUdpSocket(AF_INET, 2000);
      socklen_t length = 0;
      sockaddr_storage to = socketAddress("198.18.0.1", kEchoPort, &length);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), length), 0);
      auto fill = [](uint32_t seq, uint8_t* out) {
        std::memcpy(out, &seq, 4);
        for (size_t i = 4; i < kSize; ++i) out[i] = static_cast<uint8_t>(seq * 31 + i * 7);
      };
      std::vector<uint8_t> seen(kCount, 0);
      std::atomic<uint32_t> received{0};
      std::atomic<bool> sending{true};
      uint32_t corrupt = 0, duplicates = 0;
      std::thread reader([&] {
        uint8_t buffer[2048];
        uint8_t expected[kSize];
        for (;;) {
          const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n < 0) {
            if (!sending.load()) break;  // 2 s of silence after the last send
            continue;
          }
          uint32_t seq = 0;
          std::memcpy(&seq, buffer, 4);
          fill(seq, expected);
          if (n != static_cast<ssize_t>(kSize) || seq >= kCount || std::memcmp(buffer, expected, kSize) != 0) {
            ++corrupt;
            continue;
          }
          if (seen[seq]++) ++duplicates;
          received.fetch_add(1);
        }
      });
      uint8_t datagram[kSize];
      for (uint32_t seq = 0; seq < kCount; ++seq) {
        // At most 512 datagrams out, allowing for the ones lost so far.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (seq - received.load() > 512 + seq / 25 && Clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        fill(seq, datagram);
        (void)::send(fd, datagram, kSize, 0);
      }
      sending.store(false);
      reader.join();
      ::close(fd);
      EXPECT_EQ(corrupt, 0u);
      EXPECT_EQ(duplicates, 0u);
      // About 2 % are lost on the way there and back, a few more in queues.
      EXPECT_GT(received.load(), kCount * 90 / 100);
      std::printf("%u of %u datagrams echoed\n", received.load(), kCount);
    });
  });
}

TEST_F(LocalDatagramTest, AConnectedSocketSeesConnectionRefusedFromAClosedPort) {
  run({}, [&](TunEndpointHarness& h) {
    h.runInDevice([&] {
      const int fd = deviceUdpSocket(AF_INET);
      socklen_t length = 0;
      sockaddr_storage to = socketAddress("198.18.0.1", kClosedPort, &length);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), length), 0);
      ASSERT_EQ(::send(fd, "anyone?", 7, 0), 7);
      char b[16];
      EXPECT_EQ(::recv(fd, b, sizeof b, 0), -1);
      EXPECT_EQ(errno, ECONNREFUSED);
      ::close(fd);
    });
  });
}

// An echo request from a raw socket in "dev"; the answer's ICMP bytes (type
// first) or empty after the test wait bound. `ttl` 0 keeps the system's.
std::vector<uint8_t> pingOnce(int family, const char* host, uint16_t id, uint16_t seq, int ttl = 0) {
  const bool v6 = family == AF_INET6;
  const int fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
  if (fd < 0) return {};
  if (ttl) {
    if (v6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
    } else {
      ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    }
  }
  uint8_t request[16] = {static_cast<uint8_t>(v6 ? 128 : 8), 0, 0, 0};
  request[4] = static_cast<uint8_t>(id >> 8);
  request[5] = static_cast<uint8_t>(id);
  request[6] = static_cast<uint8_t>(seq >> 8);
  request[7] = static_cast<uint8_t>(seq);
  std::memcpy(request + 8, "krvping!", 8);
  if (!v6) {
    const uint16_t sum = icmpSum(request, sizeof request);
    request[2] = static_cast<uint8_t>(sum >> 8);
    request[3] = static_cast<uint8_t>(sum);
  }  // the kernel fills the ICMPv6 checksum
  socklen_t length = 0;
  sockaddr_storage to = socketAddress(host, 0, &length);
  std::vector<uint8_t> answer;
  if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), length) == sizeof request) {
    const auto deadline = Clock::now() + krv::testing::kTestWaitBound;
    uint8_t buffer[1500];
    while (Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      const size_t skip = v6 ? 0 : static_cast<size_t>((buffer[0] & 0x0F) * 4);
      if (static_cast<size_t>(n) < skip + 8) continue;
      const uint8_t type = buffer[skip];
      if (type == (v6 ? 128 : 8)) continue;  // a request seen by the raw socket
      answer.assign(buffer + skip, buffer + n);
      break;
    }
  }
  ::close(fd);
  return answer;
}

TEST_F(LocalDatagramTest, PingOverIpv4AndIpv6) {
  run({}, [&](TunEndpointHarness& h) {
    h.runInDevice([&] {
      for (uint16_t seq : {1, 2}) {
        const auto reply = pingOnce(AF_INET, "198.18.0.1", 0x4b52, seq);
        ASSERT_GE(reply.size(), 16u) << "no reply to seq " << seq;
        EXPECT_EQ(reply[0], 0);
        EXPECT_EQ(reply[4] << 8 | reply[5], 0x4b52);
        EXPECT_EQ(reply[6] << 8 | reply[7], seq);
        EXPECT_EQ(icmpSum(reply.data(), reply.size()), 0) << "the reply's checksum";
        EXPECT_EQ(std::memcmp(reply.data() + 8, "krvping!", 8), 0);
      }
      const auto reply6 = pingOnce(AF_INET6, "fd00:18::1", 0x4b53, 9);
      ASSERT_GE(reply6.size(), 16u) << "no ICMPv6 reply";
      EXPECT_EQ(reply6[0], 129);
      EXPECT_EQ(reply6[4] << 8 | reply6[5], 0x4b53);
      EXPECT_EQ(reply6[6] << 8 | reply6[7], 9);
    });
  });
}

TEST_F(LocalDatagramTest, PingWithTtlOneGetsTimeExceededQuotingTheDevicesRequest) {
  addRouter();
  run({}, [&](TunEndpointHarness& h) {
    h.runInDevice([&] {
      const auto error = pingOnce(AF_INET, "10.9.1.2", 0x4b54, 3, 1);
      ASSERT_GE(error.size(), 8u + 20 + 8) << "no time exceeded";
      EXPECT_EQ(error[0], 11);
      EXPECT_EQ(icmpSum(error.data(), error.size()), 0) << "the error's checksum";
      const uint8_t* quoted = error.data() + 8;
      const size_t header = (quoted[0] & 0x0F) * 4u;
      char text[INET_ADDRSTRLEN];
      EXPECT_STREQ(inet_ntop(AF_INET, quoted + 12, text, sizeof text), "100.64.0.2") << "the quoted source";
      EXPECT_EQ(quoted[header + 4] << 8 | quoted[header + 5], 0x4b54);
      EXPECT_EQ(quoted[header + 6] << 8 | quoted[header + 7], 3);
      EXPECT_EQ(icmpSum(quoted, header), 0) << "the quoted header's checksum";
    });
    // A normal ping to the far host goes through.
    h.runInDevice([&] {
      const auto reply = pingOnce(AF_INET, "10.9.1.2", 0x4b55, 4);
      ASSERT_GE(reply.size(), 8u);
      EXPECT_EQ(reply[0], 0);
    });
  });
}

// The resolver configuration of the DNS service queries: dnsmasq in "out".
class DnsmasqResolver : public krv::platform::ResolverConfig {
 public:
  Status read(krv::platform::ResolverSettings* out) override {
    *out = krv::platform::ResolverSettings{{"198.18.0.53"}, {}};
    return kStatusSuccess;
  }
};

TEST_F(LocalDatagramTest, ADnsQueryFromTheDeviceIsAnsweredByLocalResolutionAgainstDnsmasq) {
  ASSERT_EQ(::access("/usr/sbin/dnsmasq", X_OK), 0) << "dnsmasq (dnsmasq-base) is not installed";
  ASSERT_EQ(out_->exec("ip addr add 198.18.0.53/32 dev lo"), 0);
  const std::string pidFile = "/tmp/krv_dnsmasq_" + std::to_string(::getpid()) + ".pid";
  ASSERT_EQ(out_->exec("/usr/sbin/dnsmasq --no-resolv --no-hosts --bind-interfaces --listen-address=198.18.0.53 "
                       "--address=/corp.example/192.0.2.44 --pid-file=" + pidFile),
            0);
  // dnsmasq went into the background: recorded now, ended below by that record.
  const krv::testing::BackgroundProcess dnsmasq = krv::testing::BackgroundProcess::fromPidFile(pidFile);
  run({}, [&](TunEndpointHarness& h) {
    // The engine's DNS service queries, from "out".
    DnsmasqResolver resolver;
    krv::platform::CaresDnsService service(&resolver, 53);
    krv::platform::setDnsService(&service);
    auto dispatcher = krv::dispatch::DispatcherImpl::create(krv::dispatch::DispatcherImpl::Mode::kThreaded);
    ASSERT_TRUE(dispatcher);
    krv::dispatch::setProcessDispatcher(dispatcher.get());
    sil::dns::forgetDnsQueue();
    ASSERT_EQ(sil::dns::createServiceWrapper(), 0u);
    h.runInDevice([&] {
      // A query for www.corp.example, type A, to any server: the proxy answers it.
      const uint8_t query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 4, 'c', 'o', 'r',
                               'p', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
      const int fd = deviceUdpSocket(AF_INET);
      socklen_t length = 0;
      sockaddr_storage to = socketAddress("198.18.0.53", 53, &length);
      ASSERT_EQ(::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), length),
                static_cast<ssize_t>(sizeof query));
      uint8_t answer[512];
      const ssize_t n = ::recv(fd, answer, sizeof answer, 0);
      ASSERT_GE(n, 12 + 22 + 16) << "no answer: errno " << errno;
      EXPECT_EQ(answer[0] << 8 | answer[1], 0x1234);
      EXPECT_EQ(answer[3] & 0x0F, 0) << "RCODE";
      EXPECT_EQ(answer[6] << 8 | answer[7], 1) << "one answer";
      EXPECT_EQ(std::vector<uint8_t>(answer + n - 4, answer + n), (std::vector<uint8_t>{192, 0, 2, 44}));
      ::close(fd);
    });
    sil::dns::resetServiceWrapper();
    if (auto q = sil::dns::dnsQueue()) q->sync([] {});
    sil::dns::forgetDnsQueue();
    krv::dispatch::setProcessDispatcher(nullptr);
    dispatcher->stop();
    krv::platform::setDnsService(nullptr);
  });
  dnsmasq.sendSignal(SIGTERM);
  std::remove(pidFile.c_str());
}

}  // namespace local_datagram_test
