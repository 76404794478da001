// One local TCP flow driven from three threads at once, as the socket
// layer's completions and the endpoint's work items drive it: data both
// ways, send completions, the application's orderly close and the
// destination's reset. Whatever the interleaving, the flow is removed
// exactly once, its sockets are shut down and closed once, and the proxy
// stops once the flow has gone.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "proxy/statistics/proxy_statistics.h"
#include "tests/proxy/local/support/local_test_support.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/race_rounds.h"

namespace tcp_relay_race_test {

using namespace localtest;
using namespace krv::testing;

TcpRecvBufferImpl* chunk(uint32_t n) {
  Bytes b = ipv4Packet(6, ip4("100.64.0.2"), ip4("198.18.0.1"), tcpSegment(40000, 80, 0x18, Bytes(n, 0x33)));
  PacketInfo p;
  packetParse(p, PacketBuffer{b.data(), 0, static_cast<uint32_t>(b.size())}, kIfTypeIp);
  return tcpMakeRecvBuffer(p, 0);
}

class TcpRelayRaceTest : public LocalProxyTest {};

TEST_F(TcpRelayRaceTest, EventsFromThreeThreadsEndTheFlowExactlyOnce) {
  constexpr int kIterations = 150;
  constexpr int kSteps = 40;
  const uint32_t saved = local::localProxyConstants().waitStoppedMs;
  local::localProxyConstants().waitStoppedMs = krv::testing::kTestWaitBoundMs;
  auto& stats = proxyStatistics().localProxy.s_tcp;
  // One round's flow, made before its racers leave and taken apart after.
  std::shared_ptr<local::LocalProxyImpl> proxy;
  std::shared_ptr<FlowEntry> flow;
  std::shared_ptr<FakeLocalSocket> local;
  std::shared_ptr<FakeVpnSocket> vpn;
  std::function<void(const uint8_t*, uint32_t, uint32_t*)> onReceive;
  std::function<void(uint32_t)> onDisconnect;
  TcpSocketEvents* owner = nullptr;
  uint64_t deleted = 0;
  bool accepted = false;
  const auto prepare = [&](int i) {
    proxy = makeProxy();
    flow = addLocalFlow(key());
    local = std::make_shared<FakeLocalSocket>();
    local->completeDisconnectAtOnce = true;
    vpn = std::make_shared<FakeVpnSocket>(static_cast<uint32_t>(100 + i));
    socketSupply().next.push_back(local);
    const VPN_FLOW_PARAMS params{1000, 40, 0};
    accepted = local::TcpLocalProxy::acceptFlow(proxy, vpn, app, remote, &params, &vpn->owner) == kStatusSuccess;
    EXPECT_TRUE(accepted) << "iteration " << i;
    if (!accepted) return;
    local->connectDone(kStatusSuccess);
    // The socket layer keeps its callbacks while it delivers.
    onReceive = local->onReceive;
    onDisconnect = local->onDisconnect;
    owner = vpn->owner;
    deleted = stats.s_flowsDeleted.load();
  };
  const auto destination = [&](int) {  // the local socket's completions
    if (!accepted) return;
    const Bytes data(3000, 0x44);
    for (int k = 0; k < kSteps; ++k) {
      uint32_t consumed = 0;
      onReceive(data.data(), 3000, &consumed);
    }
    onDisconnect(local::DisconnectReset);
  };
  const auto endpoint = [&](int) {  // the VPN socket's work items
    if (!accepted) return;
    for (int k = 0; k < kSteps; ++k) {
      TcpRecvBufferImpl* b = chunk(500);
      if (owner->socketReceiveEvent(b) != kStatusSuccess) delete b;
      owner->socketSendCompleteEvent(1000);
    }
    owner->socketDisconnectEvent(false);
  };
  const auto sends = [&](int) {  // the local socket's send completions
    if (!accepted) return;
    for (int k = 0; k < 4 * kSteps; ++k) {
      if (!local->completeSend()) spinBriefly();
    }
  };
  const auto check = [&](int i) {
    if (!accepted) return false;
    while (local->completeSend()) {
    }
    EXPECT_EQ(stats.s_flowsDeleted.load() - deleted, 1u) << "iteration " << i;
    EXPECT_EQ(flowTable()->findFlow(key()), nullptr);
    {
      std::lock_guard<std::mutex> g(local->mu);
      EXPECT_EQ(local->shutdowns, 1);
    }
    {
      std::lock_guard<std::mutex> g(vpn->mu);
      EXPECT_EQ(vpn->closes, 1);
    }
    proxy->stop();
    flow.reset();
    onReceive = nullptr;  // the last references to the flow context
    onDisconnect = nullptr;
    EXPECT_EQ(proxy->waitStopped(), kStatusSuccess) << "iteration " << i;
    proxy.reset();
    local.reset();
    vpn.reset();
    return !HasFailure();
  };
  runRaceRounds(kIterations, prepare, {destination, endpoint, sends}, check);
  local::localProxyConstants().waitStoppedMs = saved;
}

// The destination's bytes reach the application whole and in order while
// the endpoint's send completions pause and resume receives from their own
// thread, also while a chunk is being cut into segments. The destination
// side plays the socket layer: it hands the bytes again from what was taken
// and, after a refusal, waits for the restart of receive signalling.
TEST_F(TcpRelayRaceTest, ReceivesPausedAndResumedFromAnotherThreadKeepTheStreamInOrder) {
  constexpr uint32_t kMss = 100;  // many segments per chunk: a long cut
  constexpr uint32_t kChunk = 60000;
  constexpr uint32_t kTotal = 4u << 20;
  Bytes source(kTotal);
  uint32_t state = 12345;
  for (uint8_t& b : source) {
    state = state * 1103515245u + 12345u;
    b = static_cast<uint8_t>(state >> 24);
  }
  auto proxy = makeProxy();
  auto flow = addLocalFlow(key());
  auto local = std::make_shared<FakeLocalSocket>();
  auto vpn = std::make_shared<FakeVpnSocket>(90);
  socketSupply().next.push_back(local);
  const VPN_FLOW_PARAMS params{kMss, 40, 0};
  ASSERT_EQ(local::TcpLocalProxy::acceptFlow(proxy, vpn, app, remote, &params, &vpn->owner), kStatusSuccess);
  local->connectDone(kStatusSuccess);
  auto onReceive = local->onReceive;
  TcpSocketEvents* owner = vpn->owner;
  auto& context = static_cast<local::TcpFlowContextImpl&>(*flow->getContext(ProxyType::LocalProxy));
  auto restarts = [&] {
    std::lock_guard<std::mutex> g(local->mu);
    return local->restarts;
  };

  std::atomic<bool> done{false};
  uint32_t pauses = 0;
  std::thread destination([&] {  // the socket layer's receive callbacks
    uint32_t offset = 0;
    while (offset < kTotal) {
      const int restartsBefore = restarts();
      const uint32_t n = std::min(kChunk, kTotal - offset);
      uint32_t consumed = 0;
      if (onReceive(source.data() + offset, n, &consumed)) {
        offset += n;
        continue;
      }
      offset += std::min(consumed, n);
      ++pauses;
      while (restarts() == restartsBefore) std::this_thread::yield();
    }
    done.store(true);
  });
  Bytes delivered;
  delivered.reserve(kTotal);
  std::thread endpoint([&] {  // the endpoint's work: sends out, completions back once paused
    uint32_t outstanding = 0;
    for (;;) {
      const bool last = done.load();
      std::vector<TcpSendBuffer*> taken;
      {
        std::lock_guard<std::mutex> g(vpn->mu);
        taken.swap(vpn->sent);
      }
      for (TcpSendBuffer* b : taken) {
        delivered.insert(delivered.end(), b->begin(), b->begin() + b->length);
        outstanding += b->length;
        delete b;
      }
      if (outstanding != 0 && context.recvBlocked()) {
        owner->socketSendCompleteEvent(outstanding);
        outstanding = 0;
      }
      if (last) break;
      if (taken.empty()) std::this_thread::yield();
    }
  });
  destination.join();
  endpoint.join();
  EXPECT_GT(pauses, 0u);
  ASSERT_EQ(delivered.size(), source.size());
  const auto mismatch = std::mismatch(delivered.begin(), delivered.end(), source.begin());
  EXPECT_TRUE(mismatch.first == delivered.end()) << "first wrong byte at " << (mismatch.first - delivered.begin());

  proxy->stop();
  flow.reset();
  onReceive = nullptr;  // the last reference to the flow context
  EXPECT_EQ(proxy->waitStopped(), kStatusSuccess);
}

}  // namespace tcp_relay_race_test
