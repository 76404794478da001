// The round trip an echo request sequence reports over the socket layer's
// real ICMP sockets, while the thread that receives is held up.
//
// In a namespace of the test's own, the loopback answers an echo at once.
// The socket layer's receiving thread is held, so the sequence's answer
// waits in its socket until the test lets go, well after it arrived. The
// test's own raw ICMP socket sees a copy of the answer: the time between
// the sequence's start and that sighting bounds the true round trip from
// above. The sequence must report no more than that bound: the wait of its
// answer for a receiving thread is not part of the round trip. The system
// stamps datagrams from before the session's socket exists
// (SystemReceiveStamping).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "diagnostics/probes/icmp/echo_request_sequence.h"
#include "core/clock.h"
#include "core/timer.h"
#include "sil/icmp/echo_session.h"
#include "tests/sil/icmp/echo_reports.h"
#include "tests/fixtures/bounded_wait.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/sil_datagram_test.h"
#include "tests/fixtures/sil_sock_test.h"

namespace {

using diags::icmp::EchoRequestSequence;
using namespace krv::testing;
using sil::icmp::Session;
using sil::icmp::TunnelMode;

// What the reported round trip may exceed the bound by: the error of
// relating the system's real-time receive time to the monotonic clock.
constexpr int64_t kClockSlackNs = 500'000;
// How long the receiving thread stays held after the answer was seen: far
// above that slack, so a round trip that counts the hold cannot pass.
constexpr auto kHeldPastArrival = std::chrono::milliseconds(20);

// The test's own raw ICMP socket of a family in the namespace; it sees a
// copy of every echo answer there.
class AnswerWatcher {
 public:
  AnswerWatcher(const NetNamespace& ns, uint16_t family) : family_(family) {
    ns.runInside([&] {
      fd_ = family == kSilFamilyIpv4 ? ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)
                                     : ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    });
    timeval bound{kTestWaitBound.count(), 0};
    ok_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) == 0;
  }
  ~AnswerWatcher() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  // Waits for the echo reply carrying `data`; false when none came within
  // the watchdog.
  bool awaitReply(const std::vector<uint8_t>& data) {
    for (;;) {
      uint8_t packet[2048];
      const ssize_t n = ::recv(fd_, packet, sizeof packet, 0);
      if (n < 0) return false;
      // IPv4 raw sockets hand over the IP header, IPv6 ones the message.
      const size_t at = family_ == kSilFamilyIpv4 ? size_t{(packet[0] & 0x0Fu) * 4u} : 0;
      const uint8_t replyType = family_ == kSilFamilyIpv4 ? 0 : 129;
      if (static_cast<size_t>(n) != at + 8 + data.size() || packet[at] != replyType ||
          std::memcmp(packet + at + 8, data.data(), data.size()) != 0) {
        continue;
      }
      return true;
    }
  }

 private:
  const uint16_t family_;
  int fd_ = -1;
  bool ok_ = false;
};

class EchoRoundTripTest : public SilSockTest {
 protected:
  void SetUp() override {
    SilSockTest::SetUp();
    if (HasFatalFailure()) return;
    addService(
        "timer", [] { return succeeded(tmrConfigure()) && succeeded(tmrStart()); },
        [] {
          tmrShutdown();
          tmrCleanup();
        });
  }
};

TEST_F(EchoRoundTripTest, AnAnswerHeldBeforeItsCallbackKeepsTheRoundTripTheSystemSaw) {
  KRV_REQUIRE_PRIVILEGES();
  NetNamespace ns{"rtt"};
  ASSERT_TRUE(ns.ok()) << ns.error();
  std::optional<SystemReceiveStamping> stamping;
  ns.runInside([&] { stamping.emplace(); });
  ASSERT_TRUE(stamping->live());
  const struct {
    uint16_t family;
    SilAddress loopback;
    uint8_t replyType;
  } families[] = {{kSilFamilyIpv4, silV4("127.0.0.1"), 0}, {kSilFamilyIpv6, silV6("::1"), 129}};
  for (const auto& f : families) {
    SCOPED_TRACE(f.family);
    AnswerWatcher watcher(ns, f.family);
    ASSERT_TRUE(watcher.ok());
    std::shared_ptr<Session> session;
    Status status = kStatusFail;
    ns.runInside([&] { session = Session::create(f.family, TunnelMode::OutsideTunnel, &status); });
    ASSERT_EQ(status, kStatusSuccess);
    ASSERT_NE(session, nullptr);

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Status> outcome;
    std::optional<uint8_t> answerType;
    int64_t roundTripUs = -2;
    std::optional<Status> completion;
    const std::vector<uint8_t> probe = {'r', 'o', 'u', 'n', 'd', ' ', 't', 'r', 'i', 'p', ' ', 'p', 'r', 'o', 'b', 'e'};
    EchoRequestSequence::Parameters p;
    p.ownerMutex = &mutex;
    p.icmpSession = session;
    p.remoteAddress = f.loopback;
    p.icmpPayload = probe.data();
    p.icmpPayloadSize = static_cast<uint16_t>(probe.size());
    p.numEchoRequests = 1;
    p.echoTimeout = kTestWaitBoundMs;
    p.stopAfterLastEchoRequest = true;
    auto sequence = EchoRequestSequence::create(p, EchoRequestSequence::Logger());
    ASSERT_NE(sequence, nullptr);

    krv::Clock& clock = krv::systemClock();
    std::optional<ManagerPause> hold(std::in_place, manager());
    const uint64_t beforeStart = clock.monotonicNs();
    sequence->start(
        [&](Status s) {
          std::lock_guard<std::mutex> lock(mutex);
          completion = s;
          changed.notify_all();
        },
        [&](uint32_t, Status s, const SilAddress&, uint8_t type, uint8_t, const void*, uint16_t, int64_t rtt) {
          std::lock_guard<std::mutex> lock(mutex);
          outcome = s;
          answerType = type;
          roundTripUs = rtt;
          changed.notify_all();
        },
        nullptr);
    ASSERT_TRUE(watcher.awaitReply(probe)) << "the loopback never answered";
    const int64_t boundNs = static_cast<int64_t>(clock.monotonicNs() - beforeStart);
    // The answer now waits in the sequence's socket for the held thread.
    std::this_thread::sleep_for(kHeldPastArrival);
    hold.reset();
    {
      std::unique_lock<std::mutex> lock(mutex);
      waitBounded(changed, lock, [&] { return completion.has_value(); }, "the sequence never completed");
    }
    EXPECT_EQ(*completion, kStatusSuccess);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, kStatusSuccess);
    EXPECT_EQ(answerType, f.replyType);
    EXPECT_GE(roundTripUs, 0);
    EXPECT_LE(roundTripUs * 1000, boundNs + kClockSlackNs)
        << "the answer was seen " << boundNs / 1000 << " us after the start";

    sequence.reset();
    closeEchoSession(session);
  }
}

}  // namespace
