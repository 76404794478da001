// The paired-socket state machine: every paired event from every state,
// the refusal traces, and the single finish of a flow's life.
#include <gtest/gtest.h>

#include "proxy/local/local_proxy_trace_events.h"
#include "proxy/local/paired_socket_state.h"
#include "tests/fixtures/event_capture.h"

namespace paired_socket_state_test {

using namespace vpn::proxy::local;

constexpr uint32_t S = Start, C = Connecting, E = Established, Dg = Disconnecting, Dd = Disconnected, R = Reset;

struct Cell {
  uint32_t event;
  uint32_t state;   // both directions start here
  uint32_t result;  // 0 refused, 1 done
  uint32_t recv;    // states afterwards
  uint32_t send;
  bool finish;
};

// Each paired event from each of the six states (both directions alike).
constexpr Cell kCells[] = {
    {PairedConnect, S, 1, C, C, false},          {PairedConnect, C, 0, C, C, false},
    {PairedConnect, E, 0, E, E, false},          {PairedConnect, Dg, 0, Dg, Dg, false},
    {PairedConnect, Dd, 0, Dd, Dd, false},       {PairedConnect, R, 0, R, R, false},
    {PairedConnectComplete, S, 0, S, S, false},  {PairedConnectComplete, C, 1, E, E, false},
    {PairedConnectComplete, E, 0, E, E, false},  {PairedConnectComplete, Dg, 0, Dg, Dg, false},
    {PairedConnectComplete, Dd, 0, Dd, Dd, false}, {PairedConnectComplete, R, 0, R, R, false},
    {PairedSendData, S, 0, S, S, false},         {PairedSendData, C, 0, C, C, false},
    {PairedSendData, E, 1, E, E, false},         {PairedSendData, Dg, 0, Dg, Dg, false},
    {PairedSendData, Dd, 0, Dd, Dd, false},      {PairedSendData, R, 0, R, R, false},
    {PairedReceiveData, S, 0, S, S, false},      {PairedReceiveData, C, 0, C, C, false},
    {PairedReceiveData, E, 1, E, E, false},      {PairedReceiveData, Dg, 0, Dg, Dg, false},
    {PairedReceiveData, Dd, 0, Dd, Dd, false},   {PairedReceiveData, R, 0, R, R, false},
    {PairedLocalDisconnect, S, 0, S, S, false},  {PairedLocalDisconnect, C, 0, C, C, false},
    {PairedLocalDisconnect, E, 1, E, Dg, false}, {PairedLocalDisconnect, Dg, 0, Dg, Dg, false},
    {PairedLocalDisconnect, Dd, 0, Dd, Dd, false}, {PairedLocalDisconnect, R, 0, R, R, false},
    {PairedLocalDisconnectComplete, S, 0, S, S, false},   {PairedLocalDisconnectComplete, C, 0, C, C, false},
    {PairedLocalDisconnectComplete, E, 0, E, E, false},   {PairedLocalDisconnectComplete, Dg, 1, Dg, Dd, false},
    {PairedLocalDisconnectComplete, Dd, 0, Dd, Dd, false}, {PairedLocalDisconnectComplete, R, 0, R, R, false},
    {PairedRemoteDisconnect, S, 0, S, S, false},  {PairedRemoteDisconnect, C, 0, C, C, false},
    {PairedRemoteDisconnect, E, 1, Dg, E, false}, {PairedRemoteDisconnect, Dg, 0, Dg, Dg, false},
    {PairedRemoteDisconnect, Dd, 0, Dd, Dd, false}, {PairedRemoteDisconnect, R, 0, R, R, false},
    {PairedRemoteDisconnectComplete, S, 0, S, S, false},   {PairedRemoteDisconnectComplete, C, 0, C, C, false},
    {PairedRemoteDisconnectComplete, E, 0, E, E, false},   {PairedRemoteDisconnectComplete, Dg, 1, Dd, Dg, false},
    {PairedRemoteDisconnectComplete, Dd, 0, Dd, Dd, false}, {PairedRemoteDisconnectComplete, R, 0, R, R, false},
    {PairedLocalReset, S, 1, R, R, true},  {PairedLocalReset, C, 1, R, R, true},  {PairedLocalReset, E, 1, R, R, true},
    {PairedLocalReset, Dg, 1, R, R, true}, {PairedLocalReset, Dd, 1, R, R, true}, {PairedLocalReset, R, 0, R, R, false},
    {PairedRemoteReset, S, 1, R, R, true},  {PairedRemoteReset, C, 1, R, R, true},
    {PairedRemoteReset, E, 1, R, R, true},  {PairedRemoteReset, Dg, 1, R, R, true},
    {PairedRemoteReset, Dd, 1, R, R, true}, {PairedRemoteReset, R, 0, R, R, false},
    {PairedShutdown, S, 1, R, R, true},  {PairedShutdown, C, 1, R, R, true},  {PairedShutdown, E, 1, R, R, true},
    {PairedShutdown, Dg, 1, R, R, true}, {PairedShutdown, Dd, 1, R, R, true}, {PairedShutdown, R, 1, R, R, false},
};
static_assert(sizeof kCells / sizeof kCells[0] == 66);

TEST(PairedSocketState, EveryPairedEventFromEveryState) {
  for (const Cell& c : kCells) {
    PairedSocketState pair;
    pair.recvState = c.state;
    pair.sendState = c.state;
    bool finish = !c.finish;
    const uint32_t result = handlePairedEvent(pair, 7, c.event, &finish);
    const std::string where = std::string(pairedEventName(c.event)) + " in " + socketStateName(c.state);
    EXPECT_EQ(result != 0, c.result != 0) << where;
    EXPECT_EQ(pair.recvState.load(), c.recv) << where;
    EXPECT_EQ(pair.sendState.load(), c.send) << where;
    EXPECT_EQ(finish, c.finish) << where;
  }
}

TEST(PairedSocketState, ARefusedEventIsTracedWithItsNamesUnlessTheTableIgnoresIt) {
  krv::testing::EventCapture events;
  PairedSocketState pair;
  ASSERT_NE(handlePairedEvent(pair, 9, PairedConnect, nullptr), 0u);
  EXPECT_EQ(handlePairedEvent(pair, 9, PairedConnect, nullptr), 0u);
  EXPECT_EQ(pair.recvState.load(), Connecting);
  EXPECT_EQ(pair.sendState.load(), Connecting);
  EXPECT_TRUE(events.reported(EV_LP_PAIRED_REFUSED, 9u, "Connect", "Connecting")) << events.dump();
  EXPECT_EQ(handlePairedEvent(pair, 9, PairedSendData, nullptr), 0u);
  EXPECT_TRUE(events.reported(EV_LP_PAIRED_REFUSED, 9u, "SendData", "Connecting"));
  const auto traced = events.count(EV_LP_PAIRED_REFUSED);

  // Data on a closed direction, and anything on a reset one, is refused silently.
  PairedSocketState closed;
  closed.sendState = Disconnected;
  EXPECT_EQ(handlePairedEvent(closed, 9, PairedSendData, nullptr), 0u);
  PairedSocketState reset;
  reset.recvState = Reset;
  reset.sendState = Reset;
  bool finish = true;
  EXPECT_EQ(handlePairedEvent(reset, 9, PairedLocalReset, &finish), 0u);
  EXPECT_FALSE(finish);
  EXPECT_EQ(handlePairedEvent(reset, 9, PairedReceiveData, nullptr), 0u);
  EXPECT_EQ(events.count(EV_LP_PAIRED_REFUSED), traced);
}

TEST(PairedSocketState, AStateBeyondTheTableIsRefusedAndNamedAsABug) {
  krv::testing::EventCapture events;
  std::atomic<uint32_t> state{42};
  uint32_t n = 0, o = 0;
  EXPECT_FALSE(applySocketEvent(state, 3, SendData, &n, &o));
  EXPECT_EQ(n, Unknown);
  EXPECT_EQ(o, Unknown);
  EXPECT_EQ(state.load(), 42u);
  EXPECT_TRUE(events.reported(EV_LP_PAIRED_REFUSED, 3u, "SendData", "BUG!! BUG!!"));
  EXPECT_FALSE(applySocketEvent(state, 3, UnknownEvent, nullptr, nullptr));
  EXPECT_STREQ(socketStateName(9), "BUG!! BUG!!");
  EXPECT_STREQ(socketEventName(7), "BUG!! BUG!!");
  EXPECT_STREQ(pairedEventName(12), "BUG!! BUG!!");
  EXPECT_STREQ(pairedEventName(PairedRemoteDisconnectComplete), "RemoteDisconnectComplete");
  PairedSocketState pair;
  bool finish = true;
  EXPECT_EQ(handlePairedEvent(pair, 3, PairedUnknown, &finish), 0u);
  EXPECT_FALSE(finish);
}

// One flow's life, step by step: (event, expected result, expected finish).
struct Step {
  uint32_t event;
  uint32_t result;
  bool finish;
};

void run(const std::vector<Step>& steps) {
  PairedSocketState pair;
  int finishes = 0;
  for (const Step& s : steps) {
    bool finish = false;
    EXPECT_EQ(handlePairedEvent(pair, 1, s.event, &finish) != 0, s.result != 0) << pairedEventName(s.event);
    EXPECT_EQ(finish, s.finish) << pairedEventName(s.event);
    finishes += finish ? 1 : 0;
  }
  EXPECT_LE(finishes, 1);
}

TEST(PairedSocketState, EachLifeFinishesOnceByTheStepThatEndsBothDirections) {
  const Step connect{PairedConnect, 1, false}, connected{PairedConnectComplete, 1, false};
  // Application closes first, then the destination.
  run({connect, connected, {PairedLocalDisconnect, 1, false}, {PairedLocalDisconnectComplete, 1, false},
       {PairedRemoteDisconnect, 1, false}, {PairedRemoteDisconnectComplete, 1, true}, {PairedShutdown, 1, false}});
  // Destination first.
  run({connect, connected, {PairedRemoteDisconnect, 1, false}, {PairedRemoteDisconnectComplete, 1, false},
       {PairedLocalDisconnect, 1, false}, {PairedLocalDisconnectComplete, 1, true}});
  // A reset after an orderly close of the other side, from either side.
  run({connect, connected, {PairedLocalDisconnect, 1, false}, {PairedLocalDisconnectComplete, 1, false},
       {PairedRemoteReset, 1, true}, {PairedLocalReset, 0, false}});
  run({connect, connected, {PairedRemoteDisconnect, 1, false}, {PairedRemoteDisconnectComplete, 1, false},
       {PairedLocalReset, 1, true}, {PairedShutdown, 1, false}});
  // A reset of an established flow, then nothing more.
  run({connect, connected, {PairedRemoteReset, 1, true}, {PairedLocalReset, 0, false}, {PairedShutdown, 1, false},
       {PairedSendData, 0, false}});
}

}  // namespace paired_socket_state_test
