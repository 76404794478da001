#include "sil/icmp/echo_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/packet/packet_parser.h"
#include "platform/dispatch/dispatch.h"
#include "tests/sil/icmp/echo_reports.h"
#include "tests/sil/icmp/icmp_fixture.h"

namespace echo_session_test {

using namespace krv::testing;
using sil::icmp::Session;
using sil::icmp::TunnelMode;

struct Outcomes {
  std::vector<int> sent;
  std::vector<EchoReport> replies;

  sil::icmp::SentCallback onSent() {
    return [this](int result) { sent.push_back(result); };
  }
  sil::icmp::EchoReplyCallback onReply() {
    return [this](int status, const SilAddress& from, uint8_t type, uint8_t code, void* data, uint16_t length,
                  int64_t roundTripNs) {
      replies.push_back(EchoReport::of(status, from, type, code, data, length, roundTripNs));
    };
  }
  // The request's end: exactly one negative report, last, with nothing else.
  void expectEnded(int status) const {
    ASSERT_FALSE(replies.empty());
    const EchoReport& last = replies.back();
    EXPECT_EQ(last.status, status);
    EXPECT_EQ(silFamily(last.from), 0);
    EXPECT_EQ(last.type, 0);
    EXPECT_EQ(last.code, 0);
    EXPECT_TRUE(last.dataNull);
    int ends = 0;
    for (const EchoReport& r : replies) ends += r.status < 0;
    EXPECT_EQ(ends, 1);
  }
};

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  return b;
}

class EchoSessionTest : public IcmpTest {
 protected:
  void SetUp() override {
    clock_ = &useVirtualClock();
    IcmpTest::SetUp();
  }

  std::shared_ptr<Session> open(uint16_t family = kSilFamilyIpv4) {
    Status status = kStatusFail;
    auto session = Session::create(family, TunnelMode::OutsideTunnel, &status);
    EXPECT_EQ(status, kStatusSuccess);
    return session;
  }

  Bytes lastSent() {
    const auto sends = socket()->sends();
    return sends.empty() ? Bytes{} : sends.back().bytes;
  }

  VirtualClock* clock_ = nullptr;
};

TEST_F(EchoSessionTest, RequestsNeedTheSessionsFamilyAndAPacketThatFits) {
  auto session = open();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->getFamily(), kSilFamilyIpv4);
  EXPECT_EQ(session->createEchoRequest(silV6("2001:db8::9"), 56, 64, 0, 0), nullptr);
  EXPECT_EQ(session->createEchoRequest(silV4("192.0.2.9"), 65508, 64, 0, 0), nullptr);
  auto largest = session->createEchoRequest(silV4("192.0.2.9"), 65507, 64, 0, 0);
  EXPECT_NE(largest, nullptr);
  largest->cancel(kStatusSuccess);
  session->startClose(nullptr);
  EXPECT_EQ(session->createEchoRequest(silV4("192.0.2.9"), 56, 64, 0, 0), nullptr) << "closing";
}

TEST_F(EchoSessionTest, APingIsAnsweredWithItsData) {
  const struct {
    uint16_t family;
    SilAddress destination;
    uint8_t replyType;
  } cases[] = {{kSilFamilyIpv4, silV4("192.0.2.9"), 0}, {kSilFamilyIpv6, silV6("2001:db8::9"), 129}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    auto session = open(c.family);
    ASSERT_NE(session, nullptr);
    auto request = session->createEchoRequest(c.destination, 56, 64, 0, 0);
    ASSERT_NE(request, nullptr);
    Outcomes outcomes;
    const Bytes data = pattern(56);
    request->start(data.data(), outcomes.onSent(), outcomes.onReply());

    const Bytes sent = lastSent();
    const size_t header = c.family == kSilFamilyIpv4 ? 28 : 48;
    ASSERT_EQ(sent.size(), header + 56);
    EXPECT_EQ(Bytes(sent.begin() + static_cast<long>(header), sent.end()), data);
    EXPECT_EQ(outcomes.sent, std::vector<int>{static_cast<int>(sent.size())});
    // The checksum covers the data copied in.
    const size_t icmp = header - 8;
    uint32_t sum = sumBytes(sent.data() + icmp, sent.size() - icmp);
    if (c.family == kSilFamilyIpv6) {
      sum = sumBytes(sent.data() + icmp, sent.size() - icmp,
                     pseudo6(sent.data() + 8, sent.data() + 24, 58, static_cast<uint32_t>(sent.size() - icmp)));
    }
    EXPECT_EQ(finish(sum), 0);

    socket()->deliver(echoReplyTo(sent));
    ASSERT_EQ(outcomes.replies.size(), 1u);
    const EchoReport& reply = outcomes.replies[0];
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(sameAddress(reply.from, c.destination));
    EXPECT_EQ(reply.type, c.replyType);
    EXPECT_EQ(reply.code, 0);
    EXPECT_EQ(reply.data, data);

    request->cancel(kStatusSuccess);
    outcomes.expectEnded(kStatusCancelled);
    session->startClose(nullptr);
  }
}

