// Echo sessions on the socket layer's real ICMP sockets, in network
// namespaces: host -- router -- far host. An echo to the far host is
// answered; one with hop limit 1 hears time exceeded from the router; one to
// an address behind a rejecting route ("unreachable", "prohibit") hears
// destination unreachable from the router. IPv4 and IPv6; the traffic stays
// inside the namespaces.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "sil/icmp/echo_session.h"
#include "tests/sil/icmp/echo_reports.h"
#include "tests/fixtures/netns.h"
#include "tests/fixtures/packet_builder.h"
#include "tests/fixtures/sil_sock_test.h"
#include "tests/fixtures/bounded_wait.h"

namespace {

using namespace krv::testing;
using sil::icmp::Session;
using sil::icmp::TunnelMode;

// A safety net only: every wait ends as soon as its event arrives.
constexpr auto kWait = kTestWaitBound;

// A report that none of the system's statuses can be: nothing came (1), no
// request could be made (2).
EchoReport failedReport(int status) {
  EchoReport report;
  report.status = status;
  return report;
}

// The reports of one request, waited for across threads.
class Probe {
 public:
  sil::icmp::SentCallback onSent() {
    return [this](int result) {
      std::lock_guard<std::mutex> lock(mutex_);
      sent_.push_back(result);
      changed_.notify_all();
    };
  }
  sil::icmp::EchoReplyCallback onReply() {
    return [this](int status, const SilAddress& from, uint8_t type, uint8_t code, void* data, uint16_t length,
                  int64_t roundTripNs) {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back(EchoReport::of(status, from, type, code, data, length, roundTripNs));
      changed_.notify_all();
    };
  }
  // The first report, or status 1 when none came.
  EchoReport first() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kWait, [this] { return !answers_.empty(); })) return failedReport(1);
    return answers_.front();
  }
  std::vector<int> sent() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWait, [this] { return !sent_.empty(); });
    return sent_;
  }
  // Waits for the request's end and returns its status.
  int end() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kWait, [this] { return !answers_.empty() && answers_.back().status < 0; });
    return answers_.empty() ? 0 : answers_.back().status;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> sent_;
  std::vector<EchoReport> answers_;
};

Bytes echoData() {
  Bytes data(56);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x30 + i);
  return data;
}

class EchoSessionNamespaces : public SilSockTest {
 protected:
  // host (10.94.1.2, fd94:1::2) -- router (10.94.1.1 / 10.94.2.1) -- far host (10.94.2.2, fd94:2::2).
  // The router rejects 10.94.8.0/24 and fd94:8::/64 (prohibit) and
  // 10.94.9.0/24 and fd94:9::/64 (unreachable). Its ICMP rate limits stay
  // as the kernel sets them: they let the few errors of a test through.
  // (A limit of 0 would not: the IPv4 errors of rejecting routes share the
  // per-host token count that a limit of 0 empties.)
  bool buildNetwork() {
    if (!host_.ok() || !router_.ok() || !far_.ok()) return false;
    // No duplicate-address detection, link-local addresses included: the
    // first neighbour solicitations would otherwise wait for it.
    for (NetNamespace* ns : {&host_, &router_, &far_}) {
      if (ns->exec("sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0") != 0) return false;
    }
    if (!host_.linkTo(router_, "h0", "10.94.1.2/24", "r0", "10.94.1.1/24")) return false;
    if (!router_.linkTo(far_, "r1", "10.94.2.1/24", "f0", "10.94.2.2/24")) return false;
    return host_.exec("ip -6 addr add fd94:1::2/64 dev h0 nodad && ip route add default via 10.94.1.1 && "
                      "ip -6 route add default via fd94:1::1") == 0 &&
           far_.exec("ip -6 addr add fd94:2::2/64 dev f0 nodad && ip route add default via 10.94.2.1 && "
                     "ip -6 route add default via fd94:2::1") == 0 &&
           router_.exec("ip -6 addr add fd94:1::1/64 dev r0 nodad && ip -6 addr add fd94:2::1/64 dev r1 nodad && "
                        "sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 && "
                        "ip route add prohibit 10.94.8.0/24 && ip route add unreachable 10.94.9.0/24 && "
                        "ip -6 route add prohibit fd94:8::/64 && ip -6 route add unreachable fd94:9::/64") == 0;
  }

  // A session whose socket belongs to the host's namespace.
  std::shared_ptr<Session> openOnHost(uint16_t family) {
    std::shared_ptr<Session> session;
    Status status = kStatusFail;
    host_.runInside([&] { session = Session::create(family, TunnelMode::OutsideTunnel, &status); });
    EXPECT_EQ(status, kStatusSuccess);
    return session;
  }

