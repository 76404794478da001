// The gateway's RPC TCP side on real kernel sockets over loopback: a create
// connects to a listening server, bytes go both ways under the gateway's
// window and acknowledgements, EOF, reset and refusal come back as the
// client would see them, and a listener turns connections into accept
// requests.
#include "testing/gateway/gateway_tcp_origin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/hex_bytes.h"

namespace gateway_tcp_origin_test {

using namespace krv::gateway;

struct Sent {
  uint16_t type;
  std::vector<uint8_t> payload;
};

uint32_t rd32(const std::vector<uint8_t>& p, size_t at) {
  return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}

std::vector<uint8_t> le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
std::vector<uint8_t> le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
void append(std::vector<uint8_t>& o, const std::vector<uint8_t>& b) { o.insert(o.end(), b.begin(), b.end()); }

// An IPv4 create request for flow `id` to 127.0.0.1:port.
std::vector<uint8_t> createTo(uint32_t id, uint16_t port) {
  std::vector<uint8_t> o;
  append(o, le16(2));
  append(o, le16(0));
  append(o, le32(id));
  append(o, le32(0));
  append(o, {0x0c, 0, 2, 0, 127, 0, 0, 2, 0x9c, 0x40, 0, 0});
  append(o, {0x0c, 0, 2, 0, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0, 0});
  return o;
}

std::vector<uint8_t> dataMessage(uint32_t id, uint32_t offset, uint32_t ack, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> o;
  append(o, le16(0));
  append(o, le16(0));
  append(o, le32(id));
  append(o, le32(offset));
  append(o, le32(ack));
  append(o, le16(static_cast<uint16_t>(data.size())));
  append(o, data);
  return o;
}

class GatewayTcpOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GatewayRpcTcpOptions options;
    options.window = 16384;
    options.ackThreshold = 4096;
    options.ackWhenWritten = true;
    options.originBuffer = 32768;
    server = std::make_unique<GatewayRpcTcpServer>(
        origin,
        [this](uint16_t t, std::vector<uint8_t> p) {
          std::lock_guard<std::mutex> g(mu);
          sent.push_back({t, std::move(p)});
          cv.notify_all();
        },
        options);
    origin.attach(server.get());
    ASSERT_EQ(origin.start(), 0);
  }
  void TearDown() override {
    origin.stop();
    if (listener >= 0) close(listener);
  }
  // A listener on 127.0.0.1; its port.
  uint16_t listenHere() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    socklen_t size = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
  }
  // Waits until a message of `type` arrived that pred accepts; takes it.
  Sent waitFor(uint16_t type, const std::function<bool(const Sent&)>& pred = nullptr) {
    std::unique_lock<std::mutex> g(mu);
    Sent found{0, {}};
    cv.wait_for(g, krv::testing::kTestWaitBound, [&] {
      for (auto it = sent.begin(); it != sent.end(); ++it) {
        if (it->type == type && (!pred || pred(*it))) {
          found = *it;
          sent.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<Sent> takeAll() {
    std::lock_guard<std::mutex> g(mu);
    return std::exchange(sent, {});
  }

  KernelTcpOrigin origin;
  std::unique_ptr<GatewayRpcTcpServer> server;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Sent> sent;
  int listener = -1;
};

TEST_F(GatewayTcpOriginTest, BytesGoBothWaysAndEofComesBackAsDisconnect) {
  const uint16_t port = listenHere();
  auto create = createTo(7, port);
  server->onClientMessage(62, create.data(), create.size());
  Sent response = waitFor(63);
  ASSERT_EQ(response.type, 63);
  EXPECT_EQ(response.payload[2] | response.payload[3] << 8, 0) << "status 0";
  ASSERT_GE(response.payload.size(), 20u);
  EXPECT_EQ(std::vector<uint8_t>(response.payload.begin() + 8, response.payload.begin() + 16),
            krv::testing::hexBytes("0c00 0200 7f000001"))
      << "the server-side endpoint is the gateway's end of the connection";
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);

  // Up: 20000 bytes in messages of 1000; acknowledged as the socket takes them.
  std::vector<uint8_t> up(20000);
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<uint8_t>(i * 7);
  for (uint32_t at = 0; at < up.size(); at += 1000) {
    auto m = dataMessage(7, at, 0, std::vector<uint8_t>(up.begin() + at, up.begin() + at + 1000));
    server->onClientMessage(66, m.data(), m.size());
  }
  std::vector<uint8_t> got(up.size());
  size_t have = 0;
  while (have < got.size()) {
    ssize_t n = recv(peer, got.data() + have, got.size() - have, 0);
    ASSERT_GT(n, 0);
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, up);
  // Writes may take several messages at once, so the acknowledgements fall
  // where the written count crossed the threshold (4096): the last one is
  // less than that short of everything.
  Sent ack = waitFor(66, [](const Sent& s) { return rd32(s.payload, 12) > 20000 - 4096; });
  ASSERT_EQ(ack.type, 66) << "the last acknowledgement covers the written bytes but less than the threshold";
  EXPECT_LE(rd32(ack.payload, 12), 20000u);

  // Down: 100000 bytes from the server; the gateway keeps its window of
  // 16384 until the client acknowledges, and the EOF follows the data.
  std::vector<uint8_t> down(100000);
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<uint8_t>(i * 13 + 1);
  std::thread writer([&] {
    size_t at = 0;
    while (at < down.size()) {
      ssize_t n = ::send(peer, down.data() + at, down.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::shutdown(peer, SHUT_WR);
  });
  std::vector<uint8_t> received;
  bool eof = false;
  const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while (!eof && std::chrono::steady_clock::now() < giveUp) {
    std::unique_lock<std::mutex> g(mu);
    cv.wait_for(g, std::chrono::milliseconds(50), [&] { return !sent.empty(); });
    auto batch = std::exchange(sent, {});
    g.unlock();
    for (auto& s : batch) {
      if (s.type == 67) {
        eof = true;
        EXPECT_EQ(rd32(s.payload, 8), 0u) << "an orderly EOF";
        continue;
      }
      if (s.type != 66) continue;
      EXPECT_EQ(rd32(s.payload, 8), received.size()) << "send offsets run in order";
      received.insert(received.end(), s.payload.begin() + 18, s.payload.end());
      auto a = dataMessage(7, 20000, static_cast<uint32_t>(received.size()), {});
      server->onClientMessage(66, a.data(), a.size());
    }
  }
  writer.join();
  EXPECT_TRUE(eof);
  EXPECT_EQ(received, down);

  // The client's disconnect shuts the socket down; its close ends the flow.
  std::vector<uint8_t> disconnect = dataMessage(7, 0, 0, {});
  disconnect.resize(12);
  std::fill(disconnect.begin() + 8, disconnect.end(), 0);
  server->onClientMessage(67, disconnect.data(), disconnect.size());
  char c;
  EXPECT_EQ(recv(peer, &c, 1, 0), 0) << "SHUT_WR reaches the server as EOF";
  server->onClientMessage(64, disconnect.data(), 8);
  EXPECT_EQ(server->openFlows(), 0u);
  close(peer);
}

TEST_F(GatewayTcpOriginTest, ACloseRightAfterTheDisconnectStillDeliversEveryByte) {
  // The client sends its last bytes, its disconnect and its close at once
  // while the server is not reading: the bytes the socket has not taken yet
  // are still written, then the server sees its EOF.
  const uint16_t port = listenHere();
  auto create = createTo(11, port);
  server->onClientMessage(62, create.data(), create.size());
  ASSERT_EQ(waitFor(63).type, 63);
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  std::vector<uint8_t> up(8 * 1024 * 1024);
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<uint8_t>(i * 11 + i / 4096);
  for (uint32_t at = 0; at < up.size(); at += 1000) {
    const size_t n = std::min<size_t>(1000, up.size() - at);
    auto m = dataMessage(11, at, 0, std::vector<uint8_t>(up.begin() + at, up.begin() + at + n));
    server->onClientMessage(66, m.data(), m.size());
  }
  auto disconnect = krv::testing::hexBytes("0000 0000 0b000000 00000000");
  server->onClientMessage(67, disconnect.data(), disconnect.size());
  server->onClientMessage(64, disconnect.data(), 8);
  EXPECT_EQ(server->openFlows(), 0u);

  timeval bound{};
  bound.tv_sec = krv::testing::kTestWaitBound.count();
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::vector<uint8_t> got;
  std::vector<uint8_t> buffer(256 * 1024);
  ssize_t n = 0;
  while ((n = recv(peer, buffer.data(), buffer.size(), 0)) > 0) got.insert(got.end(), buffer.begin(), buffer.begin() + n);
  EXPECT_EQ(n, 0) << "an orderly EOF, errno " << errno;
  EXPECT_EQ(got.size(), up.size());
  EXPECT_TRUE(got == up);
  close(peer);
  const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  while (origin.openConnections() != 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(origin.openConnections(), 0u) << "the connection goes once it is written";
}

TEST_F(GatewayTcpOriginTest, RefusedConnectsAndResetsReachTheClient) {
  const uint16_t port = listenHere();
  close(listener);
  listener = -1;
  auto create = createTo(8, port);
  server->onClientMessage(62, create.data(), create.size());
  Sent refused = waitFor(63);
  EXPECT_EQ(refused.payload, krv::testing::hexBytes("0000 0b80 08000000")) << "refused: 0x800B";

  const uint16_t port2 = listenHere();
  create = createTo(9, port2);
  server->onClientMessage(62, create.data(), create.size());
  ASSERT_EQ(waitFor(63).type, 63);
  const int peer = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  linger l{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(peer);
  Sent reset = waitFor(67);
  EXPECT_EQ(reset.payload, krv::testing::hexBytes("0000 0000 09000000 01000000"));

  // The client's reset closes the gateway's socket with a reset.
  const uint16_t port3 = port2;
  create = createTo(10, port3);
  server->onClientMessage(62, create.data(), create.size());
  ASSERT_EQ(waitFor(63).type, 63);
  const int peer3 = accept(listener, nullptr, nullptr);
  ASSERT_GE(peer3, 0);
  auto resetMessage = krv::testing::hexBytes("0000 0000 0a000000 01000000");
  server->onClientMessage(67, resetMessage.data(), resetMessage.size());
  char c;
  EXPECT_EQ(recv(peer3, &c, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  close(peer3);
}

TEST_F(GatewayTcpOriginTest, ListenerConnectionsBecomeAcceptRequests) {
  GwTcpEndpoint device;
  device.family = 2;
  device.address = {100, 64, 0, 2};
  device.port = 8080;
  const uint16_t port = origin.listen("127.0.0.1", 0, device);
  ASSERT_NE(port, 0);
  int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::send(peer, "hi", 2, 0), 2);
  Sent offer = waitFor(68);
  ASSERT_EQ(offer.payload.size(), 8u + 3 * 12 + 4);
  EXPECT_EQ(std::vector<uint8_t>(offer.payload.begin() + 8, offer.payload.begin() + 20),
            krv::testing::hexBytes("0c00 0200 64400002 1f90 0000"));
  const uint32_t acceptId = rd32(offer.payload, 44);
  // The client accepts it as its flow 0x55: the bytes waiting come through.
  std::vector<uint8_t> answer;
  append(answer, le16(2));
  append(answer, le16(0));
  append(answer, le32(0x55));
  append(answer, le32(0));
  append(answer, std::vector<uint8_t>(offer.payload.begin() + 8, offer.payload.begin() + 32));
  append(answer, le32(acceptId));
  server->onClientMessage(69, answer.data(), answer.size());
  Sent data = waitFor(66);
  EXPECT_EQ(data.payload, krv::testing::hexBytes("0000 0000 55000000 00000000 00000000 0200 6869"));
  EXPECT_EQ(server->openFlows(), 1u);
  close(peer);
  EXPECT_EQ(waitFor(67).type, 67);
}

}  // namespace gateway_tcp_origin_test
