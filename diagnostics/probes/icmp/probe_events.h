// The trace events of the ping engine (44030-44040) and the traceroute
// engine (44041-44051), category 199, written at level 8 (Debug). Every
// event starts with the host description: the address in text form, then
// " (" name ")" when the test was given a host name. 64-bit values are
// recorded by their low 32 bits; the traceroute's delays are texts
// ("disabled", or the number directly followed by "ms").
#pragma once

#include "eventlog/typed_event.h"

namespace diags::icmp::probeev {

#define KRV_PROBE_EVENTS(EVENT)                                                                                     \
  EVENT(EV_DIAGS_PINGTEST_START, 199, 44030,                                                                        \
        "Ping %1$s started: %2$s echoes of %3$s bytes, hop limit %4$s, timeout %5$s ms, delay %6$s ms, %7$s the "    \
        "tunnel",                                                                                                   \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Dec16, ::krv::evt::Dec16, ::krv::evt::Int,              \
        ::krv::evt::Int, ::krv::evt::Text)                                                                          \
  EVENT(EV_DIAGS_PINGTEST_COMPLETE_WITH_NO_REPLIES, 199, 44031,                                                     \
        "Ping %1$s ended with status %2$s: %3$s records, no echo reply, %4$s error answers, %5$s ms",               \
        ::krv::evt::Text, ::krv::evt::HexStatus, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)  \
  EVENT(EV_DIAGS_PINGTEST_COMPLETE_WITH_REPLIES, 199, 44032,                                                        \
        "Ping %1$s ended with status %2$s: %3$s records, %4$s echo replies (min %5$s, avg %6$s, max %7$s ms), "     \
        "%8$s error answers, %9$s ms",                                                                              \
        ::krv::evt::Text, ::krv::evt::HexStatus, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,  \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                     \
  EVENT(EV_DIAGS_PINGTEST_SEND_SUCCEEDED, 199, 44033, "Ping %1$s: echo %2$s sent", ::krv::evt::Text,               \
        ::krv::evt::Unsigned)                                                                                       \
  EVENT(EV_DIAGS_PINGTEST_SEND_FAILED, 199, 44034, "Ping %1$s: echo %2$s could not be sent: %3$s", ::krv::evt::Text, \
        ::krv::evt::Unsigned, ::krv::evt::HexStatus)                                                                \
  EVENT(EV_DIAGS_PINGTEST_NO_RESPONSE, 199, 44035, "Ping %1$s: echo %2$s failed: %3$s", ::krv::evt::Text,          \
        ::krv::evt::Unsigned, ::krv::evt::HexStatus)                                                                \
  EVENT(EV_DIAGS_PINGTEST_ERROR_RESPONSE, 199, 44036, "Ping %1$s: echo %2$s answered by %3$s with type %4$s code %5$s", \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Dec16, ::krv::evt::Dec16)             \
  EVENT(EV_DIAGS_PINGTEST_ECHO_REPLY, 199, 44037,                                                                   \
        "Ping %1$s: echo %2$s replied by %3$s with %4$s bytes (payload matches: %5$s)", ::krv::evt::Text,           \
        ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Text)                             \
  EVENT(EV_DIAGS_PINGTEST_CREATE_ERROR, 199, 44038, "Ping %1$s: %2$s", ::krv::evt::Text, ::krv::evt::Text)         \
  EVENT(EV_DIAGS_PINGTEST_START_ERROR, 199, 44039, "Ping %1$s did not start: %2$s", ::krv::evt::Text,              \
        ::krv::evt::Text)                                                                                           \
  EVENT(EV_DIAGS_PINGTEST_PING_ERROR, 199, 44040, "Ping %1$s: echo request error: %2$s", ::krv::evt::Text,         \
        ::krv::evt::Text)                                                                                           \
  EVENT(EV_DIAGS_TRACEROUTETEST_START, 199, 44041,                                                                  \
        "Traceroute %1$s started: %2$s echoes of %3$s bytes per hop, hops %4$s to %5$s, timeout %6$s ms, echo "     \
        "delay %7$s to %8$s, hop delay %9$s to %10$s, %11$s the tunnel",                                            \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Dec16, ::krv::evt::Dec16, ::krv::evt::Dec16,            \
        ::krv::evt::Int, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Text)  \
  EVENT(EV_DIAGS_TRACEROUTETEST_COMPLETE, 199, 44042, "Traceroute %1$s ended with status %2$s after %3$s ms",       \
        ::krv::evt::Text, ::krv::evt::HexStatus, ::krv::evt::Unsigned)                                              \
  EVENT(EV_DIAGS_TRACEROUTETEST_SEND_SUCCEEDED, 199, 44044, "Traceroute %1$s: hop %2$s echo %3$s sent",             \
        ::krv::evt::Text, ::krv::evt::Dec16, ::krv::evt::Unsigned)                                                  \
  EVENT(EV_DIAGS_TRACEROUTETEST_SEND_FAILED, 199, 44045, "Traceroute %1$s: hop %2$s echo %3$s could not be sent: %4$s", \
        ::krv::evt::Text, ::krv::evt::Dec16, ::krv::evt::Unsigned, ::krv::evt::HexStatus)                           \
  EVENT(EV_DIAGS_TRACEROUTETEST_NO_RESPONSE, 199, 44046, "Traceroute %1$s: hop %2$s echo %3$s failed: %4$s",        \
        ::krv::evt::Text, ::krv::evt::Dec16, ::krv::evt::Unsigned, ::krv::evt::HexStatus)                           \
  EVENT(EV_DIAGS_TRACEROUTETEST_ERROR_RESPONSE, 199, 44047,                                                         \
        "Traceroute %1$s: hop %2$s echo %3$s answered by %4$s with type %5$s code %6$s", ::krv::evt::Text,          \
        ::krv::evt::Dec16, ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Dec16, ::krv::evt::Dec16)            \
  EVENT(EV_DIAGS_TRACEROUTETEST_ECHO_REPLY, 199, 44048,                                                             \
        "Traceroute %1$s: hop %2$s echo %3$s replied by %4$s with %5$s bytes (payload matches: %6$s)",              \
        ::krv::evt::Text, ::krv::evt::Dec16, ::krv::evt::Unsigned, ::krv::evt::Text, ::krv::evt::Unsigned,          \
        ::krv::evt::Text)                                                                                           \
  EVENT(EV_DIAGS_TRACEROUTETEST_CREATE_ERROR, 199, 44049, "Traceroute %1$s: %2$s", ::krv::evt::Text,               \
        ::krv::evt::Text)                                                                                           \
  EVENT(EV_DIAGS_TRACEROUTETEST_START_ERROR, 199, 44050, "Traceroute %1$s did not start: %2$s", ::krv::evt::Text,  \
        ::krv::evt::Text)                                                                                           \
  EVENT(EV_DIAGS_TRACEROUTETEST_ECHO_REQUEST_ERROR, 199, 44051, "Traceroute %1$s: hop %2$s echo %3$s: %4$s",        \
        ::krv::evt::Text, ::krv::evt::Dec16, ::krv::evt::Unsigned, ::krv::evt::Text)
KRV_DECLARE_EVENTS(kProbeEvents, KRV_PROBE_EVENTS)

}  // namespace diags::icmp::probeev