TEST_F(EchoSessionTest, ATracerouteProbeHearsFromTheRouterAndStaysPending) {
  const Ip4 router = ip4("10.0.0.1");
  auto session = open();
  auto request = session->createEchoRequest(silV4("192.0.2.9"), 32, 1, 0, 0);
  Outcomes outcomes;
  request->start(pattern(32).data(), outcomes.onSent(), outcomes.onReply());
  const Bytes sent = lastSent();
  EXPECT_EQ(sent[8], 1) << "hop limit";
  socket()->deliver(errorQuoting(sent, 11, 0, router.data()));
  socket()->deliver(errorQuoting(sent, 3, 1, router.data(), 28));
  ASSERT_EQ(outcomes.replies.size(), 2u);
  EXPECT_EQ(outcomes.replies[0].status, 0);
  EXPECT_EQ(outcomes.replies[0].type, 11);
  EXPECT_EQ(outcomes.replies[0].code, 0);
  EXPECT_TRUE(outcomes.replies[0].dataNull);
  EXPECT_TRUE(sameAddress(outcomes.replies[0].from, silV4("10.0.0.1")));
  EXPECT_EQ(outcomes.replies[1].type, 3);
  EXPECT_EQ(outcomes.replies[1].code, 1);
  session->startClose(nullptr);
  outcomes.expectEnded(kStatusCancelled);
}

TEST_F(EchoSessionTest, TheCallersTimeOutEndsTheRequest) {
  auto session = open();
  auto request = session->createEchoRequest(silV4("192.0.2.9"), 8, 64, 0, 0);
  Outcomes outcomes;
  request->start(pattern(8).data(), outcomes.onSent(), outcomes.onReply());
  // The probe's own timer: cancel with a time-out after 1000 ms.
  auto queue = krv::dispatch::processDispatcher()->mainQueue();
  ASSERT_EQ(queue->after(1000, [request] { request->cancel(kStatusTimeout); }), kStatusSuccess);
  dispatch_->advanceAndPump(*clock_, 999);
  EXPECT_TRUE(outcomes.replies.empty()) << "the session has no timer of its own";
  dispatch_->advanceAndPump(*clock_, 1);
  outcomes.expectEnded(kStatusTimeout);
  socket()->deliver(echoReplyTo(lastSent()));
  EXPECT_EQ(outcomes.replies.size(), 1u) << "a late reply is not reported";
  session->startClose(nullptr);
}

TEST_F(EchoSessionTest, ASecondStartFails) {
  auto session = open();
  auto request = session->createEchoRequest(silV4("192.0.2.9"), 8, 64, 0, 0);
  Outcomes first, second;
  request->start(pattern(8).data(), first.onSent(), first.onReply());
  request->start(pattern(8).data(), second.onSent(), second.onReply());
  EXPECT_EQ(second.sent, std::vector<int>{kStatusInvalidState});
  second.expectEnded(kStatusInvalidState);
  EXPECT_EQ(socket()->sendCount(), 1u);
  socket()->deliver(echoReplyTo(lastSent()));
  ASSERT_EQ(first.replies.size(), 1u);
  EXPECT_EQ(first.replies[0].status, 0);
  session->startClose(nullptr);
}

TEST_F(EchoSessionTest, StartAfterCancel) {
  auto session = open();
  auto failed = session->createEchoRequest(silV4("192.0.2.9"), 8, 64, 0, 0);
  failed->cancel(kStatusTimeout);
  Outcomes outcomes;
  failed->start(nullptr, outcomes.onSent(), outcomes.onReply());
  EXPECT_EQ(outcomes.sent, std::vector<int>{kStatusTimeout});
  outcomes.expectEnded(kStatusTimeout);

  auto plain = session->createEchoRequest(silV4("192.0.2.9"), 8, 64, 0, 0);
  plain->cancel(kStatusSuccess);
  Outcomes nothing;
  plain->start(nullptr, nothing.onSent(), nothing.onReply());
  EXPECT_TRUE(nothing.sent.empty());
  EXPECT_TRUE(nothing.replies.empty());
  EXPECT_EQ(socket()->sendCount(), 0u);
  session->startClose(nullptr);
}

TEST_F(EchoSessionTest, CloseEndsEveryLiveRequestBeforeDone) {
  auto session = open();
  auto first = session->createEchoRequest(silV4("192.0.2.9"), 8, 64, 0, 0);
  auto second = session->createEchoRequest(silV4("192.0.2.10"), 8, 64, 0, 0);
  Outcomes one, two;
  first->start(nullptr, one.onSent(), one.onReply());
  second->start(nullptr, two.onSent(), two.onReply());
  int done = 0, secondDone = 0;
  session->startClose([&] {
    ++done;
    EXPECT_EQ(one.replies.size(), 1u);
    EXPECT_EQ(two.replies.size(), 1u);
  });
  session->startClose([&] { ++secondDone; });
  one.expectEnded(kStatusCancelled);
  two.expectEnded(kStatusCancelled);
  first.reset();
  second.reset();
  session.reset();
  EXPECT_EQ(done, 0) << "the socket's close has not completed";
  EXPECT_TRUE(socket()->completeClose());
  EXPECT_EQ(done, 1);
  EXPECT_EQ(secondDone, 0);
}

TEST_F(EchoSessionTest, ReleasingAnIdleSessionClosesItSilently) {
  auto session = open();
  auto request = session->createEchoRequest(silV4("192.0.2.9"), 8, 64, 0, 0);
  request->cancel(kStatusSuccess);
  request.reset();
  session.reset();
  EXPECT_TRUE(socket()->closeCalled());
}

TEST_F(EchoSessionTest, ALiveRequestKeepsItsSessionOpen) {
  auto session = open();
  auto request = session->createEchoRequest(silV4("192.0.2.9"), 8, 64, 0, 0);
  Outcomes outcomes;
  request->start(nullptr, outcomes.onSent(), outcomes.onReply());
  session.reset();
  EXPECT_FALSE(socket()->closeCalled());
  socket()->deliver(echoReplyTo(lastSent()));
  EXPECT_EQ(outcomes.replies.size(), 1u);
  request->cancel(kStatusTimeout);
  outcomes.expectEnded(kStatusTimeout);
  request.reset();
  EXPECT_TRUE(socket()->closeCalled()) << "the last holder let go";
}

}  // namespace echo_session_test
