// The stream socket over loopback: connect (success, refusal, timeout,
// misuse), sends with back-pressure and their batching, receive requests,
// the receive and disconnect callbacks, resets, orderly and abortive
// disconnects, and closes with operations in flight. Every completion is
// recorded and must come exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>

#include "sil/sock/connection_socket_events.h"
#include "tests/sil/sock/connection_socket_fixture.h"
#include "tests/fixtures/event_capture.h"

namespace {

using namespace SILSock;
using krv::testing::LoopbackListener;
using krv::testing::patternBytes;
using krv::testing::peerReadExactly;
using krv::testing::peerReadToEnd;
using krv::testing::peerWriteAll;

class StreamSocketIo : public krv::testing::ConnectionSocketTest {
 protected:
  // A listener whose accepted connections push back soon: small buffers.
  static void shrink(int fd, int bytes = 4096) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  void shrinkSocket(CUnixConnectionSocket* s, int bytes = 4096) {
    ASSERT_EQ(s->setSockOpt(kLevelSocket, 7, &bytes, sizeof bytes, nullptr), kStatusSuccess);
  }

  // Queues `count` sends of `size` bytes each (one pattern over all).
  std::vector<CCompletionContext*> queueSends(CUnixConnectionSocket* s, std::vector<uint8_t>& data, size_t count,
                                              size_t size) {
    std::vector<CCompletionContext*> out;
    for (size_t i = 0; i < count; ++i) {
      CCompletionContext* c = completion();
      EXPECT_EQ(s->send(buffer(data.data() + i * size, size), nullptr, c), kStatusSilPending);
      out.push_back(c);
    }
    return out;
  }

  // A connection whose peer does not read, with sends held back and a
  // receive waiting.
  struct InFlight {
    Connection c;
    std::vector<uint8_t> data = patternBytes(16 * 65536);
    std::vector<CCompletionContext*> sends;
    std::vector<uint8_t> in = std::vector<uint8_t>(100);
    CCompletionContext* receiving = nullptr;
  };
  void startInFlight(LoopbackListener& listener, InFlight& f) {
    shrink(listener.fd());
    f.c = connectTo(listener);
    shrinkSocket(f.c.socket);
    f.sends = queueSends(f.c.socket, f.data, 16, 65536);
    f.receiving = completion();
    ASSERT_EQ(f.c.socket->receive(buffer(f.in), nullptr, f.receiving, nullptr), kStatusSilPending);
  }

  // A connect that stays in progress: the listener's queue is full, so the
  // system drops the connection request.
  struct Stalled {
    LoopbackListener listener{AF_INET, 0};
    int filler = -1;
    ~Stalled() {
      if (filler >= 0) ::close(filler);
    }
  };
  void fill(Stalled& stalled) {
    ASSERT_TRUE(stalled.listener.ok());
    stalled.filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(stalled.filler, stalled.listener.systemAddress(), stalled.listener.systemAddressLength()), 0);
  }
};

// --- connect ------------------------------------------------------------------------------------

TEST_F(StreamSocketIo, ConnectsOverBothFamiliesAndRecordsThePeer) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    const int32_t engineFamily = family == AF_INET ? kSilFamilyIpv4 : kSilFamilyIpv6;
    LoopbackListener listener(family);
    ASSERT_TRUE(listener.ok());
    CUnixConnectionSocket* s = newSocket(engineFamily);
    const SilSockAddress any = anyAddress(engineFamily);
    ASSERT_EQ(s->bind(&any, nullptr), kStatusSuccess);
    const SilSockAddress target = listener.address();
    CCompletionContext* connecting = completion();
    ASSERT_EQ(SILSock::connect(s, &target, nullptr, connecting), kStatusSilPending);
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(recorder().waitCompleted(connecting));
    EXPECT_EQ(recorder().status(connecting), kStatusSuccess);
    EXPECT_EQ(s->currentState(), kConnConnected);
    SilSockAddress remote{};
    ASSERT_EQ(s->getRemoteAddress(&remote, sizeof remote, nullptr), kStatusSuccess);
    EXPECT_EQ(silNetPort(&remote), silNetPort(&target));
    EXPECT_EQ(s->connect(&target, nullptr, nullptr), kStatusSilAlreadyConnected);
    EXPECT_EQ(socketCounter(s, &ConnectionSocketStats::numConnectOpsCompleted), 2u);
    EXPECT_EQ(socketCounter(s, &ConnectionSocketStats::numConnectOpsFailed), 1u);
    ::close(peer);
  }
}

