// The events of the datagram policies and the datagram relay (category 172).
// Owned by the policy engine's datagram code.
#pragma once

#include "runtime/eventlog/typed_event.h"

namespace krv::policy {

#define KRV_DATAGRAM_POLICY_EVENTS(EVENT)                                                                            \
  EVENT(EV_QZ_DATAGRAM_POLICY_CANCEL, 172, 36539, "%1$s %2$s protocol %3$s %4$s->%5$s", ::krv::evt::Unsigned,      \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::SockAddress, ::krv::evt::SockAddress)                   \
  EVENT(EV_QZ_DATAGRAM_POLICY_REQUEST, 172, 36540, "%1$s id %2$s type %3$s protocol %4$s %5$s->%6$s",              \
        ::krv::evt::Text, ::krv::evt::Unsigned, ::krv::evt::Unsigned, ::krv::evt::Unsigned,                         \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress)                                                           \
  EVENT(EV_QZ_CLIENT_REGISTER_TCP_DATAGRAM_FLOW_POLICY, 172, 30096,                                                 \
        "TCP datagram flow policy %1$s %2$s->%3$s application %4$s: %5$s", ::krv::evt::Unsigned,                   \
        ::krv::evt::SockAddress, ::krv::evt::SockAddress, ::krv::evt::Unsigned, ::krv::evt::HexStatus)              \
  EVENT(EV_QZ_CLIENT_ADDRESS_TO_NAME_MAP, 172, 30098, "Message %1$s maps %2$s to %3$s", ::krv::evt::Unsigned,      \
        ::krv::evt::SockAddress, ::krv::evt::Utf8)
KRV_DECLARE_EVENTS(kDatagramPolicyEvents, KRV_DATAGRAM_POLICY_EVENTS)

}  // namespace krv::policy
