// Echo sessions and ICMP sockets used from several threads at once: callers
// create, start and cancel requests while one thread delivers answers (as
// the ready-socket manager does) and the session closes under them. Every
// request must end exactly once, never while one of its callbacks runs, and
// the session's done must run once, after everything.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/packet/packet_parser.h"
#include "sil/icmp/echo_session.h"
#include "sil/icmp/icmp_socket.h"
#include "sil/icmp/packet_session.h"
#include "tests/sil/icmp/icmp_fixture.h"

namespace {

using namespace krv::testing;
using sil::icmp::TunnelMode;

constexpr int kCallers = 4;
constexpr int kRequestsPerCaller = 150;

// One request's callbacks. They must never run at the same time; the events
// are written without a lock, so a missing ordering between two threads'
// callbacks shows under ThreadSanitizer.
struct Recorder {
  Bytes packet;
  std::vector<int> events;  // 0 for an answer, the status of the end
  std::atomic<int> sent{0};
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};

  void event(int value) {
    if (inside.exchange(true)) overlaps.fetch_add(1);
    events.push_back(value);
    inside.store(false);
  }
  void check() const {
    EXPECT_EQ(overlaps.load(), 0) << "two callbacks of one request ran at once";
    int ends = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i] < 0) {
        ++ends;
        EXPECT_EQ(i + 1, events.size()) << "an answer after the end";
      }
    }
    EXPECT_EQ(ends, 1);
    EXPECT_LE(sent.load(), 1);
  }
};

// Delivers the echo reply (twice) to every packet sent, on one thread, until
// stopped.
class Answerer {
 public:
  explicit Answerer(FakeDatagramSocket* socket) : socket_(socket), thread_([this] { run(); }) {}
  ~Answerer() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    size_t done = 0;
    for (;;) {
      const bool last = stop_.load();
      if (socket_->sendCount() == done) {
        if (last) return;
        std::this_thread::yield();
        continue;
      }
      const auto sends = socket_->sends();
      for (; done < sends.size(); ++done) {
        const Bytes reply = echoReplyTo(sends[done].bytes);
        socket_->deliver(reply);
        socket_->deliver(reply);
      }
      if (last) return;
      std::this_thread::yield();
    }
  }

  FakeDatagramSocket* socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

using Recorders = std::vector<std::shared_ptr<Recorder>>;
using Caller = std::function<void(Recorders& mine, std::atomic<int>& created)>;

class EchoRaceTest : public IcmpTest {
 protected:
  // Runs kCallers threads of `caller` while every packet sent is answered,
  // closes the session once half of the requests exist, and checks that
  // every request ended once and that done ran once, after the socket's
  // close had completed.
  template <class SessionPointer>
  void raceWithClose(SessionPointer& session, const Caller& caller) {
    Answerer answerer(socket());
    std::atomic<int> created{0};
    std::vector<Recorders> recorders(kCallers);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) callers.emplace_back([&, t] { caller(recorders[t], created); });
    while (created.load() < kCallers * kRequestsPerCaller / 2) std::this_thread::yield();
    std::atomic<int> done{0};
    session->startClose([&] { done.fetch_add(1); });
    for (auto& thread : callers) thread.join();
    answerer.stop();
    FakeDatagramSocket* platform = socket();
    session.reset();
    EXPECT_EQ(done.load(), 0) << "the socket's close has not completed";
    ASSERT_TRUE(platform->completeClose());
    EXPECT_EQ(done.load(), 1);
    int total = 0;
    for (const Recorders& list : recorders) {
      for (const auto& recorder : list) {
        recorder->check();
        ++total;
      }
    }
    EXPECT_EQ(total, created.load());
  }
};

TEST_F(EchoRaceTest, PacketSessionRequestsEndOnceWhileTheSessionCloses) {
  auto session = sil::icmp::packet::PlatformSession::create(kSilFamilyIpv4, TunnelMode::OutsideTunnel, false);
  ASSERT_NE(session, nullptr);
  raceWithClose(session, [&](Recorders& mine, std::atomic<int>& created) {
    std::vector<std::shared_ptr<sil::icmp::packet::Session::EchoRequest>> open;
    for (int i = 0; i < kRequestsPerCaller; ++i) {
      auto request = session->createEchoRequest();
      if (!request) break;  // closing
      created.fetch_add(1);
      auto recorder = std::make_shared<Recorder>();
      auto packet = sil::icmp::EchoRequestPacket::create(silV4("192.0.2.9"), 0, 64, 0, session->getIdentifier(),
                                                         request->getSequenceNumber(), 8);
      packet->computeChecksum();
      recorder->packet.assign(packet->buffer(), packet->buffer() + packet->totalLength());
      mine.push_back(recorder);
      Recorder* r = recorder.get();
      request->start(
          r->packet.data(), static_cast<uint16_t>(r->packet.size()), [r](int) { r->sent.fetch_add(1); },
          [r](int status, PacketInfo* answer, int64_t) { r->event(answer ? 0 : status); });
      if (i % 3 == 0) {
        request->cancel(kStatusTimeout);
      } else {
        open.push_back(request);
      }
      if (open.size() > 4) {
        open.front()->cancel(kStatusSuccess);
        open.erase(open.begin());
      }
    }
    for (auto& request : open) request->cancel(kStatusTimeout);
  });
}