TEST_F(StreamSocketIo, AnUnboundSocketConnectsToo) {
  LoopbackListener listener;
  CUnixConnectionSocket* s = newSocket();
  const SilSockAddress target = listener.address();
  ASSERT_EQ(s->connect(&target, nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(s->currentState(), kConnConnected);
}

TEST_F(StreamSocketIo, ConnectArgumentsAreChecked) {
  CUnixConnectionSocket* s = newSocket(kSilFamilyIpv4);
  const SilSockAddress v6 = anyAddress(kSilFamilyIpv6);
  int reserved = 0;
  EXPECT_EQ(s->connect(&v6, nullptr, completion()), kStatusSilWrongFamily);
  EXPECT_EQ(s->connect(nullptr, nullptr, completion()), kStatusSilInvalidArg);
  EXPECT_EQ(s->connect(&v6, &reserved, completion()), kStatusSilInvalidArg);
  EXPECT_EQ(s->currentState(), kConnCreated);
  EXPECT_TRUE(recorder().eachCompletedOnce());
}

TEST_F(StreamSocketIo, ARefusedConnectFailsWithTheConnectMap) {
  LoopbackListener closed;
  const SilSockAddress target = closed.address();
  closed.close();
  CUnixConnectionSocket* s = newSocket();
  CCompletionContext* connecting = completion();
  ASSERT_EQ(s->connect(&target, nullptr, connecting), kStatusSilPending);
  ASSERT_TRUE(recorder().waitCompleted(connecting));
  EXPECT_EQ(recorder().status(connecting), kStatusSilConnectionRefused);
  uint8_t byte = 0;
  EXPECT_EQ(s->send(buffer(&byte, 1), nullptr, nullptr), kStatusSilNotConnected);
}

// A connect that ends with a socket error: the manager hands the error over
// with the writability report (a timeout after unanswered connection
// requests, a reset, an unreachable network or host).
TEST_F(StreamSocketIo, AConnectEndedByASocketErrorFailsWithTheConnectMap) {
  struct Case {
    int error;
    uint32_t bits;
    Status expected;
  };
  const Case cases[] = {
      {ETIMEDOUT, kReadyWritable | kReadyReadable | kReadyReset, kStatusSilTimeout},
      {ECONNRESET, kReadyWritable | kReadyReadable | kReadyReset, kStatusSilConnectionReset},
      {EHOSTUNREACH, kReadyWritable | kReadyReadable, kStatusSilHostUnreachable},
      {ENETUNREACH, kReadyWritable | kReadyReadable, kStatusSilNetUnreachable},
  };
  Stalled stalled;
  fill(stalled);
  const SilSockAddress target = stalled.listener.address();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    CUnixConnectionSocket* s = newSocket();
    CCompletionContext* connecting = completion();
    ASSERT_EQ(s->connect(&target, nullptr, connecting), kStatusSilPending);
    EXPECT_EQ(s->currentState(), kConnConnecting);
    EXPECT_EQ(s->connect(&target, nullptr, completion()), kStatusSilConnectInProgress);
    uint8_t byte = 0;
    EXPECT_EQ(s->send(buffer(&byte, 1), nullptr, completion()), kStatusSilNotConnected);
    EXPECT_EQ(recorder().times(connecting), 0);

    report(s, c.bits, c.error);
    ASSERT_TRUE(recorder().waitCompleted(connecting));
    EXPECT_EQ(recorder().status(connecting), c.expected);
    EXPECT_GE(s->currentState(), kConnDisconnected);
    EXPECT_LE(s->currentState(), kConnFinished);
  }
  EXPECT_TRUE(recorder().eachCompletedOnce());
}

// A writability report that comes before the handshake ended does not
// complete the connect.
TEST_F(StreamSocketIo, AnEarlyWritabilityReportLeavesTheConnectWaiting) {
  Stalled stalled;
  fill(stalled);
  CUnixConnectionSocket* s = newSocket();
  const SilSockAddress target = stalled.listener.address();
  CCompletionContext* connecting = completion();
  ASSERT_EQ(s->connect(&target, nullptr, connecting), kStatusSilPending);
  report(s, kReadyWritable);
  EXPECT_EQ(recorder().times(connecting), 0);
  EXPECT_EQ(s->currentState(), kConnConnecting);
  CCompletionContext* closing = completion();
  ASSERT_EQ(s->close(closing), kStatusSilPending);
  EXPECT_EQ(recorder().status(connecting), kStatusSilCancelled);
  forget(s);
  s->release();
  EXPECT_TRUE(recorder().waitCompleted(closing));
}

// --- send ------------------------------------------------------------------------------------------

TEST_F(StreamSocketIo, SendArgumentsAreChecked) {
  LoopbackListener listener;
  auto c = connectTo(listener);
  int reserved = 0;
  uint8_t byte = 0;
  EXPECT_EQ(c.socket->send(nullptr, nullptr, completion()), kStatusSilInvalidArg);
  EXPECT_EQ(c.socket->send(buffer(&byte, 1), &reserved, completion()), kStatusSilInvalidArg);
  EXPECT_EQ(SILSock::send(c.socket, buffer(&byte, 1), nullptr, nullptr), kStatusSuccess);
  EXPECT_EQ(c.socket->receive(nullptr, nullptr, completion(), nullptr), kStatusSilInvalidArg);
  // A receive callback's view of the received bytes is not a buffer to send.
  ReceiveBlockView view{&byte, 1, 0, 1};
  CUnixSGRecvBuffer lent(provider(), &view);
  EXPECT_EQ(c.socket->send(&lent, nullptr, completion()), kStatusSilInvalidArg);
  EXPECT_TRUE(recorder().eachCompletedOnce());
  EXPECT_EQ(peerReadExactly(c.peer, 1).size(), 1u);
}

// A peer that stops reading holds the sends back; once it reads, every
// send completes, in order, with its whole length.
TEST_F(StreamSocketIo, SendsWaitForAPeerThatStopsReading) {
  LoopbackListener listener;
  shrink(listener.fd());
  auto c = connectTo(listener);
  shrinkSocket(c.socket);
  constexpr size_t kSends = 32;
  constexpr size_t kSize = 64 * 1024;
  std::vector<uint8_t> data = patternBytes(kSends * kSize);
  const auto sends = queueSends(c.socket, data, kSends, kSize);
  EXPECT_LT(recorder().completions(), kSends) << "the kernel cannot hold 2 MiB for a peer that does not read";

  EXPECT_EQ(peerReadExactly(c.peer, data.size()), data);
  ASSERT_TRUE(recorder().waitAllCompleted());
  std::vector<size_t> expected(kSends);
  std::iota(expected.begin(), expected.end(), recorder().indexOf(sends.front()));
  EXPECT_EQ(recorder().order(), expected);
  for (CCompletionContext* s : sends) {
    EXPECT_EQ(recorder().status(s), kStatusSuccess);
    EXPECT_EQ(recorder().bytes(s), kSize);
  }
  EXPECT_EQ(socketCounter(c.socket, &ConnectionSocketStats::numSendBytesTransferred), data.size());
  EXPECT_TRUE(recorder().eachCompletedOnce());
}

// Up to 20 segments of several queued sends go out in one sendmsg.
TEST_F(StreamSocketIo, QueuedSendsShareOneSystemCallOfTwentySegments) {
  krv::testing::EventCapture events;
  LoopbackListener listener;
  auto c = connectTo(listener);
  attachLogger(c.socket, "batch");
  // Three sends of 8 segments; segment i of send k has 10 * k + i + 1 bytes.
  std::vector<uint8_t> data = patternBytes(4096);
  std::vector<CSGBuffer*> buffers;
  uint64_t total = 0;
  uint64_t firstCall = 0;
  size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    CSGBuffer* b = nullptr;
    for (int i = 0; i < 8; ++i) {
      const size_t n = 10 * k + i + 1;
      if (!b) {
        b = buffer(data.data() + at, n);
      } else {
        ASSERT_EQ(sgBufferAdd(b, data.data() + at, n), kStatusSuccess);
      }
      at += n;
      total += n;
      if (k < 2 || i < 4) firstCall += n;
    }
    buffers.push_back(b);
  }
  // Hold the manager's thread while the three are queued: the first send's
  // request to report writability waits behind this one.
  struct Hold {
    std::mutex gate;
    std::atomic<bool> done{false};
  } hold;
  hold.gate.lock();
  ReadyRequest request;
  ASSERT_EQ(silReadyManagerRunOnThread(
                manager(), reinterpret_cast<MonitorEntry*>(&hold),
                [](ReadyRequest*, void* context) {
                  auto* h = static_cast<Hold*>(context);
                  std::lock_guard<std::mutex> wait(h->gate);
                  h->done = true;
                },
                &hold, &request),
            kStatusSilPending);
  std::vector<CCompletionContext*> sends;
  for (CSGBuffer* b : buffers) {
    sends.push_back(completion());
    EXPECT_EQ(c.socket->send(b, nullptr, sends.back()), kStatusSilPending);
  }
  hold.gate.unlock();
  ASSERT_TRUE(eventually([&] { return hold.done.load(); }));
  EXPECT_EQ(peerReadExactly(c.peer, total), std::vector<uint8_t>(data.begin(), data.begin() + total));
  ASSERT_TRUE(recorder().waitAllCompleted());
  std::vector<uint64_t> lengths;
  for (const auto& e : events.withId(EV_SIL_BSD_IO_OPERATION_PASS.id)) {
    if (e.arguments.back().text() == "executeSendRequests") lengths.push_back(e.arguments[3].u64());
  }
  EXPECT_EQ(lengths, (std::vector<uint64_t>{firstCall, total - firstCall}));
  EXPECT_EQ(recorder().bytes(sends[2]), total - recorder().bytes(sends[0]) - recorder().bytes(sends[1]));
}

