// How many 1400-byte Data frames the test gateway takes in and acknowledges
// per second on loopback, next to a raw UDP receive loop that answers the
// same way (a small datagram every 16 received) with nothing else to do.
// Each client keeps a window of 64 frames in flight and slides it as
// acknowledgements arrive, as a client of the tunnel does; one client is
// bound by its own sends, so runs with three clients on threads of their own
// load the receiver's one thread. The gateway must stay far above the
// transport's target (about 1.4 Gbit/s) so that transport benchmarks
// against it measure the client.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "transport/frame/hvx_frame.h"
#include "transport/frame/hvx_frame_builder.h"
#include "base/packet/byte_reads.h"
#include "transport/frame/hvx_wire.h"
#include "testing/gateway/test_gateway.h"

using krv::packetbytes::loadBe32;
using krv::packetbytes::storeBe32;

namespace {

constexpr size_t kFrameBytes = 1400;
constexpr uint32_t kWindow = 64;
constexpr uint32_t kAckEvery = 16;  // the gateway's automatic acknowledgement for a window of 64
const uint8_t kIdentity[32] = {};

int rateSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  const int buffer = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  return fd;
}

void rateConnect(int fd, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The client: frames numbered from `first`, built and sealed as they go; the
// acknowledgement is the u32 at 8 of whatever comes back.
class WindowedSender {
 public:
  WindowedSender(int fd, uint32_t first, uint32_t gatewayId, uint32_t clientId)
      : fd_(fd), next_(first), acked_(first) {
    HvxDataFrameParts parts{};
    parts.header.destinationId = gatewayId;
    parts.header.flags = kHvxFlagClient | kHvxFlagSourceId;
    parts.sourceId = clientId;
    std::vector<uint8_t> payload(kFrameBytes - 24, 0x5A);
    parts.payload = payload.data();
    parts.payloadLength = static_cast<uint32_t>(payload.size());
    frame_.resize(kFrameBytes);
    size_t length = 0;
    hvxBuildDataFrame(parts, frame_.data(), frame_.size(), &length);
  }

  // Sends `count` frames, keeping the window full; returns once all are acknowledged.
  bool run(uint32_t count) {
    const uint32_t target = next_ + count;
    uint8_t answer[256];
    while (static_cast<int32_t>(target - acked_) > 0) {
      while (next_ != target && next_ - acked_ < kWindow) {
        storeBe32(frame_.data() + 4, next_++);
        hvxSealFrame(frame_.data(), frame_.size(), kIdentity);
        send(fd_, frame_.data(), frame_.size(), 0);
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return false;  // lost on the way: the run is void
      const ssize_t n = recv(fd_, answer, sizeof answer, 0);
      if (n >= 12) {
        const uint32_t ack = loadBe32(answer + 8);
        if (static_cast<int32_t>(ack - acked_) > 0) acked_ = ack;
      }
    }
    return true;
  }

 private:
  int fd_;
  uint32_t next_;
  uint32_t acked_;
  std::vector<uint8_t> frame_;
};

// Runs every sender's batch on a thread of its own; false when one lost frames.
bool rateRunAll(std::vector<std::unique_ptr<WindowedSender>>& senders, uint32_t batch) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  for (auto& sender : senders) {
    threads.emplace_back([&, s = sender.get()] {
      if (!s->run(batch)) ok = false;
    });
  }
  for (auto& t : threads) t.join();
  return ok;
}

void rateReport(benchmark::State& state, uint64_t frames) {
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.SetBytesProcessed(static_cast<int64_t>(frames * kFrameBytes));
  state.counters["Gbit/s"] =
      benchmark::Counter(static_cast<double>(frames) * kFrameBytes * 8 / 1e9, benchmark::Counter::kIsRate);
}

constexpr uint32_t kBatch = 4096;  // frames per client and iteration

void BM_GatewayDataFramesAcknowledged(benchmark::State& state) {
  krv::gateway::GatewayConfig config;
  config.listen = {"127.0.0.1:0"};
  config.window = kWindow;
  krv::gateway::TestGateway gateway(config);
  if (failed(gateway.start())) {
    state.SkipWithError(gateway.error().c_str());
    return;
  }
  std::vector<int> sockets;
  std::vector<std::unique_ptr<WindowedSender>> senders;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const int fd = rateSocket();
    sockets.push_back(fd);
    rateConnect(fd, gateway.port());
    // The client's Sync.
    const uint32_t clientId = 0x4711 + static_cast<uint32_t>(i);
    HvxSyncFrame sync{};
    sync.header = {0, kHvxFrameSync, 0, 1000, 0, 0, kHvxFlagClient | kHvxFlagSourceId, 0};
    sync.sourceId = clientId;
    sync.headerLength = kHvxSyncHeaderLength;
    sync.windowSizeTx = kWindow;
    sync.windowSizeRx = kWindow;
    sync.versionLength = 6;
    std::memcpy(sync.version, "3.2QOR", 6);
    uint8_t frame[kHvxSyncHeaderLength];
    size_t length = 0;
    hvxEncodeFrame(sync, nullptr, 0, frame, sizeof frame, &length);
    hvxSealFrame(frame, sizeof frame, kIdentity);
    send(fd, frame, sizeof frame, 0);
    uint8_t established[kHvxSyncHeaderLength];
    if (recv(fd, established, sizeof established, 0) != static_cast<ssize_t>(sizeof established)) {
      state.SkipWithError("no Established");
      break;
    }
    senders.push_back(std::make_unique<WindowedSender>(fd, 1001, hvxGetOpaque32(established + 20), clientId));
  }
  uint64_t frames = 0;
  for (auto _ : state) {
    if (!rateRunAll(senders, kBatch)) {
      state.SkipWithError("frames lost on loopback");
      break;
    }
    frames += kBatch * senders.size();
  }
  rateReport(state, frames);
  const krv::gateway::GatewayStats stats = gateway.stats();
  state.counters["acks/frame"] = static_cast<double>(stats.transport.acksSent) /
                                 static_cast<double>(std::max<uint64_t>(stats.transport.delivered, 1));
  for (int fd : sockets) close(fd);
}
BENCHMARK(BM_GatewayDataFramesAcknowledged)->Arg(1)->Arg(3)->ArgName("clients")->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer: a receive loop that only counts and answers every 16 datagrams
// of a client with its count as the "acknowledgement" (at offset 8, as a
// frame's).
void BM_RawUdpReceiveLoop(benchmark::State& state) {
  const int server = rateSocket();
  sockaddr_in address{};
  socklen_t size = sizeof address;
  getsockname(server, reinterpret_cast<sockaddr*>(&address), &size);
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    std::vector<uint8_t> buffer(65536);
    std::map<uint16_t, uint32_t> received;  // by the client's port
    uint8_t ack[24] = {};
    while (!stop.load(std::memory_order_relaxed)) {
      pollfd p{server, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      while (recvfrom(server, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                      &fromSize) > 0) {
        uint32_t& count = received[from.sin_port];
        if (++count % kAckEvery == 0) {
          storeBe32(ack + 8, 1001 + count);  // the senders number from 1001
          sendto(server, ack, sizeof ack, 0, reinterpret_cast<sockaddr*>(&from), fromSize);
        }
      }
    }
  });
  std::vector<int> sockets;
  std::vector<std::unique_ptr<WindowedSender>> senders;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const int fd = rateSocket();
    sockets.push_back(fd);
    rateConnect(fd, ntohs(address.sin_port));
    senders.push_back(std::make_unique<WindowedSender>(fd, 1001, 0, 0));
  }
  uint64_t frames = 0;
  for (auto _ : state) {
    if (!rateRunAll(senders, kBatch)) {
      state.SkipWithError("datagrams lost on loopback");
      break;
    }
    frames += kBatch * senders.size();
  }
  rateReport(state, frames);
  stop = true;
  receiver.join();
  for (int fd : sockets) close(fd);
  close(server);
}
BENCHMARK(BM_RawUdpReceiveLoop)->Arg(1)->Arg(3)->ArgName("clients")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
