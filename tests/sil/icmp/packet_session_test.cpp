#include "sil/icmp/packet_session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/packet/packet_parser.h"
#include "core/clock.h"
#include "tests/sil/icmp/icmp_fixture.h"

namespace packet_session_test {

using namespace krv::testing;
using sil::icmp::TunnelMode;
using sil::icmp::packet::PlatformSession;
using sil::icmp::packet::Session;

const Ip4 kRouter = ip4("10.0.0.1");

// What one start's callbacks saw, in order: "sent <n>", "packet <type>",
// "end <status>".
struct Outcomes {
  std::vector<std::string> events;

  sil::icmp::packet::SentCallback sent() {
    return [this](int result) { events.push_back("sent " + std::to_string(result)); };
  }
  sil::icmp::packet::ReceiveCallback receive() {
    return [this](int status, PacketInfo* packet, int64_t) {
      if (status == 0 && packet) {
        events.push_back("packet " + std::to_string(packet->m_transport.m_icmp->s_type));
      } else {
        events.push_back("end " + std::to_string(status) + (packet ? " with a packet" : ""));
      }
    };
  }
  int ends() const {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [](const std::string& e) { return e.rfind("end", 0) == 0; }));
  }
};

std::string sent(int n) { return "sent " + std::to_string(n); }
std::string end(Status status) { return "end " + std::to_string(status); }

class PacketSessionTest : public IcmpTest {
 protected:
  std::shared_ptr<Session> open(uint16_t family = kSilFamilyIpv4) {
    Status status = kStatusFail;
    auto session = PlatformSession::create(family, TunnelMode::OutsideTunnel, false, &status);
    EXPECT_EQ(status, kStatusSuccess);
    return session;
  }

  // The whole echo request packet for `request`, with its key.
  Bytes packetFor(Session& session, Session::EchoRequest& request, const char* destination = "192.0.2.9",
                  uint16_t dataLength = 16) {
    const SilAddress to = std::string(destination).find(':') != std::string::npos ? silV6(destination)
                                                                                  : silV4(destination);
    auto packet = sil::icmp::EchoRequestPacket::create(to, 0, 64, 0, session.getIdentifier(),
                                                       request.getSequenceNumber(), dataLength);
    packet->computeChecksum();
    return Bytes(packet->buffer(), packet->buffer() + packet->totalLength());
  }

  void start(Session::EchoRequest& request, const Bytes& packet, Outcomes& outcomes) {
    request.start(packet.data(), static_cast<uint16_t>(packet.size()), outcomes.sent(), outcomes.receive());
  }
};

TEST_F(PacketSessionTest, ASessionWithoutASocketIsNotCreated) {
  Status status = kStatusSuccess;
  EXPECT_EQ(PlatformSession::create(30, TunnelMode::OutsideTunnel, false, &status), nullptr);
  EXPECT_EQ(status, kStatusSilBadAddress);
  EXPECT_EQ(PlatformSession::create(kSilFamilyIpv4, TunnelMode::InsideTunnel, false, &status), nullptr);
  EXPECT_EQ(status, kStatusNotConfigured) << "no tunnel interface";
}

TEST_F(PacketSessionTest, FamilyIsThatOfTheSocketsLocalAddress) {
  provider_->onSocket = [](FakeDatagramSocket& s) {
    const SilAddress local = silV6("2001:db8::2");
    std::memcpy(&s.localAddress, &local, sizeof local);
  };
  auto session = open(kSilFamilyIpv6);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->getFamily(), kSilFamilyIpv6);
  session->startClose(nullptr);
  EXPECT_EQ(session->getFamily(), 0) << "no socket once closed";
}