// --- receive -----------------------------------------------------------------------------------------

TEST_F(StreamSocketIo, AReceiveScattersIntoItsSegments) {
  LoopbackListener listener;
  auto c = connectTo(listener);
  std::vector<uint8_t> data = patternBytes(10);
  uint8_t first[4] = {};
  uint8_t second[6] = {};
  CSGBuffer* b = buffer(first, sizeof first);
  ASSERT_EQ(sgBufferAdd(b, second, sizeof second), kStatusSuccess);
  uint64_t got = 0;
  CCompletionContext* receiving = completion();
  ASSERT_EQ(SILSock::receive(c.socket, b, nullptr, receiving, &got), kStatusSilPending);
  ASSERT_TRUE(peerWriteAll(c.peer, data.data(), data.size()));
  ASSERT_TRUE(recorder().waitCompleted(receiving));
  EXPECT_EQ(recorder().bytes(receiving), 10u);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(std::vector<uint8_t>(first, first + 4), std::vector<uint8_t>(data.begin(), data.begin() + 4));
  EXPECT_EQ(std::vector<uint8_t>(second, second + 6), std::vector<uint8_t>(data.begin() + 4, data.end()));
}

// After the end of the stream every receive completes with no bytes, and the
// disconnect event (kind 0) is held for a callback that registers later.
TEST_F(StreamSocketIo, TheEndOfTheStreamCompletesReceivesAndIsHeldForTheCallback) {
  LoopbackListener listener;
  auto c = connectTo(listener);
  std::vector<uint8_t> in(8);
  CCompletionContext* receiving = completion();
  ASSERT_EQ(c.socket->receive(buffer(in), nullptr, receiving, nullptr), kStatusSilPending);
  closePeer(c.peer);
  ASSERT_TRUE(recorder().waitCompleted(receiving));
  EXPECT_EQ(recorder().status(receiving), kStatusSuccess);
  EXPECT_EQ(recorder().bytes(receiving), 0u);
  uint64_t got = 9;
  EXPECT_EQ(c.socket->receive(buffer(in), nullptr, nullptr, &got), kStatusSuccess);
  EXPECT_EQ(got, 0u);

  static std::atomic<int> kinds[2];
  kinds[0] = kinds[1] = 0;
  ASSERT_EQ(c.socket->registerEventCallbacks(nullptr, [](CConnectionSocket*, uint32_t kind) { kinds[kind]++; },
                                             nullptr),
            kStatusSuccess);
  EXPECT_EQ(kinds[0].load(), 1) << "delivered at registration";
  EXPECT_EQ(kinds[1].load(), 0);
  EXPECT_EQ(socketCounter(c.socket, &ConnectionSocketStats::numDisconnectEventCallbacks), 1u);
  // Sending still works after the peer's end (half-close).
  uint8_t byte = 7;
  EXPECT_EQ(c.socket->send(buffer(&byte, 1), nullptr, nullptr), kStatusSuccess);
}

