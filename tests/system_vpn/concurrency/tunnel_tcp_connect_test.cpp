// The tunnel's TCP connection while its connect is in progress: wake-ups of
// its thread for other work (an observer added) never turn a connect that
// has not completed into a connected state. The peer is a loopback listener
// whose accept queue is full, so the connection's SYN is dropped until the
// test makes room.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "system_vpn/tunnel_tcp_connection.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/live_threads.h"
#include "tests/fixtures/loopback_tcp_peer.h"

namespace krv::netext {
namespace {

// The states one observer was told, in order.
class StateLog {
 public:
  TunnelTcpConnection::StateObserver observer() {
    return [this](TunnelTcpState state) {
      std::lock_guard g(mu_);
      states_.push_back(state);
      changed_.notify_all();
    };
  }
  // The first state told (the one current when the observer was added).
  TunnelTcpState first() {
    std::unique_lock lock(mu_);
    testing::waitBounded(changed_, lock, [this] { return !states_.empty(); }, "the observer's first state");
    return states_.front();
  }
  void waitFor(TunnelTcpState state) {
    std::unique_lock lock(mu_);
    testing::waitBounded(
        changed_, lock, [&] { return !states_.empty() && states_.back() == state; }, "the awaited state");
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<TunnelTcpState> states_;
};

TEST(TunnelTcpConnectTest, AConnectInProgressStaysConnectingThroughWakeUps) {
  // Backlog 0: one finished connection fills the accept queue, and the
  // kernel drops later SYNs until it is taken.
  testing::LoopbackListener listener(AF_INET, 0);
  ASSERT_TRUE(listener.ok());
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, listener.systemAddress(), listener.systemAddressLength()), 0);
  const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(listener.systemAddress())->sin_port);

  {
    auto connection = TunnelTcpConnection::create("127.0.0.1", port, false, {}, TunnelTcpRoute{});
    // Each observer added wakes the connection's thread, which tells it the
    // current state: three wake-ups while the SYN waits, none a connect.
    std::vector<std::unique_ptr<StateLog>> logs;
    std::vector<std::unique_ptr<TunnelTcpObservation>> observations;
    for (int i = 0; i < 3; ++i) {
      logs.push_back(std::make_unique<StateLog>());
      observations.push_back(connection->observeState(logs.back()->observer()));
      const TunnelTcpState told = logs.back()->first();
      EXPECT_TRUE(told == TunnelTcpState::kInvalid || told == TunnelTcpState::kConnecting)
          << "observer " << i << " was told " << static_cast<int>(told);
    }
    EXPECT_FALSE(connection->isViable());
    StateLog& second = *logs.back();

    // Room in the queue: the SYN's next try completes the connect.
    const int accepted = listener.accept();
    ASSERT_GE(accepted, 0);
    second.waitFor(TunnelTcpState::kConnected);
    ::close(accepted);
    observations.clear();
  }
  ::close(filler);
  testing::waitForThreadsToEnd({"tunnel tcp"}, "the connection's thread to end");
}

}  // namespace
}  // namespace krv::netext
