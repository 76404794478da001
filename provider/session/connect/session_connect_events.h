// The events of the device records' connect, close and disconnect (category 173).
#pragma once

#include "runtime/eventlog/typed_event.h"

namespace krv::sessionconnectev {

#define KRV_SESSION_CONNECT_EVENTS(EVENT)                                                                    \
  EVENT(EV_ZAN_CONNECT_REQUEST_SUCCESS, 173, 10920, "The tunnel connection is open (handle %1$s)",          \
        ::krv::evt::Dec)                                                                                     \
  EVENT(EV_ZAN_CONNECT_REQUEST_FAILED, 173, 10921, "The tunnel connection could not be opened: %1$s",       \
        ::krv::evt::HexStatus)                                                                               \
  EVENT(EV_ZAN_NO_RESOURCES, 173, 10922, "No resources for a request of the tunnel protocol (%1$s)",        \
        ::krv::evt::Hex)                                                                                     \
  EVENT(EV_ZAN_CIRCUIT_DROPPED, 173, 10923, "The session dropped: flags %1$s, reason %2$s (%3$s)",           \
        ::krv::evt::Hex, ::krv::evt::Dec, ::krv::evt::StringId)                                              \
  EVENT(EV_ZAN_CONNECTION_STATE_NOT_POSTED, 173, 10924,                                                      \
        "The connection state (on %1$s, bypass %2$s, reason %3$s) could not be handed to the engine thread",  \
        ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::Dec)
KRV_DECLARE_EVENTS(kSessionConnectEvents, KRV_SESSION_CONNECT_EVENTS)

}  // namespace krv::sessionconnectev
