// The events of the DNS proxy's server list (category 224, beside the DNS
// proxy's own). Owned by the session's DNS server list.
#pragma once

#include "eventlog/typed_event.h"

namespace vpn::proxy {

#define KRV_DNS_SERVER_EVENTS(EVENT) \
  EVENT(EV_DNSPROXY_SERVERS, 224, 10631, "DNS proxy servers, round robin %1$s", ::krv::evt::Unsigned)               \
  EVENT(EV_DNSPROXY_SERVER, 224, 10632, "DNS proxy server %2$s: %1$s", ::krv::evt::Address, ::krv::evt::Unsigned)   \
  EVENT(EV_DNSPROXY_SERVER_FAILURE, 224, 10633, "DNS proxy server %3$s (%2$s): %1$s failures", ::krv::evt::Unsigned, \
        ::krv::evt::Address, ::krv::evt::Unsigned)                                                                    \
  EVENT(EV_DNSPROXY_SERVER_ANSWERED, 224, 10634, "DNS proxy server %2$s (%1$s) answers again", ::krv::evt::Address,  \
        ::krv::evt::Unsigned)                                                                                         \
  EVENT(EV_DNSPROXY_SERVER_SELECTED, 224, 10635, "DNS proxy server %2$s (%1$s) selected: %3$s of %4$s failures",     \
        ::krv::evt::Address, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                       \
  EVENT(EV_DNSPROXY_NO_GOOD_SERVER, 224, 10662, "No DNS proxy server without failures", ::krv::evt::Unsigned)
KRV_DECLARE_EVENTS(kDnsServerEvents, KRV_DNS_SERVER_EVENTS)

}  // namespace vpn::proxy
