// The events of a connection's peer and path (category 170): peer and source
// address changes, the server's address list, MTU and message sizes,
// reachability, suspend and resume, roaming and route calculation, and the
// peer address updates of the session core. Owned by the tunnel engine.
#pragma once

#include "eventlog/typed_event.h"

namespace krv::hvx {

#define KRV_HVX_PEER_EVENTS(EVENT)                                                                                   \
  EVENT(EV_HVX_CHANGE_PEER_ADDRESS, 170, 22400, "HVX: connection %1$s peer address %2$s -> %3$s", ::krv::evt::Hex,  \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                                           \
  EVENT(EV_HVX_NAT64_HVX_ALREADY_CONVERTED, 170, 22401, "HVX: peer address %1$s is already an IPv6 address",       \
        ::krv::evt::SockAddress)                                                                                    \
  EVENT(EV_HVX_NAT64_HVX_CONVERT, 170, 22402, "HVX: source %1$s: peer %2$s converted to %3$s",                     \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                  \
  EVENT(EV_HVX_GET_PEER_NAT64, 170, 22403, "HVX: next peer address %1$s through the NAT64 prefix",                 \
        ::krv::evt::SockAddress)                                                                                    \
  EVENT(EV_HVX_PEER_REMOVED, 170, 22404, "HVX: connection %1$s: server address %2$s removed", ::krv::evt::Hex,     \
        ::krv::evt::SockAddress)                                                                                    \
  EVENT(EV_HVX_NO_ADDRESSES, 170, 22405, "HVX: connection %1$s has no server address left", ::krv::evt::Hex)      \
  EVENT(EV_HVX_MSS_CHANGE, 170, 22406,                                                                              \
        "HVX: connection %1$s message sizes %2$s/%3$s -> %4$s/%5$s", ::krv::evt::Hex, ::krv::evt::Unsigned,        \
        ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned)                                           \
  EVENT(EV_HVX_NAT64_MTU_CONVERT, 170, 22407, "HVX: MTU probe peer %1$s converted to %2$s",                        \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                                           \
  EVENT(EV_HVX_NAT64_MTU_ALREADY_CONVERTED, 170, 22408, "HVX: MTU probe peer %1$s is already IPv6",                \
        ::krv::evt::SockAddress)                                                                                    \
  EVENT(EV_HVX_SESSION_UNREACHABLE, 170, 22409, "HVX: %1$s: connection %2$s unreachable (peer %3$s, source %4$s)", \
        ::krv::evt::Text, ::krv::evt::Hex, ::krv::evt::SockAddress, ::krv::evt::SockAddress)                        \
  EVENT(EV_HVX_SESSION_REACHABLE, 170, 22410, "HVX: %1$s: connection %2$s reachable (peer %3$s, source %4$s)",     \
        ::krv::evt::Text, ::krv::evt::Hex, ::krv::evt::SockAddress, ::krv::evt::SockAddress)                        \
  EVENT(EV_GEN_ONE, 170, 22411, "HVX: %1$s", ::krv::evt::Text)                                                     \
  EVENT(EV_HVX_ROAMING_ENABLED, 170, 22412, "HVX: connection %1$s roams", ::krv::evt::Hex)                         \
  EVENT(EV_HVX_ROAMING_DISABLED, 170, 22413, "HVX: connection %1$s does not roam", ::krv::evt::Hex)                \
  EVENT(EV_HVX_ROAM_SIGNAL, 170, 22414, "HVX: roam event %1$s for connection %2$s (registration %3$s, held %4$s)", \
        ::krv::evt::Unsigned, ::krv::evt::Hex, ::krv::evt::U64, ::krv::evt::Hex)                                    \
  EVENT(EV_HVX_CONN_MANAGER_ONE, 170, 22415, "HVX: %1$s", ::krv::evt::Text)                                        \
  EVENT(EV_HVX_ROAMING_EVENT, 170, 22416, "HVX: connection %1$s roams: peer %2$s -> %3$s", ::krv::evt::Hex,        \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                                           \
  EVENT(EV_HVX_UPDATE_ADDRESS_ERROR, 170, 22417, "HVX: peer address update for unknown connection %1$s",           \
        ::krv::evt::Hex)                                                                                            \
  EVENT(EV_HVX_INVALID_ADDRESS_SPECIFIED, 170, 22418, "HVX: server address %1$s is not usable",                    \
        ::krv::evt::SockAddress)                                                                                    \
  EVENT(EV_HVX_CONNECT_ADDRESS, 170, 22419, "HVX: server address %1$s", ::krv::evt::SockAddress)                    \
  EVENT(EV_HVX_SOURCE_ADDRESS_CHANGE, 170, 22420, "HVX: connection %1$s source address %2$s -> %3$s",              \
        ::krv::evt::Hex, ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                          \
  EVENT(EV_HVX_PEER_POP_UPDATE, 170, 22421, "HVX: connection %1$s: the server's point of presence is %2$s",        \
        ::krv::evt::Hex, ::krv::evt::SockAddress)                                                                   \
  EVENT(EV_HVX_LOCAL_ROAMING_EVENT, 170, 22422, "HVX: connection %1$s: point of presence %2$s -> %3$s",           \
        ::krv::evt::Hex, ::krv::evt::SockAddress, ::krv::evt::SockAddress)
KRV_DECLARE_EVENTS(kHvxPeerEvents, KRV_HVX_PEER_EVENTS)

}  // namespace krv::hvx
