// The bed's UDP echo server on corp's address, port 7.
#pragma once

#include <memory>

#include "tests/support/tunnel_test_bed.h"
#include "tests/support/udp_echo_server.h"

namespace krv::testing {

// Starts the server with its socket in corp.
inline std::unique_ptr<UdpEchoServer> startBedCorpEcho(TunnelTestBed& bed) {
  std::unique_ptr<UdpEchoServer> echo;
  bed.runInCorp([&] { echo = std::make_unique<UdpEchoServer>(kBedCorpAddress, 7); });
  return echo;
}

}  // namespace krv::testing