TEST_F(EchoRaceTest, EchoSessionRequestsEndOnceWhileTheSessionCloses) {
  auto session = sil::icmp::Session::create(kSilFamilyIpv6, TunnelMode::OutsideTunnel);
  ASSERT_NE(session, nullptr);
  raceWithClose(session, [&](Recorders& mine, std::atomic<int>& created) {
    for (int i = 0; i < kRequestsPerCaller; ++i) {
      auto request = session->createEchoRequest(silV6("2001:db8::9"), 16, 64, 0, 0);
      if (!request) break;
      created.fetch_add(1);
      auto recorder = std::make_shared<Recorder>();
      mine.push_back(recorder);
      Recorder* r = recorder.get();
      request->start(
          nullptr, [r](int) { r->sent.fetch_add(1); },
          [r](int status, const SilAddress&, uint8_t, uint8_t, void*, uint16_t, int64_t) { r->event(status); });
      if (i % 2 == 0) request->cancel(kStatusTimeout);
      // Odd requests are dropped by the caller: the close ends them.
    }
  });
}

TEST_F(EchoRaceTest, ACancelFromAnotherThreadDuringADeliveryEndsTheRequestAfterIt) {
  auto session = sil::icmp::packet::PlatformSession::create(kSilFamilyIpv4, TunnelMode::OutsideTunnel, false);
  ASSERT_NE(session, nullptr);
  auto request = session->createEchoRequest();
  auto packet = sil::icmp::EchoRequestPacket::create(silV4("192.0.2.9"), 0, 64, 0, session->getIdentifier(),
                                                     request->getSequenceNumber(), 8);
  packet->computeChecksum();
  Recorder recorder;
  recorder.packet.assign(packet->buffer(), packet->buffer() + packet->totalLength());
  std::atomic<bool> delivering{false}, cancelled{false};
  std::thread::id endThread;
  request->start(recorder.packet.data(), static_cast<uint16_t>(recorder.packet.size()), nullptr,
                 [&](int status, PacketInfo* answer, int64_t) {
                   recorder.event(answer ? 0 : status);
                   if (answer) {
                     delivering.store(true);
                     while (!cancelled.load()) std::this_thread::yield();
                   } else {
                     endThread = std::this_thread::get_id();
                   }
                 });
  std::thread deliverer([&] { socket()->deliver(echoReplyTo(recorder.packet)); });
  while (!delivering.load()) std::this_thread::yield();
  request->cancel(kStatusTimeout);  // must not end the request while its answer is being delivered
  cancelled.store(true);
  const std::thread::id delivererId = deliverer.get_id();
  deliverer.join();
  recorder.check();
  EXPECT_EQ(recorder.events, (std::vector<int>{0, kStatusTimeout}));
  EXPECT_EQ(endThread, delivererId) << "the end follows the delivery on its thread";
  session->startClose(nullptr);
}

// A send that counts its completions and deletes itself.
class CountedSend final : public sil::icmp::Socket::SendContext {
 public:
  CountedSend(const std::shared_ptr<sil::icmp::Socket>& owner, const Bytes& bytes, std::atomic<int>* completions)
      : completions_(completions) {
    socket = owner;
    buffer_ = owner->createSendBuffer(const_cast<uint8_t*>(bytes.data()), static_cast<uint16_t>(bytes.size()));
  }
  ~CountedSend() override {
    if (buffer_) SILSock::release(buffer_);
  }
  SILSock::CSGBuffer* getBuffer() override { return buffer_; }
  void onComplete(int) override {
    completions_->fetch_add(1);
    delete this;
  }

 private:
  std::atomic<int>* completions_;
  SILSock::CSGBuffer* buffer_ = nullptr;
};

TEST_F(EchoRaceTest, TheSocketClosesOnlyAfterTheLastSendHasCompleted) {
  provider_->onSocket = [](FakeDatagramSocket& s) { s.holdSends = true; };
  auto socket = sil::icmp::Socket::create(kSilFamilyIpv4, TunnelMode::OutsideTunnel, false);
  ASSERT_NE(socket, nullptr);
  FakeDatagramSocket* platform = this->socket();
  const Bytes packet = ipv4Packet(1, ip4("0.0.0.0"), ip4("192.0.2.9"), icmpMessage(8, 0, 1));
  SilSockAddress destination{};
  const SilAddress to = silV4("192.0.2.9");
  std::memcpy(&destination, &to, sizeof to);

  constexpr int kSenders = 3, kSends = 100;
  std::atomic<int> issued{0}, completions{0};
  std::atomic<bool> sendersDone{false};
  std::thread completer([&] {
    size_t next = 0;
    for (;;) {
      const bool last = sendersDone.load();
      const size_t count = platform->sendCount();
      for (; next < count; ++next) platform->completeSend(next, kStatusSuccess, packet.size());
      if (last && next == platform->sendCount()) return;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < kSends; ++i) {
        issued.fetch_add(1);
        socket->send(new CountedSend(socket, packet, &completions), &destination);
      }
    });
  }
  while (issued.load() < kSenders * kSends / 2) std::this_thread::yield();
  socket->close();
  for (auto& sender : senders) sender.join();
  sendersDone.store(true);
  completer.join();
  EXPECT_EQ(completions.load(), kSenders * kSends) << "every send completed once";
  EXPECT_TRUE(platform->closeCalled());
  EXPECT_EQ(platform->sendsOpenAtClose, 0) << "the platform socket was closed with sends still out";
  socket.reset();
  EXPECT_TRUE(platform->completeClose());
}

}  // namespace
