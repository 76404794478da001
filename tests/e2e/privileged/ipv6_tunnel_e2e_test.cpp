// IPv6 while connected: the session's settings claim all IPv6 for the tunnel
// (the tunnel interface holds only the default IPv6 virtual address, and the
// gateway has no IPv6 way to the destinations asked for). An application
// that tries IPv6 hears at once that it cannot go (a TCP reset, an ICMPv6
// destination unreachable), so it turns to IPv4 without waiting; and no IPv6
// packet of it leaves through an uplink.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/e2e/tunnel_bed_e2e_fixture.h"

namespace krv::e2e {
namespace ipv6_tunnel_e2e {

// An IPv6 destination nothing in the bed reaches.
constexpr const char* kNowhere6 = "2001:db8:77::1";

class Ipv6TunnelE2eTest : public TunnelBedE2eTest {
 protected:
  // Counts the IPv6 packets to `kNowhere6` that leave dev through an uplink.
  bool countLeaks() {
    return bed_.exec(testing::BedNamespace::kDev,
                     std::string("nft add table inet krv_leak && nft add chain inet krv_leak out "
                                 "'{ type filter hook postrouting priority 0; }' && "
                                 "nft add rule inet krv_leak out oifname { \"upa\", \"upb\" } ip6 daddr ") +
                         kNowhere6 + " counter") == 0;
  }
  std::string leakCounter() {
    std::string text;
    bed_.exec(testing::BedNamespace::kDev, "nft list table inet krv_leak", &text);
    return text;
  }
  // Runs a command in dev; its exit status, output and how long it took (ms).
  int timed(const std::string& command, std::string* output, long long* ms) {
    const auto started = std::chrono::steady_clock::now();
    const int status = testing::runCommand("ip netns exec " + bed_.dev().name() + " " + command + " 2>&1", output);
    *ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return status;
  }
};

TEST_F(Ipv6TunnelE2eTest, IpV6TheTunnelCannotCarryIsRefusedAtOnceAndNeverLeaks) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  ConnectedPrograms programs;
  ASSERT_NO_FATAL_FAILURE(startConnected(&programs));
  ASSERT_TRUE(countLeaks());
  ASSERT_EQ(routeDevice(kNowhere6), "utun0") << ipJson("-6 route show").dump();

  std::string out;
  long long ms = 0;
  // TCP: the connection is refused at once (curl's own bound far beyond).
  const int curl = timed(std::string("curl -sS -m 60 http://[") + kNowhere6 + "]/", &out, &ms);
  std::fprintf(stderr, "curl over IPv6: status %d after %lld ms: %s\n", curl, ms, out.c_str());
  EXPECT_NE(curl, 0);
  EXPECT_EQ(curl, 7) << "refused, not timed out: " << out;
  // ICMPv6: the echo is answered with a destination unreachable.
  const int ping = timed(std::string("ping -6 -c 1 -W 30 ") + kNowhere6, &out, &ms);
  std::fprintf(stderr, "ping over IPv6: status %d after %lld ms: %s\n", ping, ms, out.c_str());
  EXPECT_NE(ping, 0);
  EXPECT_NE(out.find("Destination unreachable"), std::string::npos) << out;
  // UDP: a datagram is answered the same way: the socket hears of it
  // (EACCES, administratively prohibited) instead of waiting for an answer.
  const int udp = timed(std::string("python3 -c \"import socket; s=socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); "
                                    "s.settimeout(30); s.connect(('") +
                            kNowhere6 + "', 9)); s.send(b'x'); s.recv(10)\"",
                        &out, &ms);
  std::fprintf(stderr, "UDP over IPv6: status %d after %lld ms: %s\n", udp, ms, out.c_str());
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;

  const std::string counter = leakCounter();
  EXPECT_NE(counter.find("counter packets 0 bytes 0"), std::string::npos) << counter;
  stopAndCheckPrograms(*programs.daemon, *programs.gateway);
  if (HasFailure()) std::cerr << eventLogText().substr(0, 1 << 20);
}

}  // namespace ipv6_tunnel_e2e
}  // namespace krv::e2e
