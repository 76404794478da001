// A random byte stream, cut into random segments that are reordered,
// duplicated and partly dropped, with the peer sending again from what the
// endpoint acknowledged, reaches the owner exactly once and in order, and
// RCV.NXT never goes back. The owner pushes back now and then, and sends a
// stream of its own that the peer acknowledges as it arrives. Some runs start
// both sequence spaces a few KB below 2^32, so both streams cross the wrap.
#include <algorithm>
#include <random>

#include "tests/proxy/tcp/tcp_test_support.h"

namespace tcptest {
namespace {

using TcpPropertyTest = TcpEndpointTest;

uint32_t g_pinnedIss = 0;

TEST_F(TcpPropertyTest, RandomSegmentsDeliverTheStreamExactlyOnce) {
  struct Run {
    uint64_t seed;
    bool nearWrap;
  };
  for (const Run run : {Run{1, false}, Run{2, false}, Run{3, false}, Run{0x5eed, false}, Run{7, true}, Run{8, true}}) {
    const uint64_t seed = run.seed;
    SCOPED_TRACE("seed " + std::to_string(seed) + (run.nearWrap ? ", near the wrap" : ""));
    std::mt19937_64 rng(seed);
    uint32_t isn = static_cast<uint32_t>(rng());
    if (run.nearWrap) {
      isn = 0u - 3000u - static_cast<uint32_t>(rng() % 1000);
      g_pinnedIss = 0u - 2000u - static_cast<uint32_t>(rng() % 1000);
      tcpSetIssSource([] { return g_pinnedIss; });
    }
    establish(isn);
    tcpSetIssSource(nullptr);
    if (run.nearWrap) ASSERT_EQ(iss, g_pinnedIss);
    const uint32_t base = irs + 1;
    Bytes stream(120000);
    for (uint8_t& b : stream) b = static_cast<uint8_t>(rng());
    // The owner's stream towards the device, and what the device took of it.
    Bytes outbound(60000);
    for (uint8_t& b : outbound) b = static_cast<uint8_t>(rng());
    size_t outboundSent = 0;
    uint32_t deviceNext = iss + 1;
    Bytes deviceGot;
    auto deviceTakes = [&](const std::vector<Seg>& segs) {
      for (const Seg& s : segs) {
        if (s.payload.empty() || s.seq != deviceNext) continue;
        deviceGot.insert(deviceGot.end(), s.payload.begin(), s.payload.end());
        deviceNext += static_cast<uint32_t>(s.payload.size());
      }
    };
    bool refusing = false;
    owner->receiveAnswer = [&](TcpRecvBufferImpl*) { return refusing ? kStatusWouldBlock : kStatusSuccess; };

    uint32_t lastRcvNxt = flow()->sequence().rcvNxt;
    uint32_t acked = 0;  // stream offset the endpoint acknowledged
    int rounds = 0;
    while ((owner->received().size() < stream.size() || deviceGot.size() < outbound.size()) && rounds++ < 1500) {
      for (int i = 0; i < 2 && outboundSent < outbound.size(); ++i) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(1 + rng() % 1400, outbound.size() - outboundSent));
        ASSERT_EQ(owner->sendNow(outbound.data() + outboundSent, n), kStatusSuccess);
        outboundSent += n;
      }
      settle();
      // One flight: random pieces of the next 20000 bytes (the peer's idea of
      // the window), shuffled, some twice, some lost.
      std::vector<std::pair<uint32_t, uint32_t>> flight;
      const auto end = static_cast<uint32_t>(std::min<size_t>(stream.size(), acked + 20000));
      for (uint32_t at = acked; at < end;) {
        const uint32_t n = std::min<uint32_t>(1 + static_cast<uint32_t>(rng() % 1400), end - at);
        // Some pieces start a little early (old bytes again).
        const uint32_t back = (rng() % 8 == 0) ? std::min<uint32_t>(at - acked, static_cast<uint32_t>(rng() % 300)) : 0;
        flight.emplace_back(at - back, at + n);
        at += n;
      }
      std::shuffle(flight.begin(), flight.end(), rng);
      for (auto [from, to] : flight) {
        const int copies = (rng() % 10 == 0) ? 0 : (rng() % 10 == 0 ? 2 : 1);
        for (int c = 0; c < copies; ++c) {
          Out o;
          o.flags = ACK | ((rng() % 4 == 0) ? PSH : 0);
          o.seq = base + from;
          o.ack = deviceNext;
          o.payload.assign(stream.begin() + from, stream.begin() + to);
          ASSERT_EQ(deviceSend(o), kStatusSuccess);
          const uint32_t rcvNxt = flow()->sequence().rcvNxt;
          ASSERT_TRUE(seqGe(rcvNxt, lastRcvNxt)) << "RCV.NXT went back";
          lastRcvNxt = rcvNxt;
        }
        if (rng() % 50 == 0) {
          refusing = !refusing;
          if (!refusing) {
            auto f = flow();
            f->enableReceiveEvents(f);
            settle();
          }
        }
      }
      if (refusing) {
        refusing = false;
        auto f = flow();
        f->enableReceiveEvents(f);
        settle();
      }
      // The peer learns what was acknowledged (a forced ACK now and then).
      Out probe;
      probe.seq = base + static_cast<uint32_t>(stream.size()) + 100000;  // out of window: answered with an ACK
      probe.ack = deviceNext;
      probe.payload = {0};
      ASSERT_EQ(deviceSend(probe), kStatusSuccess);
      const auto segs = take();
      ASSERT_FALSE(segs.empty());
      deviceTakes(segs);
      acked = segs.back().ack - base;
      ASSERT_LE(acked, stream.size());
    }
    // The device acknowledges the last of the owner's stream (a bare ACK in
    // the window: the out-of-window probes above only get an ACK back).
    Out last;
    last.seq = base + static_cast<uint32_t>(stream.size());
    last.ack = deviceNext;
    ASSERT_EQ(deviceSend(last), kStatusSuccess);
    const Bytes got = owner->received();
    ASSERT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream) << "the delivered bytes differ from the stream";
    ASSERT_EQ(deviceGot.size(), outbound.size());
    EXPECT_TRUE(deviceGot == outbound) << "the device got other bytes than the owner sent";
    EXPECT_EQ(owner->ackedBytes(), outbound.size());
    EXPECT_EQ(flow()->retransmitQueueCount(), 0);
    EXPECT_EQ(flow()->reassemblySegmentCount(), 0u);
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace tcptest
