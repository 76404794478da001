// The benchmark peer of the user-space TCP endpoint: Debian's lwIP
// (liblwip-dev, its own tcpip thread and options) ending the TCP
// connections of a TUN device, with the same three services behind it as
// the engine's endpoint harness: a sink, a source and an echo, chosen by
// port, or relaying each connection to kernel sockets. The TUN sits in a namespace of its own (100.64.0.2/24, default
// route through the TUN); lwIP owns 198.18.0.1 behind it. Only the
// end-to-end benchmark links it (scripts/bench installs the package).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/fixtures/netns.h"

namespace krv::bench {

class LwipTunEndpoint {
 public:
  // With `relayNamespace`, every connection is relayed instead: to the
  // address and port the device asked for, from a kernel socket made in that
  // namespace (the small relay that the engine's local proxy is held against).
  LwipTunEndpoint(uint16_t sinkPort, uint16_t sourcePort, uint16_t echoPort,
                  const krv::testing::NetNamespace* relayNamespace = nullptr);
  ~LwipTunEndpoint();
  LwipTunEndpoint(const LwipTunEndpoint&) = delete;
  LwipTunEndpoint& operator=(const LwipTunEndpoint&) = delete;

  // Empty when the TUN, the namespace and lwIP are up.
  const std::string& problem() const { return problem_; }
  const krv::testing::NetNamespace& device() const { return *ns_; }
  // Connections lwIP holds open now.
  uint32_t connectionCount() const;
  // What the C library's allocator has handed out and not taken back (lwIP
  // takes its blocks from malloc in this build).
  static size_t mallocBytesInUse();
  // lwIP's TCP window, MSS, send buffer and window scale, as built.
  static std::string settings();

  struct State;

 private:
  std::string problem_;
  std::unique_ptr<krv::testing::NetNamespace> ns_;
  std::unique_ptr<State> state_;
};

}  // namespace krv::bench
