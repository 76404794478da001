// The events of the DNS proxy's proxied queries and pending-query table
// (category 224; its server list's are in session/dns_servers). Owned by the
// DNS proxy.
#pragma once

#include "eventlog/typed_event.h"

namespace vpn::proxy {

constexpr uint32_t kDnsProxyCategory = 224;

#define KRV_DNS_PROXY_EVENTS(EVENT)                                                                                  \
  EVENT(EV_DNSPROXY_QUERY_FAILED, 224, 10615,                                                                        \
        "DNS query %1$s %2$s %3$s (generation %4$s) to %5$s from %6$s link %7$s failed: %8$s", ::krv::evt::Hex16,     \
        ::krv::evt::Text, ::krv::evt::Utf8, ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress,   \
        ::krv::evt::Hex64, ::krv::evt::HexStatus)                                                                     \
  EVENT(EV_DNSPROXY_REPLY_UNMATCHED, 224, 10617, "DNS reply %1$s %2$s %3$s rcode %4$s to %5$s from %6$s dropped",   \
        ::krv::evt::Hex16, ::krv::evt::Text, ::krv::evt::Utf8, ::krv::evt::Unsigned, ::krv::evt::SockAddress,        \
        ::krv::evt::SockAddress)                                                                                      \
  EVENT(EV_DNSPROXY_PENDING, 224, 10618,                                                                             \
        "Pending DNS query %1$s %2$s: id %3$s %4$s port %5$s %6$s, %7$s clients, %8$s ms since send, %9$s ms old",    \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Hex16, ::krv::evt::Text, ::krv::evt::Unsigned,           \
        ::krv::evt::Utf8, ::krv::evt::Unsigned, ::krv::evt::U64, ::krv::evt::U64)                                     \
  EVENT(EV_DNSPROXY_CLIENT_SAME, 224, 10619, "DNS query %1$s id %2$s (generation %3$s link %4$s): %5$s->%6$s",       \
        ::krv::evt::Unsigned, ::krv::evt::Hex16, ::krv::evt::Unsigned, ::krv::evt::Hex64, ::krv::evt::SockAddress,   \
        ::krv::evt::SockAddress)                                                                                      \
  EVENT(EV_DNSPROXY_CLIENT_DESTINATION, 224, 10620,                                                                  \
        "DNS query %1$s id %2$s (generation %3$s link %4$s): %5$s->%6$s sent to %7$s", ::krv::evt::Unsigned,         \
        ::krv::evt::Hex16, ::krv::evt::Unsigned, ::krv::evt::Hex64, ::krv::evt::SockAddress, ::krv::evt::SockAddress, \
        ::krv::evt::SockAddress)                                                                                      \
  EVENT(EV_DNSPROXY_CLIENT_SOURCE, 224, 10621,                                                                       \
        "DNS query %1$s id %2$s (generation %3$s link %4$s): %5$s->%6$s sent from %7$s", ::krv::evt::Unsigned,       \
        ::krv::evt::Hex16, ::krv::evt::Unsigned, ::krv::evt::Hex64, ::krv::evt::SockAddress, ::krv::evt::SockAddress, \
        ::krv::evt::SockAddress)                                                                                      \
  EVENT(EV_DNSPROXY_CLIENT_BOTH, 224, 10622,                                                                         \
        "DNS query %1$s id %2$s (generation %3$s link %4$s): %5$s->%6$s sent as %7$s->%8$s", ::krv::evt::Unsigned,   \
        ::krv::evt::Hex16, ::krv::evt::Unsigned, ::krv::evt::Hex64, ::krv::evt::SockAddress, ::krv::evt::SockAddress, \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                                             \
  EVENT(EV_DNSPROXY_ANSWER, 224, 10623, "DNS answer %1$s to %2$s: %3$s records, rcode %4$s", ::krv::evt::Unsigned,   \
        ::krv::evt::SockAddress, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                          \
  EVENT(EV_DNSPROXY_DATAGRAM_TIMEOUT, 224, 10655, "DNS query %1$s datagram timed out", ::krv::evt::Unsigned)         \
  EVENT(EV_DNSPROXY_EDNS_RETRY, 224, 10663, "DNS query resent with EDNS to %1$s", ::krv::evt::SockAddress)          \
  EVENT(EV_DNSPROXY_ROUTE, 224, 10664, "DNS query %1$s %2$s routed: %3$s %4$s group %5$s", ::krv::evt::Unsigned,    \
        ::krv::evt::Utf8, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Unsigned)
KRV_DECLARE_EVENTS(kDnsProxyEvents, KRV_DNS_PROXY_EVENTS)

}  // namespace vpn::proxy
