// The events of the engine thread "rpc" and the RPC messages (category 173,
// the session, unless said otherwise). Owned by the session core.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::rpcev {

#define KRV_RPC_EVENTS(EVENT)                                                                                  \
  EVENT(EV_ZANRPC_SEND_FLOW_REJECT, 173, 10200,                                                                \
        "RPC message %1$s (sequence %2$s, %3$s bytes) refused: the tunnel has no send resources",             \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                      \
  EVENT(EV_ZANRPC_SEND_CIRCUIT_RETURN, 173, 10201,                                                             \
        "RPC message %1$s (sequence %2$s, %3$s bytes) handed to the tunnel: status %4$s", ::krv::evt::Unsigned, \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::HexStatus)                                     \
  EVENT(EV_ZANRPC_SEND_NO_CIRCUIT_REJECT, 173, 10203,                                                          \
        "RPC message %1$s (sequence %2$s, %3$s bytes) refused: no tunnel connection", ::krv::evt::Unsigned,   \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                            \
  EVENT(EV_ZANRPC_SEND_RESOURCES_AVAILABLE, 173, 10228, "The tunnel can send again")                          \
  EVENT(EV_ZANRPC_SEND_RESOURCES_UNAVAILABLE, 173, 10229, "The tunnel has no send resources")                 \
  EVENT(EV_ZANRPC_SEND_CIRCUIT_RETURN_INTERNAL, 173, 10240,                                                    \
        "RPC message %1$s (sequence %2$s, %3$s bytes) waits for the connection: status %4$s",                  \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::HexStatus)              \
  EVENT(EV_ZANRPC_MULTIPART_RPC_DISPATCHED, 173, 10245,                                                        \
        "Multipart RPC message of type %1$s (%2$s bytes) dispatched", ::krv::evt::Unsigned,                    \
        ::krv::evt::Unsigned)                                                                                  \
  EVENT(EV_ZAN_STARTUP, 173, 10400, "The session core started")                                               \
  EVENT(EV_ZAN_DISCONNECT_INDICATION, 173, 10406,                                                              \
        "Connection ended: origin %1$s, reason %2$s (%3$s), peer %4$s, status %5$s", ::krv::evt::Unsigned,     \
        ::krv::evt::Unsigned, ::krv::evt::StringId, ::krv::evt::SockAddress, ::krv::evt::HexStatus)            \
  EVENT(EV_ZAN_TIMERCB, 173, 10410, "Coalescing timer: pending RPC messages flushed")                          \
  EVENT(EV_ZAN_HALT_DISCONNECT_INITIATED, 173, 10421, "The session core stops: disconnecting")               \
  EVENT(EV_RPC_MTU_INFO, 173, 10566, "Path MTU %1$s (real-time %2$s), RPC TCP send window %3$s",             \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                      \
  EVENT(EV_QZ_RPC_REPUTATION_POST_REQUEST, 188, 30136, "Host reputation request sent: %1$s",                 \
        ::krv::evt::Text)
KRV_DECLARE_EVENTS(kRpcEvents, KRV_RPC_EVENTS)

}  // namespace krv::rpcev
