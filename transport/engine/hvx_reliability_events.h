// The events of reliable delivery and compression: round trip and
// retransmission timeout, congestion window, the selective-acknowledgement
// scan, send-completion timeouts and the throughput report (category 164,
// tunnel-protocol data), and the compression streams, reachability seen from
// acknowledgements and the unreachable socket reopen (category 170).
// Owned by the tunnel engine.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::hvx {

constexpr uint32_t kHvxDataEventCategory = 164;

#define KRV_HVX_RELIABILITY_EVENTS(EVENT)                                                                            \
  EVENT(EV_HVX_UPDATE_RTT_ESTIMATE, 164, 22800,                                                                     \
        "HVX: connection %7$s round trip sample %1$s ms: smoothed %2$s, variance %3$s, base %4$s, back-off %5$s, "   \
        "timeout %6$s",                                                                                             \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,                    \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Hex)                                                \
  EVENT(EV_HVX_RETRANSMIT_TIMEOUT_UPDATE, 164, 22801,                                                               \
        "HVX: connection %3$s retransmission back-off %1$s, timeout %2$s ms", ::krv::evt::Unsigned,                \
        ::krv::evt::Unsigned, ::krv::evt::Hex)                                                                      \
  EVENT(EV_HVX_INCREASING_CONGESTION_WINDOW, 164, 22802,                                                            \
        "HVX: connection %7$s window %2$s of %1$s (step %3$s, loss base %4$s, last released %5$s, outstanding %6$s)", \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,                    \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Hex)                                                \
  EVENT(EV_HVX_DECREASING_CONGESTION_WINDOW, 164, 22803,                                                            \
        "HVX: connection %6$s window down to %2$s of %1$s on a loss (base %3$s, first %4$s, transmissions %5$s)",   \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,                    \
        ::krv::evt::Unsigned, ::krv::evt::Hex)                                                                      \
  EVENT(EV_HVX_RESETTING_CONGESTION_WINDOW, 164, 22804, "HVX: connection %1$s window reset to %2$s",               \
        ::krv::evt::Hex, ::krv::evt::Unsigned)                                                                      \
  EVENT(EV_HVX_DECREASING_CONGESTION_WINDOW_IDLE, 164, 22805, "HVX: connection %1$s idle: window %2$s -> %3$s",    \
        ::krv::evt::Hex, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                \
  EVENT(EV_GEN_TWO, 164, 22806, "HVX: %1$s %2$s", ::krv::evt::Text, ::krv::evt::Unsigned)                          \
  EVENT(EV_HVX_SELACK_TRACE_SEQ, 164, 22807, "HVX: connection %4$s selective ack: %1$s %2$s %3$s",                 \
        ::krv::evt::Text, ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Hex)                                 \
  EVENT(EV_HVX_SELACK_TRACE_RTT, 164, 22808,                                                                        \
        "HVX: connection %5$s selective ack: count %1$s, age %2$s ms, sampled %3$s, smoothed %4$s",                 \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Hex)   \
  EVENT(EV_HVX_RECEIVED_SELECTIVE_ACK_IGNORED, 164, 22809,                                                          \
        "HVX: connection %1$s ignores a selective ack based at %2$s (acknowledged up to %3$s)", ::krv::evt::Hex,    \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                                 \
  EVENT(EV_HVX_REACHABLE_DELAY, 170, 22810,                                                                         \
        "HVX: connection %1$s: %4$s on path %2$s, current path %3$s", ::krv::evt::Hex, ::krv::evt::U64,             \
        ::krv::evt::U64, ::krv::evt::Text)                                                                          \
  EVENT(EV_HVX_UNREACHABLE_SOCKET_REOPEN, 170, 22811, "HVX: connection %1$s unreachable: reopening socket %2$s",   \
        ::krv::evt::Hex, ::krv::evt::SockAddress)                                                                   \
  EVENT(EV_HVX_SEND_FRAME_COMPLETE_TIMEOUT, 164, 22812,                                                             \
        "HVX: connection %1$s frame %3$s (type %2$s, ack %4$s, flags %5$s, count %6$s) sent at %7$s on path %8$s "  \
        "not completed",                                                                                            \
        ::krv::evt::Hex, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Hex,        \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::U64)                                                \
  EVENT(EV_HVX_THROUGHPUT_ESTIMATE, 170, 22813,                                                                     \
        "HVX: connection %13$s (peer %14$s) over %1$s ms: sent %2$s kbit/s (%3$s bytes, %4$s frames, %5$s "         \
        "transmissions), received %6$s kbit/s (%7$s bytes), counters %8$s/%9$s, smoothed %10$s, variance %11$s, "   \
        "base %12$s",                                                                                               \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::U64, ::krv::evt::Unsigned, ::krv::evt::Unsigned,   \
        ::krv::evt::Unsigned, ::krv::evt::U64, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,   \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Hex, ::krv::evt::Hex)                              \
  EVENT(EV_HVX_COMPRESSION_ALLOCATED, 170, 22814, "HVX: connection %2$s compression streams %1$s set up",          \
        ::krv::evt::Text, ::krv::evt::Hex)                                                                          \
  EVENT(EV_HVX_COMPRESSION_FREED, 170, 22815, "HVX: connection %2$s compression streams %1$s freed",               \
        ::krv::evt::Text, ::krv::evt::Hex)
KRV_DECLARE_EVENTS(kHvxReliabilityEvents, KRV_HVX_RELIABILITY_EVENTS)

}  // namespace krv::hvx
