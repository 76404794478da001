// The events of echo requests, the connection tester and the path-MTU tester
// (category 170). Owned by the tunnel engine.
#pragma once

#include "runtime/eventlog/typed_event.h"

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
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)
KRV_DECLARE_EVENTS(kHvxTesterEvents, KRV_HVX_TESTER_EVENTS)

}  // namespace krv::hvx
