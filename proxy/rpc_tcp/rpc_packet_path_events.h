// The traces of the RPC proxy's packet path (category 172). Owned by the
// RPC proxy's packet path.
#pragma once

#include "eventlog/typed_event.h"

namespace vpn::proxy {

#define KRV_RPC_PACKET_PATH_EVENTS(EVENT)                                                                          \
  EVENT(EV_RPC_DATAGRAM_NOT_VIRTUAL, 172, 30140, "Datagram %1$s->%2$s dropped: source is not a virtual address",  \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                                           \
  EVENT(EV_RPC_DATAGRAM_FLOW_END, 172, 30264, "Datagram flow %1$s %2$s->%3$s ended: %4$s", ::krv::evt::Unsigned,   \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::HexStatus)                                     \
  EVENT(EV_RPC_DATAGRAM_QUEUE_REFUSED, 172, 30269, "Datagram message %1$s dropped: the session's queue refused it (%2$s)", \
        ::krv::evt::Unsigned, ::krv::evt::HexStatus)
KRV_DECLARE_EVENTS(kRpcPacketPathEvents, KRV_RPC_PACKET_PATH_EVENTS)

}  // namespace vpn::proxy
