// The events of the proxy bridge's classifier: the classification trace of
// every packet (category 166) and the flow-policy events of owners found
// through DNS snooping and of DNS-policy decisions (category 188). Owned by
// the proxy bridge.
#pragma once

#include "eventlog/typed_event.h"

namespace vpn::proxy {

constexpr uint32_t kClassificationCategory = 166;

#define KRV_BRIDGE_EVENTS(EVENT)                                                                                   \
  EVENT(EV_CLASSIFY_UDP_OUT, 166, 30216,                                                                           \
        "Flow %1$s UDP %2$s->%3$s length %4$s payload %5$s id %6$s: %7$s", ::krv::evt::Unsigned,                 \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Unsigned, ::krv::evt::Unsigned,              \
        ::krv::evt::Unsigned, ::krv::evt::Text)                                                                     \
  EVENT(EV_CLASSIFY_UDP_IN, 166, 30217, "Flow %1$s UDP %2$s<-%3$s length %4$s payload %5$s id %6$s: %7$s",        \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Unsigned,              \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Text)                                              \
  EVENT(EV_CLASSIFY_TCP_OUT, 166, 30218,                                                                           \
        "Flow %1$s TCP %2$s->%3$s %4$s seq %5$s ack %6$s length %7$s payload %8$s: %9$s", ::krv::evt::Unsigned,   \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Text, ::krv::evt::Unsigned,                  \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Text)                        \
  EVENT(EV_CLASSIFY_TCP_IN, 166, 30219,                                                                            \
        "Flow %1$s TCP %2$s<-%3$s %4$s seq %5$s ack %6$s length %7$s payload %8$s: %9$s", ::krv::evt::Unsigned,   \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Text, ::krv::evt::Unsigned,                  \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Text)                        \
  EVENT(EV_CLASSIFY_ICMP_OUT, 166, 30220,                                                                          \
        "%1$s flow %2$s %3$s->%4$s type %5$s code %6$s length %7$s payload %8$s: %9$s", ::krv::evt::Text,         \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Unsigned,              \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Text)                        \
  EVENT(EV_CLASSIFY_ICMP_IN, 166, 30221,                                                                           \
        "%1$s flow %2$s %3$s<-%4$s type %5$s code %6$s length %7$s payload %8$s: %9$s", ::krv::evt::Text,         \
        ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Unsigned,              \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Text)                        \
  EVENT(EV_CLASSIFY_OTHER_OUT, 166, 30222,                                                                         \
        "Flow %1$s %2$s %3$s->%4$s protocol %5$s length %6$s id %7$s fragment %8$s offset %9$s: %10$s",           \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::SockAddress, ::krv::evt::SockAddress,                  \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,                    \
        ::krv::evt::Unsigned, ::krv::evt::Text)                                                                     \
  EVENT(EV_CLASSIFY_OTHER_IN, 166, 30223,                                                                          \
        "Flow %1$s %2$s %3$s<-%4$s protocol %5$s length %6$s id %7$s fragment %8$s offset %9$s: %10$s",           \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::SockAddress, ::krv::evt::SockAddress,                  \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,                    \
        ::krv::evt::Unsigned, ::krv::evt::Text)                                                                     \
  EVENT(EV_CLASSIFY_SNOOPED_OWNER, 188, 19081, "Address %1$s belongs to process %2$s: flow %3$s to %4$s",         \
        ::krv::evt::SockAddress, ::krv::evt::U64, ::krv::evt::Unsigned, ::krv::evt::Utf8)                          \
  EVENT(EV_CLASSIFY_SNOOP_NO_RECORD, 188, 19082, "No DNS record of answer address %1$s for process %2$s",         \
        ::krv::evt::Address, ::krv::evt::U64)                                                                       \
  EVENT(EV_CLASSIFY_DNS_POLICY_IN, 188, 30202, "DNS policy: flow %1$s %2$s %3$s<-%4$s %5$s", ::krv::evt::Unsigned, \
        ::krv::evt::Text, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::StringId)                  \
  EVENT(EV_CLASSIFY_DNS_POLICY_OUT, 188, 30203, "DNS policy: flow %1$s %2$s %3$s->%4$s %5$s",                      \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::SockAddress, ::krv::evt::SockAddress,                  \
        ::krv::evt::StringId)
KRV_DECLARE_EVENTS(kBridgeEvents, KRV_BRIDGE_EVENTS)

}  // namespace vpn::proxy
