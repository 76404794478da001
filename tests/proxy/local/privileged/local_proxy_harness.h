// The local proxy over a TUN endpoint harness, as the privileged local proxy
// tests bring it up and take it down (inside the test's namespace).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "proxy/local/local_proxy.h"
#include "proxy/local/udp_local_proxy.h"
#include "sil/service/sil_service.h"
#include "tests/fixtures/tun_endpoint_harness.h"

namespace local_proxy_harness {

// Starts the socket layer and the local proxy on the harness's bridge, with
// its UDP and ICMP parts when `udp` is given; its TCP sockets come from
// `sockets` (the socket layer's by default).
inline void startLocalProxy(krv::testing::TunEndpointHarness& harness,
                            const vpn::proxy::local::UdpLocalProxyOptions* udp,
                            vpn::proxy::local::TcpSocketFactory sockets = &vpn::proxy::local::createLocalTcpSocket) {
  ASSERT_EQ(silSockStart(), kStatusSuccess);
  ASSERT_EQ(vpn::proxy::local::localProxyCreateWith(harness.bridge(), sockets, udp), kStatusSuccess);
  // The adapter table is not up without the SIL service: no egress look-up.
  std::static_pointer_cast<vpn::proxy::local::LocalProxyImpl>(vpn::proxy::local::localProxyInstance())
      ->setInterfaceLookup(nullptr);
  ASSERT_EQ(vpn::proxy::local::localProxyStart(), kStatusSuccess);
}

// Stops and destroys the local proxy; after a failure, prints the
// impairment seed and where the harness wrote its last packets. Then the
// harness and the socket layer go.
inline void stopLocalProxy(std::unique_ptr<krv::testing::TunEndpointHarness>& harness) {
  vpn::proxy::local::localProxyStop();
  EXPECT_EQ(vpn::proxy::local::localProxyWaitStopped(), kStatusSuccess);
  vpn::proxy::local::localProxyDestroy();
  if (::testing::Test::HasFailure()) {
    std::printf("impairment seed %llu; last packets in %s\n", static_cast<unsigned long long>(harness->seed()),
                harness->writePcap(::testing::UnitTest::GetInstance()->current_test_info()->name()).c_str());
  }
  harness.reset();
  EXPECT_EQ(silSockStop(), kStatusSuccess);
}

}  // namespace local_proxy_harness