// --- receive callback ----------------------------------------------------------------------------

// A receive callback that records what it gets, takes up to `take` bytes
// per call and declines while `decline` is set.
struct CallbackProbe {
  std::mutex mutex;
  std::vector<uint8_t> received;
  std::vector<uint64_t> offered;  // bytes held in each call
  std::vector<uint32_t> disconnects;
  uint64_t take = UINT64_MAX;
  bool decline = false;

  static CallbackProbe* current;
  static Status onData(CConnectionSocket*, int32_t status, CSGBuffer* data, uint32_t flags, uint64_t* consumed) {
    CallbackProbe* p = current;
    std::lock_guard<std::mutex> lock(p->mutex);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(flags, 1u);
    uint64_t length = 0;
    data->getLength(&length);
    p->offered.push_back(length);
    if (p->decline) {
      *consumed = 0;
      return kStatusSilReceiveDeclined;
    }
    uint64_t n = std::min(length, p->take);
    std::vector<uint8_t> bytes(n);
    data->copy(bytes.data(), &n);
    p->received.insert(p->received.end(), bytes.begin(), bytes.begin() + static_cast<long>(n));
    *consumed = n;
    return kStatusSuccess;
  }
  static void onDisconnect(CConnectionSocket*, uint32_t kind) {
    std::lock_guard<std::mutex> lock(current->mutex);
    current->disconnects.push_back(kind);
  }
  size_t receivedSize() {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
  }
  size_t calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return offered.size();
  }
  std::vector<uint32_t> disconnectKinds() {
    std::lock_guard<std::mutex> lock(mutex);
    return disconnects;
  }
};
CallbackProbe* CallbackProbe::current = nullptr;

