// The events of NAT64 prefix discovery (category 173, Debug).
#pragma once

#include "eventlog/typed_event.h"

namespace krv::nat64ev {

#define KRV_NAT64_EVENTS(EVENT)                                                                                 \
  EVENT(EV_ZAN_NAT64_INIT, 173, 11201, "NAT64 discovery started")                                             \
  EVENT(EV_ZAN_NAT64_DEINIT, 173, 11202, "NAT64 discovery stopped")                                           \
  EVENT(EV_ZAN_NAT64_IFACE_CHANGE, 173, 11203, "Interfaces changed: NAT64 discovery restarts")                \
  EVENT(EV_ZAN_NAT64_NO_NETWORKS, 173, 11204, "No IPv6 network with an IPv6 DNS server for NAT64 discovery")  \
  EVENT(EV_ZAN_NAT64_SOCKET_OPEN_FAILED, 173, 11205, "NAT64 query socket %1$s to %2$s could not be opened",   \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                                      \
  EVENT(EV_ZAN_NAT64_DNS_QUERY, 173, 11206, "NAT64 query %1$s from %2$s to %3$s for %4$s", ::krv::evt::Dec,    \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Text)                                    \
  EVENT(EV_ZAN_NAT64_DNS_QUERY_FAILED, 173, 11207, "NAT64 query %1$s from %2$s to %3$s for %4$s failed: %5$s", \
        ::krv::evt::Dec, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Text,                   \
        ::krv::evt::HexStatus)                                                                                 \
  EVENT(EV_ZAN_NAT64_DNS_QUERY_RETRY_LIMIT, 173, 11208, "NAT64 queries from %1$s got no answer",              \
        ::krv::evt::SockAddress)                                                                               \
  EVENT(EV_ZAN_NAT64_INACTIVE_DNS_RESPONSE_RECEIVED, 173, 11209, "No NAT64 prefix in the answer %2$s to %1$s", \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                                      \
  EVENT(EV_ZAN_NAT64_DNS_RESPONSE_RECEIVED, 173, 11210, "NAT64 prefix %2$s/%3$s found from %1$s",             \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Dec)                                     \
  EVENT(EV_ZAN_NAT64_ANSWER_IGNORED, 173, 11211, "A datagram from %1$s that is not the answer was ignored",    \
        ::krv::evt::SockAddress)
KRV_DECLARE_EVENTS(kNat64Events, KRV_NAT64_EVENTS)

}  // namespace krv::nat64ev
