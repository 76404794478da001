// Stream sockets used from many threads at once: sends, receives, callback
// registrations, disconnects, closes and releases racing each other and the
// ready-socket manager's thread. Every completion must come exactly once,
// every socket must go away, and the sanitizers must stay quiet.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "tests/sil/sock/connection_socket_fixture.h"

namespace {

using namespace SILSock;
using krv::testing::LoopbackListener;

const std::vector<uint8_t>& pattern() {
  static const std::vector<uint8_t> bytes = krv::testing::patternBytes(1 << 16);
  return bytes;
}

// The peer: reads until the connection ends, writing a little now and then
// so that receives complete.
void drainPeer(int fd) {
  std::vector<uint8_t> chunk(65536);
  uint32_t rounds = 0;
  for (;;) {
    if (!krv::testing::peerWaitReadable(fd)) break;
    const ssize_t r = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (r <= 0) break;
    if (++rounds % 4 == 0) ::send(fd, chunk.data(), 64, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::close(fd);
}

class StreamSocketStress : public krv::testing::ConnectionSocketTest {
 protected:
  // A send of `n` pattern bytes whose buffer goes with its completion.
  Status sendOnce(CUnixConnectionSocket* s, size_t n) {
    CSGBuffer* b = nullptr;
    if (failed(provider()->createSGBuffer(const_cast<uint8_t*>(pattern().data()), n, &b))) return kStatusFail;
    CCompletionContext* c = recorder().make([b](Status, uint64_t) { SILSock::release(b); });
    return s->send(b, nullptr, c);
  }
  // A receive into memory of its own that goes with its completion.
  Status receiveOnce(CUnixConnectionSocket* s, size_t n) {
    auto* memory = new std::vector<uint8_t>(n);
    CSGBuffer* b = nullptr;
    if (failed(provider()->createSGBuffer(memory->data(), n, &b))) {
      delete memory;
      return kStatusFail;
    }
    CCompletionContext* c = recorder().make([b, memory](Status, uint64_t) {
      SILSock::release(b);
      delete memory;
    });
    return s->receive(b, nullptr, c, nullptr);
  }
};

Status takeAll(CConnectionSocket*, int32_t, CSGBuffer* data, uint32_t, uint64_t* consumed) {
  uint64_t n = 0;
  data->getLength(&n);
  *consumed = n;
  return kStatusSuccess;
}
void onDisconnect(CConnectionSocket*, uint32_t) {}

// Senders, receivers and callback churn on every connection while another
// thread ends each connection in one of the ways a connection ends.
TEST_F(StreamSocketStress, OperationsRaceTheEndOfTheirConnection) {
  constexpr int kConnections = 12;
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  std::vector<Connection> connections;
  std::vector<std::thread> peers;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(connectTo(listener));
    ASSERT_NE(connections.back().socket, nullptr);
    forget(connections.back().socket);
  }
  // The peers own their descriptors from here.
  for (Connection& c : connections) {
    const int fd = takePeer(c.peer);
    peers.emplace_back([fd] { drainPeer(fd); });
  }

  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kConnections; ++i) {
    CUnixConnectionSocket* s = connections[i].socket;
    // Every worker holds its own reference for as long as it works.
    const auto held = [s] { s->addRef(); };
    for (int w = 0; w < 3; ++w) held();
    workers.emplace_back([this, s, i, &ready] {
      std::mt19937 random(i);
      ready++;
      for (int k = 0; k < 200; ++k) {
        if (failed(sendOnce(s, 1 + random() % 16384)) && s->currentState() >= kConnDisconnected) break;
      }
      s->release();
    });
    workers.emplace_back([this, s, i, &ready] {
      std::mt19937 random(i + 100);
      ready++;
      for (int k = 0; k < 50; ++k) {
        if (failed(receiveOnce(s, 1 + random() % 512)) && s->currentState() >= kConnDisconnected) break;
      }
      s->release();
    });
    workers.emplace_back([this, s, &ready] {
      ready++;
      for (int k = 0; k < 20; ++k) {
        if (succeeded(s->registerEventCallbacks(&takeAll, &onDisconnect, nullptr))) {
          s->deregisterEventCallback(kEventReceive | kEventDisconnect, recorder().make());
        }
      }
      s->release();
    });
  }
  // The ends: each connection ends differently, while the workers run.
  std::vector<std::thread> enders;
  for (int i = 0; i < kConnections; ++i) {
    CUnixConnectionSocket* s = connections[i].socket;
    enders.emplace_back([this, s, i, &ready] {
      while (ready.load() < 3 * kConnections) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 5)));
      switch (i % 4) {
        case 0:
          s->disconnect(nullptr, kDisconnectGraceful, recorder().make());
          break;
        case 1:
          s->disconnect(nullptr, kDisconnectAbortive, recorder().make());
          break;
        case 2:
          s->close(recorder().make());
          break;
        default:
          s->close(nullptr);
          break;
      }
      if (i % 4 < 2) s->close(recorder().make());
      s->release();  // the creator's reference
    });
  }
  for (std::thread& t : enders) t.join();
  for (std::thread& t : workers) t.join();
  ASSERT_TRUE(recorder().waitAllCompleted()) << recorder().completions();
  EXPECT_TRUE(recorder().eachCompletedOnce());
  EXPECT_TRUE(waitDestroyed(kConnections));
  for (std::thread& t : peers) t.join();
}

// Closes and releases from one thread while another keeps starting
// operations on the same sockets and the peers stream data to callbacks.
TEST_F(StreamSocketStress, ClosesRaceNewOperationsAndCallbacks) {
  constexpr int kRounds = 24;
  LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  for (int round = 0; round < kRounds; ++round) {
    Connection c = connectTo(listener);
    ASSERT_NE(c.socket, nullptr);
    forget(c.socket);
    ASSERT_EQ(c.socket->registerEventCallbacks(&takeAll, &onDisconnect, nullptr), kStatusSuccess);
    const int fd = takePeer(c.peer);
    std::thread writer([fd] {
      const auto& bytes = pattern();
      for (int k = 0; k < 8; ++k) {
        if (::send(fd, bytes.data(), 4096, MSG_NOSIGNAL) <= 0) break;
      }
      drainPeer(fd);
    });
    c.socket->addRef();
    std::thread user([this, s = c.socket, round] {
      for (int k = 0; k < 40; ++k) {
        sendOnce(s, 1 + (k * 97) % 4096);
        // A receive holds its socket until data or the end comes: only
        // sockets that are closed get them.
        if (k % 8 == 0 && round % 3 != 2) receiveOnce(s, 0);
        if (k % 13 == 0) s->setSockOpt(kLevelTcp, 1, "\1", 1, recorder().make());
      }
      if (round % 2) s->disconnect(nullptr, kDisconnectAbortive, recorder().make());
      s->release();
    });
    if (round % 3 == 0) {
      c.socket->close(nullptr);
    } else if (round % 3 == 1) {
      c.socket->close(recorder().make());
    }
    // A third of the sockets are only released: they close themselves.
    c.socket->release();
    user.join();
    writer.join();
  }
  ASSERT_TRUE(recorder().waitAllCompleted()) << recorder().completions();
  EXPECT_TRUE(recorder().eachCompletedOnce());
  EXPECT_TRUE(waitDestroyed(kRounds));
}

}  // namespace
