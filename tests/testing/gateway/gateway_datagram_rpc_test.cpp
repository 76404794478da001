// The gateway's datagram responder alone, on loopback: a client's UDP packet
// (message 61) leaves through a real socket to an echo server and the echo
// comes back to that client as a 61 addressed to its virtual address; the
// other messages of the same payload go on to the next responder; a second
// client has sockets of its own; a session's end forgets its sockets.
#include "testing/gateway/gateway_datagram_rpc.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/gateway/gateway_responders.h"
#include "testing/gateway/gateway_rpc.h"
#include "tests/fixtures/udp_echo_server.h"
#include "tests/fixtures/bounded_wait.h"

namespace gateway_datagram_rpc_test {

using krv::gateway::GatewayRpcMessage;
using krv::gateway::GwUdpEndpoint;
using Bytes = std::vector<uint8_t>;

class FixedSession final : public krv::gateway::GatewaySession {
 public:
  explicit FixedSession(uint32_t id) : id_(id) {}
  uint32_t clientId() const override { return id_; }
  const uint8_t* clientIdentity() const override { return identity_; }
  Status sendData(const uint8_t*, size_t, bool) override { return kStatusSuccess; }

 private:
  uint32_t id_;
  uint8_t identity_[32] = {};
};

GwUdpEndpoint endpoint(const char* address, uint16_t port) {
  GwUdpEndpoint e;
  e.family = 4;
  inet_pton(AF_INET, address, e.address.data());
  e.port = port;
  return e;
}

Bytes encode(const std::vector<GatewayRpcMessage>& messages) {
  Bytes out;
  EXPECT_EQ(krv::gateway::gatewayRpcEncode(messages, &out), kStatusSuccess);
  return out;
}

// What the responder sends to clients, by client.
struct SentToClients {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, GatewayRpcMessage>> sent;

  Status operator()(uint32_t clientId, const Bytes& payload) {
    std::vector<GatewayRpcMessage> messages;
    EXPECT_EQ(krv::gateway::gatewayRpcSplit(payload.data(), payload.size(), &messages), kStatusSuccess);
    std::lock_guard<std::mutex> g(mu);
    for (GatewayRpcMessage& m : messages) sent.emplace_back(clientId, std::move(m));
    cv.notify_all();
    return kStatusSuccess;
  }
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, krv::testing::kTestWaitBound, [&] { return sent.size() >= count; });
  }
};

TEST(GatewayDatagramRpc, UdpGoesOutOfAClientsOwnSocketAndTheEchoComesBackToIt) {
  krv::testing::UdpEchoServer echo("127.0.0.1", 0);
  ASSERT_TRUE(echo.ok());
  krv::gateway::RecordingRpcResponder rest;
  SentToClients out;
  krv::gateway::DatagramRpcResponder responder(std::nullopt, &rest,
                                               [&out](uint32_t id, const Bytes& p) { return out(id, p); });
  FixedSession alice(7);
  FixedSession bob(9);
  const GwUdpEndpoint server = endpoint("127.0.0.1", echo.port());
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const Bytes packet = krv::gateway::gwEncodeUdpPacket(endpoint("10.77.0.5", 40000), server, hello.data(), hello.size());

  // A datagram and a message of another kind in one payload.
  const Bytes mixed = encode({GatewayRpcMessage{61, 0, 1, packet}, GatewayRpcMessage{35, 0, 2, {1, 2, 3}}});
  responder.onRpcData(alice, mixed.data(), mixed.size());
  const Bytes other = krv::gateway::gwEncodeUdpPacket(endpoint("10.77.0.9", 40001), server, hello.data(), hello.size());
  const Bytes fromBob = encode({GatewayRpcMessage{61, 0, 1, other}});
  responder.onRpcData(bob, fromBob.data(), fromBob.size());

  ASSERT_TRUE(out.waitFor(2));
  std::lock_guard<std::mutex> g(out.mu);
  for (const auto& [client, message] : out.sent) {
    EXPECT_EQ(message.type, 61);
    krv::gateway::GwUdpPacket reply;
    ASSERT_EQ(krv::gateway::gwDecodeUdpPacket(message.payload.data(), message.payload.size(), &reply), kStatusSuccess);
    EXPECT_EQ(reply.source, server);
    EXPECT_EQ(reply.payload, hello);
    EXPECT_EQ(reply.destination, client == 7 ? endpoint("10.77.0.5", 40000) : endpoint("10.77.0.9", 40001)) << client;
  }
  EXPECT_EQ(responder.clients().size(), 2u);
  const std::vector<krv::gateway::RecordingRpcResponder::Record> passed = rest.records();
  ASSERT_EQ(passed.size(), 1u);
  std::vector<GatewayRpcMessage> passedMessages;
  ASSERT_EQ(krv::gateway::gatewayRpcSplit(passed[0].payload.data(), passed[0].payload.size(), &passedMessages),
            kStatusSuccess);
  ASSERT_EQ(passedMessages.size(), 1u);
  EXPECT_EQ(passedMessages[0].type, 35);
}

TEST(GatewayDatagramRpc, ASessionsEndForgetsItsSockets) {
  SentToClients out;
  krv::gateway::DatagramRpcResponder responder(std::nullopt, nullptr,
                                               [&out](uint32_t id, const Bytes& p) { return out(id, p); });
  FixedSession alice(7);
  const Bytes hello = {'x'};
  const Bytes packet = krv::gateway::gwEncodeUdpPacket(endpoint("10.77.0.5", 40000), endpoint("127.0.0.1", 9),
                                                       hello.data(), hello.size());
  const Bytes payload = encode({GatewayRpcMessage{61, 0, 1, packet}});
  responder.onRpcData(alice, payload.data(), payload.size());
  const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while (responder.clients().empty() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(responder.clients(), std::vector<uint32_t>{7});
  responder.onSessionEnd(alice);
  while (!responder.clients().empty() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(responder.clients().empty());
  // A payload that does not split is counted and goes nowhere else.
  const Bytes broken = {61, 0};
  responder.onRpcData(alice, broken.data(), broken.size());
  EXPECT_EQ(responder.malformed(), 1u);
}

}  // namespace gateway_datagram_rpc_test

namespace gateway_datagram_rpc_test {

// What goes ahead of a client's queued data: a DNS answer (88) and a
// datagram from port 53; not other datagrams, not a datagram to port 53, not
// a malformed one.
TEST(GatewayDatagramRpc, NameServerAnswersAreTheDnsAnswersAndDatagramsFromPort53) {
  const GwUdpEndpoint client = endpoint("10.77.0.5", 40000);
  const Bytes dns = {0x12, 0x34, 0x81, 0x80};
  const struct {
    const char* what;
    uint16_t type;
    Bytes payload;
    bool answer;
  } cases[] = {
      {"DNS answer", 88, {1, 2, 3}, true},
      {"datagram from port 53", 61, krv::gateway::gwEncodeUdpPacket(endpoint("10.201.3.2", 53), client, dns.data(), dns.size()), true},
      {"datagram from port 5353", 61,
       krv::gateway::gwEncodeUdpPacket(endpoint("10.201.3.2", 5353), client, dns.data(), dns.size()), false},
      {"datagram to port 53", 61,
       krv::gateway::gwEncodeUdpPacket(client, endpoint("10.201.3.2", 53), dns.data(), dns.size()), false},
      {"malformed datagram", 61, {0x45, 0}, false},
      {"DNS question", 87, {1, 2, 3}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(krv::gateway::isNameServerAnswer(c.type, c.payload), c.answer) << c.what;
}

}  // namespace gateway_datagram_rpc_test
