// The content filter's flow records in the event log (category 188): the
// decision for each new socket flow, the close of a reported flow, and a
// flow record made without access to the owner's code.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::filter {

constexpr uint32_t kContentFilterEventCategory = 188;

#define KRV_CONTENT_FILTER_EVENTS(EVENT)                                                                       \
  EVENT(EV_CF_FLOW_RESULT, 188, 19083, "Filter flow %1$s (pid %2$s) %3$s -> %4$s %5$s host '%6$s': %7$s",     \
        ::krv::evt::Utf8, ::krv::evt::Dec, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Text, \
        ::krv::evt::Utf8, ::krv::evt::Text)                                                                    \
  EVENT(EV_CF_FLOW_NO_CODE_ACCESS, 188, 19085, "Filter flow record of pid %1$s without access to its code: %2$s", \
        ::krv::evt::Dec, ::krv::evt::Utf8)                                                                     \
  EVENT(EV_CF_FLOW_CLOSED, 188, 19091, "Filter flow closed %1$s (pid %2$s) %3$s -> %4$s %5$s host '%6$s'",    \
        ::krv::evt::Utf8, ::krv::evt::Dec, ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Text, \
        ::krv::evt::Utf8)
KRV_DECLARE_EVENTS(kContentFilterEvents, KRV_CONTENT_FILTER_EVENTS)

}  // namespace krv::filter