// A connection whose receive callback declined the first `size` bytes the
// peer sent.
void startDeclined(krv::testing::ConnectionSocketTest::Connection& c, CallbackProbe& probe,
                   const std::vector<uint8_t>& data, size_t size) {
  CallbackProbe::current = &probe;
  probe.decline = true;
  ASSERT_EQ(c.socket->registerEventCallbacks(&CallbackProbe::onData, nullptr, nullptr), kStatusSuccess);
  ASSERT_TRUE(peerWriteAll(c.peer, data.data(), size));
  ASSERT_TRUE(krv::testing::ConnectionSocketTest::eventually([&] { return probe.calls() == 1; }));
}

TEST_F(StreamSocketIo, APeerThatSendsAndClosesDeliversItsDataThenOneEndEvent) {
  CallbackProbe probe;
  CallbackProbe::current = &probe;
  probe.take = 1000;  // partly consumed calls get the rest again
  LoopbackListener listener;
  auto c = connectTo(listener);
  const uint32_t chunk = 1460;
  ASSERT_EQ(c.socket->setSockOpt(kLevelTcp, 3, &chunk, sizeof chunk, nullptr), kStatusSuccess);
  ASSERT_EQ(c.socket->registerEventCallbacks(&CallbackProbe::onData, &CallbackProbe::onDisconnect, nullptr),
            kStatusSuccess);
  std::vector<uint8_t> data = patternBytes(200000);
  ASSERT_TRUE(peerWriteAll(c.peer, data.data(), data.size()));
  closePeer(c.peer);
  ASSERT_TRUE(eventually([&] { return !probe.disconnectKinds().empty(); }));
  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    EXPECT_EQ(probe.received, data);
    for (uint64_t offered : probe.offered) EXPECT_LE(offered, chunk);
  }
  EXPECT_EQ(probe.disconnectKinds(), std::vector<uint32_t>{kDisconnectGraceful});
  EXPECT_EQ(socketCounter(c.socket, &ConnectionSocketStats::numReceiveEventCallbackBytes), data.size());
  EXPECT_EQ(socketCounter(c.socket, &ConnectionSocketStats::numReceiveEventCallbacks), probe.calls());
  CallbackProbe::current = nullptr;
}

