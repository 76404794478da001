// The events of echo requests, the connection tester, the path-MTU tester,
// link selection and the server list (category 170). Owned by the tunnel engine.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::hvx {

#define KRV_HVX_TESTER_EVENTS(EVENT)                                                                                 \
  EVENT(EV_HVX_PING_ROUTE_COLLISION_WAIT, 170, 22640, "HVX: echo route collision, retry in %1$s ms",                \
        ::krv::evt::Unsigned)                                                                                       \
  EVENT(EV_HVX_PING_ROUTE_COLLISION, 170, 22641, "HVX: echo resent after %1$s route collisions",                   \
        ::krv::evt::Unsigned)                                                                                       \
  EVENT(EV_HVX_CONN_TEST_TWO, 170, 22642, "HVX: test %1$s: %2$s", ::krv::evt::Text, ::krv::evt::Text)              \
  EVENT(EV_HVX_CONN_TEST_THREE, 170, 22643, "HVX: test %1$s: %2$s %3$s", ::krv::evt::Text, ::krv::evt::Text,       \
        ::krv::evt::Hex)                                                                                            \
  EVENT(EV_HVX_CONN_TEST_FOUR, 170, 22644, "HVX: test %1$s: %2$s %3$s delay %4$s", ::krv::evt::Text,               \
        ::krv::evt::Text, ::krv::evt::Hex, ::krv::evt::Unsigned)                                                    \
  EVENT(EV_HVX_CONN_TEST_FIVE, 170, 22645, "HVX: test %1$s: %2$s %3$s %4$s -> %5$s", ::krv::evt::Text,             \
        ::krv::evt::Text, ::krv::evt::Hex, ::krv::evt::Text, ::krv::evt::Text)                                      \
  EVENT(EV_HVX_CONN_TEST_SIX, 170, 22646, "HVX: test %1$s: %2$s %3$s value %4$s destination %5$s source %6$s",     \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Hex, ::krv::evt::Hex, ::krv::evt::SockAddress,              \
        ::krv::evt::SockAddress)                                                                                    \
  EVENT(EV_HVX_CONN_TEST_SEVEN, 170, 22647,                                                                         \
        "HVX: test %1$s: %2$s %3$s status %4$s context %5$s destination %6$s source %7$s", ::krv::evt::Text,       \
        ::krv::evt::Text, ::krv::evt::Hex, ::krv::evt::Hex, ::krv::evt::U64, ::krv::evt::SockAddress,               \
        ::krv::evt::SockAddress)                                                                                    \
  EVENT(EV_HVX_CONN_MANAGER_THREE, 170, 22648, "HVX: test %1$s: %2$s %3$s", ::krv::evt::Text, ::krv::evt::Text,    \
        ::krv::evt::Hex)                                                                                            \
  EVENT(EV_HVX_NAT64_CON_CONVERT, 170, 22649, "HVX: test source %1$s: destination %2$s converted to %3$s",         \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                  \
  EVENT(EV_HVX_NAT64_CON_ALREADY_CONVERTED, 170, 22650, "HVX: test source %1$s: destination %2$s is IPv6",         \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                                           \
  EVENT(EV_HVX_MTU_TEST_ONE, 170, 22651, "HVX: path-MTU test: %1$s", ::krv::evt::Text)                             \
  EVENT(EV_HVX_MTU_TEST_TWO, 170, 22652, "HVX: path-MTU test: %1$s %2$s", ::krv::evt::Text, ::krv::evt::Hex)       \
  EVENT(EV_HVX_MTU_TEST_THREE, 170, 22653, "HVX: path-MTU test: %1$s %2$s value %3$s", ::krv::evt::Text,           \
        ::krv::evt::Hex, ::krv::evt::Unsigned)                                                                      \
  EVENT(EV_HVX_MTU_TEST_FOUR, 170, 22654, "HVX: path-MTU test: %1$s %2$s %3$s %4$s", ::krv::evt::Text,             \
        ::krv::evt::Hex, ::krv::evt::Text, ::krv::evt::Text)                                                        \
  EVENT(EV_HVX_MTU_TEST_FIVE, 170, 22656, "HVX: path-MTU test: %1$s %2$s timeout %3$s destination %4$s source %5$s", \
        ::krv::evt::Text, ::krv::evt::Hex, ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress) \
  EVENT(EV_HVX_MTU_TEST_SIX, 170, 22655,                                                                            \
        "HVX: path-MTU test: %1$s %2$s value %3$s size %4$s destination %5$s source %6$s", ::krv::evt::Text,        \
        ::krv::evt::Hex, ::krv::evt::Hex, ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress) \
  EVENT(EV_HVX_ALS_GATEWAY_IGNORE, 170, 22657,                                                                       \
        "HVX: gateway search not started (running %1$s, fewer than two interfaces %2$s, retry wait %3$s)",          \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                           \
  EVENT(EV_HVX_ALS_FAILOVER_IGNORE, 170, 22658,                                                                      \
        "HVX: failover not started (disabled %1$s, pending %2$s, attempts %3$s, servers %4$s, only current %5$s, "  \
        "test running %6$s)",                                                                                       \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,                     \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                                 \
  EVENT(EV_HVX_ALS_DELTA, 170, 22659, "HVX: %1$s started (%2$s): silence %3$s ms, limit %4$s ms",                \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                             \
  EVENT(EV_HVX_ALS_NEW_BASE_ADDRESS, 170, 22660, "HVX: base address (%1$s) %2$s %3$s, link selection %4$s",        \
        ::krv::evt::Text, ::krv::evt::SockAddress, ::krv::evt::Text, ::krv::evt::Hex)                               \
  EVENT(EV_HVX_ALS_CANCEL, 170, 22661, "HVX: failover cancelled: %1$s", ::krv::evt::Text)                          \
  EVENT(EV_HVX_ALS_RPC_WORK_QUEUE_FAILOVER, 170, 22662, "HVX: failover indication (cancel %1$s) target %2$s: %3$s", \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::HexStatus)                                       \
  EVENT(EV_HVX_ALS_SET_ZONE, 170, 22663, "HVX: load-balancing zone %1$s", ::krv::evt::Unsigned)                    \
  EVENT(EV_HVX_ALS_ADD_SERVER_NO_ADDRESSES, 170, 22664, "HVX: server list entry without addresses dropped",          \
        ::krv::evt::Unsigned)                                                                                       \
  EVENT(EV_HVX_CONN_MANAGER_TWO, 170, 22665, "HVX: %1$s %2$s", ::krv::evt::Text, ::krv::evt::Text)
KRV_DECLARE_EVENTS(kHvxTesterEvents, KRV_HVX_TESTER_EVENTS)

}  // namespace krv::hvx
