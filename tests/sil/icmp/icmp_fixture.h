// ICMP sockets and echo sessions over the shared socket fakes.
//
// The SIL service runs on fake interface facts (with "utun4", index 12, a
// tunnel interface once announceTunnel() has been called) and the default
// provider is a FakeSocketProvider: every ICMP socket the code under test
// opens is an acting FakeDatagramSocket that the test drives (deliver
// datagrams, complete sends and closes). Teardown completes closes still
// pending and checks that the code let every socket go.
//
// Also the answers the tests feed in: echo replies to a sent request and
// ICMP errors quoting it, built with the shared packet builders.
#pragma once

#include <gtest/gtest.h>

#include "net/routes/adapter_enum.h"
#include "net/routes/adapter_table.h"
#include "sil/sock/layer_state.h"
#include "tests/fixtures/sil_service_fixture.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/sil_sock_fakes.h"

namespace krv::testing {

constexpr uint32_t kTunnelIndex = 12;

class IcmpTest : public SilServiceTest {
 protected:
  void SetUp() override {
    SilServiceTest::SetUp();
    if (HasFatalFailure()) return;
    facts_.addLink("utun4", kTunnelIndex, platform::kInterfaceUp | platform::kInterfaceRunning);
    ASSERT_EQ(silServiceStart(), kStatusSuccess);
    started_ = true;
    SILSock::CProvider* real = nullptr;
    SILSock::CCompletionContextFactory* factory = nullptr;
    SILSock::takeDefaults(&real, &factory);
    ASSERT_NE(real, nullptr);
    real_ = real;
    provider_ = new FakeSocketProvider(real);
    ASSERT_TRUE(SILSock::installDefaults(provider_, factory));
  }

  void TearDown() override {
    if (provider_) {
      for (FakeDatagramSocket* socket : provider_->sockets()) socket->completeClose();
      for (FakeDatagramSocket* socket : provider_->sockets()) {
        EXPECT_EQ(socket->refs.load(), 1) << "a socket was not released";
      }
      SILSock::CProvider* installed = nullptr;
      SILSock::CCompletionContextFactory* factory = nullptr;
      SILSock::takeDefaults(&installed, &factory);
      EXPECT_EQ(installed, provider_);
      if (installed) installed->release();
      SILSock::installDefaults(real_, factory);
      provider_ = nullptr;
    }
    if (started_) silServiceStop();
    tunnelInterfaceIndex.store(0);
    SilServiceTest::TearDown();
  }

  // Makes "utun4" the tunnel interface, as the engine does when it starts.
  void announceTunnel() {
    tunnelInterfaceIndex.store(kTunnelIndex);
    adapterTableNotifyChange(kAdapterChangeInterfaces);
  }

  FakeDatagramSocket* socket() { return provider_->lastSocket(); }

  FakeSocketProvider* provider_ = nullptr;
  SILSock::CProvider* real_ = nullptr;
  bool started_ = false;
};

// --- answers ---------------------------------------------------------------------------

// The echo reply to a sent IPv4 or IPv6 echo request (its echo header and
// data echoed), from `from`, or from the request's destination.
inline Bytes echoReplyTo(const Bytes& request, const uint8_t* from = nullptr) {
  if ((request[0] >> 4) == 6) {
    Bytes message(request.begin() + 40, request.end());
    message[0] = 129;
    message[2] = message[3] = 0;
    Ip6 source{}, destination{};
    std::memcpy(source.data(), from ? from : request.data() + 24, 16);
    std::memcpy(destination.data(), request.data() + 8, 16);
    return ipv6Packet(58, source, destination, {}, 58, message);
  }
  Bytes message(request.begin() + 20, request.end());
  message[0] = 0;
  message[2] = message[3] = 0;
  Ip4 source{}, destination{};
  std::memcpy(source.data(), from ? from : request.data() + 16, 4);
  std::memcpy(destination.data(), request.data() + 12, 4);
  return ipv4Packet(1, source, destination, message);
}

// An ICMP (or ICMPv6) error of `type` from `router` quoting the first
// `quoted` bytes of the request (all of it when larger).
inline Bytes errorQuoting(const Bytes& request, uint8_t type, uint8_t code, const uint8_t* router,
                          size_t quoted = 0xFFFF) {
  const Bytes quote(request.begin(), request.begin() + static_cast<long>(std::min(quoted, request.size())));
  if ((request[0] >> 4) == 6) {
    Ip6 source{}, destination{};
    std::memcpy(source.data(), router, 16);
    std::memcpy(destination.data(), request.data() + 8, 16);
    return ipv6Packet(58, source, destination, {}, 58, icmpMessage(type, code, 0, quote));
  }
  Ip4 source{}, destination{};
  std::memcpy(source.data(), router, 4);
  std::memcpy(destination.data(), request.data() + 12, 4);
  return ipv4Packet(1, source, destination, icmpMessage(type, code, 0, quote));
}

}  // namespace krv::testing
