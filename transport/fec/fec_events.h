// The events of forward error correction (category 173, Debug): the one
// error trace of every unit (fecTrace) and the block machine's receive-side
// reports. Owned by the forward-error-correction code.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::fec {

constexpr uint32_t kFecEventCategory = 173;

#define KRV_FEC_EVENTS(EVENT)                                                                                    \
  EVENT(EV_EC_RTQOR_GENERAL_ERROR, 173, 26002, "FEC: check failed in %1$s at line %2$s", ::krv::evt::Text,      \
        ::krv::evt::Unsigned)                                                                                    \
  EVENT(EV_EC_DATA_PACKET_RECOVERY, 173, 26003,                                                                  \
        "FEC flow %1$s token %2$s: block %3$s rebuilt %4$s packets (%5$s in all, average decode %6$s x 100 ns)", \
        ::krv::evt::Hex, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::U64,     \
        ::krv::evt::U64)                                                                                         \
  EVENT(EV_EC_DECODE_FAILURE_RECOVERY, 173, 26004,                                                               \
        "FEC flow %1$s token %2$s: block %3$s given up with %4$s sources, %5$s missing", ::krv::evt::Hex,      \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                  \
  EVENT(EV_EC_DECODE_FIRST_RECEIVE, 173, 26005, KRV_FEC_SYMBOL_TEXT("first symbol"), KRV_FEC_SYMBOL_KINDS)     \
  EVENT(EV_EC_DECODE_BLOCKID_WRAP, 173, 26006, KRV_FEC_SYMBOL_TEXT("sequence jump, resynchronised"),           \
        KRV_FEC_SYMBOL_KINDS)                                                                                    \
  EVENT(EV_EC_DECODE_OUT_OF_WINDOW, 173, 26007, KRV_FEC_SYMBOL_TEXT("old sequence, dropped"),                  \
        KRV_FEC_SYMBOL_KINDS)                                                                                    \
  EVENT(EV_EC_DECODE_IN_WINDOW, 173, 26008, KRV_FEC_SYMBOL_TEXT("in window"), KRV_FEC_SYMBOL_KINDS)            \
  EVENT(EV_EC_DECODE_REDUNDANT_PARITY, 173, 26009, KRV_FEC_SYMBOL_TEXT("not needed, dropped"),                 \
        KRV_FEC_SYMBOL_KINDS)                                                                                    \
  EVENT(EV_EC_DECODE_CURRENT_BLOCK, 173, 26010, KRV_FEC_SYMBOL_TEXT("current block"), KRV_FEC_SYMBOL_KINDS)    \
  EVENT(EV_EC_DECODE_NEXT_BLOCK, 173, 26011, KRV_FEC_SYMBOL_TEXT("next block"), KRV_FEC_SYMBOL_KINDS)          \
  EVENT(EV_EC_DECODE_PRIOR_BLOCK, 173, 26012, KRV_FEC_SYMBOL_TEXT("data of a past block, dropped"),            \
        KRV_FEC_SYMBOL_KINDS)                                                                                    \
  EVENT(EV_EC_RTQOR_FLOW_CREATED, 173, 26013, KRV_FEC_FLOW_TEXT("created"), KRV_FEC_FLOW_KINDS)                 \
  EVENT(EV_EC_RTQOR_FLOW_DESTROYED, 173, 26014, KRV_FEC_FLOW_TEXT("destroyed"), KRV_FEC_FLOW_KINDS)

// The received-symbol reports share their arguments: connection id, token,
// block id, n, k, index and frame sequence.
#define KRV_FEC_SYMBOL_TEXT(what) \
  "FEC flow %1$s token %2$s: symbol %6$s of block %3$s (n %4$s, k %5$s, sequence %7$s): " what
#define KRV_FEC_SYMBOL_KINDS                                                                               \
  ::krv::evt::Hex, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, \
      ::krv::evt::Unsigned, ::krv::evt::U64

// The flow reports share theirs: connection id, owner reference, token, expiry
// time, n, k, real-time enable, queue priority, DSCP/ECN, coalescing timeout,
// receive timeout and bandwidth limit.
#define KRV_FEC_FLOW_TEXT(what)                                                                          \
  "Real-time flow %3$s of connection %1$s (owner %2$s) " what ": expiry %4$s ms, n %5$s, k %6$s, enable %7$s, " \
  "priority %8$s, DSCP/ECN %9$s, coalesce %10$s ms, receive timeout %11$s ms, bandwidth %12$s"
#define KRV_FEC_FLOW_KINDS                                                                                   \
  ::krv::evt::Hex, ::krv::evt::U64, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,     \
      ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,               \
      ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned

KRV_DECLARE_EVENTS(kFecEvents, KRV_FEC_EVENTS)

}  // namespace krv::fec
