// The events of the DNS trace (category 224, the DNS proxy's). Every event
// starts with the message kind and the message identifier and ends with the
// two endpoints and the caller code; the kind and the caller code are string
// identifiers. The record argument of EV_LOG_DNS_RR (the eighth) is the
// target name for NS, CNAME, SOA, PTR and SRV records, the address for A and
// AAAA records and the data length for the others. Owned by the packet code
// of the network subsystem.
#pragma once

#include "eventlog/typed_event.h"

#define KRV_PACKET_TRACE_EVENTS(EVENT)                                                                         \
  EVENT(EV_LOG_DNS_PARSE_ERROR, 224, 14520,                                                                    \
        "DNS message %1$s between %2$s and %3$s could not be parsed (%4$s)", ::krv::evt::Dec16,              \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::StringId)                              \
  EVENT(EV_LOG_DNS_QUESTION, 224, 14521, "DNS %1$s %2$s %3$s: %4$s type %5$s (%6$s), %7$s to %8$s (%9$s)",     \
        ::krv::evt::StringId, ::krv::evt::Dec16, ::krv::evt::Text, ::krv::evt::Utf8, ::krv::evt::Dec16,       \
        ::krv::evt::Text, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::StringId)             \
  EVENT(EV_LOG_DNS_RR, 224, 14522,                                                                             \
        "DNS %1$s %2$s %3$s: %4$s type %5$s (%6$s) ttl %7$s: %8$s, %9$s to %10$s (%11$s)", ::krv::evt::StringId, \
        ::krv::evt::Dec16, ::krv::evt::Text, ::krv::evt::Utf8, ::krv::evt::Dec16, ::krv::evt::Text,           \
        ::krv::evt::Unsigned, ::krv::evt::Utf8, ::krv::evt::SockAddress, ::krv::evt::SockAddress,              \
        ::krv::evt::StringId)                                                                                  \
  EVENT(EV_LOG_DNS_ERROR, 224, 14523,                                                                          \
        "DNS %1$s %2$s %3$s: %4$s type %5$s (%6$s) failed with rcode %7$s, %8$s to %9$s (%10$s)",              \
        ::krv::evt::StringId, ::krv::evt::Dec16, ::krv::evt::Text, ::krv::evt::Utf8, ::krv::evt::Dec16,       \
        ::krv::evt::Text, ::krv::evt::Dec16, ::krv::evt::SockAddress, ::krv::evt::SockAddress,                 \
        ::krv::evt::StringId)                                                                                  \
  EVENT(EV_LOG_DNS_OTHER_OPCODE, 224, 14524, "DNS %1$s %2$s with opcode %3$s, rcode %4$s, %5$s to %6$s (%7$s)", \
        ::krv::evt::StringId, ::krv::evt::Dec16, ::krv::evt::Dec16, ::krv::evt::Dec16,                        \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::StringId)
KRV_DECLARE_EVENTS(kPacketTraceEvents, KRV_PACKET_TRACE_EVENTS)