// A declining callback gets nothing more until a receive request is
// processed; a zero-length receive is how its owner asks for more.
TEST_F(StreamSocketIo, ADecliningCallbackPausesUntilAReceiveRequest) {
  CallbackProbe probe;
  LoopbackListener listener;
  auto c = connectTo(listener);
  std::vector<uint8_t> data = patternBytes(3000);
  startDeclined(c, probe, data, 1000);
  ASSERT_TRUE(peerWriteAll(c.peer, data.data() + 1000, 2000));
  runOnManager([] {});  // the new bytes' report has been served
  runOnManager([] {});
  EXPECT_EQ(probe.calls(), 1u) << "paused";

  {
    std::lock_guard<std::mutex> lock(probe.mutex);
    probe.decline = false;
  }
  uint64_t got = 5;
  CCompletionContext* signal = completion();
  ASSERT_EQ(c.socket->receive(buffer(nullptr, 0), nullptr, signal, &got), kStatusSilPending);
  ASSERT_TRUE(recorder().waitCompleted(signal));
  EXPECT_EQ(recorder().status(signal), kStatusSuccess);
  EXPECT_EQ(recorder().bytes(signal), 0u) << "the data stays for the next consumer";
  ASSERT_TRUE(eventually([&] { return probe.receivedSize() == data.size(); }));
  std::lock_guard<std::mutex> lock(probe.mutex);
  EXPECT_EQ(probe.received, data);
  CallbackProbe::current = nullptr;
}

// A receive request queued while the callback holds unconsumed bytes takes
// them first.
TEST_F(StreamSocketIo, ARequestTakesTheBytesTheCallbackLeft) {
  CallbackProbe probe;
  LoopbackListener listener;
  auto c = connectTo(listener);
  std::vector<uint8_t> data = patternBytes(100);
  startDeclined(c, probe, data, data.size());
  std::vector<uint8_t> in(40);
  uint64_t got = 0;
  ASSERT_EQ(c.socket->receive(buffer(in), nullptr, nullptr, &got), kStatusSuccess);
  EXPECT_EQ(got, 40u);
  EXPECT_EQ(in, std::vector<uint8_t>(data.begin(), data.begin() + 40));
  // The request cleared the pause: the callback declines again the rest.
  ASSERT_TRUE(eventually([&] { return probe.calls() == 2; }));
  std::lock_guard<std::mutex> lock(probe.mutex);
  EXPECT_EQ(probe.offered[1], 60u);
  CallbackProbe::current = nullptr;
}

// A callback may take itself off from inside its call.
TEST_F(StreamSocketIo, ACallbackDeregistersItselfWhileRunning) {
  static CUnixConnectionSocket* socket = nullptr;
  static std::atomic<int> calls{0};
  static std::atomic<Status> deregistered{kStatusFail};
  calls = 0;
  LoopbackListener listener;
  auto c = connectTo(listener);
  socket = c.socket;
  ASSERT_EQ(c.socket->registerEventCallbacks(
                [](CConnectionSocket*, int32_t, CSGBuffer*, uint32_t, uint64_t* consumed) -> Status {
                  calls++;
                  *consumed = 0;
                  deregistered = socket->deregisterEventCallback(kEventReceive, nullptr);
                  return kStatusSuccess;
                },
                nullptr, nullptr),
            kStatusSuccess);
  ASSERT_TRUE(peerWriteAll(c.peer, "abc", 3));
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return deregistered.load() == kStatusSuccess; }));
  ASSERT_TRUE(peerWriteAll(c.peer, "def", 3));
  std::vector<uint8_t> in(6);
  uint64_t got = 0;
  ASSERT_EQ(c.socket->receive(buffer(in), nullptr, nullptr, &got), kStatusSuccess);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_GE(got, 3u);
  EXPECT_EQ(std::string(in.begin(), in.begin() + 3), "abc");
}

// --- resets ----------------------------------------------------------------------------------------

