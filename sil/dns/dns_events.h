// The events of the DNS service queries (category 224). Owned by the socket
// interface layer.
#pragma once

#include "eventlog/typed_event.h"

namespace sil::dns {

constexpr uint32_t kDnsEventCategory = 224;

#define KRV_SIL_DNS_EVENTS(EVENT)                                                                            \
  EVENT(EV_SIL_DNS_QUERY_SUBMITTED, 224, 19072, "DNS address lookup of %1$s submitted: %2$s (query %3$s)",   \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Unsigned)                                            \
  EVENT(EV_SIL_DNS_CALLBACK_WITH_CNAME, 224, 19073, "DNS answer for %1$s: alias of %2$s, done %3$s (query %4$s)", \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Bool, ::krv::evt::Unsigned)                          \
  EVENT(EV_SIL_DNS_CALLBACK_WITH_ANSWER, 224, 19074, "DNS answer %1$s for %2$s, done %3$s (query %4$s)",     \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Bool, ::krv::evt::Unsigned)                          \
  EVENT(EV_SIL_DNS_CALLBACK_WITH_ERROR, 224, 19075, "DNS query for %1$s failed: %2$s (query %3$s)",          \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Unsigned)                                            \
  EVENT(EV_SIL_DNS_CALLBACK_FORCE_COMPLETE, 224, 19076,                                                      \
        "A reply for %1$s completed the answered query for %2$s (query %3$s)", ::krv::evt::Text,           \
        ::krv::evt::Text, ::krv::evt::Unsigned)                                                              \
  EVENT(EV_SIL_DNS_CALLBACK_FORCE_COMPLETE_TIMEOUT, 224, 19077,                                              \
        "DNS query for %1$s timed out after %2$s s (query %3$s)", ::krv::evt::Text, ::krv::evt::Unsigned,   \
        ::krv::evt::Unsigned)                                                                                \
  EVENT(EV_SIL_DNS_START_DAEMON_ERROR, 224, 19078, "The DNS service connection could not be made: %1$s",    \
        ::krv::evt::Int)                                                                                     \
  EVENT(EV_SIL_DNS_RESTART_HANDLE, 224, 19079,                                                               \
        "The DNS service is not running: pending queries cancelled, connecting again")                     \
  EVENT(EV_SIL_DNS_REQUEST_PROXY_SUBMITTED, 224, 19089, "DNS %1$s query for %2$s submitted: %3$s (query %4$s)", \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Unsigned)                         \
  EVENT(EV_SIL_DNS_CALLBACK_WITH_IP, 224, 19090, "DNS answer for %1$s: %2$s, done %3$s (query %4$s)",       \
        ::krv::evt::Text, ::krv::evt::NetAddress, ::krv::evt::Bool, ::krv::evt::Unsigned)
KRV_DECLARE_EVENTS(kSilDnsEvents, KRV_SIL_DNS_EVENTS)

}  // namespace sil::dns