  // Sends one echo and returns its first answer; the request is then
  // cancelled (its end checked).
  EchoReport echo(Session& session, const SilAddress& to, uint8_t hopLimit) {
    auto request = session.createEchoRequest(to, 56, hopLimit, 0, 0);
    if (!request) return failedReport(2);
    Probe probe;
    const Bytes data = echoData();
    request->start(data.data(), probe.onSent(), probe.onReply());
    const std::vector<int> sent = probe.sent();
    EXPECT_EQ(sent.size(), 1u);
    if (!sent.empty()) {
      EXPECT_GT(sent[0], 0) << "send status " << std::hex << sent[0];
    }
    const EchoReport answer = probe.first();
    request->cancel(kStatusTimeout);
    EXPECT_EQ(probe.end(), kStatusTimeout);
    return answer;
  }

  NetNamespace host_{"ehost"};
  NetNamespace router_{"erouter"};
  NetNamespace far_{"efar"};
};

TEST_F(EchoSessionNamespaces, EchoesAreAnsweredOrReportedByTheRouter) {
  KRV_REQUIRE_PRIVILEGES();
  ASSERT_TRUE(buildNetwork());
  struct Rejected {
    const char* to;
    uint8_t code;
  };
  const struct {
    uint16_t family;
    SilAddress far;
    SilAddress router;
    uint8_t replyType;
    uint8_t exceededType;
    uint8_t unreachableType;
    std::vector<Rejected> rejected;
  } families[] = {
      {kSilFamilyIpv4, silV4("10.94.2.2"), silV4("10.94.1.1"), 0, 11, 3,
       {{"10.94.9.5", 1 /* host unreachable */}, {"10.94.8.5", 13 /* administratively prohibited */}}},
      {kSilFamilyIpv6, silV6("fd94:2::2"), silV6("fd94:1::1"), 129, 3, 1,
       {{"fd94:9::5", 0 /* no route */}, {"fd94:8::5", 1 /* administratively prohibited */}}},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.family);
    auto session = openOnHost(f.family);
    ASSERT_NE(session, nullptr);

    const EchoReport reply = echo(*session, f.far, 64);
    EXPECT_EQ(reply.status, 0);
    EXPECT_TRUE(sameAddress(reply.from, f.far));
    EXPECT_EQ(reply.type, f.replyType);
    EXPECT_EQ(reply.data, echoData()) << "the identifier we wrote came back: the reply matched its request";

    const EchoReport exceeded = echo(*session, f.far, 1);
    EXPECT_EQ(exceeded.status, 0);
    EXPECT_EQ(exceeded.type, f.exceededType);
    EXPECT_EQ(exceeded.code, 0);
    EXPECT_TRUE(sameAddress(exceeded.from, f.router)) << "time exceeded comes from the router";
    EXPECT_TRUE(exceeded.dataNull);

    for (const Rejected& r : f.rejected) {
      SCOPED_TRACE(r.to);
      const SilAddress to = f.family == kSilFamilyIpv4 ? silV4(r.to) : silV6(r.to);
      const EchoReport unreachable = echo(*session, to, 64);
      EXPECT_EQ(unreachable.status, 0);
      EXPECT_EQ(unreachable.type, f.unreachableType);
      EXPECT_EQ(unreachable.code, r.code);
      EXPECT_TRUE(sameAddress(unreachable.from, f.router));
    }
    closeEchoSession(session);
  }
}

TEST_F(EchoSessionNamespaces, AnUnansweredEchoEndsWithTheCallersTimeOut) {
  KRV_REQUIRE_PRIVILEGES();
  ASSERT_TRUE(buildNetwork());
  // The far host drops echo requests: nothing answers.
  ASSERT_EQ(far_.exec("sysctl -qw net.ipv4.icmp_echo_ignore_all=1"), 0);
  auto session = openOnHost(kSilFamilyIpv4);
  ASSERT_NE(session, nullptr);
  auto request = session->createEchoRequest(silV4("10.94.2.2"), 8, 64, 0, 0);
  ASSERT_NE(request, nullptr);
  Probe probe;
  request->start(echoData().data(), probe.onSent(), probe.onReply());
  EXPECT_EQ(probe.sent().size(), 1u);
  // Give a reply the time of one more round trip through the namespaces.
  const EchoReport late = echo(*session, silV4("10.94.1.1"), 64);
  EXPECT_EQ(late.type, 0) << "the router itself answers";
  request->cancel(kStatusTimeout);
  EXPECT_EQ(probe.end(), kStatusTimeout);
  EXPECT_EQ(probe.first().status, kStatusTimeout) << "the only report is the end";
  closeEchoSession(session);
}

}  // namespace
