// The events of flow entries and the flow table: the flow trace, owner
// resolution, table limits and datagram-policy release, and the close
// summaries (category 172); the re-evaluation of flows after a policy change
// (category 188); verdict changes, diagnostic events and flow states (199).
// Owned by the flow code.
#pragma once

#include "eventlog/typed_event.h"

namespace vpn::proxy {

#define KRV_FLOW_EVENTS(EVENT)                                                                                      \
  EVENT(EV_FLOW_TRACE, 172, 30225, "%1$s flow %2$s %3$s->%4$s %5$s, processId %6$s (%7$s), %8$s, %9$s",           \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Text, \
        ::krv::evt::U64, ::krv::evt::Wide, ::krv::evt::Text, ::krv::evt::Text)                                      \
  EVENT(EV_FLOW_APP_RESOLVED, 172, 19071, "Flow %1$s %2$s %3$s->%4$s belongs to %5$s, processId %6$s",             \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Wide, \
        ::krv::evt::U64)                                                                                            \
  EVENT(EV_FLOW_CLOSE_TCP, 172, 30265,                                                                              \
        "TCP flow %1$s closed (%2$s) %3$s %4$s->%5$s, %6$s, interface %7$s, connector group %8$s, %9$s, "          \
        "processId %10$s, %11$s s, %12$s, sent %13$s, received %14$s, stats %15$s/%16$s/%17$s",                      \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Utf8, ::krv::evt::SockAddress, ::krv::evt::SockAddress, \
        ::krv::evt::Wide, ::krv::evt::Unsigned, ::krv::evt::Dec16, ::krv::evt::Text, ::krv::evt::U64,               \
        ::krv::evt::U64, ::krv::evt::StringId, ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::Dec16,                 \
        ::krv::evt::Dec16, ::krv::evt::Dec16)                                                                       \
  EVENT(EV_FLOW_CLOSE_UDP, 172, 30266,                                                                              \
        "UDP flow %1$s closed (%2$s) %3$s %4$s->%5$s, %6$s, interface %7$s, connector group %8$s, %9$s, "          \
        "processId %10$s, %11$s s, %12$s, sent %13$s, received %14$s, packets %15$s/%16$s, %17$s",                   \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Utf8, ::krv::evt::SockAddress, ::krv::evt::SockAddress, \
        ::krv::evt::Wide, ::krv::evt::Unsigned, ::krv::evt::Dec16, ::krv::evt::Text, ::krv::evt::U64,               \
        ::krv::evt::U64, ::krv::evt::StringId, ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::U64,  \
        ::krv::evt::Dec16)                                                                                          \
  EVENT(EV_FLOW_TABLE_FULL_PURGE, 172, 30260, "Flow table full with %1$s flows; purging blocked flows",           \
        ::krv::evt::Unsigned)                                                                                       \
  EVENT(EV_FLOW_TABLE_PURGED_BLOCKED, 172, 30261, "Flow table holds %1$s flows after purging blocked flows",      \
        ::krv::evt::Unsigned)                                                                                       \
  EVENT(EV_FLOW_TABLE_TCP_REFUSED, 172, 30226, "TCP and DNS flows refused: %1$s flows, limit %2$s",              \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                                 \
  EVENT(EV_FLOW_TABLE_TCP_ACCEPTED, 172, 30227, "TCP and DNS flows accepted again: %1$s flows, limit %2$s",      \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                                 \
  EVENT(EV_FLOW_TABLE_OTHER_REFUSED, 172, 30228, "Datagram flows refused: %1$s flows, limit %2$s",               \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                                 \
  EVENT(EV_FLOW_TABLE_OTHER_ACCEPTED, 172, 30229, "Datagram flows accepted again: %1$s flows, limit %2$s",       \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                                 \
  EVENT(EV_FLOW_CANCEL_DATAGRAM_POLICY, 172, 30097, "Datagram policy %1$s of flow %2$s->%3$s cancelled",          \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                     \
  EVENT(EV_FLOW_POLICY_SYNCHRONIZE, 188, 19070, "Flow %1$s %2$s %3$s->%4$s changed from %5$s to %6$s",            \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::SockAddress, ::krv::evt::SockAddress,                   \
        ::krv::evt::StringId, ::krv::evt::StringId)                                                                 \
  EVENT(EV_FLOW_UPDATE_STATE, 199, 30248,                                                                           \
        "%1$s: flow %2$s %3$s %4$s->%5$s processId %6$s: %7$s %8$s (was %9$s %10$s), host %11$s%12$s",              \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::SockAddress, ::krv::evt::SockAddress, \
        ::krv::evt::U64, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Utf8,  \
        ::krv::evt::Text)                                                                                           \
  EVENT(EV_FLOW_POST_EVENT, 199, 30249,                                                                             \
        "%1$s: %2$s event of flow %3$s (%4$s) %5$s %6$s->%7$s processId %8$s, sent %9$s, received %10$s, "          \
        "inbound %11$s, quiet %12$s, reputation %13$s, interface %14$s, host %15$s",                                 \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Text,               \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::U64, ::krv::evt::U64, ::krv::evt::U64,        \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Utf8)   \
  EVENT(EV_FLOW_STATE, 199, 30250, "%1$s: flow %2$s (%3$s) %4$s %5$s->%6$s", ::krv::evt::Text,                    \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::SockAddress, ::krv::evt::SockAddress)
KRV_DECLARE_EVENTS(kFlowEvents, KRV_FLOW_EVENTS)

// The message-catalogue text of a policy result is this base + the result.
constexpr uint32_t kPolicyResultTextBase = 4050;

}  // namespace vpn::proxy