TEST_F(StreamSocketIo, APeerResetFailsWhatWaitsAndDeliversOneResetEvent) {
  CallbackProbe probe;
  CallbackProbe::current = &probe;
  LoopbackListener listener;
  InFlight f;
  startInFlight(listener, f);
  auto& c = f.c;
  ASSERT_EQ(c.socket->registerEventCallbacks(nullptr, &CallbackProbe::onDisconnect, nullptr), kStatusSuccess);
  abortPeer(c.peer);
  ASSERT_TRUE(recorder().waitAllCompleted());
  EXPECT_EQ(recorder().status(f.receiving), kStatusSilConnectionReset);
  EXPECT_EQ(recorder().status(f.sends.back()), kStatusSilConnectionReset);
  // The event follows the failed completions.
  ASSERT_TRUE(eventually([&] { return !probe.disconnectKinds().empty(); }));
  EXPECT_EQ(probe.disconnectKinds(), std::vector<uint32_t>{kDisconnectAbortive});
  EXPECT_EQ(c.socket->currentState(), kConnDisconnected);
  uint8_t byte = 0;
  EXPECT_EQ(c.socket->send(buffer(&byte, 1), nullptr, nullptr), kStatusSilConnectionReset);
  EXPECT_EQ(c.socket->receive(buffer(&byte, 1), nullptr, nullptr, nullptr), kStatusSilConnectionReset);
  EXPECT_EQ(c.socket->disconnect(nullptr, kDisconnectGraceful, nullptr), kStatusSilConnectionReset);
  EXPECT_TRUE(recorder().eachCompletedOnce());
  CallbackProbe::current = nullptr;
}

// --- disconnect ----------------------------------------------------------------------------------

TEST_F(StreamSocketIo, DisconnectArgumentsAreChecked) {
  LoopbackListener listener;
  auto c = connectTo(listener);
  int reserved = 0;
  EXPECT_EQ(c.socket->disconnect(&reserved, kDisconnectGraceful, completion()), kStatusSilInvalidArg);
  EXPECT_EQ(c.socket->disconnect(nullptr, 2, completion()), kStatusSilInvalidArg);
  EXPECT_EQ(SILSock::disconnect(nullptr, nullptr, 0, completion()), kStatusSilInvalidArg);
  EXPECT_TRUE(recorder().eachCompletedOnce());
}

// An orderly disconnect waits for the queued sends and completes after the
// last of them, once the peer has taken everything.
TEST_F(StreamSocketIo, AGracefulDisconnectWaitsForTheQueuedSends) {
  LoopbackListener listener;
  shrink(listener.fd());
  auto c = connectTo(listener);
  shrinkSocket(c.socket);
  std::vector<uint8_t> data = patternBytes(8 * 65536);
  queueSends(c.socket, data, 8, 65536);
  CCompletionContext* disconnecting = completion();
  ASSERT_EQ(c.socket->disconnect(nullptr, kDisconnectGraceful, disconnecting), kStatusSilPending);
  uint8_t byte = 0;
  EXPECT_EQ(c.socket->send(buffer(&byte, 1), nullptr, completion()), kStatusSilNotConnected);
  int error = -1;
  EXPECT_EQ(peerReadToEnd(c.peer, &error), data);
  EXPECT_EQ(error, 0);
  ASSERT_TRUE(recorder().waitAllCompleted());
  EXPECT_EQ(recorder().status(disconnecting), kStatusSuccess);
  EXPECT_EQ(recorder().order().back(), recorder().indexOf(disconnecting));
  EXPECT_EQ(c.socket->currentState(), kConnFinished);
  // The receive side stays open.
  ASSERT_TRUE(peerWriteAll(c.peer, "z", 1));
  uint64_t got = 0;
  EXPECT_EQ(c.socket->receive(buffer(&byte, 1), nullptr, nullptr, &got), kStatusSuccess);
  EXPECT_EQ(byte, 'z');
  EXPECT_TRUE(recorder().eachCompletedOnce());
}

