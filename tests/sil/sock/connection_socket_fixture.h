// Fixture of the stream socket's tests: the socket layer running (as
// SilSockTest brings it up), stream sockets of the default provider, a
// loopback peer, scatter/gather buffers and recorded completions. Sockets
// and buffers made through the fixture are closed and released at teardown
// unless the test let them go itself (forget). Header-only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sil/sock/connection_socket.h"
#include "sil/sock/ready_socket_manager.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/loopback_tcp_peer.h"
#include "tests/fixtures/sil_completion_recorder.h"
#include "tests/fixtures/sil_sock_test.h"

namespace krv::testing {

class ConnectionSocketTest : public SilSockTest {
 public:
  // A stream socket of the fixture and its accepted peer descriptor.
  struct Connection {
    SILSock::CUnixConnectionSocket* socket = nullptr;
    int peer = -1;
  };

  // Polls until the condition holds (a real-time safety limit: the events
  // come from loopback traffic and other threads, not from timers).
  static bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 10000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
  }

 protected:
  void SetUp() override {
    SilSockTest::SetUp();
    recorder_ = std::make_unique<SilCompletionRecorder>(factory());
  }

  void TearDown() override {
    for (SILSock::CUnixConnectionSocket* s : sockets_) {
      s->close(nullptr);
      s->release();
    }
    sockets_.clear();
    for (SILSock::CSGBuffer* b : buffers_) SILSock::release(b);
    buffers_.clear();
    recorder_.reset();
    SilSockTest::TearDown();
  }

  SilCompletionRecorder& recorder() { return *recorder_; }
  SILSock::CCompletionContext* completion() { return recorder_->make(); }

  SILSock::CUnixConnectionSocket* newSocket(int32_t family = kSilFamilyIpv4) {
    SILSock::CSocket* s = nullptr;
    EXPECT_EQ(provider()->socket(family, SILSock::kSocketTypeStream, 0, 0, &s, 0), kStatusSuccess);
    auto* socket = static_cast<SILSock::CUnixConnectionSocket*>(s);
    if (socket) sockets_.push_back(socket);
    return socket;
  }
  // Attaches a debug logger (its traces go to the category).
  SILSock::DebugLoggerRef attachLogger(SILSock::CUnixConnectionSocket* socket, const char* name,
                                       uint32_t category = 173) {
    auto logger = std::make_shared<SILSock::DebugLogger>(SILSock::DebugLogger{name, category});
    EXPECT_EQ(socket->setSockOpt(SILSock::kLevelSocket, SILSock::kOptionDebugLogger, &logger, sizeof logger, nullptr),
              kStatusSuccess);
    return logger;
  }
  // The test releases the socket itself.
  void forget(SILSock::CUnixConnectionSocket* socket) { std::erase(sockets_, socket); }
  void closeAndRelease(SILSock::CUnixConnectionSocket* socket) {
    EXPECT_EQ(socket->close(nullptr), kStatusSuccess);
    socket->release();
    forget(socket);
  }

  static SilSockAddress anyAddress(int32_t family = kSilFamilyIpv4) {
    SilSockAddress a{};
    silSetFamily(&a, static_cast<uint16_t>(family));
    return a;
  }

  SILSock::CSGBuffer* buffer(void* base, uint64_t length) {
    SILSock::CSGBuffer* b = nullptr;
    EXPECT_EQ(provider()->createSGBuffer(base, length, &b), kStatusSuccess);
    if (b) buffers_.push_back(b);
    return b;
  }
  // One buffer over the bytes.
  SILSock::CSGBuffer* buffer(std::vector<uint8_t>& bytes) { return buffer(bytes.data(), bytes.size()); }

  // A socket bound to the family's unspecified address and connected to the
  // listener.
  Connection connectTo(LoopbackListener& listener, int32_t family = kSilFamilyIpv4) {
    Connection c;
    c.socket = newSocket(family);
    if (!c.socket) return c;
    const SilSockAddress any = anyAddress(family);
    EXPECT_EQ(c.socket->bind(&any, nullptr), kStatusSuccess);
    const SilSockAddress target = listener.address();
    EXPECT_EQ(c.socket->connect(&target, nullptr, nullptr), kStatusSuccess);
    c.peer = listener.accept();
    EXPECT_GE(c.peer, 0);
    peers_.push_back(c.peer);
    return c;
  }
  void closePeer(int fd) {
    if (fd >= 0) ::close(fd);
    std::erase(peers_, fd);
  }
  // The caller owns the peer descriptor from now on.
  int takePeer(int fd) {
    std::erase(peers_, fd);
    return fd;
  }
  void abortPeer(int fd) {
    peerAbort(fd);
    std::erase(peers_, fd);
  }

  // Runs the function on the manager's thread and waits for it.
  void runOnManager(const std::function<void()>& function) {
    struct Call {
      std::function<void()> function;
      std::mutex mutex;
      std::condition_variable done;
      bool finished = false;
    } call{function, {}, {}, false};
    SILSock::ReadyRequest request;
    auto* entry = reinterpret_cast<SILSock::MonitorEntry*>(&call);  // only checked for null
    ASSERT_EQ(SILSock::silReadyManagerRunOnThread(
                  manager(), entry,
                  [](SILSock::ReadyRequest*, void* context) {
                    auto* c = static_cast<Call*>(context);
                    c->function();
                    std::lock_guard<std::mutex> lock(c->mutex);
                    c->finished = true;
                    c->done.notify_all();
                  },
                  &call, &request),
              kStatusSilPending);
    std::unique_lock<std::mutex> lock(call.mutex);
    krv::testing::waitBounded(call.done, lock, [&] { return call.finished; }, "a call on the manager thread");
  }

  // A readiness report as the manager gives it (bits and a socket error).
  void report(SILSock::CUnixConnectionSocket* socket, uint32_t bits, int socketError = 0) {
    runOnManager([&] {
      SILSock::CUnixConnectionSocket::readinessCallback(0, socket,
                                                        bits | (static_cast<uint32_t>(socketError) << 16));
    });
  }

  bool waitState(SILSock::CUnixConnectionSocket* socket, uint32_t state) {
    return eventually([&] { return socket->currentState() == state; });
  }
  bool waitDestroyed(uint64_t count) {
    return eventually([&] { return providerCounter(&SILSock::ProviderStats::numConnectionSocketsDestroyed) == count; });
  }

  uint64_t providerCounter(SILSock::Counter SILSock::ProviderStats::*counter) {
    const uint64_t v = SILSock::counterValue(provider()->lockStats()->*counter);
    provider()->unlockStats();
    return v;
  }
  static uint64_t socketCounter(SILSock::CUnixConnectionSocket* s, SILSock::Counter SILSock::ConnectionSocketStats::*c) {
    const uint64_t v = SILSock::counterValue(s->lockStats()->*c);
    s->unlockStats();
    return v;
  }

 private:
  std::unique_ptr<SilCompletionRecorder> recorder_;
  std::vector<SILSock::CUnixConnectionSocket*> sockets_;
  std::vector<SILSock::CSGBuffer*> buffers_;
  std::vector<int> peers_;

 public:
  ~ConnectionSocketTest() override {
    for (int fd : peers_) ::close(fd);
  }
};

}  // namespace krv::testing