TEST_F(PacketSessionTest, RepliesAndQuotedErrorsReachTheRequestUntilItIsCancelled) {
  auto session = open();
  ASSERT_NE(session, nullptr);
  auto request = session->createEchoRequest();
  auto other = session->createEchoRequest();
  ASSERT_NE(request, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(request->getSequenceNumber(), other->getSequenceNumber());
  const Bytes packet = packetFor(*session, *request);
  Outcomes outcomes;
  start(*request, packet, outcomes);

  FakeDatagramSocket* platform = socket();
  ASSERT_EQ(platform->sendCount(), 1u);
  EXPECT_EQ(platform->sends()[0].bytes, packet);
  EXPECT_EQ(std::memcmp(platform->sends()[0].destination.m_address.ipv4.addr_b, ip4("192.0.2.9").data(), 4), 0);
  EXPECT_EQ(silFamily(platform->sends()[0].destination), kSilFamilyIpv4);

  const Bytes reply = echoReplyTo(packet);
  platform->deliver(reply);
  platform->deliver(reply);  // duplicates are delivered too
  platform->deliver(errorQuoting(packet, 11, 0, kRouter.data()));
  platform->deliver(echoReplyTo(packetFor(*session, *other)));  // another key
  platform->deliver(packet);  // an echo request never matches
  request->cancel(kStatusSuccess);
  platform->deliver(reply);
  EXPECT_EQ(outcomes.events, (std::vector<std::string>{sent(static_cast<int>(packet.size())), "packet 0",
                                                       "packet 0", "packet 11", end(kStatusCancelled)}));
  request->cancel(kStatusTimeout);  // a second cancel does nothing
  EXPECT_EQ(outcomes.ends(), 1);
  other->cancel(kStatusTimeout);
  session->startClose(nullptr);
}

// An answer's round trip runs from just before the send to the system's
// receive of it, however late the answer then reaches the session. One the
// system gave no time for, or a time from before the send (the real-time
// clock behind it was set back), counts to its delivery.
TEST_F(PacketSessionTest, AnAnswersRoundTripEndsAtTheSystemsReceiveTime) {
  auto session = open();
  ASSERT_NE(session, nullptr);
  auto request = session->createEchoRequest();
  const Bytes packet = packetFor(*session, *request);
  std::vector<int64_t> roundTrips;
  std::vector<int64_t> ends;  // the round trip the end came with
  krv::Clock& clock = krv::systemClock();
  const uint64_t beforeStart = clock.monotonicNs();
  request->start(packet.data(), static_cast<uint16_t>(packet.size()), nullptr,
                 [&](int status, PacketInfo* answer, int64_t roundTripNs) {
                   (status == 0 && answer ? roundTrips : ends).push_back(roundTripNs);
                 });
  const uint64_t afterStart = clock.monotonicNs();
  constexpr uint64_t kReceivedLater = 50'000'000;
  const Bytes reply = echoReplyTo(packet);
  ASSERT_TRUE(socket()->deliver(reply, nullptr, afterStart + kReceivedLater));
  ASSERT_TRUE(socket()->deliver(reply));
  ASSERT_TRUE(socket()->deliver(reply, nullptr, beforeStart - 1));
  const uint64_t afterDeliveries = clock.monotonicNs();
  request->cancel(kStatusTimeout);

  ASSERT_EQ(roundTrips.size(), 3u);
  EXPECT_GE(roundTrips[0], static_cast<int64_t>(kReceivedLater));
  EXPECT_LE(roundTrips[0], static_cast<int64_t>(kReceivedLater + afterStart - beforeStart));
  for (size_t i : {1u, 2u}) {
    EXPECT_GE(roundTrips[i], 0) << i;
    EXPECT_LE(roundTrips[i], static_cast<int64_t>(afterDeliveries - beforeStart)) << i;
  }
  EXPECT_EQ(ends, std::vector<int64_t>{-1}) << "the end has no round trip";
  session->startClose(nullptr);
}

TEST_F(PacketSessionTest, PacketsThatAreNotOneEchoRequestAreRefused) {
  auto session = open();
  ASSERT_NE(session, nullptr);
  auto request = session->createEchoRequest();
  Bytes reply = echoReplyTo(packetFor(*session, *request));
  Outcomes refused;
  start(*request, reply, refused);
  EXPECT_EQ(refused.events, (std::vector<std::string>{sent(kStatusInvalidArg), end(kStatusInvalidArg)}));

  const Bytes garbage{0x45, 0, 0};
  Outcomes unparsed;
  start(*request, garbage, unparsed);
  EXPECT_EQ(unparsed.events, (std::vector<std::string>{sent(kStatusUnsupportedInput), end(kStatusUnsupportedInput)}));
  EXPECT_EQ(socket()->sendCount(), 0u);

  // The request was not started by those: it still can be.
  const Bytes packet = packetFor(*session, *request);
  Outcomes outcomes;
  start(*request, packet, outcomes);
  EXPECT_EQ(outcomes.events, std::vector<std::string>{sent(static_cast<int>(packet.size()))});
  session->startClose(nullptr);
  EXPECT_EQ(outcomes.ends(), 1);
}

TEST_F(PacketSessionTest, ASecondStartFailsAndTheFirstKeepsReceiving) {
  auto session = open();
  auto request = session->createEchoRequest();
  const Bytes packet = packetFor(*session, *request);
  Outcomes first, second;
  start(*request, packet, first);
  start(*request, packet, second);
  EXPECT_EQ(second.events, (std::vector<std::string>{sent(kStatusInvalidState), end(kStatusInvalidState)}));
  socket()->deliver(echoReplyTo(packet));
  EXPECT_EQ(first.events.back(), "packet 0");
  EXPECT_EQ(second.events.size(), 2u);
  session->startClose(nullptr);
  EXPECT_EQ(first.events.back(), end(kStatusCancelled));
}

TEST_F(PacketSessionTest, StartingACancelledRequestReportsTheCancelStatus) {
  auto session = open();
  const struct {
    int cancel;
    Status reported;
  } cases[] = {{kStatusSuccess, kStatusCancelled}, {kStatusTimeout, kStatusTimeout}};
  for (const auto& c : cases) {
    auto request = session->createEchoRequest();
    const Bytes packet = packetFor(*session, *request);
    request->cancel(c.cancel);
    Outcomes outcomes;
    start(*request, packet, outcomes);
    EXPECT_EQ(outcomes.events, (std::vector<std::string>{sent(c.reported), end(c.reported)}));
  }
  EXPECT_EQ(socket()->sendCount(), 0u);
  session->startClose(nullptr);
}

TEST_F(PacketSessionTest, ACancelDuringADeliveryFollowsItOnTheDeliveringThread) {
  auto session = open();
  auto request = session->createEchoRequest();
  const Bytes packet = packetFor(*session, *request);
  std::vector<std::string> events;
  request->start(
      packet.data(), static_cast<uint16_t>(packet.size()), nullptr, [&](int status, PacketInfo* answer, int64_t) {
        if (answer) {
          events.push_back("packet");
          request->cancel(kStatusTimeout);
          events.push_back("cancel returned");
        } else {
          events.push_back(end(status));
        }
      });
  socket()->deliver(echoReplyTo(packet));
  EXPECT_EQ(events, (std::vector<std::string>{"packet", "cancel returned", end(kStatusTimeout)}));
  socket()->deliver(echoReplyTo(packet));
  EXPECT_EQ(events.size(), 3u);
  session->startClose(nullptr);
}

TEST_F(PacketSessionTest, ASendThatCannotBeMadeEndsTheRequestOnce) {
  auto session = open();
  auto request = session->createEchoRequest();
  const Bytes packet = packetFor(*session, *request);
  provider_->bufferResult = kStatusSilUnusable;
  Outcomes outcomes;
  start(*request, packet, outcomes);
  EXPECT_EQ(outcomes.events, (std::vector<std::string>{sent(kStatusNoMemory), end(kStatusNoMemory)}));
  socket()->deliver(echoReplyTo(packet));
  request->cancel(kStatusTimeout);
  session->startClose(nullptr);
  EXPECT_EQ(outcomes.events.size(), 2u) << "nothing after the request's end";
}

TEST_F(PacketSessionTest, AFailedSendLeavesTheRequestPendingForItsCaller) {
  provider_->onSocket = [](FakeDatagramSocket& s) { s.sendResult = kStatusSilHostUnreachable; };
  auto session = open();
  auto request = session->createEchoRequest();
  const Bytes packet = packetFor(*session, *request);
  Outcomes outcomes;
  start(*request, packet, outcomes);
  EXPECT_EQ(outcomes.events, std::vector<std::string>{sent(kStatusSilHostUnreachable)});
  request->cancel(kStatusTimeout);
  EXPECT_EQ(outcomes.events.back(), end(kStatusTimeout));
  session->startClose(nullptr);
}

TEST_F(PacketSessionTest, CloseEndsEveryRequestAndDoneRunsWhenTheSessionIsGone) {
  auto session = open();
  auto first = session->createEchoRequest();
  auto second = session->createEchoRequest();
  auto unstarted = session->createEchoRequest();
  const Bytes packet1 = packetFor(*session, *first), packet2 = packetFor(*session, *second);
  Outcomes one, two;
  start(*first, packet1, one);
  start(*second, packet2, two);

  int done = 0, secondDone = 0;
  session->startClose([&] { ++done; });
  session->startClose([&] { ++secondDone; });
  EXPECT_EQ(one.events.back(), end(kStatusCancelled));
  EXPECT_EQ(two.events.back(), end(kStatusCancelled));
  EXPECT_EQ(session->createEchoRequest(), nullptr);
  Outcomes late;
  start(*unstarted, packetFor(*session, *unstarted), late);
  EXPECT_EQ(late.events, (std::vector<std::string>{sent(kStatusInvalidState), end(kStatusInvalidState)}));

  FakeDatagramSocket* platform = socket();
  EXPECT_TRUE(platform->closeCalled());
  EXPECT_FALSE(platform->deliver(echoReplyTo(packet1)));
  session.reset();
  first.reset();
  second.reset();
  EXPECT_EQ(done, 0) << "the socket's handler still holds the session";
  EXPECT_TRUE(platform->completeClose());
  EXPECT_EQ(done, 0) << "a request still holds it";
  unstarted.reset();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(secondDone, 0);
}

TEST_F(PacketSessionTest, AKeyStillPendingIsNotHandedOutAgain) {
  auto session = open();
  auto pending = session->createEchoRequest();
  auto cancelled = session->createEchoRequest();
  ASSERT_NE(pending, nullptr);
  cancelled->cancel(kStatusSuccess);
  // Two numbers later in a full round of the process's counter.
  for (int i = 0; i < 65534; ++i) sil::icmp::nextEchoSequenceNumber();
  EXPECT_EQ(session->createEchoRequest(), nullptr) << "the pending request's number came round";

  auto again = session->createEchoRequest();
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->getSequenceNumber(), cancelled->getSequenceNumber());
  cancelled->cancel(kStatusTimeout);  // the old request's cancel leaves the new one alone
  const Bytes packet = packetFor(*session, *again);
  Outcomes outcomes;
  start(*again, packet, outcomes);
  socket()->deliver(echoReplyTo(packet));
  EXPECT_EQ(outcomes.events.back(), "packet 0");
  session->startClose(nullptr);
}

TEST_F(PacketSessionTest, Ipv6SessionsMatchIcmpv6Answers) {
  auto session = open(kSilFamilyIpv6);
  auto request = session->createEchoRequest();
  const Bytes packet = packetFor(*session, *request, "2001:db8::9");
  Outcomes outcomes;
  start(*request, packet, outcomes);
  EXPECT_EQ(silFamily(socket()->sends()[0].destination), kSilFamilyIpv6);
  socket()->deliver(echoReplyTo(packet));
  socket()->deliver(errorQuoting(packet, 3, 0, ip6("2001:db8::1").data()));
  EXPECT_EQ(outcomes.events,
            (std::vector<std::string>{sent(static_cast<int>(packet.size())), "packet 129", "packet 3"}));
  session->startClose(nullptr);
}

}  // namespace packet_session_test