// A peer that goes away without taking what was sent turns the orderly
// disconnect into a reset.
TEST_F(StreamSocketIo, AGracefulDisconnectFailsWhenThePeerLeavesWithDataUnsent) {
  krv::testing::EventCapture events;
  LoopbackListener listener;
  shrink(listener.fd());
  auto c = connectTo(listener);
  // Room on this side for everything, so that the send completes and the
  // bytes wait in the kernel for a peer that does not read.
  const int room = 1 << 20;
  ASSERT_EQ(c.socket->setSockOpt(kLevelSocket, 7, &room, sizeof room, nullptr), kStatusSuccess);
  std::vector<uint8_t> data = patternBytes(64 * 1024);
  const auto sends = queueSends(c.socket, data, 1, data.size());
  ASSERT_TRUE(recorder().waitCompleted(sends[0]));
  CCompletionContext* disconnecting = completion();
  ASSERT_EQ(c.socket->disconnect(nullptr, kDisconnectGraceful, disconnecting), kStatusSilPending);
  ASSERT_TRUE(waitState(c.socket, kConnSendSideShut));
  EXPECT_EQ(recorder().times(disconnecting), 0) << "the peer has not taken the bytes";
  abortPeer(c.peer);
  ASSERT_TRUE(recorder().waitCompleted(disconnecting));
  EXPECT_EQ(recorder().status(disconnecting), kStatusSilConnectionReset);
  EXPECT_EQ(c.socket->currentState(), kConnDisconnected);
  EXPECT_EQ(events.count(EV_ZAN_SIL_ABORTIVE_DISCONNECT_REASON_TCP_CLOSED), 1u);
}

// An abortive disconnect fails what waits, resets the connection and
// completes once the descriptor is closed.
TEST_F(StreamSocketIo, AnAbortiveDisconnectCancelsWhatWaitsAndResetsThePeer) {
  LoopbackListener listener;
  InFlight f;
  startInFlight(listener, f);
  auto& c = f.c;
  CCompletionContext* aborting = completion();
  ASSERT_EQ(c.socket->disconnect(nullptr, kDisconnectAbortive, aborting), kStatusSilPending);
  ASSERT_TRUE(recorder().waitAllCompleted());
  EXPECT_EQ(recorder().status(aborting), kStatusSuccess);
  EXPECT_EQ(recorder().status(f.receiving), kStatusSilCancelled);
  EXPECT_EQ(recorder().status(f.sends.back()), kStatusSilCancelled);
  EXPECT_EQ(recorder().order().back(), recorder().indexOf(aborting));
  EXPECT_EQ(c.socket->currentState(), kConnAbortedDescriptorClosed);
  int error = 0;
  peerReadToEnd(c.peer, &error);
  EXPECT_EQ(error, ECONNRESET);
  EXPECT_EQ(socketCounter(c.socket, &ConnectionSocketStats::numDisconnectOpsFailed), 0u);
  EXPECT_TRUE(recorder().eachCompletedOnce());
}

// --- close with operations in flight ----------------------------------------------------------------

TEST_F(StreamSocketIo, ACloseCancelsEverythingInFlightAndCompletesLast) {
  for (bool synchronous : {false, true}) {
    SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
    LoopbackListener listener;
    InFlight f;
    startInFlight(listener, f);
    auto& c = f.c;
    CCompletionContext* disconnecting = completion();
    ASSERT_EQ(c.socket->disconnect(nullptr, kDisconnectGraceful, disconnecting), kStatusSilPending);
    forget(c.socket);
    if (synchronous) {
      EXPECT_EQ(c.socket->close(nullptr), kStatusSuccess);
      EXPECT_EQ(c.socket->currentState(), kConnClosed);
      c.socket->release();
    } else {
      CCompletionContext* closing = completion();
      ASSERT_EQ(c.socket->close(closing), kStatusSilPending);
      c.socket->release();
      ASSERT_TRUE(recorder().waitCompleted(closing));
      EXPECT_EQ(recorder().status(closing), kStatusSuccess);
      EXPECT_EQ(recorder().order().back(), recorder().indexOf(closing));
    }
    ASSERT_TRUE(recorder().waitAllCompleted());
    EXPECT_EQ(recorder().status(f.receiving), kStatusSilCancelled);
    EXPECT_EQ(recorder().status(disconnecting), kStatusSilCancelled);
    EXPECT_EQ(recorder().status(f.sends.back()), kStatusSilCancelled);
    EXPECT_TRUE(recorder().eachCompletedOnce());
  }
  EXPECT_TRUE(waitDestroyed(2));
}

}  // namespace
