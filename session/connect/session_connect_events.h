// The events of the device records' connect, close and disconnect (category 173):
// what an administrator reads of a session that drops and comes back (the
// connection's end, each reconnect with its delay, the outcome) is at Info.
#pragma once

#include "eventlog/typed_event.h"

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
        ::krv::evt::Dec, ::krv::evt::Dec, ::krv::evt::Dec)                                                   \
  EVENT(EV_ZAN_LOCAL_STATE_CHECK, 173, 10925, "Checking whether the session counts as connected")            \
  EVENT(EV_ZAN_LOCAL_STATE_CHECK_RELEASE_QUEUE, 173, 10926,                                                  \
        "The session is connected: the first device information report releases the held messages")         \
  EVENT(EV_ZAN_LOCAL_STATE_CHECK_VPN_UP, 173, 10927, "The session is connected and the tunnel is up")      \
  EVENT(EV_ZAN_VNIC_CHANGE_COMPLETE, 173, 10928, "The virtual adapter's state changed (up %1$s)",             \
        ::krv::evt::Dec)                                                                                     \
  EVENT(EV_ZAN_AUTO_DISCONNECT_INITIATED, 173, 10929,                                                        \
        "No party wants the session any more: its connection is closed")                                    \
  EVENT(EV_ZAN_RECONNECT_SCHEDULED, 173, 10930,                                                              \
        "The session reconnects in %1$s ms (reason %2$s, back-off multiplier %3$s, attempt %4$s)",           \
        ::krv::evt::U64, ::krv::evt::Dec, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                    \
  EVENT(EV_ZAN_RECONNECT_ATTEMPT, 173, 10931, "Reconnect attempt %1$s: opening a new tunnel connection",     \
        ::krv::evt::Unsigned)                                                                                \
  EVENT(EV_ZAN_RECONNECT_NOW, 173, 10932,                                                                    \
        "A start of the running tunnel asks for the connection now: attempt %1$s starts (the reconnect was "  \
        "due in %2$s ms)",                                                                                   \
        ::krv::evt::Unsigned, ::krv::evt::U64)                                                          \
  EVENT(EV_ZAN_RECONNECTED, 173, 10933, "The session is connected again after %1$s reconnect attempts",     \
        ::krv::evt::Unsigned)                                                                                \
  EVENT(EV_ZAN_CONNECTION_NOT_ANSWERING, 173, 10934,                                                         \
        "The tunnel connection (handle %1$s) does not answer: the tunnel protocol keeps trying the server",  \
        ::krv::evt::Dec)                                                                                     \
  EVENT(EV_ZAN_CONNECTION_ANSWERS_AGAIN, 173, 10935, "The tunnel connection (handle %1$s) answers again",   \
        ::krv::evt::Dec)                                                                                     \
  EVENT(EV_ZAN_ZANCTL_CONNECT_CIRCUIT, 173, 10945,                                                           \
        "Connecting: the session waits for device inventory %1$s", ::krv::evt::Unsigned)                      \
  EVENT(EV_ZAN_ZANCTL_CIRCUIT_DROPPED, 173, 10946,                                                           \
        "Dropped: the next connection waits for device inventory %1$s", ::krv::evt::Unsigned)                 \
  EVENT(EV_ZAN_SWITCH_LOCAL_MODE, 173, 10947, "Switched on: the session waits for device inventory %1$s",    \
        ::krv::evt::Unsigned)                                                                                \
  EVENT(EV_POLICY_DO_DEVCAPS_REQUEST, 188, 10948,                                                            \
        "The policies are applied: device inventory %1$s is sent and awaited", ::krv::evt::Unsigned)
KRV_DECLARE_EVENTS(kSessionConnectEvents, KRV_SESSION_CONNECT_EVENTS)

}  // namespace krv::sessionconnectev
