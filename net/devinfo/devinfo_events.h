// The events of the device information and its inventory exchange
// (categories 173 and 188). Owned by the network-interface code.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::devinfo {

#define KRV_DEVINFO_EVENTS(EVENT)                                                                               \
  EVENT(EV_ZAN_DC_POLL_DEVCAPS, 173, 10588, "Device inventory requested (sequence %1$s, next %2$s)",          \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                           \
  EVENT(EV_ZAN_SET_NAC_LEVEL, 173, 10668, "Device inventory %1$s with policy update state %2$s",              \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                           \
  EVENT(EV_ZAN_POLL_DEVCAPS, 188, 10090, "Device inventory %1$s handed to the collection", ::krv::evt::Unsigned) \
  EVENT(EV_ZAN_POLL_DEVCAPS_COMPLETE, 188, 10091, "Device inventory %1$s applied", ::krv::evt::Unsigned)       \
  EVENT(EV_ZAN_DEVCAPS_VALID, 173, 10667,                                                                      \
        "Device inventory %1$s complete (policy update state %2$s, applied sequence %3$s, reached %4$s)",     \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Bool)                   \
  EVENT(EV_ZAN_DEVCAPS_REFRESH, 173, 10589, "The awaited device inventory arrived")
KRV_DECLARE_EVENTS(kDevInfoEvents, KRV_DEVINFO_EVENTS)

}  // namespace krv::devinfo
