// The gateway's RPC TCP side and its kernel sockets under load: several flows
// to local echo servers at once, the client played by the test thread (data
// out, acknowledgements back) while the origin's thread reads, writes and
// pauses: every flow gets its own bytes back, in order, and ends cleanly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "testing/gateway/gateway_tcp_origin.h"
#include "tests/fixtures/bounded_wait.h"

namespace gateway_tcp_origin_race_test {

using namespace krv::gateway;

uint32_t raceRd32(const std::vector<uint8_t>& p, size_t at) {
  return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}
void racePut(std::vector<uint8_t>& o, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

TEST(GatewayTcpOriginRace, SeveralFlowsEchoTheirBytesAtOnce) {
  constexpr uint32_t kFlows = 6;
  constexpr uint32_t kBytes = 200000;
  constexpr uint32_t kChunk = 1000;

  // The echo server: every accepted connection sends back what it reads.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t size = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
  const uint16_t port = ntohs(a.sin_port);
  std::vector<std::thread> echoes;
  std::thread acceptor([&] {
    for (uint32_t i = 0; i < kFlows; ++i) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      echoes.emplace_back([fd] {
        char buffer[8192];
        for (;;) {
          const ssize_t n = read(fd, buffer, sizeof buffer);
          if (n <= 0) break;
          for (ssize_t at = 0; at < n;) {
            const ssize_t w = write(fd, buffer + at, static_cast<size_t>(n - at));
            if (w <= 0) break;
            at += w;
          }
        }
        shutdown(fd, SHUT_WR);
        close(fd);
      });
    }
  });

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<uint16_t, std::vector<uint8_t>>> toClient;
  KernelTcpOrigin origin;
  GatewayRpcTcpOptions options;
  options.window = 16384;
  options.ackThreshold = 4096;
  options.ackWhenWritten = true;
  options.originBuffer = 32768;
  GatewayRpcTcpServer server(
      origin,
      [&](uint16_t type, std::vector<uint8_t> payload) {
        std::lock_guard<std::mutex> g(mu);
        toClient.emplace_back(type, std::move(payload));
        cv.notify_all();
      },
      options);
  origin.attach(&server);
  ASSERT_EQ(origin.start(), 0);

  for (uint32_t id = 1; id <= kFlows; ++id) {
    std::vector<uint8_t> create;
    racePut(create, 2, 2);
    racePut(create, 0, 2);
    racePut(create, id, 4);
    racePut(create, 0, 4);
    create.insert(create.end(), {12, 0, 2, 0, 127, 0, 0, 2, 0x9c, 0x40, 0, 0, 12, 0, 2, 0, 127, 0, 0, 1,
                                 static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 0, 0});
    server.onClientMessage(62, create.data(), create.size());
  }

  // The client: sends each flow's stream as the gateway's acknowledgements
  // allow (window 16384 of its own), and acknowledges what comes back.
  struct FlowState {
    uint32_t sent = 0, acked = 0, received = 0;
    bool connected = false, ended = false;
  };
  std::map<uint32_t, FlowState> flows;
  const auto streamByte = [](uint32_t id, uint32_t at) { return static_cast<uint8_t>(at * 31 + id * 7); };
  const auto giveUp = std::chrono::steady_clock::now() + krv::testing::kTestWaitBound;
  uint32_t ended = 0;
  while (ended < kFlows) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the flows stalled";
    std::deque<std::pair<uint16_t, std::vector<uint8_t>>> batch;
    {
      std::unique_lock<std::mutex> g(mu);
      cv.wait_for(g, std::chrono::milliseconds(20), [&] { return !toClient.empty(); });
      batch.swap(toClient);
    }
    for (auto& [type, p] : batch) {
      const uint32_t id = raceRd32(p, 4);
      FlowState& f = flows[id];
      if (type == 63) {
        ASSERT_EQ(p[2] | p[3] << 8, 0);
        f.connected = true;
      } else if (type == 66) {
        const uint32_t offset = raceRd32(p, 8);
        const uint32_t ack = raceRd32(p, 12);
        const uint16_t n = static_cast<uint16_t>(p[16] | p[17] << 8);
        if (ack > f.acked) f.acked = ack;
        if (n > 0) {
          ASSERT_EQ(offset, f.received);
          for (uint16_t i = 0; i < n; ++i) ASSERT_EQ(p[18 + i], streamByte(id, f.received + i));
          f.received += n;
          std::vector<uint8_t> m;
          racePut(m, 0, 4);
          racePut(m, id, 4);
          racePut(m, f.sent, 4);
          racePut(m, f.received, 4);
          racePut(m, 0, 2);
          server.onClientMessage(66, m.data(), m.size());
        }
      } else if (type == 67) {
        f.ended = true;
        ++ended;
      }
    }
    for (auto& [id, f] : flows) {
      while (f.connected && f.sent < kBytes && f.sent - f.acked < 16384) {
        const uint32_t n = std::min(kChunk, kBytes - f.sent);
        std::vector<uint8_t> m;
        racePut(m, 0, 4);
        racePut(m, id, 4);
        racePut(m, f.sent, 4);
        racePut(m, f.received, 4);
        racePut(m, n, 2);
        for (uint32_t i = 0; i < n; ++i) m.push_back(streamByte(id, f.sent + i));
        server.onClientMessage(66, m.data(), m.size());
        f.sent += n;
        if (f.sent == kBytes) {
          std::vector<uint8_t> d;
          racePut(d, 0, 4);
          racePut(d, id, 4);
          racePut(d, 0, 4);
          server.onClientMessage(67, d.data(), d.size());
        }
      }
    }
  }
  for (auto& [id, f] : flows) {
    EXPECT_EQ(f.received, kBytes) << "flow " << id;
    std::vector<uint8_t> close(8, 0);
    close[4] = static_cast<uint8_t>(id);
    server.onClientMessage(64, close.data(), close.size());
  }
  EXPECT_EQ(server.openFlows(), 0u);
  EXPECT_EQ(server.malformed(), 0u);
  origin.stop();
  acceptor.join();
  for (auto& t : echoes) t.join();
  close(listener);
}

}  // namespace gateway_tcp_origin_race_test
