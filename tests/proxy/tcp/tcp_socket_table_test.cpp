// The socket state table of the TCP endpoint, all 140 cells, and what a
// refused event does to the action that asked for it.
#include <sstream>
#include <string>

#include "tests/proxy/tcp/tcp_test_support.h"

namespace tcptest {
namespace {

// Rows: events in order; columns: Start, LocalAccept, RemoteAccept, Connect,
// Established, LocalDisconnect, RemoteDisconnect, Disconnected, Closing,
// Closed. W = InvalidWarning, I = InvalidIgnore.
const char* const kExpectedTable[14] = {
    /* AcceptEvent            */ "LA W  W  W  W  W  W  W  W  W",
    /* AcceptCompleteEvent    */ "W  RA W  W  W  W  W  W  W  I",
    /* AcceptErrorEvent       */ "W  CD W  W  W  W  W  I  W  I",
    /* ConnectEvent           */ "CO W  W  W  W  W  W  W  W  W",
    /* EstablishEvent         */ "W  W  ES ES W  W  I  W  W  W",
    /* EnableReceiveEvents    */ "W  W  RA CO ES LD RD I  I  I",
    /* SendEvent              */ "W  W  RA CO ES LD RD I  W  W",
    /* ReceiveEvent           */ "W  W  W  CO ES LD RD I  I  W",
    /* DisconnectEvent_Local  */ "W  W  LD W  LD W  DI I  W  W",
    /* DisconnectEvent_Remote */ "W  W  RD W  RD DI W  I  W  W",
    /* ResetEvent_Local       */ "W  DI DI DI DI DI DI DI W  W",
    /* ResetEvent_Remote      */ "W  W  DI DI DI DI DI DI W  W",
    /* CloseEvent             */ "CG CG CG CG CG CG CG CG CG I",
    /* CloseCompleteEvent     */ "W  W  W  W  W  W  W  W  CD W",
};

uint32_t cellState(const std::string& cell) {
  static const char* const kCodes[] = {"ST", "LA", "RA", "CO", "ES", "LD", "RD", "DI", "CG", "CD", "W", "I"};
  for (uint32_t i = 0; i < 12; ++i) {
    if (cell == kCodes[i]) return i;
  }
  return 99;
}

TEST(TcpSocketTable, EveryCellOfTheTable) {
  int cells = 0;
  for (uint32_t event = 0; event < kSocketEventCount; ++event) {
    std::istringstream row(kExpectedTable[event]);
    for (uint32_t state = 0; state < kSocketStateCount; ++state) {
      std::string cell;
      ASSERT_TRUE(row >> cell);
      EXPECT_EQ(socketTransition(event, state), cellState(cell))
          << socketEventName(event) << " in " << socketStateName(state);
      ++cells;
    }
  }
  EXPECT_EQ(cells, 140);
  EXPECT_EQ(socketTransition(kSocketEventCount, 0), static_cast<uint32_t>(SocketInvalidWarning));
}

using TcpSocketRefusalTest = TcpEndpointTest;

TEST_F(TcpSocketRefusalTest, RefusedEventsSkipTheirActionAndAreTraced) {
  establish();
  capture.clear();
  auto f = flow();
  // acceptComplete is refused once established: no second SYN-ACK.
  f->acceptComplete(f, AcceptCompleteData{{1460, 0, 0}, kStatusSuccess});
  // connect is refused for a Passive flow: no SYN.
  f->connect(f, VPN_FLOW_PARAMS{1460, 0, 0});
  settle();
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(f->socketState(), SocketEstablished);
  EXPECT_TRUE(capture.reported(EV_TCP_SOCKET_STATE, f->getFlowId(), "AcceptCompleteEvent", "EstablishedState",
                               "InvalidWarning", kStatusInvalidState))
      << capture.dump();
  EXPECT_TRUE(capture.reported(EV_TCP_SOCKET_STATE, f->getFlowId(), "ConnectEvent", "EstablishedState",
                               "InvalidWarning", kStatusInvalidState));

  // After the peer's reset the socket is Disconnected: a send is refused and
  // its buffer freed unsent.
  Out rst;
  rst.flags = RST;
  rst.seq = f->sequence().rcvNxt;
  deviceSend(rst);
  EXPECT_EQ(owner->sendNow(reinterpret_cast<const uint8_t*>("data"), 4), kStatusSuccess);
  settle();
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(f->sendQueueCount(), 0);
}

}  // namespace
}  // namespace tcptest
