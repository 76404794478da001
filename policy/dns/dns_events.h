// The events of DNS snooping (categories 172 and 188) and of the
// host-reputation cache (188; the held-packet traces 224). Owned by the
// policy engine's DNS caches.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::policy {

#define KRV_DNS_CACHE_EVENTS(EVENT)                                                                                 \
  EVENT(EV_QZ_CLIENT_ADDRESS_TO_NAME_ERROR, 172, 30099, "No name for address %1$s (%2$s): %3$s addresses, %4$s names", \
        ::krv::evt::SockAddress, ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                      \
  EVENT(EV_QZ_CLIENT_DNCACHE_NAME_ERROR, 172, 30100, "Name %1$s not cached: %2$s addresses, %3$s names",            \
        ::krv::evt::Utf8, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                               \
  EVENT(EV_QZ_CLIENT_DNCACHE_NAME_OVERFLOW, 172, 30101, "An address has more than %1$s names", ::krv::evt::Unsigned) \
  EVENT(EV_QZ_CLIENT_DNCACHE_PRUNE_START, 172, 30142, "Name cache prune started: %1$s names, %2$s addresses",       \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                                 \
  EVENT(EV_QZ_CLIENT_DNCACHE_PRUNE_COMPLETE, 172, 30143, "Name cache prune complete: %1$s names, %2$s addresses",   \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                                 \
  EVENT(EV_POLICY_ADD_DNS_RESPONSE, 188, 19068, "DNS answer %1$s for %2$s: %3$s (%4$s), connector group %5$s, passthrough %6$s", \
        ::krv::evt::Hex16, ::krv::evt::Utf8, ::krv::evt::Address, ::krv::evt::Address, ::krv::evt::Dec16,          \
        ::krv::evt::Unsigned)                                                                                       \
  EVENT(EV_QZ_CLIENT_REPCACHE_NAME_ERROR, 188, 30102, "Reputation of %1$s not cached: %2$s entries",                \
        ::krv::evt::Utf8, ::krv::evt::Unsigned)                                                                     \
  EVENT(EV_QZ_CLIENT_REPCACHE_ADD_NAME, 188, 30103,                                                                 \
        "Reputation of %1$s: risk %2$s (%3$s), categories %4$s, category groups %5$s", ::krv::evt::Utf8,           \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::DecList, ::krv::evt::DecList)                       \
  EVENT(EV_QZ_CLIENT_REPCACHE_ENTRY, 188, 30104,                                                                    \
        "Reputation entry %1$s: risk %2$s (%3$s), categories %4$s, category groups %5$s", ::krv::evt::Utf8,        \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::DecList, ::krv::evt::DecList)                       \
  EVENT(EV_CLIENT_REPCACHE_FLUSH_REQUESTED, 188, 30134, "The server asked to flush the reputation cache")          \
  EVENT(EV_QZ_RPC_REPUTATION_IGNORE_RESPONSE, 188, 30137, "Reputation answer for %1$s without a risk value ignored", \
        ::krv::evt::Utf8)                                                                                           \
  EVENT(EV_REPCACHE_PACKET_RELEASED, 224, 43827, "Held DNS query %1$s released", ::krv::evt::Utf8)                 \
  EVENT(EV_REPCACHE_PACKET_HELD, 224, 43828, "DNS query for %1$s held", ::krv::evt::Utf8)                         \
  EVENT(EV_REPCACHE_PACKET_DROPPED, 224, 43829, "Held DNS query for %1$s dropped", ::krv::evt::Utf8)
KRV_DECLARE_EVENTS(kDnsCacheEvents, KRV_DNS_CACHE_EVENTS)

}  // namespace krv::policy
