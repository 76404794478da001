// The RPC TCP path in process: application segments offered to RPC TCP flows
// on one worker, their data messages decoded by the test gateway, the
// gateway's acknowledgements back through rpcTcpReceiveMessage; 1 and 8
// flows. Next to it the sink alone: the same segments made and freed, the
// floor the endpoint itself costs.
//
// The session core's part is played by the harness: like rpcAllocMessage it
// takes each message from a fast heap of its own, writes the payload into it
// once and frees it when the gateway has read it.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "proxy/rpc_tcp/rpc_tcp_proxy.h"
#include "core/heap.h"
#include "tests/proxy/rpc_tcp/rpc_tcp_memory_host.h"
#include "tests/fixtures/fake_vpn_tcp_socket.h"
#include "tests/fixtures/recording_tcp_origin.h"
#include "testing/gateway/gateway_rpc_tcp.h"

namespace {

using namespace vpn::proxy;
constexpr uint32_t kSegment = 1400;

struct Message {
  uint16_t type;
  uint8_t* bytes;  // from the message heap
  uint32_t size;
  RpcTcpCompletion completion;
};

NamedHeap* messageHeap() {
  static NamedHeap* heap = heapCreate("RPC messages", fourCc('R', 'm', 's', 'g'), kHeapKindFast);
  return heap;
}

struct Path {
  rpc_tcp_testing::MemoryHost host;
  krv::testing::RecordingTcpOrigin origin;
  std::unique_ptr<krv::gateway::GatewayRpcTcpServer> gateway;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> toClient, answers;
  std::vector<Message> queued, sent;
  std::vector<std::shared_ptr<krv::testing::FakeVpnSocket>> sockets;
  std::vector<std::shared_ptr<RpcTcpFlow>> flows;
  uint64_t messages = 0;  // RPC messages both ways

  explicit Path(int count) {
    rpcTcpSetHost(&host);
    host.deliver = [this](uint16_t type, const RpcTcpPayload& payload, RpcTcpCompletion completion) -> Status {
      auto* bytes = static_cast<uint8_t*>(heapAlloc(messageHeap(), payload.size(), kHeapNoZero));
      if (!bytes) return kStatusNoMemory;
      payload.copyTo(bytes);
      queued.push_back({type, bytes, payload.size(), std::move(completion)});
      return 0;
    };
    gateway = std::make_unique<krv::gateway::GatewayRpcTcpServer>(
        origin, [this](uint16_t t, std::vector<uint8_t> p) { toClient.emplace_back(t, std::move(p)); });
    origin.server = gateway.get();
    for (int i = 0; i < count; ++i) {
      auto socket = std::make_shared<krv::testing::FakeVpnSocket>(1000 + i);
      RpcTcpFlow::Outbound setup;
      setup.socket = socket;
      setup.remote = rpc_tcp_testing::endpoint4(0xC6120001, 443);
      std::shared_ptr<RpcTcpFlow> flow;
      RpcTcpFlow::createOutbound(host, setup, &flow);
      socket->owner = flow.get();
      sockets.push_back(socket);
      flows.push_back(flow);
    }
    pump();
  }
  ~Path() {
    pump();
    rpcTcpSetHost(nullptr);
  }
  void pump() {
    for (bool moved = true; moved;) {
      moved = false;
      host.drain();
      // The recorders keep their room from one round to the next.
      std::swap(sent, queued);
      messages += sent.size();
      for (auto& m : sent) {
        moved = true;
        gateway->onClientMessage(m.type, m.bytes, m.size);
        heapFree(m.bytes);
        if (m.completion) m.completion(0);
      }
      sent.clear();
      std::swap(answers, toClient);
      toClient.clear();
      messages += answers.size();
      for (auto& [type, payload] : answers) {
        moved = true;
        rpcTcpReceiveMessage(nullptr, type, 1, payload.data(), static_cast<uint32_t>(payload.size()));
      }
      answers.clear();
    }
    for (auto& [id, bytes] : origin.bytes) bytes.clear();
  }
};

void BM_RpcTcpUpstream(benchmark::State& state) {
  Path path(static_cast<int>(state.range(0)));
  size_t next = 0;
  path.messages = 0;
  for (auto _ : state) {
    RpcTcpFlow& flow = *path.flows[next++ % path.flows.size()];
    TcpRecvBufferImpl* b = rpc_tcp_testing::appSegment(kSegment);
    while (flow.socketReceiveEvent(b) != 0) path.pump();
    if (next % 8 == 0) path.pump();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSegment);
  path.pump();
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(path.messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RpcTcpUpstream)->Arg(1)->Arg(8);

void BM_SinkOnly(benchmark::State& state) {
  for (auto _ : state) {
    TcpRecvBufferImpl* b = rpc_tcp_testing::appSegment(kSegment);
    benchmark::DoNotOptimize(b);
    delete b;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSegment);
}
BENCHMARK(BM_SinkOnly);

}  // namespace
