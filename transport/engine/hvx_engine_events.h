// The events of the tunnel engine's core (category 170, control): the
// source-location check of every trace point, the dispatcher's and the
// configuration step's reports, the socket manager and the settings.
// Owned by the tunnel engine.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::hvx {

constexpr uint32_t kHvxEventCategory = 170;

#define KRV_HVX_ENGINE_EVENTS(EVENT)                                                                              \
  EVENT(EV_HVX_DEBUG_CHECK, 170, 22001, "HVX: check point %1$s line %2$s", ::krv::evt::Text, ::krv::evt::Unsigned) \
  EVENT(EV_HVX_CONFIG_RESPONSE_ERROR_2, 170, 22002, "HVX: settings response %1$s completed with %2$s",           \
        ::krv::evt::Hex, ::krv::evt::HexStatus)                                                                   \
  EVENT(EV_HVX_INVALID_LISTEN_ADDRESS_SPECIFIED, 170, 22003,                                                      \
        "HVX: the local address %2$s is not usable (default port %1$s)", ::krv::evt::Unsigned,                   \
        ::krv::evt::SockAddress)                                                                                  \
  EVENT(EV_HVX_SEND_INVALID_HANDLE, 170, 22004, "HVX: send for unknown connection %1$s", ::krv::evt::Hex)        \
  EVENT(EV_HVX_SEND_REQUEST_QUEUE_ERROR, 170, 22005, "HVX: connection %1$s refused a send of %2$s bytes",        \
        ::krv::evt::Hex, ::krv::evt::Unsigned)                                                                    \
  EVENT(EV_HVX_SEND_RTQOR_REQUEST_QUEUE_ERROR, 170, 22006,                                                        \
        "HVX: connection %1$s refused a real-time send of %2$s bytes", ::krv::evt::Hex, ::krv::evt::Unsigned)    \
  EVENT(EV_HVX_ZERO_PORT_SPECIFIED, 170, 22007, "HVX: no port given, using %1$s", ::krv::evt::Unsigned)          \
  EVENT(EV_HVX_RELEASE_SESSION, 170, 22008,                                                                       \
        "HVX: released connection %1$s (first address %2$s, peer id %3$s, peer %4$s, reason %5$s, status %6$s)", \
        ::krv::evt::Hex, ::krv::evt::SockAddress, ::krv::evt::Hex, ::krv::evt::SockAddress, ::krv::evt::Unsigned, \
        ::krv::evt::HexStatus)                                                                                    \
  EVENT(EV_HVX_CONFIG_SETTING_UNKNOWN, 170, 22009, "HVX: setting %1$s is not known here", ::krv::evt::Hex)       \
  EVENT(EV_HVX_CONFIG_SETTING_OVERFLOW, 170, 22010, "HVX: stored setting %1$s does not fit", ::krv::evt::Hex)    \
  EVENT(EV_HVX_CONFIG_NO_ADDRESS_LIST, 170, 22011, "HVX: the server address list is empty or unreadable")        \
  EVENT(EV_HVX_INVALID_ADDRESS, 170, 22012, "HVX: the peer address %1$s is not in the server's list",           \
        ::krv::evt::SockAddress)                                                                                  \
  EVENT(EV_HVX_SOCKET_MANAGER_CLIENT_LOCAL_PORT_CONFIG, 170, 22013,                                               \
        "HVX: local ports: MinLocalPort %1$s, MaxPortOpenRetries %2$s, ClientLocalPort %3$s",                    \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                         \
  EVENT(EV_HVX_SOCKET_MANAGER_REQUEST_BIND, 170, 22014, "HVX sockets: bind requested for %1$s (%2$s)",           \
        ::krv::evt::SockAddress, ::krv::evt::Text)                                                                \
  EVENT(EV_HVX_SOCKET_MANAGER_REQUEST_CLOSE, 170, 22015, "HVX sockets: close requested for %1$s",                \
        ::krv::evt::SockAddress)                                                                                  \
  EVENT(EV_HVX_SOCKET_MANAGER_PENDING_OPEN, 170, 22016, "HVX sockets: socket %1$s to be opened", ::krv::evt::U64) \
  EVENT(EV_HVX_SOCKET_MANAGER_PENDING_CLOSE, 170, 22017, "HVX sockets: socket %1$s to be closed",                \
        ::krv::evt::U64)                                                                                          \
  EVENT(EV_HVX_SOCKET_MANAGER_SOCKET_OPEN, 170, 22018, "HVX sockets: opening %1$s", ::krv::evt::SockAddress)    \
  EVENT(EV_HVX_SOCKET_MANAGER_OPEN_FAILURE_TRACE, 170, 22019, "HVX sockets: open of %1$s failed at %2$s (%3$s)", \
        ::krv::evt::SockAddress, ::krv::evt::Text, ::krv::evt::HexStatus)                                         \
  EVENT(EV_HVX_SOCKET_MANAGER_SOCKET_OPEN_FAILED, 170, 22020, "HVX sockets: could not open %1$s",                \
        ::krv::evt::SockAddress)                                                                                  \
  EVENT(EV_HVX_SOCKET_MANAGER_SOCKET_OPENED, 170, 22021, "HVX sockets: socket %1$s bound to %2$s",               \
        ::krv::evt::U64, ::krv::evt::SockAddress)                                                                 \
  EVENT(EV_HVX_SOCKET_MANAGER_SOCKET_CLOSE, 170, 22022, "HVX sockets: closing socket %1$s", ::krv::evt::U64)    \
  EVENT(EV_HVX_SOCKET_MANAGER_SOCKET_CLOSED, 170, 22023, "HVX sockets: socket %1$s at %2$s closed",              \
        ::krv::evt::U64, ::krv::evt::SockAddress)                                                                 \
  EVENT(EV_HVX_SOCKET_MANAGER_SOCKET_CLOSE_COMPLETE, 170, 22024, "HVX sockets: close completed")                 \
  EVENT(EV_HVX_SOCKET_MANAGER_SOCKET_STATE, 170, 22025, "HVX sockets: socket %1$s %2$s -> %3$s",                 \
        ::krv::evt::U64, ::krv::evt::Text, ::krv::evt::Text)                                                      \
  EVENT(EV_HVX_SOCKET_MANAGER_STATE, 170, 22026, "HVX sockets: manager %1$s -> %2$s", ::krv::evt::Text,          \
        ::krv::evt::Text)                                                                                         \
  EVENT(EV_HVX_SOCKET_MANAGER_OPERATION_TRACE, 170, 22027, "HVX sockets: %1$s", ::krv::evt::Text)                \
  EVENT(EV_HVX_SOCKET_MANAGER_CLIENT_INITIAL_REOPEN, 170, 22028,                                                  \
        "HVX sockets: port %1$s below %2$s, reopening (attempt %3$s)", ::krv::evt::Unsigned,                     \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                                               \
  EVENT(EV_HVX_SOCKET_MANAGER_CLIENT_INITIAL_REOPEN_ERROR, 170, 22029,                                            \
        "HVX sockets: port %1$s still below %2$s after %3$s reopens", ::krv::evt::Unsigned, ::krv::evt::Unsigned, \
        ::krv::evt::Unsigned)                                                                                     \
  EVENT(EV_HVX_SOCKET_MANAGER_SOCKET_ERROR, 170, 22030, "HVX sockets: socket %1$s failed with %2$s",             \
        ::krv::evt::U64, ::krv::evt::HexStatus)                                                                   \
  EVENT(EV_HVX_BIND_FAILED, 170, 22031, "HVX: could not bind %1$s to its interface", ::krv::evt::SockAddress)   \
  EVENT(EV_HVX_BIND_FAILED_INTERFACE_INDEX, 170, 22032, "HVX: no interface for %1$s", ::krv::evt::SockAddress)   \
  EVENT(EV_HVX_SENT_PEER_XON, 170, 22033, "HVX: connection %1$s asks the peer to send again", ::krv::evt::Hex)  \
  EVENT(EV_HVX_NAT64_STATE_UPDATED, 170, 22034, "HVX: NAT64 entry %1$s -> %2$s/%3$s", ::krv::evt::SockAddress,   \
        ::krv::evt::SockAddress, ::krv::evt::Unsigned)                                                            \
  EVENT(EV_HVX_NAT64_STATE_CLEARED, 170, 22035, "HVX: NAT64 table of connection %1$s cleared", ::krv::evt::Hex)  \
  EVENT(EV_HVX_SEND_QUEUE_RESOURCES_UNAVAILABLE, 170, 22036, "HVX: connection %1$s cannot take more sends",      \
        ::krv::evt::Hex)                                                                                          \
  EVENT(EV_HVX_SET_LINK_SPEED, 170, 22037, "HVX: connection %1$s link fast %2$s, tell peer %3$s, changed %4$s",   \
        ::krv::evt::Hex, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                        \
  EVENT(EV_HVX_SEC_PROCESSING_FRAME, 170, 22038,                                                                  \
        "HVX: connection %1$s: the binding refused received frame %2$s (%3$s)", ::krv::evt::Hex,                 \
        ::krv::evt::Unsigned, ::krv::evt::HexStatus)                                                             \
  EVENT(EV_HVX_PROCESSING_FRAME, 170, 22039,                                                                      \
        "HVX: connection %1$s: received frame %2$s could not be delivered (%3$s); the connection ends",         \
        ::krv::evt::Hex, ::krv::evt::Unsigned, ::krv::evt::HexStatus)
KRV_DECLARE_EVENTS(kHvxEngineEvents, KRV_HVX_ENGINE_EVENTS)

// Logs EV_HVX_DEBUG_CHECK with the unit's name and the line.
void hvxTraceLocation(const char* unit, uint32_t line);

}  // namespace krv::hvx

#define HVX_TRACE(unit) ::krv::hvx::hvxTraceLocation(unit, __LINE__)
