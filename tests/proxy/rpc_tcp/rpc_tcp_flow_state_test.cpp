#include "proxy/rpc_tcp/rpc_tcp_flow_state.h"

#include <gtest/gtest.h>

#include <string>

#include "proxy/statistics/proxy_statistics.h"

namespace vpn::proxy {
namespace rpc_tcp_flow_state_test {

// One row per event, one character per current state 0..10: the next state
// as a hex digit ('a' = Closed) or '-' for an invalid cell.
struct Row {
  RpcTcpFlowEvent event;
  const char* cells;
};
constexpr Row kExpected[] = {
    {RpcTcpFlowEvent::CreateRequest, "1----------"},
    {RpcTcpFlowEvent::StatusRequest, "-2---------"},
    {RpcTcpFlowEvent::StatusResponse, "--3--------"},
    {RpcTcpFlowEvent::StatusResponseTimeout, "--4--------"},
    {RpcTcpFlowEvent::CreateResponse, "-5555------"},
    {RpcTcpFlowEvent::LocalConnectComplete, "-88345-----"},
    {RpcTcpFlowEvent::AcceptResponse, "5----------"},
    {RpcTcpFlowEvent::SendData, "-----567---"},
    {RpcTcpFlowEvent::ReceiveData, "-----567---"},
    {RpcTcpFlowEvent::LocalDisconnect, "-88886-8---"},
    {RpcTcpFlowEvent::RemoteDisconnect, "-----78----"},
    {RpcTcpFlowEvent::LocalReset, "-88888888--"},
    {RpcTcpFlowEvent::RemoteReset, "-8888888---"},
    {RpcTcpFlowEvent::Close, "999999999--"},
    {RpcTcpFlowEvent::CloseComplete, "---------a-"},
};

uint64_t stateErrors() { return proxyStatistics().rpcProxy.s_tcp.s_flowStateErrors.load(); }

TEST(RpcTcpFlowStateTest, EveryCellOfTheTableStepsOrRefuses) {
  ASSERT_EQ(std::size(kExpected), kRpcTcpFlowEventCount);
  for (const Row& row : kExpected) {
    ASSERT_EQ(std::string(row.cells).size(), kRpcTcpFlowStateCount);
    for (uint32_t s = 0; s < kRpcTcpFlowStateCount; ++s) {
      auto from = static_cast<RpcTcpFlowState>(s);
      SCOPED_TRACE(std::string(rpcTcpFlowEventName(row.event)) + " in " + rpcTcpFlowStateName(from));
      char cell = row.cells[s];
      RpcTcpFlowState state = from;
      uint64_t errorsBefore = stateErrors();
      bool valid = rpcTcpFireEvent(state, row.event);
      if (cell == '-') {
        EXPECT_FALSE(valid);
        EXPECT_EQ(state, from);
        EXPECT_EQ(stateErrors(), errorsBefore + 1);
      } else {
        uint32_t next = cell >= 'a' ? 10u + (cell - 'a') : static_cast<uint32_t>(cell - '0');
        EXPECT_TRUE(valid);
        EXPECT_EQ(state, static_cast<RpcTcpFlowState>(next));
        EXPECT_EQ(stateErrors(), errorsBefore);
      }
    }
  }
}

TEST(RpcTcpFlowStateTest, OutOfRangeInputIsInvalid) {
  EXPECT_EQ(rpcTcpNextState(static_cast<RpcTcpFlowEvent>(15), RpcTcpFlowState::Start), RpcTcpFlowState::Invalid);
  EXPECT_EQ(rpcTcpNextState(RpcTcpFlowEvent::Close, RpcTcpFlowState::Invalid), RpcTcpFlowState::Invalid);
  RpcTcpFlowState state = static_cast<RpcTcpFlowState>(40);
  EXPECT_FALSE(rpcTcpFireEvent(state, RpcTcpFlowEvent::Close));
  EXPECT_STREQ(rpcTcpFlowStateName(static_cast<RpcTcpFlowState>(12)), "");
  EXPECT_STREQ(rpcTcpFlowStateName(RpcTcpFlowState::ConnectingStatusTimeout), "Connecting_StatusTimeout");
  EXPECT_STREQ(rpcTcpFlowStateName(RpcTcpFlowState::Invalid), "InvalidState");
  EXPECT_STREQ(rpcTcpFlowEventName(RpcTcpFlowEvent::StatusResponseTimeout), "StatusResponseTimeoutEvent");
}

TEST(RpcTcpFlowStateTest, LifeSequencesEndClosedAndASecondCloseIsRefused) {
  struct Case {
    const char* name;
    std::initializer_list<RpcTcpFlowEvent> events;
  };
  using E = RpcTcpFlowEvent;
  const Case cases[] = {
      {"outbound orderly, application first",
       {E::CreateRequest, E::CreateResponse, E::SendData, E::LocalDisconnect, E::ReceiveData, E::RemoteDisconnect,
        E::Close, E::CloseComplete}},
      {"outbound orderly, server first",
       {E::CreateRequest, E::CreateResponse, E::RemoteDisconnect, E::SendData, E::LocalDisconnect, E::Close,
        E::CloseComplete}},
      {"status time-out then answer",
       {E::CreateRequest, E::StatusRequest, E::StatusResponseTimeout, E::CreateResponse, E::RemoteReset, E::Close,
        E::CloseComplete}},
      {"accept then reset", {E::AcceptResponse, E::LocalReset, E::LocalReset, E::Close, E::CloseComplete}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcTcpFlowState state = RpcTcpFlowState::Start;
    for (E e : c.events) {
      EXPECT_TRUE(rpcTcpFireEvent(state, e)) << rpcTcpFlowEventName(e);
    }
    EXPECT_EQ(state, RpcTcpFlowState::Closed);
    EXPECT_FALSE(rpcTcpFireEvent(state, E::Close));
    EXPECT_EQ(state, RpcTcpFlowState::Closed);
  }
}

}  // namespace rpc_tcp_flow_state_test
}  // namespace vpn::proxy
