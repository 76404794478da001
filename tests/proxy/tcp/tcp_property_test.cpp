// A random byte stream, cut into random segments that are reordered,
// duplicated and partly dropped, with the peer sending again from what the
// endpoint acknowledged, reaches the owner exactly once and in order, and
// RCV.NXT never goes back. The owner pushes back now and then.
#include <algorithm>
#include <random>

#include "tests/proxy/tcp/tcp_test_support.h"

namespace tcptest {
namespace {

using TcpPropertyTest = TcpEndpointTest;

TEST_F(TcpPropertyTest, RandomSegmentsDeliverTheStreamExactlyOnce) {
  for (uint64_t seed : {1ull, 2ull, 3ull, 0x5eedull}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    establish(static_cast<uint32_t>(rng()));
    const uint32_t base = irs + 1;
    Bytes stream(120000);
    for (uint8_t& b : stream) b = static_cast<uint8_t>(rng());
    bool refusing = false;
    owner->receiveAnswer = [&](TcpRecvBufferImpl*) { return refusing ? kStatusWouldBlock : kStatusSuccess; };

    uint32_t lastRcvNxt = flow()->sequence().rcvNxt;
    uint32_t acked = 0;  // stream offset the endpoint acknowledged
    int rounds = 0;
    while (owner->received().size() < stream.size() && rounds++ < 1500) {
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
          o.ack = iss + 1;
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
      probe.ack = iss + 1;
      probe.payload = {0};
      ASSERT_EQ(deviceSend(probe), kStatusSuccess);
      const auto segs = take();
      ASSERT_FALSE(segs.empty());
      acked = segs.back().ack - base;
      ASSERT_LE(acked, stream.size());
    }
    const Bytes got = owner->received();
    ASSERT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream) << "the delivered bytes differ from the stream";
    EXPECT_EQ(flow()->reassemblySegmentCount(), 0u);
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace tcptest
